// STACK_OPTION_SWEEP_DUE: for each slot of a swept table, the second at which
// the timers of the transaction in it can first run out, so that a sweep
// reads these compact seconds and examines only the slots whose second has
// come. Every change the library makes to a transaction (an executed event,
// a state set, an add to a table) marks its slot unknown: it is examined at
// the next sweep, which then computes its second afresh.
#pragma once

#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "clock.h"
#include "relaxed.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace kestrum::core {

// A slot's value: a second of the library clock, or one of these.
constexpr int32_t due_unknown = INT32_MIN;        // examine at the next sweep
constexpr int32_t due_never = INT32_MIN + 1;      // no running timer can run out
constexpr int32_t due_examining = INT32_MIN + 2;  // the sweep is examining it (under the table mutex)

// The seconds of one table, by slot.
struct due_table {
    std::atomic<int32_t> second[TXN_TABLE_SIZE];
};

// The due table of kind of stack, made (every slot unknown) when it has none;
// NULL when it cannot be made. Call under the table mutex of kind.
due_table *due_table_of(sip_stack_t *stack, txn_kind_t kind);
// Marks slot of the kind's table unknown when the stack keeps a due table
// for it; anything else is ignored. Any thread.
void due_mark(const sip_stack_t *stack, txn_kind_t kind, int32_t slot);
// Marks the slot of a registered transaction unknown (see due_mark).
inline void due_mark(const transaction_t *t) {
    if (t != nullptr) due_mark(t->stack, t->table_kind, t->slot);
}
// Frees the stack's due tables (the option went off, stack_free); nothing
// else may use the stack meanwhile.
void due_release(const sip_stack_t *stack);

// A timer of a context: its start (seconds, -1 when not running) and its length (ms).
template <class Context>
struct timer_pair {
    int32_t Context::*start;
    int32_t Context::*length;
};

// The most whole seconds a timer check waits past (now - start) * 1000 > length.
constexpr int64_t max_timer_grace_s = 1;

// The slot's value after an examination at now_s in which no check of
// context fired (the clock read the same before and after the checks):
// the earliest second at which a running timer could run out, whatever the
// state. A timer already past its length by more than the grace did not fire
// because the state does not allow it, and it cannot until the library
// changes the transaction (which marks the slot); it is left out. Seconds are
// compared as signed 32-bit differences, so a single second must cover every
// later clock reading at which a timer could run out; when it cannot (timers
// started after now_s, after the clock was set back), the slot stays unknown.
template <class Context, std::size_t N>
int32_t next_due(int32_t now_s, const Context *context, const timer_pair<Context> (&timers)[N]) {
    if (context == nullptr) return due_never;
    int64_t elapsed[N];
    bool running[N];
    bool any = false;
    int64_t soonest = 0;  // seconds from now_s
    for (std::size_t j = 0; j < N; ++j) {
        running[j] = false;
        const int32_t start = base::relaxed_load(context->*timers[j].start);
        if (start == -1) continue;
        const int64_t length = base::relaxed_load(context->*timers[j].length);
        const int64_t e = base::elapsed_ms(now_s, start) / 1000;
        // The fewest elapsed seconds e with e * 1000 > length (floor division).
        const int64_t first = (length >= 0 ? length / 1000 : -((-length + 999) / 1000)) + 1;
        if (e >= first + max_timer_grace_s) continue;
        const int64_t wait = first - e > 1 ? first - e : 1;
        running[j] = true;
        elapsed[j] = e;
        if (!any || wait < soonest) soonest = wait;
        any = true;
    }
    if (!any) return due_never;
    // Timer j can run out while its elapsed seconds go from its first second
    // up to INT32_MAX; that stretch lies within the half of the clock's circle
    // that starts at the chosen second when 0 <= e + soonest <= INT32_MAX.
    for (std::size_t j = 0; j < N; ++j)
        if (running[j] && (elapsed[j] + soonest < 0 || elapsed[j] + soonest > INT32_MAX)) return due_unknown;
    const auto second = static_cast<int32_t>(static_cast<uint32_t>(now_s) + static_cast<uint64_t>(soonest));
    return second <= due_examining ? due_unknown : second;
}

// Whether a slot whose value is second must be examined by a sweep at now_s.
inline bool due_now(int32_t second, int32_t now_s) {
    if (second == due_never) return false;
    if (second == due_unknown) return true;
    return static_cast<int32_t>(static_cast<uint32_t>(now_s) - static_cast<uint32_t>(second)) >= 0;
}

}  // namespace kestrum::core
