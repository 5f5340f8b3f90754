// The per-stack options: a set of the stacks that turned an option on, under
// a reader-writer lock. Machines ask once per final response and per ACK; a
// count of the stacks with the option spares them the lock while none has it.
#include "stack_options.h"

#include <kestrum/kit.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

namespace kestrum::core {
namespace {

struct option_set {
    std::shared_mutex lock;
    std::unordered_set<const sip_stack_t *> stacks;
    std::atomic<int> count{0};
};

option_set &release_completed_set() {
    static option_set *const set = new option_set;  // never destroyed: used until the process ends
    return *set;
}

}  // namespace

bool releases_completed(const sip_stack_t *stack) {
    option_set &set = release_completed_set();
    if (set.count.load(std::memory_order_relaxed) == 0) return false;
    std::shared_lock<std::shared_mutex> guard(set.lock);
    return set.stacks.count(stack) != 0;
}

int stack_option(const sip_stack_t *stack, int option) {
    if (stack == nullptr || option != STACK_OPTION_RELEASE_COMPLETED) return -1;
    return releases_completed(stack) ? 1 : 0;
}

int set_stack_option(const sip_stack_t *stack, int option, int value) {
    if (stack == nullptr || option != STACK_OPTION_RELEASE_COMPLETED || (value != 0 && value != 1)) return -1;
    option_set &set = release_completed_set();
    std::unique_lock<std::shared_mutex> guard(set.lock);
    try {
        if (value == 1) set.stacks.insert(stack);
        else set.stacks.erase(stack);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    set.count.store(static_cast<int>(set.stacks.size()), std::memory_order_relaxed);
    return 0;
}

void forget_stack_options(const sip_stack_t *stack) {
    if (stack != nullptr && stack_option(stack, STACK_OPTION_RELEASE_COMPLETED) == 1)
        set_stack_option(stack, STACK_OPTION_RELEASE_COMPLETED, 0);
}

}  // namespace kestrum::core

extern "C" {

int stack_set_option(sip_stack_t *stack, int option, int value) {
    return kestrum::core::set_stack_option(stack, option, value);
}

int stack_get_option(const sip_stack_t *stack, int option) { return kestrum::core::stack_option(stack, option); }

}  // extern "C"
