// The per-stack options: a word of option bits in the stack's private part,
// read with a relaxed load by the machines (once per final response and per
// ACK) and written by stack_set_option before the stack is shared.
#include "stack_options.h"

#include "stack_private.h"
#include "timer_due.h"

#include <kestrum/kit.h>

#include <atomic>

namespace kestrum::core {
namespace {

// The bit of a known option, 0 for any other.
unsigned bit_of(int option) {
    return option == STACK_OPTION_RELEASE_REQUEST || option == STACK_OPTION_RELEASE_ACK ||
                   option == STACK_OPTION_PRINT_RESPONSE || option == STACK_OPTION_RELEASE_FROM_TO ||
                   option == STACK_OPTION_SWEEP_DUE
               ? 1u << static_cast<unsigned>(option)
               : 0u;
}

unsigned bits_of(const sip_stack_t *stack) {
    return stack == nullptr ? 0u : private_of(stack).option_bits.load(std::memory_order_relaxed);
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
    std::atomic<unsigned> &bits = private_of(stack).option_bits;
    if (value == 1) bits.fetch_or(bit, std::memory_order_relaxed);
    else bits.fetch_and(~bit, std::memory_order_relaxed);
    // The sweeps' seconds go with the option (made again, all unknown, when it comes back).
    if (option == STACK_OPTION_SWEEP_DUE && value == 0) due_release(stack);
    return 0;
}

void forget_stack_options(const sip_stack_t *stack) {
    if (stack == nullptr) return;
    private_of(stack).option_bits.store(0, std::memory_order_relaxed);
    due_release(stack);
}

}  // namespace kestrum::core

extern "C" {

int stack_set_option(sip_stack_t *stack, int option, int value) {
    return kestrum::core::set_stack_option(stack, option, value);
}

int stack_get_option(const sip_stack_t *stack, int option) { return kestrum::core::stack_option(stack, option); }

}  // extern "C"
