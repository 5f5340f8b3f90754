// State and helpers shared by the sources of the stack core.
#pragma once

#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include <atomic>
#include <cstdint>

#include "text.h"

namespace kestrum::core {

// Live transactions (read by debug_print_counts) and the next transaction id.
extern std::atomic<int32_t> transaction_count;
extern std::atomic<int32_t> next_transaction_id;

// Every kind operation treats a kind outside 0..2 as the non-INVITE server kind.
constexpr txn_kind_t normal_kind(txn_kind_t kind) {
    return kind >= TXN_INVITE_CLIENT && kind <= TXN_NONINVITE_CLIENT ? kind : TXN_NONINVITE_SERVER;
}

// Registration in and removal from the table of one kind, under that kind's mutex.
int table_add(sip_stack_t *stack, transaction_t *transaction, txn_kind_t kind);
int table_remove(sip_stack_t *stack, transaction_t *transaction, txn_kind_t kind);

// The Call-ID host key: the host text cut to its first 51 characters, so that
// the transaction's copy and the lookup's copy are made by the same rule.
constexpr std::size_t call_id_host_size = TXN_CALL_ID_HOST_SIZE;
// Zero-padded, so equal keys are equal as whole buffers.
inline void call_id_host_key(const char *host, char (&key)[call_id_host_size]) { base::copy_cut(key, host); }

// The kind of transaction a request event may start, or -1 when it may start
// none: not a request event, no CSeq method, a CSeq method other than the
// request method (RFC 3261 8.1.1.7; an ACK's and a CANCEL's are their own), or
// a first event that has no row in the kind's idle state (such a transaction
// could never move, so it would never end).
txn_kind_t creation_kind(const sip_event_t *event);

// The first transaction of table kind of stack that the event matches (by id
// for an event to send, by the matching rules for a received message), found
// through the table's index; NULL when none. The caller holds the kind's mutex.
transaction_t *search_stack_table(const sip_stack_t *stack, txn_kind_t kind, const sip_event_t *event);

}  // namespace kestrum::core
