// The four timer sweeps: each walks its table under the table's mutex, asks
// the timer checks of its kind in their order and queues the first expired
// timer's event for each transaction. Under STACK_OPTION_SWEEP_DUE a sweep
// examines only the slots whose second has come (timer_due.h).
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/fsm.h>
#include <kestrum/kit.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "clock.h"
#include "relaxed.h"
#include "stack_options.h"
#include "timer_due.h"

namespace {

using kestrum::core::due_table;
using kestrum::core::timer_pair;

template <class Context>
using check_fn = sip_event_t *(*)(Context *, int32_t, int32_t);

// Contexts of each kind, read from the transaction.
invite_client_t *context_of(const transaction_t *t, invite_client_t *) { return t->invite_client; }
invite_server_t *context_of(const transaction_t *t, invite_server_t *) { return t->invite_server; }
noninvite_client_t *context_of(const transaction_t *t, noninvite_client_t *) { return t->noninvite_client; }
noninvite_server_t *context_of(const transaction_t *t, noninvite_server_t *) { return t->noninvite_server; }

constexpr int32_t prefetch_far = 16;
constexpr int32_t prefetch_near = 8;

// A kind's timer checks, in the order they are asked, and every timer they read.
template <class Context, std::size_t N, std::size_t M>
struct kind_timers {
    check_fn<Context> checks[N];
    timer_pair<Context> timers[M];
};

// Asks the checks for the transaction in slot i and queues the first event
// given; whether one was given.
template <txn_kind_t Kind, class Context, std::size_t N, std::size_t M>
bool check_slot(sip_stack_t *stack, int32_t i, const transaction_t *t, const kind_timers<Context, N, M> &kind) {
    Context *context = context_of(t, static_cast<Context *>(nullptr));
    const state_t state = kestrum::base::relaxed_load(t->state);
    sip_event_t *event = nullptr;
    for (check_fn<Context> check : kind.checks) {
        event = check(context, state, t->id);
        if (event != nullptr) break;
    }
    if (event == nullptr) return false;
    event->slot = i;
    event->table_kind = Kind;
    // An event that cannot be queued is dropped; the timer is reported again at the next sweep.
    if (fifo_add(&stack->events, event) != 0) com_free(event);
    return true;
}

template <txn_kind_t Kind, class Context, std::size_t N, std::size_t M>
void sweep_every_slot(sip_stack_t *stack, int32_t end, const kind_timers<Context, N, M> &kind) {
    transaction_t **table = stack->tables[Kind];
    for (int32_t i = 0; i < end; ++i) {
        // Each transaction and its context are cold in a large table: fetch
        // the transaction some slots ahead, and the context of one nearer
        // (whose transaction is already on its way).
        if (i + prefetch_far < end && table[i + prefetch_far] != nullptr) __builtin_prefetch(table[i + prefetch_far]);
        if (i + prefetch_near < end && table[i + prefetch_near] != nullptr)
            __builtin_prefetch(context_of(table[i + prefetch_near], static_cast<Context *>(nullptr)));
        const transaction_t *t = table[i];
        if (t != nullptr) check_slot<Kind>(stack, i, t, kind);
    }
}

// Examines slot i of a due sweep: its checks asked exactly as
// sweep_every_slot asks them, and its second set afresh. The runner may mark
// the slot unknown meanwhile: the slot reads "examining" during the
// examination, and the new second is stored only over that, so a mark made
// after the examination began wins.
template <txn_kind_t Kind, class Context, std::size_t N, std::size_t M>
void examine_slot(sip_stack_t *stack, int32_t i, due_table *due, const kind_timers<Context, N, M> &kind) {
    using namespace kestrum::core;
    std::atomic<int32_t> &second = due->second[i];
    // Acquire: the transaction's changes made before a mark are seen.
    second.exchange(due_examining, std::memory_order_acq_rel);
    const transaction_t *t = stack->tables[Kind][i];
    int32_t next = due_never;  // an empty slot: the next add marks it
    if (t != nullptr) {
        const int32_t before = kestrum::base::now();
        const bool fired = check_slot<Kind>(stack, i, t, kind);
        // A check fires again at every sweep while its conditions hold;
        // a clock that moved during the checks leaves what they saw unknown.
        if (fired || kestrum::base::now() != before) next = due_unknown;
        else next = next_due(before, context_of(t, static_cast<Context *>(nullptr)), kind.timers);
    }
    int32_t expected = due_examining;
    second.compare_exchange_strong(expected, next, std::memory_order_relaxed, std::memory_order_relaxed);
}

// The sweep of STACK_OPTION_SWEEP_DUE: the slots whose second has come are
// examined, in slot order, a run of slots at a time: first their seconds are
// read, then the transactions and contexts of the due ones fetched together,
// then each is examined.
template <txn_kind_t Kind, class Context, std::size_t N, std::size_t M>
void sweep_due_slots(sip_stack_t *stack, int32_t end, due_table *due, const kind_timers<Context, N, M> &kind) {
    constexpr int32_t run = 256;
    transaction_t **table = stack->tables[Kind];
    const int32_t now_s = kestrum::base::now();
    int32_t due_slots[run];
    for (int32_t from = 0; from < end; from += run) {
        const int32_t to = from + run < end ? from + run : end;
        int32_t count = 0;
        for (int32_t i = from; i < to; ++i)
            if (kestrum::core::due_now(due->second[i].load(std::memory_order_relaxed), now_s)) due_slots[count++] = i;
        for (int32_t k = 0; k < count; ++k)
            if (table[due_slots[k]] != nullptr) __builtin_prefetch(table[due_slots[k]]);
        for (int32_t k = 0; k < count; ++k)
            if (table[due_slots[k]] != nullptr)
                __builtin_prefetch(context_of(table[due_slots[k]], static_cast<Context *>(nullptr)));
        for (int32_t k = 0; k < count; ++k) examine_slot<Kind>(stack, due_slots[k], due, kind);
    }
}

template <txn_kind_t Kind, class Context, std::size_t N, std::size_t M>
void sweep(sip_stack_t *stack, const kind_timers<Context, N, M> &kind) {
    if (stack == nullptr) return;
    table_lock(Kind);
    const int32_t end = stack->highest[Kind] < TXN_TABLE_SIZE ? stack->highest[Kind] + 1 : TXN_TABLE_SIZE;
    // A table that has held no transaction (a server's client tables) has nothing to sweep, and needs
    // no seconds before its first transaction (they are made all unknown then).
    if (end <= 0 || (end == 1 && stack->tables[Kind][0] == nullptr)) {
        table_unlock(Kind);
        return;
    }
    due_table *due = kestrum::core::option_on(stack, STACK_OPTION_SWEEP_DUE)
                         ? kestrum::core::due_table_of(stack, Kind)
                         : nullptr;
    // Without its seconds (the option off, or no memory for them) every slot is examined.
    if (due != nullptr) sweep_due_slots<Kind>(stack, end, due, kind);
    else sweep_every_slot<Kind>(stack, end, kind);
    table_unlock(Kind);
}

constexpr kind_timers<invite_client_t, 3, 3> invite_client_kind{
    {invite_client_need_timer_b, invite_client_need_timer_a, invite_client_need_timer_d},
    {{&invite_client_t::timer_a_start, &invite_client_t::timer_a_length},
     {&invite_client_t::timer_b_start, &invite_client_t::timer_b_length},
     {&invite_client_t::timer_d_start, &invite_client_t::timer_d_length}}};
constexpr kind_timers<invite_server_t, 3, 3> invite_server_kind{
    {invite_server_need_timer_i, invite_server_need_timer_h, invite_server_need_timer_g},
    {{&invite_server_t::timer_g_start, &invite_server_t::timer_g_length},
     {&invite_server_t::timer_h_start, &invite_server_t::timer_h_length},
     {&invite_server_t::timer_i_start, &invite_server_t::timer_i_length}}};
constexpr kind_timers<noninvite_client_t, 3, 3> noninvite_client_kind{
    {noninvite_client_need_timer_k, noninvite_client_need_timer_f, noninvite_client_need_timer_e},
    {{&noninvite_client_t::timer_e_start, &noninvite_client_t::timer_e_length},
     {&noninvite_client_t::timer_f_start, &noninvite_client_t::timer_f_length},
     {&noninvite_client_t::timer_k_start, &noninvite_client_t::timer_k_length}}};
constexpr kind_timers<noninvite_server_t, 1, 1> noninvite_server_kind{
    {noninvite_server_need_timer_j}, {{&noninvite_server_t::timer_j_start, &noninvite_server_t::timer_j_length}}};

}  // namespace

extern "C" {

void stack_sweep_invite_client(sip_stack_t *stack) { sweep<TXN_INVITE_CLIENT>(stack, invite_client_kind); }

void stack_sweep_invite_server(sip_stack_t *stack) { sweep<TXN_INVITE_SERVER>(stack, invite_server_kind); }

void stack_sweep_noninvite_client(sip_stack_t *stack) { sweep<TXN_NONINVITE_CLIENT>(stack, noninvite_client_kind); }

void stack_sweep_noninvite_server(sip_stack_t *stack) { sweep<TXN_NONINVITE_SERVER>(stack, noninvite_server_kind); }

}  // extern "C"
