// The side index of each transaction table: for every occupied slot the keys
// a lookup can only match through (the top Via's branch, the Call-ID text and
// the transaction id), hashed into chains, so that a search reads the few
// slots that can match instead of every live transaction.
//
// Every function here runs under the table mutex of its kind. The index is
// filled and cleared where table slots are (table_add, table_remove) and
// refreshed where a registered transaction's Via or Call-ID is replaced
// (the transaction setters). A search through it returns the lowest slot
// whose transaction passes the caller's test, exactly as the linear search
// would, provided every transaction that can pass is among the candidates:
// each match rule requires an equal branch, an equal Call-ID text or an
// equal id, and the index holds each slot under those three keys.
#pragma once

#include <kestrum/event.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include <cstddef>
#include <cstdint>

namespace kestrum::core {

// Slot of table kind of stack was just given a transaction.
void index_fill(const sip_stack_t *stack, txn_kind_t kind, int32_t slot);
// Slot of table kind of stack was just cleared.
void index_clear(const sip_stack_t *stack, txn_kind_t kind, int32_t slot);
// The Via or Call-ID of t changed; re-keys t's slot when t is registered.
void index_refresh(const transaction_t *t);
// Releases the indexes of the four tables of stack (stack_free), each under its table mutex.
void index_release(const sip_stack_t *stack);

// What a search looks for: a branch (value NULL when the message has none),
// a Call-ID (use_call_id set only where a transaction of another branch, or
// of none, can pass: the ACK for a 2xx, a request without branch) or an id
// (used when both are unset).
struct index_query {
    const char *branch = nullptr;
    std::size_t branch_length = 0;
    bool use_call_id = false;
    const sip_call_id_t *call_id = nullptr;
    bool by_id = false;
    int32_t id = 0;
};

// The test each candidate slot's transaction must pass.
using index_test = bool (*)(const transaction_t *t, const void *context);

// Searches slots 0..highest of the table kind of stack: true with *found set
// (NULL when none passes) when the index answered, false when it could not
// (then the caller searches linearly).
bool index_search(const sip_stack_t *stack, txn_kind_t kind, int32_t highest, const index_query &query,
                  index_test test, const void *context, transaction_t **found);

// The lowest free (NULL) slot of a table, -1 when every slot is taken: a scan.
int32_t first_free_slot(transaction_t *const *table);

// The lowest free slot of table kind of stack, -1 when every slot is taken:
// two bit scans in the index's map of taken slots, the scan above for a table
// without an index (before its first transaction, or after a failed allocation).
int32_t index_free_slot(const sip_stack_t *stack, txn_kind_t kind);

// The highest taken slot of table kind of stack by the index's map, -1 when
// none is taken, -2 when the table has no index (the caller then scans).
int32_t index_highest_taken(const sip_stack_t *stack, txn_kind_t kind);

}  // namespace kestrum::core
