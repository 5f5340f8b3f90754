// Load shedding: the raw-text test of the candidates and the stateless 503 of the late ones.
#include "shedding.h"

#include <cstring>

#include "agent.h"
#include "checks.h"
#include "sipmsg.h"

namespace kua {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Whether a To value (the text after its colon) carries a tag parameter: a header parameter, after
// the URI's closing '>' when it has one (a ";tag=" inside <...> or a quoted display name is not one).
// Parameters of an addr-spec without <> belong to the header (RFC 3261 20).
bool has_tag(std::string_view v) {
    std::size_t at = 0;
    bool quoted = false;
    std::size_t params = std::string_view::npos;
    for (; at < v.size(); ++at) {
        const char c = v[at];
        if (quoted) {
            if (c == '\\') ++at;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            const std::size_t close = v.find('>', at);
            if (close == std::string_view::npos) return false;
            params = v.find(';', close);
            break;
        }
    }
    if (at >= v.size()) params = v.find(';');  // no name-addr: an addr-spec and its parameters
    while (params != std::string_view::npos) {
        std::size_t name = params + 1;
        while (name < v.size() && is_space(v[name])) ++name;
        if (v.size() - name >= 3 && lower(v[name]) == 't' && lower(v[name + 1]) == 'a' && lower(v[name + 2]) == 'g') {
            std::size_t after = name + 3;
            while (after < v.size() && is_space(v[after])) ++after;
            if (after >= v.size() || v[after] == '=' || v[after] == ';') return true;
        }
        params = v.find(';', name);
    }
    return false;
}

}  // namespace

bool opens_transaction(std::string_view text) {
    const std::size_t first = text.find("\r\n");
    if (first == std::string_view::npos) return false;
    const std::string_view start = text.substr(0, first);
    if (start.starts_with("SIP/") || start.starts_with("ACK ") || start.starts_with("CANCEL ")) return false;
    const std::size_t sp = start.find(' ');
    if (sp == 0 || sp == std::string_view::npos || !start.ends_with(" SIP/2.0")) return false;
    std::string_view to;
    bool found = false;
    for (std::size_t at = first + 2; at < text.size();) {
        std::size_t eol = text.find("\r\n", at);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(at, eol - at);
        if (line.empty()) break;  // end of the head
        if (is_space(line.front())) {
            if (found && to.data() + to.size() == line.data() - 2) return false;  // a folded To
        } else {
            std::size_t n = 0;
            while (n < line.size() && line[n] != ':' && !is_space(line[n])) ++n;
            const bool named_to = (n == 2 && lower(line[0]) == 't' && lower(line[1]) == 'o') ||
                                  (n == 1 && lower(line[0]) == 't');
            if (named_to) {
                std::size_t colon = n;
                while (colon < line.size() && is_space(line[colon])) ++colon;
                if (colon >= line.size() || line[colon] != ':') return false;
                if (found) return false;  // two To headers: the parser decides
                found = true;
                to = line.substr(colon + 1);
            }
        }
        at = eol + 2;
    }
    return found && !has_tag(to);
}

// The candidate is parsed once: a retransmission of a transaction we hold (found by the stack's
// own matching rules) goes to it as usual, and so does anything the parse shows not to be a new
// request outside a dialog; the rest is answered 503 with a short Retry-After, sent back to where
// it came from, and no transaction is made.
bool Agent::shed(StackCtx &sc, const Transport::Packet &p, std::string_view text) {
    sip_event_t *ev = event_parse_buffer(text.data(), text.size());
    if (ev == nullptr) return false;  // not SIP: the usual path refuses it
    const sip_message_t *m = ev->message;
    sip_param_t *tag = nullptr;
    const bool fresh = m != nullptr && m->sip_method != nullptr && std::strcmp(m->sip_method, "ACK") != 0 &&
                       std::strcmp(m->sip_method, "CANCEL") != 0 && m->to != nullptr &&
                       param_get_byname(&m->to->params, "tag", &tag) != 0 &&
                       stack_find_transaction(sc.stack, ev) == nullptr;
    sip_message_t *r = nullptr;
    if (!fresh || request_build_response(m, 503, nullptr, nullptr, &r) != 0) {
        const std::string host = p.from.host();
        const stack_source_t source{host.c_str(), p.from.port(), p.conn};
        stack_receipt_t receipt;
        settle(sc, p, stack_receive_event(sc.stack, ev, &source, &receipt), receipt);
        return true;
    }
    message_append_header(r, "Server", kProduct);
    message_append_header(r, "Retry-After", kShedRetryAfter);
    ++counters_.shed;
    answer_source(p, to_text(r));  // a full socket buffer loses it: the sender retransmits
    release_message(r);
    event_release(ev);
    return true;
}

// Judged once an interval until it stands: standing when the intake is at least as late as an
// interval before. Once standing it lasts until the intake catches up (at or under the bound):
// shedding that stopped whenever the lateness fell a little would let it climb back towards the
// callers' retransmissions, over and over. For the same reason lateness over the bound again
// within kRecentIntervals of the last standing stands at once: a core short of time that sheds
// keeps its intake near the bound, and each crossing would otherwise admit another interval's
// late requests.
void LatenessTrend::note(std::int64_t now_ns, std::int64_t lag_ns) {
    if (lag_ns <= bound_ns_) {
        if (standing()) ended_ns_ = now_ns;
        mark_ns_ = -1;
        standing_.store(false, std::memory_order_relaxed);
    } else if (mark_ns_ < 0) {
        mark_ns_ = now_ns;
        mark_lag_ns_ = lag_ns;
        if (ended_ns_ >= 0 && now_ns - ended_ns_ < kRecentIntervals * bound_ns_)
            standing_.store(true, std::memory_order_relaxed);
    } else if (!standing() && now_ns - mark_ns_ >= bound_ns_) {
        standing_.store(lag_ns >= mark_lag_ns_, std::memory_order_relaxed);
        mark_ns_ = now_ns;
        mark_lag_ns_ = lag_ns;
    }
}

int SweepPacer::slices(std::int64_t intake_lag_ns) {
    const bool behind = intake_lag_ns > hold_lag_ns_;
    if (behind && held_ < max_held_) {
        ++held_;
        return 0;
    }
    if (!behind && held_ > 0) {
        --held_;
        return 2;
    }
    return 1;
}

}  // namespace kua
