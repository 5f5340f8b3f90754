// The floor: one memchr pass for line ends plus one memcpy of the bytes.
#include <cstring>

#include "harness.h"

const char *const harness::system_name = "floor (memchr+memcpy)";

bool harness::parse_one(const char *data, std::size_t length) {
    static char copy[1 << 17];
    if (length > sizeof copy) return false;
    std::size_t lines = 0;
    for (const char *p = data, *end = data + length; (p = static_cast<const char *>(std::memchr(p, '\n', end - p)));
         ++p)
        ++lines;
    std::memcpy(copy, data, length);
    asm volatile("" : : "r"(copy), "r"(lines) : "memory");
    return true;
}
