// State and helpers shared by the sources of the stack core.
#pragma once

#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include <atomic>
#include <cstddef>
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

// The RFC 3261 magic cookie that starts a branch made by the RFC 3261 rules (8.1.1.7).
inline constexpr char magic_cookie[] = "z9hG4bK";
inline constexpr std::size_t magic_cookie_length = sizeof(magic_cookie) - 1;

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

// A tag of the From or To that an INVITE server transaction let go under
// STACK_OPTION_RELEASE_FROM_TO, as the lookup compares it: whether the
// transaction had the header, whether it had a tag, and the tag's value (NULL
// for a tag without value).
struct kept_tag {
    bool header = false;
    bool tag = false;
    const char *value = nullptr;
};
// The tags t kept of its From and To; false when it keeps none (the lookup then reads its copies).
bool kept_tags_of(const transaction_t *t, kept_tag *from, kept_tag *to);

// Under STACK_OPTION_RELEASE_FROM_TO, a completed server transaction whose
// top Via has an RFC 3261 branch lets its From and To copies go (the fields
// become NULL, under the table mutex); with keep_tags (an INVITE server
// transaction that sent a 2xx, whose ACK is matched by the tags) it keeps
// their tags first, and without memory for them it lets nothing go.
void release_from_to_when_completed(transaction_t *t, bool keep_tags);

// Under STACK_OPTION_PRINT_RESPONSE: keeps only the first keep bytes of the
// printed response (swapped under the table mutex), when they are fewer and
// still show the status class the lookup reads; nothing changes otherwise,
// nor without memory for it.
void keep_printed_prefix(transaction_t *t, std::size_t keep);

// The first transaction of table kind of stack that the event matches (by id
// for an event to send, by the matching rules for a received message), found
// through the table's index; NULL when none. The caller holds the kind's mutex.
transaction_t *search_stack_table(const sip_stack_t *stack, txn_kind_t kind, const sip_event_t *event);

}  // namespace kestrum::core
