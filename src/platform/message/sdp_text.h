// Internals of the SDP part of the message library shared by the parser, the
// printer and the record operations: text copies, the field rules that keep
// every printable object parseable, and the record release helpers.
#pragma once

#include <kestrum/sdp.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kestrum::sdpmsg {

using sv = std::string_view;

// A NUL-terminated copy of s made with com_alloc; nullptr when the allocation fails.
inline char *dup_text(sv s) {
    auto *p = static_cast<char *>(com_alloc(0, 0, s.size() + 1));
    if (p == nullptr) return nullptr;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

inline bool is_ws(char c) { return c == ' ' || c == '\t'; }

// The kinds of field an SDP line is made of. A token is a non-empty word
// without blanks or line breaks (the parser splits these fields on blanks);
// some tokens may not hold a separator either. Free text may hold anything
// but a line break.
enum class field : unsigned char {
    text,        // free text (s=, i=, u=, e=, p=, z=, k=, r=, v=, attribute values)
    token,       // word without blanks
    plain_token, // word without blanks or '/' (port, address, TTL, count)
    attr_name,   // anything but a line break or ':' (may be empty)
};

// The length of text when it is a valid value of the given kind, or -1.
inline std::ptrdiff_t checked_length(const char *text, field kind) {
    const char *p = text;
    switch (kind) {
    case field::text:
        for (; *p != '\0'; ++p)
            if (*p == '\r' || *p == '\n') return -1;
        break;
    case field::attr_name:
        for (; *p != '\0'; ++p)
            if (*p == '\r' || *p == '\n' || *p == ':') return -1;
        break;
    case field::token:
    case field::plain_token:
        for (; *p != '\0'; ++p) {
            char c = *p;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return -1;
            if (c == '/' && kind == field::plain_token) return -1;
        }
        if (p == text) return -1;
        break;
    }
    return p - text;
}

inline bool valid(const char *text, field kind) { return text != nullptr && checked_length(text, kind) >= 0; }

// True when the address type is "IP6" (case-insensitive). For IPv6 multicast
// a single "/n" after the address is the number of addresses (RFC 4566 5.7).
inline bool is_ip6(const char *addrtype) {
    return addrtype != nullptr && (addrtype[0] == 'I' || addrtype[0] == 'i') &&
           (addrtype[1] == 'P' || addrtype[1] == 'p') && addrtype[2] == '6' && addrtype[3] == '\0';
}

// True when a c= line with these parts prints as text that parses back to the
// same parts: every part valid, and the TTL and count arrangement expressible
// (IPv4 cannot say a count without a TTL; IPv6 reads a lone suffix as a count).
inline bool connection_valid(const char *nettype, const char *addrtype, const char *addr, const char *ttl,
                             const char *count) {
    if (!valid(nettype, field::token) || !valid(addrtype, field::token) || !valid(addr, field::plain_token))
        return false;
    if (ttl != nullptr && !valid(ttl, field::plain_token)) return false;
    if (count != nullptr && !valid(count, field::plain_token)) return false;
    if (is_ip6(addrtype)) return !(ttl != nullptr && count == nullptr);
    return !(count != nullptr && ttl == nullptr);
}

// Release the texts a record owns (not the record block itself).
void connection_release(sdp_connection_t *c);
void time_release(sdp_time_t *t);
void bandwidth_release(sdp_bandwidth_t *b);
void attribute_release(sdp_attribute_t *a);
void media_release(sdp_media_t *m);

// Puts *sdp into the empty state (all fields NULL, all lists empty); owns nothing afterwards.
void message_reset(sdp_message_t *sdp);
// Releases everything *sdp owns and leaves it empty.
void message_release(sdp_message_t *sdp);
// Makes an empty media record (com_alloc); nullptr on failure.
sdp_media_t *media_new();

}  // namespace kestrum::sdpmsg
