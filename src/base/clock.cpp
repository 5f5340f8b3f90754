// The clock hook behind base::now().
#include "clock.h"

#include <atomic>
#include <ctime>

namespace kestrum::base {
namespace {

constinit std::atomic<int32_t (*)(void)> clock_hook{nullptr};

}  // namespace

int32_t now() {
    int32_t (*hook)(void) = clock_hook.load(std::memory_order_acquire);
    if (hook != nullptr) return hook();
    // Truncated to 32 bits; timer arithmetic is a wrap-around difference, so 2038 is no break.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr))));
}

void set_clock(int32_t (*hook)(void)) { clock_hook.store(hook, std::memory_order_release); }

}  // namespace kestrum::base
