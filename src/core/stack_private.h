// What the library keeps for each stack after its record, in the same block
// (stack_init allocates both; the record's own layout and size are fixed).
#pragma once

#include <kestrum/stack.h>

#include <atomic>
#include <cstddef>

namespace kestrum::core {

struct due_table;

struct stack_private {
    std::atomic<unsigned> option_bits{0};  // the stack_set_option bits, by option number
    void *table_indexes[TXN_KIND_COUNT] = {};  // each table's side index (table_index.cpp), NULL while it has none
    // STACK_OPTION_SWEEP_DUE: each table's seconds (timer_due.h), by kind; NULL until its first sweep.
    std::atomic<due_table *> due_tables[TXN_KIND_COUNT]{};
};

// Where the private part starts: past the record, aligned for it.
constexpr std::size_t stack_private_offset =
    (sizeof(sip_stack_t) + alignof(stack_private) - 1) / alignof(stack_private) * alignof(stack_private);
// The bytes stack_init allocates.
constexpr std::size_t stack_block_size = stack_private_offset + sizeof(stack_private);

// The private part of a stack made by stack_init.
inline stack_private &private_of(const sip_stack_t *stack) {
    auto *base = reinterpret_cast<char *>(const_cast<sip_stack_t *>(stack));
    return *std::launder(reinterpret_cast<stack_private *>(base + stack_private_offset));
}

}  // namespace kestrum::core
