// The per-stack options: the option bits of the stacks that turned one on,
// in a map under a reader-writer lock. Machines ask once per final response
// and per ACK; a count of the stacks with any option on spares them the lock
// while none has one.
#include "stack_options.h"

#include <kestrum/kit.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace kestrum::core {
namespace {

struct option_map {
    std::shared_mutex lock;
    std::unordered_map<const sip_stack_t *, unsigned> bits;  // only stacks with a bit set
    std::atomic<std::size_t> count{0};
};

option_map &options() {
    static option_map *const map = new option_map;  // never destroyed: used until the process ends
    return *map;
}

// The bit of a known option, 0 for any other.
unsigned bit_of(int option) {
    return option == STACK_OPTION_RELEASE_REQUEST || option == STACK_OPTION_RELEASE_ACK ||
                   option == STACK_OPTION_PRINT_RESPONSE || option == STACK_OPTION_RELEASE_FROM_TO
               ? 1u << static_cast<unsigned>(option)
               : 0u;
}

unsigned bits_of(const sip_stack_t *stack) {
    option_map &map = options();
    if (map.count.load(std::memory_order_relaxed) == 0) return 0;
    std::shared_lock<std::shared_mutex> guard(map.lock);
    auto it = map.bits.find(stack);
    return it == map.bits.end() ? 0u : it->second;
}

}  // namespace

bool option_on(const sip_stack_t *stack, int option) { return (bits_of(stack) & bit_of(option)) != 0; }

int stack_option(const sip_stack_t *stack, int option) {
    if (stack == nullptr || bit_of(option) == 0) return -1;
    return option_on(stack, option) ? 1 : 0;
}

int set_stack_option(const sip_stack_t *stack, int option, int value) {
    const unsigned bit = bit_of(option);
    if (stack == nullptr || bit == 0 || (value != 0 && value != 1)) return -1;
    option_map &map = options();
    std::unique_lock<std::shared_mutex> guard(map.lock);
    try {
        auto it = map.bits.find(stack);
        if (value == 1) {
            if (it == map.bits.end()) it = map.bits.emplace(stack, 0u).first;
            it->second |= bit;
        } else if (it != map.bits.end() && (it->second &= ~bit) == 0) {
            map.bits.erase(it);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    map.count.store(map.bits.size(), std::memory_order_relaxed);
    return 0;
}

void forget_stack_options(const sip_stack_t *stack) {
    if (stack == nullptr || bits_of(stack) == 0) return;
    option_map &map = options();
    std::unique_lock<std::shared_mutex> guard(map.lock);
    map.bits.erase(stack);
    map.count.store(map.bits.size(), std::memory_order_relaxed);
}

}  // namespace kestrum::core

extern "C" {

int stack_set_option(sip_stack_t *stack, int option, int value) {
    return kestrum::core::set_stack_option(stack, option, value);
}

int stack_get_option(const sip_stack_t *stack, int option) { return kestrum::core::stack_option(stack, option); }

}  // extern "C"
