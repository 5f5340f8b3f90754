// The stack object, its four transaction tables and their process-wide
// mutexes, global start and stop, the clock setter and the debug counts.
#include <kestrum/comlib.h>
#include <kestrum/fsm.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "clock.h"
#include "core_internal.h"
#include "live_counts.h"
#include "stack_options.h"
#include "stack_private.h"
#include "table_index.h"
#include "timer_due.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrum::core {

constinit std::atomic<int32_t> transaction_count{0};
constinit std::atomic<int32_t> next_transaction_id{1};

namespace {

// One mutex per kind, guarding that kind's table and highest index in every stack.
constinit void *table_mutex[TXN_KIND_COUNT] = {nullptr, nullptr, nullptr, nullptr};

// Holds the mutex of a kind for a scope.
class table_guard {
public:
    explicit table_guard(txn_kind_t kind) : kind_(kind) { table_lock(kind_); }
    ~table_guard() { table_unlock(kind_); }
    table_guard(const table_guard &) = delete;
    table_guard &operator=(const table_guard &) = delete;

private:
    txn_kind_t kind_;
};

}  // namespace

int table_add(sip_stack_t *stack, transaction_t *transaction, txn_kind_t kind) {
    if (stack == nullptr || transaction == nullptr) return -1;
    kind = normal_kind(kind);
    table_guard guard(kind);
    transaction_t **table = stack->tables[kind];
    const int32_t i = index_free_slot(stack, kind);
    if (i < 0) return -1;
    table[i] = transaction;
    due_mark(stack, kind, i);  // whatever the slot held before, its second is not this transaction's
    transaction->slot = i;
    transaction->table_kind = kind;
    if (stack->highest[kind] < i) stack->highest[kind] = i;
    index_fill(stack, kind, i);
    return 0;
}

int table_remove(sip_stack_t *stack, transaction_t *transaction, txn_kind_t kind) {
    if (stack == nullptr || transaction == nullptr) return 0;
    kind = normal_kind(kind);
    table_guard guard(kind);
    const int32_t i = transaction->slot;
    transaction_t **table = stack->tables[kind];
    // Only the transaction's own entry is cleared: a slot already reused by
    // another transaction (say after a second release) keeps it.
    if (i < 0 || i >= TXN_TABLE_SIZE || table[i] != transaction) return 0;
    table[i] = nullptr;
    index_clear(stack, kind, i);
    if (i == stack->highest[kind]) {
        // The highest slot still taken becomes the bound; an empty table keeps its bound.
        const int32_t highest = index_highest_taken(stack, kind);
        if (highest >= 0) {
            stack->highest[kind] = highest;
            return 0;
        }
        if (highest == -1) return 0;
        for (int32_t j = i; j >= 0; --j) {
            if (table[j] != nullptr) {
                stack->highest[kind] = j;
                break;
            }
        }
    }
    return 0;
}

}  // namespace kestrum::core

using kestrum::core::table_add;
using kestrum::core::table_mutex;
using kestrum::core::table_remove;

extern "C" {

void global_set_clock(int32_t (*now)(void)) { kestrum::base::set_clock(now); }

int global_init(void) {
    invite_client_fsm_load();
    invite_server_fsm_load();
    noninvite_client_fsm_load();
    noninvite_server_fsm_load();
    parser_init();
    std::srand(static_cast<unsigned>(kestrum::base::now()));
    com_start();
    for (void *&mutex : table_mutex)
        if (mutex == nullptr) mutex = mutex_init(0, 0);
    return 0;
}

void global_release(void) {
    invite_client_fsm_free();
    invite_server_fsm_free();
    noninvite_client_fsm_free();
    noninvite_server_fsm_free();
    for (void *&mutex : table_mutex) {
        if (mutex == nullptr) continue;
        mutex_destroy(mutex);
        com_free(mutex);
        mutex = nullptr;
    }
}

void debug_print_counts(void) {
    const int32_t dialogs = kestrum::base::live_dialogs.load(std::memory_order_relaxed);
    std::printf("transaction_t count = %d\n", static_cast<int>(kestrum::core::transaction_count.load()));
    std::printf("dialog_t count  = %d\n", static_cast<int>(dialogs));
    std::fflush(stdout);
}

namespace {

// Zeroes the size bytes at block, writing only the 64-byte lines that are not
// zero already: the stack record is mostly its four tables, and a table that
// is never used (a server's client tables) then stays in pages never written,
// which cost no memory (a fresh heap's pages read as zero).
void zero_lines(void *block, std::size_t size) {
    auto *p = static_cast<unsigned char *>(block);
    constexpr std::size_t kLine = 64;
    static constexpr unsigned char zeros[kLine] = {};
    for (std::size_t at = 0; at < size; at += kLine) {
        const std::size_t n = size - at < kLine ? size - at : kLine;
        if (std::memcmp(p + at, zeros, n) != 0) com_memset(p + at, 0, n);
    }
}

}  // namespace

int stack_init(sip_stack_t **stack) {
    if (stack == nullptr) return -1;
    void *block = com_alloc(0, 0, kestrum::core::stack_block_size);
    auto *s = static_cast<sip_stack_t *>(block);
    *stack = s;
    if (s == nullptr) return -1;
    zero_lines(block, kestrum::core::stack_block_size);
    new (static_cast<char *>(block) + kestrum::core::stack_private_offset) kestrum::core::stack_private{};
    if (fifo_init(&s->events) != 0) {
        com_free(s);
        *stack = nullptr;
        return -1;
    }
    return 0;
}

void stack_free(sip_stack_t *stack) {
    if (stack == nullptr) return;
    fifo_free(&stack->events);
    kestrum::core::forget_stack_options(stack);
    kestrum::core::index_release(stack);
}

void stack_set_application(sip_stack_t *stack, void *application) {
    if (stack != nullptr) stack->application = application;
}

void *stack_get_application(const sip_stack_t *stack) { return stack == nullptr ? nullptr : stack->application; }

int stack_add_invite_client(sip_stack_t *stack, transaction_t *t) { return table_add(stack, t, TXN_INVITE_CLIENT); }
int stack_add_invite_server(sip_stack_t *stack, transaction_t *t) { return table_add(stack, t, TXN_INVITE_SERVER); }
int stack_add_noninvite_client(sip_stack_t *stack, transaction_t *t) {
    return table_add(stack, t, TXN_NONINVITE_CLIENT);
}
int stack_add_noninvite_server(sip_stack_t *stack, transaction_t *t) {
    return table_add(stack, t, TXN_NONINVITE_SERVER);
}
int stack_remove_invite_client(sip_stack_t *stack, transaction_t *t) {
    return table_remove(stack, t, TXN_INVITE_CLIENT);
}
int stack_remove_invite_server(sip_stack_t *stack, transaction_t *t) {
    return table_remove(stack, t, TXN_INVITE_SERVER);
}
int stack_remove_noninvite_client(sip_stack_t *stack, transaction_t *t) {
    return table_remove(stack, t, TXN_NONINVITE_CLIENT);
}
int stack_remove_noninvite_server(sip_stack_t *stack, transaction_t *t) {
    return table_remove(stack, t, TXN_NONINVITE_SERVER);
}

int table_lock(txn_kind_t kind) {
    if (kind < 0 || kind >= TXN_KIND_COUNT) return 0;
    return mutex_lock(table_mutex[kind]);
}

int table_unlock(txn_kind_t kind) {
    if (kind < 0 || kind >= TXN_KIND_COUNT) return 0;
    return mutex_unlock(table_mutex[kind]);
}

int invite_client_table_lock(void) { return table_lock(TXN_INVITE_CLIENT); }
int invite_client_table_unlock(void) { return table_unlock(TXN_INVITE_CLIENT); }
int invite_server_table_lock(void) { return table_lock(TXN_INVITE_SERVER); }
int invite_server_table_unlock(void) { return table_unlock(TXN_INVITE_SERVER); }
int noninvite_client_table_lock(void) { return table_lock(TXN_NONINVITE_CLIENT); }
int noninvite_client_table_unlock(void) { return table_unlock(TXN_NONINVITE_CLIENT); }
int noninvite_server_table_lock(void) { return table_lock(TXN_NONINVITE_SERVER); }
int noninvite_server_table_unlock(void) { return table_unlock(TXN_NONINVITE_SERVER); }

}  // extern "C"
