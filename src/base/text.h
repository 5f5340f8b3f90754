// Text helpers shared by every subsystem of the stack. Each name says what a
// NULL text means to it, so two helpers that look alike cannot disagree.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kestrum::base {

// Exact, case-sensitive equality of two present texts: a NULL never equals anything, not even NULL.
inline bool present_and_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Exact, case-sensitive equality where a NULL text equals only another NULL.
inline bool equal_or_both_null(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Whether a present text begins with prefix (case-sensitive); false for a NULL text.
inline bool present_and_starts_with(const char *text, std::string_view prefix) {
    return text != nullptr && std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Equality ignoring the case of ASCII letters only (protocol tokens such as "TCP").
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Fills a fixed text buffer with the first Size - 1 characters of text and
// zeroes the rest, so two buffers filled by this rule are equal as wholes
// exactly when their texts agree up to the cut. A NULL text leaves "".
template <std::size_t Size>
inline void copy_cut(char (&buffer)[Size], const char *text) {
    static_assert(Size > 0);
    std::size_t n = 0;
    if (text != nullptr)
        while (n + 1 < Size && text[n] != '\0') ++n;
    if (n != 0) std::memcpy(buffer, text, n);
    std::memset(buffer + n, 0, Size - n);
}

}  // namespace kestrum::base
