// An application for the stack under test: every one of the 67 callback
// slots is installed and forwarded, with its slot number, to a Notices object
// found through the stack's application pointer. Shared by the reliability
// tests and the stateful fuzz target.
#pragma once

#include <kestrum/proto2.h>

#include <cstddef>
#include <utility>

namespace kestrum::reliability {

// The callbacks reach this interface through a void pointer that is cast straight back to Notices,
// so the pointer stored in the stack must have been a Notices pointer when it was stored. install
// takes care of that by its parameter type; storing a derived pointer directly could give a wrong
// address.
class Notices {
public:
    virtual ~Notices() = default;
    // Slot 0. The result goes back to the machine (0 sent, other values are errors).
    virtual int send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) = 0;
    // Slots 1, 15, 29, 48.
    virtual void kill(int slot, transaction_t *t) = 0;
    // Every message notice.
    virtual void message(int slot, transaction_t *t, sip_message_t *msg) = 0;
    // Slots 14, 28, 47, 66.
    virtual void transport_error(int slot, transaction_t *t, int error) = 0;
};

// The transaction kind whose machine fires a slot (-1 for slot 0).
constexpr txn_kind_t slot_kind(int slot) {
    // The slots lie in one consecutive block per kind, so comparing with the last slot of each
    // block is enough: 14 is still an INVITE client, 15 is already an INVITE server. There is no
    // upper bound, so a number above 66 also yields TXN_NONINVITE_SERVER.
    return slot <= 0 ? -1 : slot <= 14 ? TXN_INVITE_CLIENT : slot <= 28 ? TXN_INVITE_SERVER
           : slot <= 47 ? TXN_NONINVITE_CLIENT : TXN_NONINVITE_SERVER;
}
// The kill-transaction slot of a kind.
constexpr int kill_slot(txn_kind_t kind) {
    // A kind other than the first three falls through to 48, so callers must pass a valid kind.
    return kind == TXN_INVITE_CLIENT ? 1 : kind == TXN_INVITE_SERVER ? 15 : kind == TXN_NONINVITE_CLIENT ? 29 : 48;
}
// The terminated state of a kind.
constexpr state_t terminated_state(txn_kind_t kind) { return static_cast<state_t>(kind * 5 + 4); }

// Form is the callback's function pointer type. It differs between messages, kills and errors,
// which is why there are three tables and not one.
template <class Form>
struct SlotSetter {
    int slot;
    void (*set)(sip_stack_t *, Form);
};

// A row's position is not its slot number, because slots 8, 41 and 46 have no row and other slots
// sit in the tables below: index 6 holds slot 9. Code that has an index must read the slot member
// to get the number.
inline constexpr SlotSetter<cb_message_t> message_slots[] = {
    {2, stack_set_cb_ic_invite_sent},
    {3, stack_set_cb_ic_invite_resent},
    {4, stack_set_cb_ic_ack_sent},
    {5, stack_set_cb_ic_ack_resent},
    {6, stack_set_cb_ic_1xx_received},
    {7, stack_set_cb_ic_2xx_received},
    {9, stack_set_cb_ic_3xx_received},
    {10, stack_set_cb_ic_4xx_received},
    {11, stack_set_cb_ic_5xx_received},
    {12, stack_set_cb_ic_6xx_received},
    {13, stack_set_cb_ic_3456xx_repeated},
    {16, stack_set_cb_is_invite_received},
    {17, stack_set_cb_is_invite_repeated},
    {18, stack_set_cb_is_ack_received},
    {19, stack_set_cb_is_ack_repeated},
    {20, stack_set_cb_is_1xx_sent},
    {21, stack_set_cb_is_2xx_sent},
    {22, stack_set_cb_is_2xx_resent},
    {23, stack_set_cb_is_3xx_sent},
    {24, stack_set_cb_is_4xx_sent},
    {25, stack_set_cb_is_5xx_sent},
    {26, stack_set_cb_is_6xx_sent},
    {27, stack_set_cb_is_3456xx_resent},
    {30, stack_set_cb_nc_register_sent},
    {31, stack_set_cb_nc_bye_sent},
    {32, stack_set_cb_nc_options_sent},
    {33, stack_set_cb_nc_info_sent},
    {34, stack_set_cb_nc_cancel_sent},
    {35, stack_set_cb_nc_notify_sent},
    {36, stack_set_cb_nc_subscribe_sent},
    {37, stack_set_cb_nc_other_request_sent},
    {38, stack_set_cb_nc_request_resent},
    {39, stack_set_cb_nc_1xx_received},
    {40, stack_set_cb_nc_2xx_received},
    {42, stack_set_cb_nc_3xx_received},
    {43, stack_set_cb_nc_4xx_received},
    {44, stack_set_cb_nc_5xx_received},
    {45, stack_set_cb_nc_6xx_received},
    {49, stack_set_cb_ns_register_received},
    {50, stack_set_cb_ns_bye_received},
    {51, stack_set_cb_ns_options_received},
    {52, stack_set_cb_ns_info_received},
    {53, stack_set_cb_ns_cancel_received},
    {54, stack_set_cb_ns_notify_received},
    {55, stack_set_cb_ns_subscribe_received},
    {56, stack_set_cb_ns_other_request_received},
    {57, stack_set_cb_ns_request_repeated},
    {58, stack_set_cb_ns_1xx_sent},
    {59, stack_set_cb_ns_2xx_sent},
    {60, stack_set_cb_ns_2xx_resent},
    {61, stack_set_cb_ns_3xx_sent},
    {62, stack_set_cb_ns_4xx_sent},
    {63, stack_set_cb_ns_5xx_sent},
    {64, stack_set_cb_ns_6xx_sent},
    {65, stack_set_cb_ns_3456xx_resent},
};
inline constexpr SlotSetter<cb_kill_transaction_t> kill_slots[] = {
    {1, stack_set_cb_ic_kill_transaction},
    {15, stack_set_cb_is_kill_transaction},
    {29, stack_set_cb_nc_kill_transaction},
    {48, stack_set_cb_ns_kill_transaction},
};
inline constexpr SlotSetter<cb_transport_error_t> error_slots[] = {
    {14, stack_set_cb_ic_transport_error},
    {28, stack_set_cb_is_transport_error},
    {47, stack_set_cb_nc_transport_error},
    {66, stack_set_cb_ns_transport_error},
};

namespace detail {

// Null at any step, be it the transaction, its stack or the application pointer, comes out as
// null, and the callbacks then do nothing.
inline Notices *notices_of(transaction_t *t) {
    return t == nullptr || t->stack == nullptr ? nullptr : static_cast<Notices *>(stack_get_application(t->stack));
}

// Without a receiver the send must not look successful, so the result is -1, an error to the
// machine, and not 0.
inline int on_send(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket) {
    Notices *n = notices_of(t);
    return n == nullptr ? -1 : n->send(t, m, host, port, out_socket);
}

// The callback signature has no room for a slot number, so the table index is compiled into the
// function instead. Each row gets its own instantiation: on_message<6> reports slot 9.
template <std::size_t I>
void on_message(transaction_t *t, sip_message_t *m) {
    if (Notices *n = notices_of(t)) n->message(message_slots[I].slot, t, m);
}
template <std::size_t I>
void on_kill(transaction_t *t) {
    if (Notices *n = notices_of(t)) n->kill(kill_slots[I].slot, t);
}
template <std::size_t I>
void on_error(transaction_t *t, int error) {
    if (Notices *n = notices_of(t)) n->transport_error(error_slots[I].slot, t, error);
}

template <std::size_t... I>
void set_messages(sip_stack_t *s, std::index_sequence<I...>) {
    (message_slots[I].set(s, &on_message<I>), ...);
}
template <std::size_t... I>
void set_kills(sip_stack_t *s, std::index_sequence<I...>) {
    (kill_slots[I].set(s, &on_kill<I>), ...);
}
template <std::size_t... I>
void set_errors(sip_stack_t *s, std::index_sequence<I...>) {
    (error_slots[I].set(s, &on_error<I>), ...);
}

}  // namespace detail

// Makes notices the stack's application and installs every callback slot (the three spare slots stay NULL).
inline void install(sip_stack_t *stack, Notices *notices) {
    // The application goes in before the callbacks, so that none is ever installed without an
    // object for notices_of to find.
    stack_set_application(stack, notices);
    stack_set_cb_send_message(stack, detail::on_send);
    // The index sequence takes its length from the table, so a new row is installed without a
    // change here.
    detail::set_messages(stack, std::make_index_sequence<std::size(message_slots)>());
    detail::set_kills(stack, std::make_index_sequence<std::size(kill_slots)>());
    detail::set_errors(stack, std::make_index_sequence<std::size(error_slots)>());
}

}  // namespace kestrum::reliability
