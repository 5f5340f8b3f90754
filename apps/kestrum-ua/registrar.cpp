/*
 * Decides what a REGISTER does to the bindings of one address-of-record, and keeps those bindings
 * in memory. plan holds the rules and touches only the list it is given, so the Redis store uses
 * it as well. Registrar adds the table, its lock and a running total: apply and find first purge
 * the expired bindings of their AOR, and apply then lets plan change the list and corrects the
 * total. An AOR whose list becomes empty is removed from the table.
 */
#include "registrar.h"

#include <algorithm>

namespace kua {

// Callers pass a list already free of expired bindings, and in total_other the number of bindings
// held by other AORs. Any result but Ok leaves the list as it was.
RegistrarStore::Result RegistrarStore::plan(std::vector<Binding> &bindings, const std::vector<Contact> &contacts,
                                            int header_expires, const std::string &call_id, std::uint32_t cseq,
                                            std::int64_t now, std::size_t total_other) const {
    const bool star = std::any_of(contacts.begin(), contacts.end(), [](const Contact &c) { return c.star; });
    if (star) {
        // RFC 3261 10.3 step 6: "*" only alone and with Expires: 0.
        if (contacts.size() != 1 || header_expires != 0) return Result::BadRequest;
        // One stale binding of the same Call-ID refuses the whole removal; bindings made under
        // other Call-IDs do not stand in the way.
        for (const auto &b : bindings)
            if (b.call_id == call_id && cseq <= b.cseq) return Result::StaleCSeq;
        bindings.clear();
        return Result::Ok;
    }
    // Checked over the whole request before anything changes: a refused REGISTER changes nothing.
    std::vector<Binding> next = bindings;
    for (const auto &c : contacts) {
        if (c.uri.size() > limits_.max_uri) return Result::UriTooLong;
        // The contact's own value wins over the header's, and that over the default; negative
        // means not given. With -1 on the contact and 600 in the header, the result is 600.
        int expires = c.expires >= 0 ? c.expires : header_expires >= 0 ? header_expires : kDefaultExpires;
        // Zero asks for removal and so escapes the minimum. Too short an interval is refused, too
        // long a one is merely cut to the maximum.
        if (expires > 0 && expires < limits_.min_expires) return Result::IntervalTooBrief;
        expires = std::min(expires, limits_.max_expires);
        auto it = std::find_if(next.begin(), next.end(), [&](const Binding &b) { return b.contact == c.uri; });
        if (it != next.end()) {
            // RFC 3261 10.3 step 7: same Call-ID needs a higher CSeq.
            if (it->call_id == call_id && cseq <= it->cseq) return Result::StaleCSeq;
            // Zero for a contact that is not bound matches neither branch and changes nothing.
            if (expires == 0) {
                next.erase(it);
            } else {
                it->expires_at = now + expires;
                it->call_id = call_id;
                it->cseq = cseq;
            }
        } else if (expires > 0) {
            // Counted on the working copy, so at the limit a request can replace a contact if it
            // lists the removal before the addition.
            if (next.size() >= static_cast<std::size_t>(limits_.max_per_aor)) return Result::AorFull;
            next.push_back(Binding{c.uri, now + expires, call_id, cseq});
        }
    }
    // Only growth is tested, so refreshes and removals still work in a full store. With 99
    // bindings elsewhere, a limit of 100 and a list growing from 1 to 2, 101 exceeds the limit.
    if (next.size() > bindings.size() && total_other + next.size() > limits_.max_total) return Result::StoreFull;
    bindings = std::move(next);
    return Result::Ok;
}

namespace {

// A binding that expires exactly at now is gone. The count returned must be taken off total_ by
// the caller.
std::size_t purge(std::vector<RegistrarStore::Binding> &bindings, std::int64_t now) {
    return std::erase_if(bindings, [now](const RegistrarStore::Binding &b) { return b.expires_at <= now; });
}

}  // namespace

void Registrar::sweep(std::int64_t now) {
    for (auto it = table_.begin(); it != table_.end();) {
        total_ -= purge(it->second, now);
        it = it->second.empty() ? table_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
}

Registrar::Result Registrar::apply(const std::string &aor, const std::vector<Contact> &contacts, int header_expires,
                                   const std::string &call_id, std::uint32_t cseq, std::int64_t now) {
    if (aor.size() > limits_.max_aor) return Result::UriTooLong;
    std::lock_guard guard(lock_);
    // Expired bindings of other AORs still count until a sweep; sweep at most once a second
    // and only when the total is near its cap, so the cost stays bounded per REGISTER.
    if (total_ + contacts.size() > limits_.max_total && now != last_sweep_) sweep(now);
    // An unknown AOR works on a local empty list, so a refused request leaves no entry in the
    // table.
    auto it = table_.find(aor);
    std::vector<Binding> empty;
    std::vector<Binding> &bindings = it != table_.end() ? it->second : empty;
    total_ -= purge(bindings, now);
    const std::size_t before = bindings.size();
    const Result r = plan(bindings, contacts, header_expires, call_id, cseq, now, total_ - before);
    // Right for refusals too, as the list is then unchanged: total 10 with 2 before and 3 after
    // gives 11. It has to come before the emplace below, which moves the list away.
    total_ = total_ - before + bindings.size();
    if (it == table_.end() && !bindings.empty())
        table_.emplace(aor, std::move(bindings));
    else if (it != table_.end() && bindings.empty())
        table_.erase(it);
    return r;
}

Registrar::Lookup Registrar::find(const std::string &aor, std::int64_t now) {
    std::lock_guard guard(lock_);
    Lookup out;
    auto it = table_.find(aor);
    if (it == table_.end()) return out;
    total_ -= purge(it->second, now);
    // Copied under the lock, and before the erase that may destroy the original.
    out.bindings = it->second;
    if (it->second.empty()) table_.erase(it);
    return out;
}

std::size_t Registrar::size(std::int64_t now) {
    std::lock_guard guard(lock_);
    sweep(now);
    return total_;
}

}  // namespace kua
