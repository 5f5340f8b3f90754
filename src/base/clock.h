// The library's seconds clock. Every time the stack reads (timers, birth
// times, offer time lines) comes from now(), which global_set_clock can
// redirect; by default it is the C runtime's time().
#pragma once

#include <cstdint>

namespace kestrum::base {

// Current time in whole seconds from the hook set by set_clock (time() when none).
int32_t now();

// Sets the process-wide clock hook; nullptr restores time(). Safe from any thread.
void set_clock(int32_t (*hook)(void));

// Milliseconds elapsed from start to now, both in clock seconds: the 32-bit
// difference wraps around (the clock may pass 2038) and the product is taken
// in 64 bits, so it never overflows. Compare it strictly with a timer length.
constexpr int64_t elapsed_ms(int32_t now_s, int32_t start) {
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(now_s) - static_cast<uint32_t>(start))) *
           1000;
}

}  // namespace kestrum::base
