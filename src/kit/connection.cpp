// A connection the application lost: every live transaction bound to it hears
// of it as a transport error and ends (RFC 3261 17.1.4, 17.2.4), as it would
// had its own send failed.
#include <kestrum/kit.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "fire.h"

namespace {

using kestrum::core::fire_kill;
using kestrum::core::fire_transport_error;

// What ends a transaction of one kind on a transport error.
struct KindEnds {
    int transport_error_slot;
    int kill_slot;
    state_t terminated;
};
constexpr KindEnds kEnds[TXN_KIND_COUNT] = {
    {CB_IC_TRANSPORT_ERROR, CB_IC_KILL_TRANSACTION, IC_TERMINATED},
    {CB_IS_TRANSPORT_ERROR, CB_IS_KILL_TRANSACTION, IS_TERMINATED},
    {CB_NC_TRANSPORT_ERROR, CB_NC_KILL_TRANSACTION, NC_TERMINATED},
    {CB_NS_TRANSPORT_ERROR, CB_NS_KILL_TRANSACTION, NS_TERMINATED},
};

// The live transaction of kind in slot when its answers leave on connection,
// read under the table mutex; NULL otherwise, and past the highest used slot.
transaction_t *bound_at(sip_stack_t *stack, txn_kind_t kind, int32_t slot, int32_t connection, bool *past_end) {
    table_lock(kind);
    *past_end = slot > stack->highest[kind];
    transaction_t *t = *past_end ? nullptr : stack->tables[kind][slot];
    if (t != nullptr && (t->out_socket != connection || t->state == kEnds[kind].terminated)) t = nullptr;
    table_unlock(kind);
    return t;
}

}  // namespace

extern "C" {

int stack_connection_failed(sip_stack_t *stack, int32_t connection, int error) {
    if (stack == nullptr) return -1;
    int ended = 0;
    for (txn_kind_t kind = 0; kind < TXN_KIND_COUNT; ++kind) {
        bool past_end = false;
        for (int32_t slot = 0; slot < TXN_TABLE_SIZE; ++slot) {
            transaction_t *t = bound_at(stack, kind, slot, connection, &past_end);
            if (past_end) break;
            if (t == nullptr) continue;
            // No lock is held: the notices may release the transaction.
            fire_transport_error(t, kEnds[kind].transport_error_slot, error);
            transaction_set_state(t, kEnds[kind].terminated);
            fire_kill(t, kEnds[kind].kill_slot);
            ++ended;
        }
    }
    return ended;
}

}  // extern "C"
