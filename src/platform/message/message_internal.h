// Internals of the SIP message library shared by the parser, the printer and
// the record operations: character classes of RFC 3261 section 25.1, text
// helpers and the string_view entry points of the header parsers.
#pragma once

#include <kestrum/message.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrum::sipmsg {

using sv = std::string_view;

// Character classes (bit flags) of RFC 3261 25.1.
enum : std::uint16_t {
    C_ALNUM = 1 << 0,
    C_TOKEN = 1 << 1,     // token
    C_USER = 1 << 2,      // unreserved / user-unreserved (escapes checked apart)
    C_PASSWORD = 1 << 3,  // unreserved / "&=+$,"
    C_PARAM = 1 << 4,     // paramchar without escapes
    C_HNV = 1 << 5,       // hname/hvalue characters without escapes
    C_WORD = 1 << 6,      // Call-ID word
    C_HOST = 1 << 7,      // hostname / IPv4 characters
    C_WS = 1 << 8,        // SP / HTAB
    C_HEX = 1 << 9,
    C_GENVAL = 1 << 10,   // gen-value without quoted strings: token / host
    C_SCHEME = 1 << 11,
    C_IPV6 = 1 << 12,     // inside [ ]
};

struct char_table {
    std::uint16_t v[256];
};

constexpr char_table make_char_table() {
    char_table t{};
    auto set = [&t](const char *chars, std::uint16_t flag) {
        for (const char *c = chars; *c != '\0'; ++c) t.v[static_cast<unsigned char>(*c)] |= flag;
    };
    constexpr std::uint16_t url_common = C_USER | C_PASSWORD | C_PARAM | C_HNV;
    for (int c = 0; c < 256; ++c) {
        bool digit = c >= '0' && c <= '9';
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (digit || alpha)
            t.v[c] |= C_ALNUM | C_TOKEN | url_common | C_WORD | C_HOST | C_GENVAL | C_SCHEME | C_IPV6;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t.v[c] |= C_HEX;
    }
    set("-.!%*_+`'~", C_TOKEN | C_GENVAL);
    set("-_.!~*'()", url_common);  // mark
    set("&=+$,;?/", C_USER);
    set("&=+$,", C_PASSWORD);
    set("[]/:&+$", C_PARAM);
    set("[]/?:+$", C_HNV);
    set("-.!%*_+`'~()<>:\\\"/[]?{}", C_WORD);
    set("-._", C_HOST);
    set(":[]", C_GENVAL);
    set("+-.", C_SCHEME);
    set(":.", C_IPV6);
    set(" \t", C_WS);
    return t;
}

inline constexpr char_table k_chars = make_char_table();

inline bool is(char c, std::uint16_t flag) { return (k_chars.v[static_cast<unsigned char>(c)] & flag) != 0; }
inline bool is_ws(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality.
inline bool ieq(sv a, sv b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

inline bool ieq(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

inline sv trim(sv s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

inline sv view(const char *s) { return s == nullptr ? sv() : sv(s); }

// A new NUL-terminated com_alloc copy of s, or nullptr when allocation fails.
inline char *dup(sv s) {
    char *p = static_cast<char *>(com_alloc(0, 0, s.size() + 1));
    if (p == nullptr) return nullptr;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Copies src into *dst (NULL stays NULL). False when the copy cannot be allocated.
inline bool dup_field(char **dst, const char *src) {
    *dst = nullptr;
    if (src == nullptr) return true;
    *dst = dup(sv(src));
    return *dst != nullptr;
}

// Allocates a zeroed record with its lists empty; nullptr on failure.
template <class T>
T *new_record() {
    T *r = static_cast<T *>(com_alloc(0, 0, sizeof(T)));
    if (r != nullptr) std::memset(static_cast<void *>(r), 0, sizeof(T));
    return r;
}

// The bytes a record of type T takes at the head of a run (the texts after it stay aligned for it).
template <class T>
constexpr std::size_t run_head = (sizeof(T) + 7) & ~std::size_t{7};

// A text field of record type T and the text to copy into it (NULL: the field stays NULL).
template <class T>
struct text_copy {
    char *T::*field;
    const char *text;
};

// A zeroed record of type T with copies of the texts in its fields. In an open arena the record
// and the copies are one run of it (com_arena_take), each still a block of its own; else each is
// allocated by itself. nullptr when the record cannot be allocated; *ok false when a copy could not
// be (the record then holds the copies made, for its free to release).
template <class T, std::size_t N>
T *copy_record(const text_copy<T> (&texts)[N], bool *ok) {
    constexpr std::size_t head = run_head<T>;
    std::size_t sizes[N];
    std::size_t bytes = head, pieces = 1;
    for (std::size_t i = 0; i < N; ++i) {
        sizes[i] = texts[i].text == nullptr ? 0 : std::strlen(texts[i].text) + 1;
        bytes += sizes[i];
        pieces += sizes[i] != 0;
    }
    *ok = true;
    if (auto *run = static_cast<char *>(com_arena_take(bytes, pieces))) {
        T *r = reinterpret_cast<T *>(run);
        std::memset(static_cast<void *>(r), 0, sizeof(T));
        char *at = run + head;
        for (std::size_t i = 0; i < N; ++i) {
            if (sizes[i] == 0) continue;
            std::memcpy(at, texts[i].text, sizes[i]);
            r->*texts[i].field = at;
            at += sizes[i];
        }
        return r;
    }
    T *r = new_record<T>();
    if (r == nullptr) return nullptr;
    for (std::size_t i = 0; i < N && *ok; ++i) {
        if (sizes[i] == 0) continue;
        auto *copy = static_cast<char *>(com_alloc(0, 0, sizes[i]));
        if (copy == nullptr) {
            *ok = false;
            break;
        }
        std::memcpy(copy, texts[i].text, sizes[i]);
        r->*texts[i].field = copy;
    }
    return r;
}

// Parsers over views (no NUL needed). Each fills an empty record; on failure
// the record may hold a partial result that its free operation releases.
bool parse_url(sip_url_t *url, sv text);
bool parse_addr(sip_from_t *addr, sv text, bool allow_star);
bool parse_via(sip_via_t *via, sv text);
bool parse_call_id(sip_call_id_t *call_id, sv text);
bool parse_cseq(sip_cseq_t *cseq, sv text);

// Parses a comma-separated list and appends one record per value. On failure
// the list may hold the values appended so far (the last maybe partial).
bool append_vias(list_t *list, sv text);
bool append_addrs(list_t *list, sv text, bool contact);

// Releases every record of a list of addresses / Vias / params / headers.
void free_addr_list(list_t *list);
void free_via_list(list_t *list);
void free_param_list(list_t *list);
void free_header_list(list_t *list);

// Removes and releases the elements of an address or Via list from index keep on.
void truncate_addr_list(list_t *list, int keep);
void truncate_via_list(list_t *list, int keep);

// The long form of a compact header name ("v" -> "Via"), or the name itself.
sv long_header_name(sv name);

// Decimal value of a run of digits, or -1 when empty, not all digits or above limit.
inline long long parse_number(sv s, unsigned long long limit) {
    if (s.empty()) return -1;
    unsigned long long v = 0;
    for (char c : s) {
        if (!is_digit(c)) return -1;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit) return -1;
    }
    return static_cast<long long>(v);
}

}  // namespace kestrum::sipmsg
