// Fresh To tags: a process-wide counter mixed with a key drawn once from the
// system's random source, through a 64-bit bijective mixer (so no two tags of
// one process are equal and none can be told from the counter).
#include "tag.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace kestrum::kit {

namespace {

constinit std::atomic<std::uint64_t> tag_key{0};
constinit std::atomic<std::uint64_t> tag_counter{0};

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::uint64_t key() {
    std::uint64_t k = tag_key.load(std::memory_order_acquire);
    if (k != 0) return k;
    std::uint64_t drawn = 0;
    try {
        std::random_device device;
        drawn = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No random source: the address of this frame and the clock are what is left.
        drawn = mix(reinterpret_cast<std::uintptr_t>(&drawn) ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    if (drawn == 0) drawn = 0x9e3779b97f4a7c15ULL;
    std::uint64_t expected = 0;
    if (tag_key.compare_exchange_strong(expected, drawn, std::memory_order_acq_rel)) return drawn;
    return expected;
}

}  // namespace

const char *fresh_tag(char (&buffer)[tag_size]) {
    const std::uint64_t k = key();
    std::uint64_t v = mix(mix(tag_counter.fetch_add(1, std::memory_order_relaxed) + k) ^ k);
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < tag_size - 1; ++i) {
        buffer[i] = digits[v & 0xf];
        v >>= 4;
    }
    buffer[tag_size - 1] = '\0';
    return buffer;
}

}  // namespace kestrum::kit
