// The per-stack options of the kit (stack_set_option): kept beside the stack
// record, whose layout is fixed, and read by the machines.
#pragma once

#include <kestrum/stack.h>

namespace kestrum::core {

// The value of option of stack (0 when never set; -1 for an unknown option or a NULL stack).
int stack_option(const sip_stack_t *stack, int option);
// Sets option of stack to value (0 or 1): 0, or -1 for an unknown option or value, a NULL stack or no memory.
int set_stack_option(const sip_stack_t *stack, int option, int value);
// Forgets every option of stack (stack_free).
void forget_stack_options(const sip_stack_t *stack);

// Whether option (STACK_OPTION_RELEASE_REQUEST or STACK_OPTION_RELEASE_ACK)
// is on for stack. A relaxed load while no stack has any option on.
bool option_on(const sip_stack_t *stack, int option);

}  // namespace kestrum::core
