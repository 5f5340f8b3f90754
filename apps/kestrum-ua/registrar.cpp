#include "registrar.h"

#include <algorithm>

namespace kua {

void Registrar::purge(std::vector<Binding> &bindings, std::int64_t now) {
    std::erase_if(bindings, [now](const Binding &b) { return b.expires_at <= now; });
}

Registrar::Result Registrar::apply(const std::string &aor, const std::vector<Contact> &contacts, int header_expires,
                                   const std::string &call_id, std::uint32_t cseq, std::int64_t now) {
    std::lock_guard guard(lock_);
    auto &bindings = table_[aor];
    purge(bindings, now);
    bool star = std::any_of(contacts.begin(), contacts.end(), [](const Contact &c) { return c.star; });
    if (star) {
        // RFC 3261 10.3 step 6: "*" only alone and with Expires: 0.
        if (contacts.size() != 1 || header_expires != 0) return Result::BadRequest;
        for (const auto &b : bindings)
            if (b.call_id == call_id && cseq <= b.cseq) return Result::StaleCSeq;
        bindings.clear();
    } else {
        for (const auto &c : contacts) {
            int expires = c.expires >= 0 ? c.expires : header_expires >= 0 ? header_expires : kDefaultExpires;
            expires = std::min(expires, kMaxExpires);
            auto it = std::find_if(bindings.begin(), bindings.end(),
                                   [&](const Binding &b) { return b.contact == c.uri; });
            if (it != bindings.end()) {
                // RFC 3261 10.3 step 7: same Call-ID needs a higher CSeq.
                if (it->call_id == call_id && cseq <= it->cseq) return Result::StaleCSeq;
                if (expires == 0) {
                    bindings.erase(it);
                } else {
                    it->expires_at = now + expires;
                    it->call_id = call_id;
                    it->cseq = cseq;
                }
            } else if (expires > 0) {
                bindings.push_back(Binding{c.uri, now + expires, call_id, cseq});
            }
        }
    }
    if (bindings.empty()) table_.erase(aor);
    return Result::Ok;
}

std::vector<Registrar::Binding> Registrar::lookup(const std::string &aor, std::int64_t now) {
    std::lock_guard guard(lock_);
    auto it = table_.find(aor);
    if (it == table_.end()) return {};
    purge(it->second, now);
    auto out = it->second;
    if (it->second.empty()) table_.erase(it);
    return out;
}

std::size_t Registrar::size(std::int64_t now) {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (auto it = table_.begin(); it != table_.end();) {
        purge(it->second, now);
        n += it->second.size();
        it = it->second.empty() ? table_.erase(it) : std::next(it);
    }
    return n;
}

}  // namespace kua
