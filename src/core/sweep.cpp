// The four timer sweeps: each walks its table under the table's mutex, asks
// the timer checks of its kind in their order and queues the first expired
// timer's event for each transaction.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/fsm.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "relaxed.h"

namespace {

template <class Context>
using check_fn = sip_event_t *(*)(Context *, int32_t, int32_t);

// Contexts of each kind, read from the transaction.
invite_client_t *context_of(const transaction_t *t, invite_client_t *) { return t->invite_client; }
invite_server_t *context_of(const transaction_t *t, invite_server_t *) { return t->invite_server; }
noninvite_client_t *context_of(const transaction_t *t, noninvite_client_t *) { return t->noninvite_client; }
noninvite_server_t *context_of(const transaction_t *t, noninvite_server_t *) { return t->noninvite_server; }

constexpr int32_t prefetch_far = 16;
constexpr int32_t prefetch_near = 8;

template <txn_kind_t Kind, class Context, std::size_t N>
void sweep(sip_stack_t *stack, const check_fn<Context> (&checks)[N]) {
    if (stack == nullptr) return;
    table_lock(Kind);
    transaction_t **table = stack->tables[Kind];
    const int32_t end = stack->highest[Kind] < TXN_TABLE_SIZE ? stack->highest[Kind] + 1 : TXN_TABLE_SIZE;
    for (int32_t i = 0; i < end; ++i) {
        // Each transaction and its context are cold in a large table: fetch
        // the transaction some slots ahead, and the context of one nearer
        // (whose transaction is already on its way).
        if (i + prefetch_far < end && table[i + prefetch_far] != nullptr) __builtin_prefetch(table[i + prefetch_far]);
        if (i + prefetch_near < end && table[i + prefetch_near] != nullptr)
            __builtin_prefetch(context_of(table[i + prefetch_near], static_cast<Context *>(nullptr)));
        const transaction_t *t = table[i];
        if (t == nullptr) continue;
        Context *context = context_of(t, static_cast<Context *>(nullptr));
        const state_t state = kestrum::base::relaxed_load(t->state);
        sip_event_t *event = nullptr;
        for (check_fn<Context> check : checks) {
            event = check(context, state, t->id);
            if (event != nullptr) break;
        }
        if (event == nullptr) continue;
        event->slot = i;
        event->table_kind = Kind;
        // An event that cannot be queued is dropped; the timer is reported again at the next sweep.
        if (fifo_add(&stack->events, event) != 0) com_free(event);
    }
    table_unlock(Kind);
}

constexpr check_fn<invite_client_t> invite_client_checks[] = {
    invite_client_need_timer_b, invite_client_need_timer_a, invite_client_need_timer_d};
constexpr check_fn<invite_server_t> invite_server_checks[] = {
    invite_server_need_timer_i, invite_server_need_timer_h, invite_server_need_timer_g};
constexpr check_fn<noninvite_client_t> noninvite_client_checks[] = {
    noninvite_client_need_timer_k, noninvite_client_need_timer_f, noninvite_client_need_timer_e};
constexpr check_fn<noninvite_server_t> noninvite_server_checks[] = {noninvite_server_need_timer_j};

}  // namespace

extern "C" {

void stack_sweep_invite_client(sip_stack_t *stack) {
    sweep<TXN_INVITE_CLIENT>(stack, invite_client_checks);
}

void stack_sweep_invite_server(sip_stack_t *stack) {
    sweep<TXN_INVITE_SERVER>(stack, invite_server_checks);
}

void stack_sweep_noninvite_client(sip_stack_t *stack) {
    sweep<TXN_NONINVITE_CLIENT>(stack, noninvite_client_checks);
}

void stack_sweep_noninvite_server(sip_stack_t *stack) {
    sweep<TXN_NONINVITE_SERVER>(stack, noninvite_server_checks);
}

}  // extern "C"
