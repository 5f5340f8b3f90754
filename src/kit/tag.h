// Fresh To tags (RFC 3261 19.3: globally unique, cryptographically random,
// at least 32 bits of randomness).
#pragma once

#include <cstddef>

namespace kestrum::kit {

// Room for a tag: 16 lower-case hexadecimal digits and the terminator.
constexpr std::size_t tag_size = 17;

// Writes a fresh tag into buffer and returns it. Safe on any thread.
const char *fresh_tag(char (&buffer)[tag_size]);

}  // namespace kestrum::kit
