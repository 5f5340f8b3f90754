// A running estimate of the bytes an arena needs for one kind of record tree
// (a transaction with its copies, a built response, a parsed event), learnt
// from what the last ones used. Races between threads only blur it.
#pragma once

#include <kestrum/comlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrum::base {

class arena_estimate {
public:
    explicit constexpr arena_estimate(std::uint32_t initial) : bytes_(initial) {}

    // What to ask com_arena_begin for: the estimate itself. Arenas live as
    // long as their trees, so none is made larger than most need; a larger
    // tree leaves its last pieces to ordinary blocks.
    std::size_t ask() const { return bytes_.load(std::memory_order_relaxed); }

    // Learns from an arena whose pieces needed need bytes: a larger need is
    // taken at once, a smaller one moves the estimate an eighth of the way,
    // rounded up, so that a steady need is reached exactly (a few bytes over
    // it can cost the next arena class for every tree).
    void learn(std::size_t need) {
        if (need == 0) return;  // no arena was opened
        const std::uint32_t b = bytes_.load(std::memory_order_relaxed);
        const std::uint32_t n = need > 4096 ? 4096u : static_cast<std::uint32_t>(need);
        const std::uint32_t next = n > b ? n : b - (b - n + 7) / 8;
        bytes_.store(next < 128 ? 128 : next, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint32_t> bytes_;
};

// The same for record trees that grow with a text's length (a parsed
// message): bytes per byte of text, in 256ths.
class arena_ratio {
public:
    explicit constexpr arena_ratio(std::uint32_t initial_256ths) : ratio_(initial_256ths) {}

    // What to ask com_arena_begin for a text of length bytes (plus fixed bytes of records around it).
    std::size_t ask(std::size_t length, std::size_t fixed) const {
        return length * ratio_.load(std::memory_order_relaxed) / 256 + fixed;
    }

    // Learns from an arena for a text of length bytes whose pieces needed need bytes.
    void learn(std::size_t need, std::size_t length, std::size_t fixed) {
        if (need == 0 || length < 64 || length > 4096) return;
        const std::uint32_t r = ratio_.load(std::memory_order_relaxed);
        const auto seen = static_cast<std::uint32_t>((need > fixed ? need - fixed : 0) * 256 / length);
        const std::uint32_t next = seen > r ? seen : r - r / 8 + seen / 8;
        ratio_.store(next < 256 ? 256 : next > 8 * 256 ? 8 * 256 : next, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint32_t> ratio_;
};

// Opens an arena of the estimate's size for the scope and teaches the estimate what was used.
class arena_scope {
public:
    explicit arena_scope(arena_estimate &estimate) : estimate_(estimate) { com_arena_begin(&saved_, estimate.ask()); }
    ~arena_scope() { estimate_.learn(com_arena_end(&saved_)); }
    arena_scope(const arena_scope &) = delete;
    arena_scope &operator=(const arena_scope &) = delete;

private:
    arena_estimate &estimate_;
    com_arena_t saved_;
};

}  // namespace kestrum::base
