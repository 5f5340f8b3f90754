// Firing the application's callback slots, for the machines and whatever
// else builds on the core. A slot is read from the transaction's stack at the
// moment it fires. A NULL slot (or a transaction without a stack) is skipped;
// a NULL send callback counts as a failed send with the error value -1, so
// nothing ever calls through NULL.
#pragma once

#include <kestrum/stack.h>
#include <kestrum/transaction.h>

namespace kestrum::core {

inline kestrum_callback_t callback_slot(const transaction_t *t, int slot) {
    if (t == nullptr || t->stack == nullptr || slot < 0 || slot >= STACK_CALLBACK_COUNT) return nullptr;
    return t->stack->callbacks[slot];
}

// Slot 0: sends msg to host and port with the transaction's out_socket. The
// callback's result (0 sent, anything else an error value), or -1 when unset.
inline int fire_send(transaction_t *t, sip_message_t *msg, const char *host, int port) {
    auto fn = reinterpret_cast<cb_send_message_t>(callback_slot(t, CB_SEND_MESSAGE));
    if (fn == nullptr) return -1;
    return fn(t, msg, host, port, t->out_socket);
}

// A kill-transaction notice (slots 1, 15, 29, 48). The transaction may be
// released inside it: touch it no more afterwards.
inline void fire_kill(transaction_t *t, int slot) {
    auto fn = reinterpret_cast<cb_kill_transaction_t>(callback_slot(t, slot));
    if (fn != nullptr) fn(t);
}

// A message notice.
inline void fire_message(transaction_t *t, int slot, sip_message_t *msg) {
    auto fn = reinterpret_cast<cb_message_t>(callback_slot(t, slot));
    if (fn != nullptr) fn(t, msg);
}

// A transport-error notice (slots 14, 28, 47, 66).
inline void fire_transport_error(transaction_t *t, int slot, int error) {
    auto fn = reinterpret_cast<cb_transport_error_t>(callback_slot(t, slot));
    if (fn != nullptr) fn(t, error);
}

}  // namespace kestrum::core
