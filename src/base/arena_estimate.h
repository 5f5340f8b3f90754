// Running estimates of the bytes an arena needs for one kind of record tree
// (a transaction with its copies, a built response, a parsed message), learnt
// from what the last ones used, and scopes that open arenas of them. Races
// between threads only blur them.
#pragma once

#include <kestrum/comlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrum::base {

// The learnt size (kestrum/comlib.h: com_arena_begin_learnt, com_arena_end_learnt).
using arena_estimate = com_arena_estimate_t;

// For record trees that grow with a text's length (a parsed message): bytes
// per byte of text, in 256ths.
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
    explicit arena_scope(arena_estimate &estimate) : estimate_(estimate) { com_arena_begin_learnt(&saved_, &estimate); }
    ~arena_scope() { com_arena_end_learnt(&saved_, &estimate_); }
    arena_scope(const arena_scope &) = delete;
    arena_scope &operator=(const arena_scope &) = delete;

private:
    arena_estimate &estimate_;
    com_arena_t saved_;
};

// Opens an arena of the ratio's size for a text of length bytes (plus fixed bytes of records) for
// the scope; when it ends the ratio learns from it, unless forget() said the tree is not one to
// learn from (a parse that failed part way).
class arena_ratio_scope {
public:
    arena_ratio_scope(arena_ratio &ratio, std::size_t length, std::size_t fixed)
        : ratio_(ratio), length_(length), fixed_(fixed) {
        com_arena_begin(&saved_, ratio.ask(length, fixed));
    }
    ~arena_ratio_scope() {
        const std::size_t need = com_arena_end(&saved_);
        if (learn_) ratio_.learn(need, length_, fixed_);
    }
    void forget() { learn_ = false; }
    arena_ratio_scope(const arena_ratio_scope &) = delete;
    arena_ratio_scope &operator=(const arena_ratio_scope &) = delete;

private:
    arena_ratio &ratio_;
    std::size_t length_;
    std::size_t fixed_;
    bool learn_ = true;
    com_arena_t saved_;
};

}  // namespace kestrum::base
