// Pieces shared by the four transaction machines: timer arithmetic, the
// transport test, message release, callback choice by method and status,
// the send-failure path and the process-wide transition tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kestrum/fsm.h>
#include <kestrum/kit.h>

#include "clock.h"
#include "core_internal.h"
#include "fire.h"
#include "records.h"
#include "relaxed.h"
#include "stack_options.h"

namespace kestrum::fsm {

using core::fire_kill;
using core::fire_message;
using core::fire_send;
using core::fire_transport_error;


// One clock reading, in whole seconds.
inline int32_t now() { return base::now(); }

// True when a timer started at start (not -1) with length ms has run out at
// now: the elapsed whole seconds, less grace seconds, times 1000, exceed the
// length. The difference wraps around in 32 bits and the product is taken in
// 64 bits, so no value of the clock overflows.
inline bool expired(int32_t now_s, int32_t start, int32_t length, int grace) {
    if (start == -1) return false;
    return base::elapsed_ms(now_s, start) - int64_t{grace} * 1000 > int64_t{length};
}

// Relaxed atomic access to a timer field or the state (sweeps read them on other threads).
inline int32_t get(const int32_t &field) { return base::relaxed_load(field); }
inline void set(int32_t &field, int32_t value) { base::relaxed_store(field, value); }
inline state_t state_of(const transaction_t *t) { return base::relaxed_load(t->state); }

// Whether the first Via of msg names TCP (ignoring case). False in *known when
// the message has no Via or the Via has no protocol text.
bool first_via_is_tcp(const sip_message_t *msg, bool *known);

using base::release_message;

// Takes the message out of the event (the action now owns it).
inline sip_message_t *take_message(sip_event_t *event) {
    sip_message_t *msg = event->message;
    event->message = nullptr;
    return msg;
}

// Releases the event's message: the action consumed the event without keeping it.
inline void discard_message(sip_event_t *event) {
    if (event != nullptr) release_message(take_message(event));
}

// Stores msg as the transaction's last response, releasing the one held before
// (the pointer swaps under the table mutex of a registered transaction).
inline void store_last_response(transaction_t *t, sip_message_t *msg) { transaction_set_last_response(t, msg); }

// Under the stack's STACK_OPTION_RELEASE_REQUEST: the completed server
// transaction lets go of its request (matching reads its own copies, and a
// retransmission is answered from last_response).
inline void release_request_when_completed(transaction_t *t) {
    if (t->request != nullptr && core::option_on(t->stack, STACK_OPTION_RELEASE_REQUEST))
        transaction_set_request(t, nullptr);
}

// A retransmitted request: the repeated-request notice gets the stored
// request, or the retransmission itself once the request was let go; the
// retransmission is released after the notice.
inline void fire_repeated(transaction_t *t, int slot, sip_event_t *event) {
    sip_message_t *repeat = take_message(event);
    fire_message(t, slot, t->request != nullptr ? t->request : repeat);
    release_message(repeat);
}

// The first character of a response's status text, or '\0' when it has none.
inline char status_class(const sip_message_t *msg) {
    if (msg == nullptr || msg->status_code == nullptr) return '\0';
    return msg->status_code[0];
}

// Index 0..6 of the method word a request starts with (REGISTER, BYE, OPTIONS,
// INFO, CANCEL, NOTIFY, SUBSCRIBE; prefix over the word's length, case
// sensitive), or 7 for anything else, a response included.
int method_index(const sip_message_t *msg);

// Slot for a 3xx-6xx by its first status character: "3", "4", "5", else the 6xx slot.
inline int final_slot(const sip_message_t *msg, int slot_3xx) {
    switch (status_class(msg)) {
    case '3': return slot_3xx;
    case '4': return slot_3xx + 1;
    case '5': return slot_3xx + 2;
    default: return slot_3xx + 3;
    }
}

// What the send-failure path and the kill notice of one machine need.
struct Ends {
    int transport_error_slot;
    int kill_slot;
    state_t terminated;
};
inline constexpr Ends kInviteClient{CB_IC_TRANSPORT_ERROR, CB_IC_KILL_TRANSACTION, IC_TERMINATED};
inline constexpr Ends kInviteServer{CB_IS_TRANSPORT_ERROR, CB_IS_KILL_TRANSACTION, IS_TERMINATED};
inline constexpr Ends kNoninviteClient{CB_NC_TRANSPORT_ERROR, CB_NC_KILL_TRANSACTION, NC_TERMINATED};
inline constexpr Ends kNoninviteServer{CB_NS_TRANSPORT_ERROR, CB_NS_KILL_TRANSACTION, NS_TERMINATED};

// Ends the transaction: terminated state, then the kill notice. The
// application may release the transaction inside it; touch it no more.
inline void terminate(transaction_t *t, const Ends &m) {
    transaction_set_state(t, m.terminated);
    fire_kill(t, m.kill_slot);
}

// The send-failure path: transport-error notice (state unchanged), terminated
// state, kill notice. Touch the transaction no more afterwards.
inline void send_failed(transaction_t *t, int error, const Ends &m) {
    fire_transport_error(t, m.transport_error_slot, error);
    terminate(t, m);
}

// Sends msg to a client context's destination (both client kinds keep it in
// the same two fields). The send callback's result; -1 when it is unset or
// the transaction has no context of the kind (no destination is known).
template <class ClientContext>
int send_to_destination(transaction_t *t, const ClientContext *ctx, sip_message_t *msg) {
    if (ctx == nullptr) return -1;
    return fire_send(t, msg, ctx->destination_host, ctx->destination_port);
}

// Sends response to the address its top Via names; -1 without calling the
// send callback when there is no response or it has no Via.
int send_response(transaction_t *t, sip_message_t *response);

// Sends the transaction's last response (as send_response).
inline int send_last_response(transaction_t *t) { return send_response(t, t->last_response); }

// Under the stack's STACK_OPTION_PRINT_RESPONSE: the completed server
// transaction prints its final response once, keeps the text and releases
// the parsed message. A response that cannot be printed stays parsed.
void print_when_completed(transaction_t *t);

// The notice slots of a re-sent response, by its status class: 1xx, 2xx, 3xx-6xx.
struct ResentSlots {
    int provisional, success, other;
};

// Re-sends the last response: the stored message, or one parsed afresh from
// the kept text, which the notice of its class only borrows and which is
// released afterwards. Without any response nothing is sent, unless required
// (timer G), where that is a failed send as before. A kept text that cannot
// be parsed (no memory), or the status line alone that a confirmed INVITE
// server transaction keeps, skips this re-send. A failed send takes the
// send-failure path: touch the transaction no more after this returns.
void resend_last_response(transaction_t *t, const ResentSlots &slots, const Ends &m, bool required);

// Builds a process-wide table from rows (all or nothing): NULL when an
// allocation fails, with everything made released.
transition_table_t *table_build(const transition_t *rows, std::size_t count);
// Releases a table made by table_build; NULL is harmless.
void table_release(transition_table_t *table);

// A new timer event when the check holds, else NULL.
inline sip_event_t *timer_event(bool fires, event_type_t type, int32_t transaction_id) {
    return fires ? event_new_timer(type, transaction_id) : nullptr;
}

}  // namespace kestrum::fsm
