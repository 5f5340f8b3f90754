// The loop of the kit: run what is queued against its transactions, wake a
// waiting runner, sweep the four tables, release a whole stack.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/kit.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

namespace {

// The live transaction an event was queued for, read under its table mutex;
// NULL when the slot is out of range, free, or holds another transaction now.
transaction_t *owner_of(sip_stack_t *stack, const sip_event_t *event) {
    const txn_kind_t kind = event->table_kind;
    const int32_t slot = event->slot;
    if (kind < 0 || kind >= TXN_KIND_COUNT || slot < 0 || slot >= TXN_TABLE_SIZE) return nullptr;
    table_lock(kind);
    transaction_t *t = stack->tables[kind][slot];
    if (t != nullptr && t->id != event->transaction_id) t = nullptr;
    table_unlock(kind);
    return t;
}

}  // namespace

extern "C" {

void transaction_release(transaction_t *transaction) {
    if (transaction == nullptr) return;
    transaction_free(transaction);
    com_free(transaction);
}

int stack_run(sip_stack_t *stack, int max_events, int timeout_ms) {
    if (stack == nullptr || max_events < 1) return -1;
    int taken = 0;
    void *item = timeout_ms > 0 ? fifo_timed_get(&stack->events, timeout_ms) : fifo_tryget(&stack->events);
    while (item != nullptr) {
        ++taken;
        auto *event = static_cast<sip_event_t *>(item);
        transaction_t *t = event->type == EVT_IGNORED ? nullptr : owner_of(stack, event);
        // The lock is released: the action runs without it (and may release t).
        if (t == nullptr || transaction_execute(t, event) == 0) event_release(event);
        if (taken == max_events) break;
        item = fifo_tryget(&stack->events);
    }
    return taken;
}

int stack_wake(sip_stack_t *stack) {
    if (stack == nullptr) return -1;
    sip_event_t *event = event_new_timer(EVT_IGNORED, 0);
    if (event == nullptr) return -1;
    if (fifo_add(&stack->events, event) != 0) {
        com_free(event);
        return -1;
    }
    return 0;
}

void stack_sweep_all(sip_stack_t *stack) {
    if (stack == nullptr) return;
    stack_sweep_invite_client(stack);
    stack_sweep_invite_server(stack);
    stack_sweep_noninvite_client(stack);
    stack_sweep_noninvite_server(stack);
}

void stack_release_all(sip_stack_t *stack, cb_kill_transaction_t before_release) {
    if (stack == nullptr) return;
    while (void *item = fifo_tryget(&stack->events)) event_release(static_cast<sip_event_t *>(item));
    for (txn_kind_t kind = 0; kind < TXN_KIND_COUNT; ++kind) {
        for (int32_t slot = 0; slot < TXN_TABLE_SIZE; ++slot) {
            table_lock(kind);
            const bool past_end = slot > stack->highest[kind];
            transaction_t *t = past_end ? nullptr : stack->tables[kind][slot];
            table_unlock(kind);
            if (past_end) break;
            if (t == nullptr) continue;
            if (before_release != nullptr) before_release(t);
            transaction_release(t);  // unregisters under the table mutex
        }
    }
}

}  // extern "C"
