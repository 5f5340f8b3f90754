// The per-stack options of the kit (stack_set_option): kept in the stack's
// private part (stack_private.h), after its record, and read by the machines.
#pragma once

#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include <cstddef>
#include <cstring>

namespace kestrum::core {

// The value of option of stack (0 when never set; -1 for an unknown option or a NULL stack).
int stack_option(const sip_stack_t *stack, int option);
// Sets option of stack to value (0 or 1): 0, or -1 for an unknown option or value or a NULL stack.
int set_stack_option(const sip_stack_t *stack, int option, int value);
// Forgets every option of stack (stack_free).
void forget_stack_options(const sip_stack_t *stack);

// Whether option (one of the STACK_OPTION_ values) is on for stack: one relaxed load, no lock.
bool option_on(const sip_stack_t *stack, int option);

// The first digit of the status code in a printed response of length bytes
// (and a NUL): the character after the first space. '\0' when it has none.
inline char status_class_of_text(const char *text, std::size_t length) {
    const void *space = text != nullptr ? std::memchr(text, ' ', length) : nullptr;
    return space != nullptr ? static_cast<const char *>(space)[1] : '\0';
}

// The status class of the response text a transaction keeps under
// STACK_OPTION_PRINT_RESPONSE; '\0' when it keeps none.
inline char printed_status_class(const transaction_t *t) {
    if (t->printed_length <= 0) return '\0';
    return status_class_of_text(t->printed_response, static_cast<std::size_t>(t->printed_length));
}

}  // namespace kestrum::core
