// Packing of kept response texts: see packed_text.h.
#include "packed_text.h"

#include <kestrum/comlib.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrum::fsm {
namespace {

using namespace std::string_view_literals;

// The words a header section is packed with, each kept as the control byte
// of the same index in kCodes. The first ends the headers: the body after it
// is kept as it is.
constexpr std::string_view kWords[] = {
    "\r\n\r\n"sv,
    "\r\n"sv,
    "\r\nVia: SIP/2.0/UDP "sv,
    "\r\nVia: SIP/2.0/TCP "sv,
    "\r\nVia: "sv,
    ";branch=z9hG4bK"sv,
    ";received="sv,
    ";rport"sv,
    "\r\nFrom: "sv,
    "\r\nTo: "sv,
    ";tag="sv,
    "\r\nCall-ID: "sv,
    "\r\nCSeq: "sv,
    "\r\nContact: "sv,
    "\r\nRecord-Route: "sv,
    "\r\nServer: "sv,
    "\r\nSupported: "sv,
    "\r\nAllow: "sv,
    "\r\nContent-Type: application/sdp"sv,
    "\r\nContent-Type: "sv,
    "\r\nContent-Length: "sv,
    "\r\nUser-Agent: "sv,
    "<sip:"sv,
    ";lr"sv,
    ":5060"sv,
};
constexpr int kEndOfHeaders = 0;
constexpr int kWordCount = static_cast<int>(std::size(kWords));

// The control bytes SIP header text does not hold (tab, line feed and
// carriage return stay plain; NUL stays plain too): one escapes, the others
// stand for the words.
constexpr unsigned char kEscape = 0x01;
constexpr unsigned char kCodes[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0B, 0x0C, 0x0E, 0x0F, 0x10, 0x11,
                                    0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D};
static_assert(std::size(kCodes) == std::size(kWords), "one code per word");

constexpr int kPlain = -1;
constexpr int kEscaped = -2;
constexpr int kCopied = -3;

// A repeat: the code, how far back in the text (1..255 bytes) and how many
// bytes less kMinRepeat. Repeats are looked for only where a host, a user or
// a tag can begin (after a word or one of " <@:;=,>"), by the first four
// bytes, among the last such places seen.
constexpr unsigned char kRepeat = 0x1E;
constexpr std::size_t kMinRepeat = 6;
constexpr std::size_t kMaxRepeat = kMinRepeat + 255;
constexpr std::size_t kMaxDistance = 255;
static_assert(kRepeat != kEscape && kRepeat > kCodes[std::size(kCodes) - 1], "the repeat has a code of its own");
constexpr int kMaxPerFirstByte = 24;  // most words begin with a line break

struct tables {
    std::int8_t word_of[256];  // by byte: the index of the word it stands for, kPlain or kEscaped
    bool stops[256];           // by byte: it begins a word or must be escaped
    bool before_repeat[256];   // by byte: a repeat may begin after it
    // By first byte: the words that begin with it, longest first, then -1.
    std::int8_t by_first[256][kMaxPerFirstByte + 1];
    // By third byte: of the words beginning with a line break, those longer than it whose third byte
    // it is, then the line break itself, in the order of by_first['\r'], then -1. Most words begin
    // with a line break, and a line break is the commonest place a word is looked for.
    std::int8_t by_third_after_crlf[256][kMaxPerFirstByte + 1];
    // By word: its first four bytes (fewer for a shorter word) as a little-endian number, and the mask of them.
    std::uint32_t head[kWordCount];
    std::uint32_t head_mask[kWordCount];
};

constexpr tables make_tables() {
    tables t{};
    for (int c = 0; c < 256; ++c) {
        t.word_of[c] = kPlain;
        for (auto &w : t.by_first[c]) w = -1;
    }
    t.word_of[kEscape] = kEscaped;
    t.word_of[kRepeat] = kCopied;
    for (int i = 0; i < kWordCount; ++i) t.word_of[kCodes[i]] = static_cast<std::int8_t>(i);
    for (int c = 0; c < 256; ++c) t.stops[c] = t.word_of[c] != kPlain;
    for (unsigned char c : {' ', '<', '@', ':', ';', '=', ',', '>'}) t.before_repeat[c] = true;
    for (int i = 0; i < kWordCount; ++i) {
        t.stops[static_cast<unsigned char>(kWords[i][0])] = true;
        for (std::size_t b = 0; b < 4 && b < kWords[i].size(); ++b) {
            t.head[i] |= std::uint32_t{static_cast<unsigned char>(kWords[i][b])} << (8 * b);
            t.head_mask[i] |= std::uint32_t{0xFF} << (8 * b);
        }
    }
    for (std::size_t length = 64; length > 0; --length) {
        for (int i = 0; i < kWordCount; ++i) {
            if (kWords[i].size() != length) continue;
            auto &list = t.by_first[static_cast<unsigned char>(kWords[i][0])];
            int k = 0;
            while (list[k] != -1) ++k;
            list[k] = static_cast<std::int8_t>(i);
        }
    }
    for (int c = 0; c < 256; ++c) {
        for (auto &w : t.by_third_after_crlf[c]) w = -1;
        int k = 0;
        for (const std::int8_t w : t.by_first[static_cast<unsigned char>('\r')]) {
            if (w == -1) break;
            const std::string_view word = kWords[w];
            if (word.size() < 2 || word[1] != '\n') continue;  // cannot match text beginning with a line break
            if (word.size() == 2 || static_cast<unsigned char>(word[2]) == c) t.by_third_after_crlf[c][k++] = w;
        }
    }
    return t;
}
constexpr tables kTables = make_tables();

// The word of kWords that the text at p (end - p bytes) begins with, longest first; -1 when none.
inline int word_at(const char *p, const char *end) {
    const auto rest = static_cast<std::size_t>(end - p);
    std::uint32_t head = 0;  // the next four bytes (fewer at the end), compared before the rest
    if (rest >= 4) {
        unsigned char b[4];
        std::memcpy(b, p, 4);
        head = b[0] | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    } else {
        for (std::size_t b = 0; b < rest; ++b) head |= std::uint32_t{static_cast<unsigned char>(p[b])} << (8 * b);
    }
    // After a line break only the words with the text's third byte (or the line break alone) can match.
    const std::int8_t *words = rest >= 3 && p[0] == '\r' && p[1] == '\n'
                                   ? kTables.by_third_after_crlf[static_cast<unsigned char>(p[2])]
                                   : kTables.by_first[static_cast<unsigned char>(*p)];
    for (int k = 0; k < kMaxPerFirstByte && words[k] != -1; ++k) {
        const int w = words[k];
        const std::string_view word = kWords[w];
        if ((head & kTables.head_mask[w]) == kTables.head[w] && word.size() <= rest &&
            (word.size() <= 4 || std::memcmp(p + 4, word.data() + 4, word.size() - 4) == 0))
            return w;
    }
    return -1;
}

// The index of the lowest byte (in memory order) that is not zero in x, which is not zero.
inline int first_byte_set(std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_ctzll(x) / 8;
    else return __builtin_clzll(x) / 8;
}

// The places a repeat may copy from: by a hash of their first four bytes, the last place seen.
class repeat_finder {
public:
    repeat_finder() { std::memset(at_, 0xFF, sizeof at_); }

    // The longest repeat of the text at p (up to limit) that an earlier place
    // offers, recording p as a place: its length (0 for none) and *distance.
    std::size_t find(const char *text, const char *p, const char *limit, std::size_t *distance) {
        if (limit - p < static_cast<std::ptrdiff_t>(kMinRepeat)) return 0;
        std::uint32_t head;
        std::memcpy(&head, p, 4);
        const std::size_t h = (head * 2654435761u) >> (32 - kBits);
        const std::uint16_t was = at_[h];
        const auto here = static_cast<std::size_t>(p - text);
        at_[h] = static_cast<std::uint16_t>(here < 0xFFFF ? here : 0xFFFF);
        if (was == 0xFFFF || here - was > kMaxDistance || here >= 0xFFFF) return 0;
        const char *from = text + was;
        std::size_t n = 0;
        const auto most = static_cast<std::size_t>(limit - p) < kMaxRepeat ? static_cast<std::size_t>(limit - p)
                                                                            : kMaxRepeat;
        // Eight bytes at a time (hosts and tags repeat whole), the first unequal byte by its bit.
        for (; n + 8 <= most; n += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, from + n, 8);
            std::memcpy(&b, p + n, 8);
            if (const std::uint64_t x = a ^ b; x != 0) {
                n += static_cast<std::size_t>(first_byte_set(x));
                break;
            }
        }
        if (n + 8 > most)
            while (n < most && from[n] == p[n]) ++n;
        if (n < kMinRepeat) return 0;
        *distance = here - was;
        return n;
    }

private:
    static constexpr int kBits = 6;
    std::uint16_t at_[1 << kBits];
};

// Packs text into out (room for 2 * length bytes): the number of bytes written.
std::size_t pack_into(const char *text, std::size_t length, unsigned char *out) {
    const char *p = text;
    const char *const end = text + length;
    unsigned char *o = out;
    // The status line: plain bytes, escaped where they look like a word's code.
    const void *line_end = std::memchr(text, '\r', length);
    const char *const words_from = line_end != nullptr ? static_cast<const char *>(line_end) : end;
    // Repeats stay inside the header lines, before the empty line (whose code switches to the body).
    const std::size_t blank = std::string_view(text, length).find("\r\n\r\n");
    const char *const repeats_end = blank != std::string_view::npos ? text + blank : end;
    repeat_finder repeats;
    bool may_repeat = false;  // whether a repeat may begin at p
    while (p < end) {
        if (may_repeat && p < repeats_end) {
            std::size_t distance = 0;
            const std::size_t n = repeats.find(text, p, repeats_end, &distance);
            // A word that begins here wins unless the repeat saves more (a repeat is 3 bytes, a word 1).
            const int w = n != 0 && kTables.stops[static_cast<unsigned char>(*p)] ? word_at(p, end) : -1;
            if (n != 0 && (w < 0 || n - 3 > kWords[w].size() - 1)) {
                *o++ = kRepeat;
                *o++ = static_cast<unsigned char>(distance);
                *o++ = static_cast<unsigned char>(n - kMinRepeat);
                p += n;
                may_repeat = false;
                continue;
            }
        }
        may_repeat = false;
        // A run of bytes that neither begin a word nor need the escape is copied as it is, up to
        // the next place a repeat may begin: a few bytes, copied as they are scanned.
        while (p < end && !kTables.stops[static_cast<unsigned char>(*p)]) {
            const auto c = static_cast<unsigned char>(*p++);
            *o++ = c;
            if (kTables.before_repeat[c] && p >= words_from) {
                may_repeat = true;
                break;
            }
        }
        if (p == end || may_repeat) continue;
        const int w = p >= words_from ? word_at(p, end) : -1;
        if (w >= 0) {
            *o++ = kCodes[w];
            p += kWords[w].size();
            if (w == kEndOfHeaders) {  // the body as it is
                std::memcpy(o, p, static_cast<std::size_t>(end - p));
                return static_cast<std::size_t>(o - out) + static_cast<std::size_t>(end - p);
            }
            may_repeat = true;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p++);
        if (kTables.word_of[c] != kPlain) *o++ = kEscape;
        *o++ = c;
        may_repeat = kTables.before_repeat[c] && p > words_from;
    }
    return static_cast<std::size_t>(o - out);
}

// Unpacks packed into out (nullptr: only counts): the number of bytes of the text.
std::size_t unpack_into(const unsigned char *packed, std::size_t length, char *out) {
    const unsigned char *p = packed;
    const unsigned char *const end = packed + length;
    std::size_t n = 0;
    while (p < end) {
        const unsigned char c = *p++;
        const int w = kTables.word_of[c];
        if (w == kPlain || (w == kEscaped && p == end)) {
            if (out != nullptr) out[n] = static_cast<char>(c);
            ++n;
        } else if (w == kEscaped) {
            if (out != nullptr) out[n] = static_cast<char>(*p);
            ++p;
            ++n;
        } else if (w == kCopied) {
            if (end - p < 2) break;  // never written so: a cut repeat ends the text
            const std::size_t distance = p[0];
            const std::size_t count = kMinRepeat + p[1];
            p += 2;
            if (distance == 0 || distance > n) continue;  // never written so: nothing to copy
            if (out != nullptr)
                for (std::size_t i = 0; i < count; ++i) out[n + i] = out[n + i - distance];
            n += count;
        } else {
            const std::string_view word = kWords[w];
            if (out != nullptr) std::memcpy(out + n, word.data(), word.size());
            n += word.size();
            if (w == kEndOfHeaders) {
                const auto rest = static_cast<std::size_t>(end - p);
                if (out != nullptr) std::memcpy(out + n, p, rest);
                return n + rest;
            }
        }
    }
    return n;
}

}  // namespace

char *pack_text(const char *text, std::size_t length, std::size_t *packed_length) {
    // Escapes at most double the header bytes; small texts are packed on the stack.
    constexpr std::size_t kOnStack = 2048;
    unsigned char stack_room[kOnStack];
    unsigned char *room = stack_room;
    if (2 * length > kOnStack) {
        room = static_cast<unsigned char *>(com_alloc(0, 0, 2 * length));
        if (room == nullptr) return nullptr;
    }
    const std::size_t n = pack_into(text, length, room);
    char *packed = static_cast<char *>(com_alloc(0, 0, n + 1));
    if (packed != nullptr) {
        std::memcpy(packed, room, n);
        packed[n] = '\0';
        *packed_length = n;
    }
    if (room != stack_room) com_free(room);
    return packed;
}

char *copy_unpacked(const char *text, std::size_t length) {
    // The codes are control bytes other than tab, line feed, carriage return
    // and NUL: eight bytes at a time, a word none of whose bytes is below
    // 0x20 holds none, and the others are looked at byte by byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (((w - 0x20 * kOnes) & ~w & kHighs) == 0) continue;
        for (std::size_t k = i; k < i + 8; ++k)
            if (kTables.word_of[p[k]] != kPlain) return nullptr;
    }
    for (; i < length; ++i)
        if (kTables.word_of[p[i]] != kPlain) return nullptr;
    char *copy = static_cast<char *>(com_alloc(0, 0, length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

std::size_t packed_status_line(const char *packed, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        const auto c = static_cast<unsigned char>(packed[i]);
        if (c == kEscape) i += 2;
        else if (c == '\r' || kTables.word_of[c] != kPlain) break;
        else ++i;
    }
    return i < length ? i : length;
}

char *unpack_text(const char *packed, std::size_t length, std::size_t *length_out) {
    const auto *p = reinterpret_cast<const unsigned char *>(packed);
    const std::size_t n = unpack_into(p, length, nullptr);
    char *text = static_cast<char *>(com_alloc(0, 0, n + 1));
    if (text == nullptr) return nullptr;
    unpack_into(p, length, text);
    text[n] = '\0';
    *length_out = n;
    return text;
}

}  // namespace kestrum::fsm
