// SIP message parser (RFC 3261 sections 7, 20 and 25): one pass over the
// caller's bytes with string_view scanning. Every loop advances by at least
// one byte, nothing recurses, and every record is attached to its owner
// before it is filled, so message_free releases a partial result.
#include "arena_estimate.h"
#include "message_internal.h"

#include <climits>

using namespace kestrum::sipmsg;

namespace {

constexpr unsigned long long k_max_port = 65535;
constexpr unsigned long long k_max_cseq = 0xFFFFFFFFull;  // RFC 3261 8.1.1.5: 32-bit unsigned

// True when some byte of s is below limit (limit <= 128), eight bytes at a time.
bool has_byte_below(sv s, unsigned limit) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t sub = ones * limit;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        if (((x - sub) & ~x & highs) != 0) return true;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) < limit) return true;
    return false;
}

bool has_nul_cr_lf(sv s) {
    for (char c : s)
        if (c == '\0' || c == '\r' || c == '\n') return true;
    return false;
}

std::size_t skip_ws(sv s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

std::size_t skip_class(sv s, std::size_t i, std::uint16_t flag) {
    while (i < s.size() && is(s[i], flag)) ++i;
    return i;
}

// Skips characters of class flag and "%" HEX HEX escapes; npos on a broken escape.
std::size_t skip_escaped(sv s, std::size_t i, std::uint16_t flag) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !is(s[i + 1], C_HEX) || !is(s[i + 2], C_HEX)) return sv::npos;
            i += 3;
        } else if (is(c, flag)) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// s[i] is '"': the index after the closing quote, or npos when unterminated.
std::size_t skip_quoted(sv s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (++i >= s.size()) return sv::npos;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return sv::npos;
}

// host = hostname / IPv4address / IPv6reference, from s[i]; returns the end or npos.
std::size_t scan_host(sv s, std::size_t i) {
    if (i < s.size() && s[i] == '[') {
        std::size_t e = skip_class(s, i + 1, C_IPV6 | C_HEX);
        if (e == i + 1 || e >= s.size() || s[e] != ']') return sv::npos;
        return e + 1;
    }
    std::size_t e = skip_class(s, i, C_HOST);
    return e == i ? sv::npos : e;
}

bool store(char **field, sv text) {
    *field = dup(text);
    return *field != nullptr;
}

// A field and the text to store in it (none: the field is left as it is).
struct text_store {
    char **field;
    const sv *text;
};

char *copy_text(char *at, sv text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return at;
}

// Stores NUL-terminated copies of the texts given: one run of the open arena
// when there is one (com_arena_take; each copy still a block of its own),
// else a block each. False when a copy cannot be made (those made are set).
template <std::size_t N>
bool store_texts(const text_store (&texts)[N]) {
    std::size_t bytes = 0, pieces = 0;
    for (const text_store &t : texts) {
        if (t.text == nullptr) continue;
        bytes += t.text->size() + 1;
        ++pieces;
    }
    if (pieces > 1) {
        if (auto *run = static_cast<char *>(com_arena_take(bytes, pieces))) {
            for (const text_store &t : texts) {
                if (t.text == nullptr) continue;
                *t.field = copy_text(run, *t.text);
                run += t.text->size() + 1;
            }
            return true;
        }
    }
    for (const text_store &t : texts)
        if (t.text != nullptr && !store(t.field, *t.text)) return false;
    return true;
}

// The parameter record and its texts are one run of the open arena when there is one.
bool add_param(list_t *list, sv name, const sv *value) {
    constexpr std::size_t head = run_head<sip_param_t>;
    const std::size_t pieces = value == nullptr ? 2 : 3;
    const std::size_t bytes = head + name.size() + 1 + (value == nullptr ? 0 : value->size() + 1);
    if (auto *run = static_cast<char *>(com_arena_take(bytes, pieces))) {
        auto *p = reinterpret_cast<sip_param_t *>(run);
        p->name = copy_text(run + head, name);
        p->value = value == nullptr ? nullptr : copy_text(run + head + name.size() + 1, *value);
        if (list_add(list, p, -1) < 0) {
            com_arena_release(run, pieces);
            return false;
        }
        return true;
    }
    auto *p = new_record<sip_param_t>();
    if (p == nullptr) return false;
    if (list_add(list, p, -1) < 0) {
        com_free(p);
        return false;
    }
    return store(&p->name, name) && (value == nullptr || store(&p->value, *value));
}

// ";name[=value]" URI parameters and "?h=v&..." headers from s[i] to the end.
bool parse_url_tail(sip_url_t *url, sv s, std::size_t i) {
    while (i < s.size() && s[i] == ';') {
        std::size_t ns = i + 1;
        std::size_t ne = skip_escaped(s, ns, C_PARAM);
        if (ne == sv::npos || ne == ns) return false;
        sv name = s.substr(ns, ne - ns);
        i = ne;
        if (i < s.size() && s[i] == '=') {
            std::size_t ve = skip_escaped(s, i + 1, C_PARAM);
            if (ve == sv::npos || ve == i + 1) return false;
            sv value = s.substr(i + 1, ve - i - 1);
            if (!add_param(&url->params, name, &value)) return false;
            i = ve;
        } else if (!add_param(&url->params, name, nullptr)) {
            return false;
        }
    }
    if (i < s.size() && s[i] == '?') {
        do {
            std::size_t ns = i + 1;
            std::size_t ne = skip_escaped(s, ns, C_HNV);
            if (ne == sv::npos || ne == ns) return false;
            sv name = s.substr(ns, ne - ns);
            i = ne;
            if (i < s.size() && s[i] == '=') {
                std::size_t ve = skip_escaped(s, i + 1, C_HNV);
                if (ve == sv::npos) return false;
                sv value = s.substr(i + 1, ve - i - 1);
                if (!add_param(&url->headers, name, &value)) return false;
                i = ve;
            } else if (!add_param(&url->headers, name, nullptr)) {
                return false;
            }
        } while (i < s.size() && s[i] == '&');
    }
    return i == s.size();
}

// Header parameters: *( SEMI name [ EQUAL gen-value ] ) from s[i]. Returns the
// index where the parameters end (a non-parameter character) or npos on error.
std::size_t parse_generic_params(list_t *list, sv s, std::size_t i) {
    for (;;) {
        i = skip_ws(s, i);
        if (i >= s.size() || s[i] != ';') return i;
        i = skip_ws(s, i + 1);
        std::size_t ne = skip_class(s, i, C_TOKEN);
        if (ne == i) return sv::npos;
        sv name = s.substr(i, ne - i);
        i = skip_ws(s, ne);
        if (i < s.size() && s[i] == '=') {
            i = skip_ws(s, i + 1);
            std::size_t ve;
            if (i < s.size() && s[i] == '"')
                ve = skip_quoted(s, i);
            else
                ve = skip_class(s, i, C_GENVAL);
            if (ve == sv::npos || ve == i) return sv::npos;
            sv value = s.substr(i, ve - i);
            if (!add_param(list, name, &value)) return sv::npos;
            i = ve;
        } else if (!add_param(list, name, nullptr)) {
            return sv::npos;
        }
    }
}

// Calls fn(element) for every comma-separated element of s outside quoted
// strings, angle brackets and (for Via) comments. Empty elements fail.
template <class Fn>
bool split_list(sv s, bool comments, Fn &&fn) {
    if (s.empty() || std::memchr(s.data(), ',', s.size()) == nullptr) {
        // One value (the common case): its parser checks quotes and brackets.
        sv element = trim(s);
        return !element.empty() && fn(element);
    }
    std::size_t start = 0;
    bool angle = false;
    int depth = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || (s[i] == ',' && !angle && depth == 0)) {
            sv element = trim(s.substr(start, i - start));
            if (element.empty() || !fn(element)) return false;
            start = i + 1;
            continue;
        }
        char c = s[i];
        if (c == '"' && !angle) {
            std::size_t e = skip_quoted(s, i);
            if (e == sv::npos) return false;
            i = e - 1;
        } else if (c == '<' && depth == 0) {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (comments && !angle && c == '(') {
            ++depth;
        } else if (comments && !angle && c == ')' && depth > 0) {
            --depth;
        } else if (c == '\\' && depth > 0 && i + 1 < s.size()) {
            ++i;  // quoted-pair inside a comment
        }
    }
    return true;
}

}  // namespace

namespace kestrum::sipmsg {

bool parse_url(sip_url_t *url, sv s) {
    std::size_t colon = s.find(':');
    if (colon == sv::npos || colon == 0 || !is(s[0], C_ALNUM) || is_digit(s[0])) return false;
    if (skip_class(s, 0, C_SCHEME) != colon) return false;
    const sv scheme = s.substr(0, colon);
    sv rest = s.substr(colon + 1);
    if (!ieq(scheme, "sip") && !ieq(scheme, "sips")) {
        // Any other scheme (tel, urn, http, ...) is kept whole as opaque text.
        if (rest.empty()) return false;
        for (char c : rest)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"') return false;
        return store_texts({{&url->scheme, &scheme}, {&url->opaque, &s}});
    }
    // The parts are checked first, then copied together.
    std::size_t i = 0;
    sv user, password;
    bool has_user = false, has_password = false;
    std::size_t at = rest.find('@');
    if (at != sv::npos) {
        sv userinfo = rest.substr(0, at);
        std::size_t pc = userinfo.find(':');
        user = userinfo.substr(0, pc);
        if (user.empty() || skip_escaped(user, 0, C_USER) != user.size()) return false;
        has_user = true;
        if (pc != sv::npos) {
            password = userinfo.substr(pc + 1);
            if (skip_escaped(password, 0, C_PASSWORD) != password.size()) return false;
            has_password = true;
        }
        i = at + 1;
    }
    std::size_t he = scan_host(rest, i);
    if (he == sv::npos) return false;
    const sv host = rest.substr(i, he - i);
    i = he;
    sv port;
    bool has_port = false;
    if (i < rest.size() && rest[i] == ':') {
        std::size_t pe = skip_class(rest, i + 1, C_ALNUM);
        port = rest.substr(i + 1, pe - i - 1);
        if (parse_number(port, k_max_port) < 0) return false;
        has_port = true;
        i = pe;
    }
    if (!store_texts({{&url->scheme, &scheme},
                      {&url->user, has_user ? &user : nullptr},
                      {&url->password, has_password ? &password : nullptr},
                      {&url->host, &host},
                      {&url->port, has_port ? &port : nullptr}}))
        return false;
    return parse_url_tail(url, rest, i);
}

bool parse_addr(sip_from_t *addr, sv s, bool allow_star) {
    s = trim(s);
    if (s.empty()) return false;
    if (s.size() == 1 && s[0] == '*') {
        if (!allow_star) return false;
        return store(&addr->display_name, s);
    }
    std::size_t i = 0;
    sv display;
    bool name_addr = false;
    if (s[0] == '"') {
        i = skip_quoted(s, 0);
        if (i == sv::npos) return false;
        display = s.substr(0, i);
        i = skip_ws(s, i);
        if (i >= s.size() || s[i] != '<') return false;
        name_addr = true;
    } else {
        // *(token LWS) before "<"; bytes above 0x7f are accepted as well.
        std::size_t k = 0;
        while (k < s.size() && (is(s[k], C_TOKEN | C_WS) || static_cast<unsigned char>(s[k]) >= 0x80)) ++k;
        if (k < s.size() && s[k] == '<') {
            display = trim(s.substr(0, k));
            i = k;
            name_addr = true;
        }
    }
    sv uri;
    if (name_addr) {
        std::size_t gt = s.find('>', i + 1);
        if (gt == sv::npos) return false;
        uri = s.substr(i + 1, gt - i - 1);
        i = gt + 1;
        if (!display.empty() && !store(&addr->display_name, display)) return false;
    } else {
        // addr-spec: the URI cannot hold ";" or whitespace without brackets.
        std::size_t e = 0;
        while (e < s.size() && s[e] != ';' && !is_ws(s[e])) ++e;
        uri = s.substr(0, e);
        i = e;
    }
    addr->url = new_record<sip_url_t>();
    if (addr->url == nullptr || !parse_url(addr->url, uri)) return false;
    i = parse_generic_params(&addr->params, s, i);
    return i == s.size();
}

bool parse_via(sip_via_t *via, sv s) {
    s = trim(s);
    std::size_t i = skip_class(s, 0, C_TOKEN);
    if (!ieq(s.substr(0, i), "SIP")) return false;
    i = skip_ws(s, i);
    if (i >= s.size() || s[i] != '/') return false;
    i = skip_ws(s, i + 1);
    std::size_t ve = skip_class(s, i, C_TOKEN);
    if (ve == i || !store(&via->version, s.substr(i, ve - i))) return false;
    i = skip_ws(s, ve);
    if (i >= s.size() || s[i] != '/') return false;
    i = skip_ws(s, i + 1);
    std::size_t te = skip_class(s, i, C_TOKEN);
    if (te == i || !store(&via->protocol, s.substr(i, te - i))) return false;
    i = skip_ws(s, te);
    if (i == te) return false;  // LWS before sent-by
    std::size_t he = scan_host(s, i);
    if (he == sv::npos || !store(&via->host, s.substr(i, he - i))) return false;
    i = skip_ws(s, he);
    if (i < s.size() && s[i] == ':') {
        i = skip_ws(s, i + 1);
        std::size_t pe = skip_class(s, i, C_ALNUM);
        sv port = s.substr(i, pe - i);
        if (parse_number(port, k_max_port) < 0 || !store(&via->port, port)) return false;
        i = pe;
    }
    i = parse_generic_params(&via->params, s, i);
    if (i == sv::npos) return false;
    if (i < s.size() && s[i] == '(') {
        // comment = "(" *(ctext / quoted-pair / comment) ")", kept without the outer parentheses
        int depth = 0;
        std::size_t start = i + 1, e = i;
        for (; e < s.size(); ++e) {
            if (s[e] == '\\') {
                ++e;
            } else if (s[e] == '(') {
                ++depth;
            } else if (s[e] == ')' && --depth == 0) {
                break;
            }
        }
        if (e >= s.size() || !store(&via->comment, s.substr(start, e - start))) return false;
        i = skip_ws(s, e + 1);
    }
    return i == s.size();
}

bool parse_call_id(sip_call_id_t *call_id, sv s) {
    s = trim(s);
    std::size_t e = skip_class(s, 0, C_WORD);
    if (e == 0 || !store(&call_id->number, s.substr(0, e))) return false;
    if (e == s.size()) return true;
    if (s[e] != '@') return false;
    std::size_t he = skip_class(s, e + 1, C_WORD);
    if (he == e + 1 || he != s.size()) return false;
    return store(&call_id->host, s.substr(e + 1));
}

bool parse_cseq(sip_cseq_t *cseq, sv s) {
    s = trim(s);
    std::size_t e = 0;
    while (e < s.size() && is_digit(s[e])) ++e;
    sv number = s.substr(0, e);
    if (parse_number(number, k_max_cseq) < 0) return false;
    std::size_t m = skip_ws(s, e);
    if (m == e) return false;
    std::size_t me = skip_class(s, m, C_TOKEN);
    if (me == m || me != s.size()) return false;
    const sv method = s.substr(m);
    return store_texts({{&cseq->number, &number}, {&cseq->method, &method}});
}

bool append_vias(list_t *list, sv text) {
    return split_list(text, true, [list](sv element) {
        auto *v = new_record<sip_via_t>();
        if (v == nullptr) return false;
        if (list_add(list, v, -1) < 0) {
            com_free(v);
            return false;
        }
        return parse_via(v, element);
    });
}

bool append_addrs(list_t *list, sv text, bool contact) {
    return split_list(text, false, [list, contact](sv element) {
        auto *a = new_record<sip_from_t>();
        if (a == nullptr) return false;
        if (list_add(list, a, -1) < 0) {
            com_free(a);
            return false;
        }
        return parse_addr(a, element, contact);
    });
}

}  // namespace kestrum::sipmsg

namespace {

enum class header_kind { other, via, from, to, call_id, cseq, contact, route, record_route, content_length };

// "name" equals the lower-case literal, ignoring ASCII case (name is a token).
template <std::size_t N>
bool name_is(sv name, const char (&lit)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i)
        if ((name[i] | 0x20) != lit[i]) return false;
    return true;
}

header_kind classify(sv name) {
    switch (name.size()) {
    case 1:
        switch (name[0] | 0x20) {
        case 'v': return header_kind::via;
        case 'f': return header_kind::from;
        case 't': return header_kind::to;
        case 'i': return header_kind::call_id;
        case 'm': return header_kind::contact;
        case 'l': return header_kind::content_length;
        default: return header_kind::other;
        }
    case 2: return name_is(name, "to") ? header_kind::to : header_kind::other;
    case 3: return name_is(name, "via") ? header_kind::via : header_kind::other;
    case 4:
        if (name_is(name, "from")) return header_kind::from;
        return name_is(name, "cseq") ? header_kind::cseq : header_kind::other;
    case 5: return name_is(name, "route") ? header_kind::route : header_kind::other;
    case 7:
        if ((name[0] | 0x20) == 'c') {
            if (name_is(name, "call-id")) return header_kind::call_id;
            if (name_is(name, "contact")) return header_kind::contact;
        }
        return header_kind::other;
    case 12: return name_is(name, "record-route") ? header_kind::record_route : header_kind::other;
    case 14: return name_is(name, "content-length") ? header_kind::content_length : header_kind::other;
    default: return header_kind::other;
    }
}

// "SIP/" 1*DIGIT "." 1*DIGIT ("SIP" compared ignoring case, as ABNF literals are).
bool valid_version(sv v) {
    if (v.size() < 7 || !ieq(v.substr(0, 4), "SIP/")) return false;
    std::size_t i = 4;
    std::size_t d = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    if (i == d || i >= v.size() || v[i] != '.') return false;
    d = ++i;
    while (i < v.size() && is_digit(v[i])) ++i;
    return i != d && i == v.size();
}

// The pieces of a start line (RFC 3261 7.1, 7.2): a status line's version, code and reason (empty
// when absent), or a request line's method, Request-URI and version.
struct start_line_parts {
    bool response = false;
    sv version, code, reason, method, uri;
};

// Cuts line into its pieces; false when it has not the shape of a start line (a control byte other
// than HTAB, a bad version, a code of other than three digits, a method that is not a token, an
// empty Request-URI). The Request-URI itself is checked by its parse.
bool split_start_line(sv line, start_line_parts *out) {
    if (has_byte_below(line, 0x20))
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    if (line.size() >= 4 && ieq(line.substr(0, 4), "SIP/")) {
        std::size_t sp = line.find(' ');
        if (sp == sv::npos || !valid_version(line.substr(0, sp))) return false;
        sv code = line.substr(sp + 1, 3);
        if (code.size() != 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return false;
        const std::size_t after = sp + 4;
        if (after < line.size()) {
            if (line[after] != ' ') return false;
            out->reason = line.substr(after + 1);
        }
        out->response = true;
        out->version = line.substr(0, sp);
        out->code = code;
        return true;
    }
    std::size_t me = skip_class(line, 0, C_TOKEN);
    if (me == 0 || me >= line.size() || line[me] != ' ') return false;
    std::size_t ue = line.find(' ', me + 1);
    if (ue == sv::npos || ue == me + 1) return false;
    out->version = line.substr(ue + 1);
    if (!valid_version(out->version)) return false;
    out->method = line.substr(0, me);
    out->uri = line.substr(me + 1, ue - me - 1);
    return true;
}

bool parse_start_line(sip_message_t *msg, sv line) {
    start_line_parts p;
    if (!split_start_line(line, &p)) return false;
    if (p.response)
        return store(&msg->sip_version, p.version) && store(&msg->status_code, p.code) &&
               store(&msg->reason_phrase, p.reason);
    if (!store(&msg->sip_method, p.method) || !store(&msg->sip_version, p.version)) return false;
    msg->req_uri = new_record<sip_url_t>();
    return msg->req_uri != nullptr && parse_url(msg->req_uri, p.uri);
}

// The shape of a start line, checked without building anything.
bool start_line_shape(sv line) {
    start_line_parts p;
    return split_start_line(line, &p);
}

// Scratch space for header values that need unfolding; allocated on first use.
struct scratch_buffer {
    char *data = nullptr;
    std::size_t capacity = 0;
    ~scratch_buffer() { com_free(data); }
    bool reserve(std::size_t n) {
        if (n <= capacity) return true;
        com_free(data);
        data = static_cast<char *>(com_alloc(0, 0, n));
        capacity = data == nullptr ? 0 : n;
        return data != nullptr;
    }
};

enum class clean_result { ok, bad, no_memory };

// Unfolds a raw header value (CRLF or LF followed by white space becomes one
// SP) and drops a quoted-pair holding a NUL, which no C text can carry. Any
// other NUL, and a CR or LF that is not part of a fold, make the line invalid.
clean_result clean_value(sv raw, scratch_buffer &scratch, sv &out) {
    if (!has_byte_below(raw, '\r' + 1) || !has_nul_cr_lf(raw)) {
        out = trim(raw);
        return clean_result::ok;
    }
    if (!scratch.reserve(raw.size() + 1)) return clean_result::no_memory;
    char *w = scratch.data;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r') {
                if (i + 1 >= raw.size() || raw[i + 1] != '\n') return clean_result::bad;
                ++i;
            }
            if (i + 1 >= raw.size() || !is_ws(raw[i + 1])) return clean_result::bad;
            while (i + 1 < raw.size() && is_ws(raw[i + 1])) ++i;
            *w++ = ' ';
            continue;
        }
        if (c == '\0') return clean_result::bad;
        if (quoted && c == '\\' && i + 1 < raw.size()) {
            char n = raw[i + 1];
            if (n == '\0') {
                ++i;
                continue;
            }
            if (n == '\r' || n == '\n') return clean_result::bad;
            *w++ = c;
            *w++ = n;
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        *w++ = c;
    }
    out = trim(sv(scratch.data, static_cast<std::size_t>(w - scratch.data)));
    return clean_result::ok;
}

template <class T>
bool parse_single(T **slot, sv value, bool (*parse)(T *, sv)) {
    if (*slot != nullptr) return false;  // RFC 3261 7.3.1: at most one
    *slot = new_record<T>();
    return *slot != nullptr && parse(*slot, value);
}

bool parse_from_value(sip_from_t *f, sv v) { return parse_addr(f, v, false); }

int parse_pieces(sip_message_t *msg, const char *buffer, std::size_t length) {
    if (msg == nullptr || buffer == nullptr) return -1;
    sv in(buffer, length);
    std::size_t pos = 0;
    // RFC 3261 7.5: CRLFs before the start line are ignored.
    while (pos < in.size() && (in[pos] == '\n' || (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n')))
        pos += in[pos] == '\r' ? 2 : 1;
    const char *base = in.data();
    const void *nl = std::memchr(base + pos, '\n', in.size() - pos);
    if (nl == nullptr) return -1;
    std::size_t eol = static_cast<std::size_t>(static_cast<const char *>(nl) - base);
    std::size_t le = (eol > pos && in[eol - 1] == '\r') ? eol - 1 : eol;
    if (!parse_start_line(msg, in.substr(pos, le - pos))) return -1;
    pos = eol + 1;

    scratch_buffer scratch;
    long long content_length = -1;
    for (;;) {
        if (pos >= in.size()) return -1;  // no blank line after the headers
        if (in[pos] == '\n') {
            ++pos;
            break;
        }
        if (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n') {
            pos += 2;
            break;
        }
        // One header, with its folded continuation lines.
        std::size_t start = pos;
        std::size_t end;
        for (;;) {
            nl = std::memchr(base + pos, '\n', in.size() - pos);
            if (nl == nullptr) return -1;
            end = static_cast<std::size_t>(static_cast<const char *>(nl) - base);
            pos = end + 1;
            if (pos >= in.size() || !is_ws(in[pos])) break;
        }
        std::size_t line_end = (end > start && in[end - 1] == '\r') ? end - 1 : end;
        sv line = in.substr(start, line_end - start);
        std::size_t ne = skip_class(line, 0, C_TOKEN);
        if (ne == 0) return -1;
        std::size_t colon = ne;
        while (colon < line.size() && is_ws(line[colon])) ++colon;
        if (colon >= line.size() || line[colon] != ':') return -1;
        sv name = line.substr(0, ne);
        sv value;
        clean_result cr = clean_value(line.substr(colon + 1), scratch, value);
        if (cr != clean_result::ok) return -1;
        bool ok = true;
        switch (classify(name)) {
        case header_kind::via: ok = append_vias(&msg->vias, value); break;
        case header_kind::from: ok = parse_single(&msg->from, value, parse_from_value); break;
        case header_kind::to: ok = parse_single(&msg->to, value, parse_from_value); break;
        case header_kind::call_id: ok = parse_single(&msg->call_id, value, parse_call_id); break;
        case header_kind::cseq: ok = parse_single(&msg->cseq, value, parse_cseq); break;
        case header_kind::contact: ok = append_addrs(&msg->contacts, value, true); break;
        case header_kind::route: ok = append_addrs(&msg->routes, value, false); break;
        case header_kind::record_route: ok = append_addrs(&msg->record_routes, value, false); break;
        case header_kind::content_length: {
            long long n = parse_number(value, 0xFFFFFFFFull);
            ok = n >= 0 && (content_length < 0 || content_length == n);
            content_length = n;
            break;
        }
        case header_kind::other: {
            auto *h = new_record<sip_header_t>();
            ok = h != nullptr;
            if (ok && list_add(&msg->headers, h, -1) < 0) {
                com_free(h);
                ok = false;
            }
            ok = ok && store(&h->name, name) && store(&h->value, value);
            break;
        }
        }
        if (!ok) return -1;
    }
    // A Contact "*" stands alone (RFC 3261 10.2.2).
    int contacts = list_size(&msg->contacts);
    if (contacts > 1) {
        for (int i = 0; i < contacts; ++i)
            if (static_cast<sip_contact_t *>(list_get(&msg->contacts, i))->url == nullptr) return -1;
    }
    std::size_t remaining = in.size() - pos;
    std::size_t body_length = remaining;
    if (content_length >= 0) {
        if (static_cast<unsigned long long>(content_length) > remaining) return -1;
        body_length = static_cast<std::size_t>(content_length);
    }
    if (body_length > 0) {
        msg->body = dup(in.substr(pos, body_length));
        if (msg->body == nullptr) return -1;
    }
    msg->body_length = body_length;
    return 0;
}

// What a parsed message's pieces take per byte of its text (about 2.5).
kestrum::base::arena_ratio g_parse_ratio{3 * 256};

// Parses into one arena of the learnt size (unless the caller has one open):
// an arena too small for all the pieces leaves the rest to ordinary blocks,
// and the ratio then grows.
int parse_message(sip_message_t *msg, const char *buffer, std::size_t length) {
    kestrum::base::arena_ratio_scope arena(g_parse_ratio, length, 32);
    const int r = parse_pieces(msg, buffer, length);
    if (r != 0) arena.forget();
    return r;
}

// Finds the Content-Length value in a complete header block (folding
// allowed): -2 when absent, -1 when unusable, else the value.
long long frame_content_length(sv headers) {
    long long found = -2;
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t start = pos, end;
        for (;;) {
            std::size_t nl = headers.find('\n', pos);
            end = nl == sv::npos ? headers.size() : nl;
            pos = end + 1;
            if (pos >= headers.size() || !is_ws(headers[pos])) break;
        }
        sv line = headers.substr(start, end - start);
        std::size_t ne = skip_class(line, 0, C_TOKEN);
        if (ne == 0 || classify(line.substr(0, ne)) != header_kind::content_length) continue;
        std::size_t colon = ne;
        while (colon < line.size() && is_ws(line[colon])) ++colon;
        if (colon >= line.size() || line[colon] != ':') return -1;
        sv v = line.substr(colon + 1);
        std::size_t b = 0, e = v.size();
        while (b < e && (is_ws(v[b]) || v[b] == '\r' || v[b] == '\n')) ++b;
        while (e > b && (is_ws(v[e - 1]) || v[e - 1] == '\r' || v[e - 1] == '\n')) --e;
        long long n = parse_number(v.substr(b, e - b), 0xFFFFFFFFull);
        if (n < 0 || (found >= 0 && found != n)) return -1;
        found = n;
    }
    return found;
}

}  // namespace

extern "C" {

int message_parse(sip_message_t *msg, const char *text) {
    if (text == nullptr) return -1;
    return parse_message(msg, text, std::strlen(text));
}

int message_parse_buffer(sip_message_t *msg, const char *buffer, size_t length) {
    return parse_message(msg, buffer, length);
}

long message_frame_length(const char *buffer, size_t length) {
    if (buffer == nullptr) return -1;
    if (length == 0) return 0;
    sv in(buffer, length);
    // A keep-alive CRLF (RFC 5626 4.4.1) before a message is a frame of its own.
    if (in[0] == '\n') return 1;
    if (in[0] == '\r') {
        if (length < 2) return 0;
        return in[1] == '\n' ? 2 : -1;
    }
    // The start line must begin with a method token or "SIP/", and have the
    // shape of a start line once it is complete.
    std::size_t i = 0;
    while (i < in.size() && is(in[i], C_TOKEN)) ++i;
    if (i == 0) return -1;
    if (i < in.size() && in[i] != ' ' && in[i] != '/') return -1;
    std::size_t first_nl = in.find('\n');
    if (first_nl == sv::npos) return 0;
    std::size_t first_end = (first_nl > 0 && in[first_nl - 1] == '\r') ? first_nl - 1 : first_nl;
    if (!start_line_shape(in.substr(0, first_end))) return -1;
    // End of the header block: an empty line.
    std::size_t header_end = sv::npos;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = in.find('\n', pos);
        if (nl == sv::npos) break;
        std::size_t next = nl + 1;
        if (next < in.size() && in[next] == '\n') {
            header_end = next + 1;
            break;
        }
        if (next + 1 < in.size() && in[next] == '\r' && in[next + 1] == '\n') {
            header_end = next + 2;
            break;
        }
        if (next + 1 >= in.size()) break;  // the next line is not known yet
        pos = next;
    }
    if (header_end == sv::npos) return 0;
    long long clen = frame_content_length(in.substr(0, header_end));
    if (clen == -1) return -1;
    if (clen == -2) clen = 0;  // no Content-Length on a stream: no body
    unsigned long long total = header_end + static_cast<unsigned long long>(clen);
    if (total > static_cast<unsigned long long>(LONG_MAX)) return -1;
    return total <= length ? static_cast<long>(total) : 0;
}

}  // extern "C"
