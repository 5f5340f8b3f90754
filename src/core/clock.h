// The library's seconds clock. Every time the library reads (timers, birth
// times, offer time lines) comes from kestrum_now(), which global_set_clock
// can redirect; by default it is the C runtime's time().
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Current time in whole seconds from the clock set by global_set_clock (time() when none).
int32_t kestrum_now(void);

#ifdef __cplusplus
}
#endif

// Milliseconds elapsed from start to now, both in clock seconds: the 32-bit
// difference wraps around (the clock may pass 2038) and the product is taken
// in 64 bits, so it never overflows. Compare it strictly with a timer length.
static inline int64_t kestrum_elapsed_ms(int32_t now, int32_t start) {
    return (int64_t)(int32_t)((uint32_t)now - (uint32_t)start) * 1000;
}
