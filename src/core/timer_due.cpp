// The due tables of STACK_OPTION_SWEEP_DUE: made by a table's first sweep
// with the option on, kept in the stack's private part, marked by the
// library's changes to transactions and freed when the option goes off or
// the stack is freed.
#include "timer_due.h"

#include "stack_private.h"

#include <kestrum/comlib.h>

#include <new>

namespace kestrum::core {

due_table *due_table_of(sip_stack_t *stack, txn_kind_t kind) {
    std::atomic<due_table *> &held = private_of(stack).due_tables[kind];
    due_table *table = held.load(std::memory_order_relaxed);
    if (table != nullptr) return table;
    void *block = com_alloc(0, 0, sizeof(due_table));
    if (block == nullptr) return nullptr;
    table = new (block) due_table;
    for (std::atomic<int32_t> &second : table->second) second.store(due_unknown, std::memory_order_relaxed);
    // Published with its slots unknown: marks made before it are not needed.
    held.store(table, std::memory_order_release);
    return table;
}

void due_mark(const sip_stack_t *stack, txn_kind_t kind, int32_t slot) {
    if (stack == nullptr || kind < 0 || kind >= TXN_KIND_COUNT || slot < 0 || slot >= TXN_TABLE_SIZE) return;
    due_table *table = private_of(stack).due_tables[kind].load(std::memory_order_acquire);
    // Release: a sweep that reads the mark reads the transaction's writes made before it.
    if (table != nullptr) table->second[slot].store(due_unknown, std::memory_order_release);
}

void due_release(const sip_stack_t *stack) {
    if (stack == nullptr) return;
    for (std::atomic<due_table *> &held : private_of(stack).due_tables) {
        due_table *table = held.exchange(nullptr, std::memory_order_acq_rel);
        if (table == nullptr) continue;
        table->~due_table();
        com_free(table);
    }
}

}  // namespace kestrum::core
