// SDP parser (RFC 4566): one pass over the text, line by line, without
// recursion. Lines end with CRLF or a bare LF. The session section comes
// first; every m= line opens a media section that takes the i, c, b, k and a
// lines after it. Letters the grammar does not know, and known letters where
// the grammar does not place them, are skipped, and of a repeated single line
// (o, s, i, u, z, k) the first counts. The parse fails for text that does not
// start with v=, a line that is not "<letter>=...", a CR that ends no line, a
// second v= (another description), o=, c=, t= or m= lines with missing or
// extra words, and an r= line before any t= line. Every value is kept as text
// (numbers of any size, rtpmap and fmtp values of any shape).
#include "arena_estimate.h"
#include "sdp_text.h"

namespace kestrum::sdpmsg {
namespace {

// Takes the next blank-separated word of rest into word; false when none is left.
bool next_word(sv &rest, sv &word) {
    std::size_t i = 0;
    while (i < rest.size() && is_ws(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_ws(rest[j])) ++j;
    word = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return !word.empty();
}

// Splits value into exactly n words; false for fewer or more.
template <std::size_t N>
bool split_exact(sv value, sv (&words)[N]) {
    for (auto &w : words)
        if (!next_word(value, w)) return false;
    sv extra;
    return !next_word(value, extra);
}

class parser {
public:
    explicit parser(sdp_message_t *sdp) : sdp_(sdp) {}

    bool run(sv text) {
        bool seen_version = false;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            sv line = text.substr(0, end);
            text.remove_prefix(end == sv::npos ? text.size() : end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find('\r') != sv::npos) return false;  // a CR that ends no line
            if (blank(line)) continue;
            if (line.size() < 2 || line[1] != '=') return false;
            char type = line[0];
            sv value = line.substr(2);
            if (!seen_version) {
                if (type != 'v') return false;
                seen_version = true;
                if (!set_text(&sdp_->version, value)) return false;
                continue;
            }
            if (!(media_ == nullptr ? session_line(type, value) : media_line(type, value))) return false;
        }
        return seen_version;
    }

private:
    static bool blank(sv line) {
        for (char c : line)
            if (!is_ws(c)) return false;
        return true;
    }

    // Stores a copy of value into *slot unless the line was already seen (the
    // first one counts).
    static bool set_text(char **slot, sv value) {
        if (*slot != nullptr) return true;
        *slot = dup_text(value);
        return *slot != nullptr;
    }

    static bool add_text(list_t *list, sv value) {
        char *t = dup_text(value);
        if (t == nullptr) return false;
        if (list_add(list, t, -1) < 0) {
            com_free(t);
            return false;
        }
        return true;
    }

    // Allocates a zeroed record, appends it to list and returns it; nullptr on failure.
    template <class T>
    static T *add_record(list_t *list) {
        auto *r = static_cast<T *>(com_alloc(0, 0, sizeof(T)));
        if (r == nullptr) return nullptr;
        std::memset(static_cast<void *>(r), 0, sizeof(T));
        if (list_add(list, r, -1) < 0) {
            com_free(r);
            return nullptr;
        }
        return r;
    }

    bool session_line(char type, sv value) {
        switch (type) {
        case 'v': return false;  // a second description
        case 'o': return origin(value);
        case 's': return set_text(&sdp_->session_name, value);
        case 'i': return set_text(&sdp_->information, value);
        case 'u': return set_text(&sdp_->uri, value);
        case 'e': return add_text(&sdp_->emails, value);
        case 'p': return add_text(&sdp_->phones, value);
        case 'c': return connection(&sdp_->connections, value);
        case 'b': return bandwidth(&sdp_->bandwidths, value);
        case 't': return time(value);
        case 'r': return time_ != nullptr && add_text(&time_->repeats, value);
        case 'z': return set_text(&sdp_->zone, value);
        case 'k': return set_text(&sdp_->key, value);
        case 'a': return attribute(&sdp_->attributes, value);
        case 'm': return media(value);
        default: return true;  // not an RFC 4566 line: skipped
        }
    }

    bool media_line(char type, sv value) {
        switch (type) {
        case 'v': return false;
        case 'm': return media(value);
        case 'i': return set_text(&media_->information, value);
        case 'c': return connection(&media_->connections, value);
        case 'b': return bandwidth(&media_->bandwidths, value);
        case 'k': return set_text(&media_->key, value);
        case 'a': return attribute(&media_->attributes, value);
        default: return true;  // session-level or unknown letter inside a media section: skipped
        }
    }

    // o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
    bool origin(sv value) {
        sv w[6];
        if (!split_exact(value, w)) return false;
        if (sdp_->origin_username != nullptr) return true;  // a repeated o= line is skipped
        char **slots[6] = {&sdp_->origin_username, &sdp_->origin_session_id, &sdp_->origin_session_version,
                           &sdp_->origin_nettype,  &sdp_->origin_addrtype,   &sdp_->origin_addr};
        for (int i = 0; i < 6; ++i)
            if ((*slots[i] = dup_text(w[i])) == nullptr) return false;
        return true;
    }

    // c=<nettype> <addrtype> <connection-address>, the address being
    // addr[/ttl][/count] (for IP6: addr[/count]).
    static bool connection(list_t *list, sv value) {
        sv w[3];
        if (!split_exact(value, w)) return false;
        sv parts[3];
        int n = 0;
        sv rest = w[2];
        for (;;) {
            if (n == 3) return false;  // more than two suffixes
            std::size_t slash = rest.find('/');
            parts[n++] = rest.substr(0, slash);
            if (parts[n - 1].empty()) return false;
            if (slash == sv::npos) break;
            rest.remove_prefix(slash + 1);
        }
        auto *c = add_record<sdp_connection_t>(list);
        if (c == nullptr) return false;
        if ((c->nettype = dup_text(w[0])) == nullptr || (c->addrtype = dup_text(w[1])) == nullptr ||
            (c->addr = dup_text(parts[0])) == nullptr)
            return false;
        if (n == 2) return (*(is_ip6(c->addrtype) ? &c->count : &c->ttl) = dup_text(parts[1])) != nullptr;
        if (n == 3) return (c->ttl = dup_text(parts[1])) != nullptr && (c->count = dup_text(parts[2])) != nullptr;
        return true;
    }

    // b=<bwtype>:<bandwidth>; a line without ':' keeps its whole text as the type.
    static bool bandwidth(list_t *list, sv value) {
        auto *b = add_record<sdp_bandwidth_t>(list);
        if (b == nullptr) return false;
        std::size_t colon = value.find(':');
        if ((b->type = dup_text(value.substr(0, colon))) == nullptr) return false;
        return colon == sv::npos || (b->value = dup_text(value.substr(colon + 1))) != nullptr;
    }

    // a=<attribute>[:<value>]; the value is kept as text whatever it holds.
    static bool attribute(list_t *list, sv value) {
        auto *a = add_record<sdp_attribute_t>(list);
        if (a == nullptr) return false;
        std::size_t colon = value.find(':');
        if ((a->name = dup_text(value.substr(0, colon))) == nullptr) return false;
        return colon == sv::npos || (a->value = dup_text(value.substr(colon + 1))) != nullptr;
    }

    // t=<start-time> <stop-time>
    bool time(sv value) {
        sv w[2];
        if (!split_exact(value, w)) return false;
        auto *t = add_record<sdp_time_t>(&sdp_->times);
        if (t == nullptr) return false;
        list_init(&t->repeats);
        time_ = t;
        return (t->start = dup_text(w[0])) != nullptr && (t->stop = dup_text(w[1])) != nullptr;
    }

    // m=<media> <port>[/<number of ports>] <proto> <fmt> ...
    bool media(sv value) {
        sv type, port, proto;
        if (!next_word(value, type) || !next_word(value, port) || !next_word(value, proto)) return false;
        std::size_t slash = port.find('/');
        sv number = port.substr(0, slash);
        if (number.empty() || (slash != sv::npos && slash + 1 == port.size())) return false;
        sdp_media_t *m = media_new();
        if (m == nullptr) return false;
        if (list_add(&sdp_->media, m, -1) < 0) {
            com_free(m);
            return false;
        }
        media_ = m;
        if ((m->type = dup_text(type)) == nullptr || (m->port = dup_text(number)) == nullptr ||
            (m->proto = dup_text(proto)) == nullptr)
            return false;
        if (slash != sv::npos && (m->nports = dup_text(port.substr(slash + 1))) == nullptr) return false;
        sv fmt;
        while (next_word(value, fmt))
            if (!add_text(&m->payloads, fmt)) return false;
        return true;
    }

    sdp_message_t *sdp_;
    sdp_media_t *media_ = nullptr;
    sdp_time_t *time_ = nullptr;
};

}  // namespace
}  // namespace kestrum::sdpmsg

using namespace kestrum::sdpmsg;

namespace {

// What a parsed body's pieces take per byte of its text.
kestrum::base::arena_ratio g_sdp_ratio{3 * 256};

}  // namespace

extern "C" int sdp_parse(sdp_message_t *sdp, const char *text) {
    if (sdp == nullptr || text == nullptr) return -1;
    // Parse into a fresh record so that a failure leaves the caller's object
    // as it was and a success replaces its contents. The pieces are made in
    // one arena of the learnt size (unless the caller has one open).
    sdp_message_t parsed;
    message_reset(&parsed);
    parser p(&parsed);
    const sv body(text);
    bool ok;
    {
        kestrum::base::arena_ratio_scope arena(g_sdp_ratio, body.size(), 32);
        ok = p.run(body);
        if (!ok) arena.forget();
    }
    if (!ok) {
        message_release(&parsed);
        return -1;
    }
    message_release(sdp);
    *sdp = parsed;
    return 0;
}
