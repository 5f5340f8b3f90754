// The setters of the 67 application callback slots.
#include <kestrum/stack.h>

namespace {

// Stores a callback of any of the four forms in its slot; the machines cast it
// back to the slot's own form before calling it.
template <class Fn>
void store_slot(sip_stack_t *stack, int slot, Fn callback) {
    // A NULL stack turns the setter into a silent no-op: the setters return void, so the
    // application gets no sign that its callback was not stored.
    if (stack == nullptr) return;
    // Converting a function pointer to another function pointer type and back is well defined, but
    // calling it through the wrong type is not, so the casts in fire.h must name the form the
    // setter took. The slot is not range-checked here, since each setter passes its own constant;
    // callback_slot checks it on the reading side. A NULL callback clears the slot. The write is
    // plain and takes no lock, so the caller must order it against threads that may be firing
    // callbacks of this stack.
    stack->callbacks[slot] = reinterpret_cast<kestrum_callback_t>(callback);
}

}  // namespace

extern "C" {

// The one form with a result: fire_send passes the transaction, message, host, port and out_socket
// and takes 0 as sent. Leaving this slot NULL is not neutral as it is for the notices, because
// fire_send then reports -1, a failed send.
void stack_set_cb_send_message(sip_stack_t *stack, cb_send_message_t callback) { store_slot(stack, CB_SEND_MESSAGE, callback); }
// The callback may release the transaction, which is why fire_kill touches nothing after the call.
// Each of the four groups has a kill slot of its own, so an application that frees transactions in
// this notice has to fill the ic, is, nc and ns slots alike; one function fits all four.
void stack_set_cb_ic_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback) { store_slot(stack, CB_IC_KILL_TRANSACTION, callback); }
// A cb_message_t callback receives the transaction and the message but not the slot number. One
// function stored in several slots can therefore tell the notices apart only by what it reads from
// those two arguments.
void stack_set_cb_ic_invite_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_INVITE_SENT, callback); }
void stack_set_cb_ic_invite_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_INVITE_RESENT, callback); }
void stack_set_cb_ic_ack_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_ACK_SENT, callback); }
void stack_set_cb_ic_ack_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_ACK_RESENT, callback); }
void stack_set_cb_ic_1xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_1XX_RECEIVED, callback); }
void stack_set_cb_ic_2xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_2XX_RECEIVED, callback); }
// A spare slot takes the generic kestrum_callback_t, so the cast in store_slot changes nothing.
// Counting the setters from 0 in source order this is slot 8, and it holds its place: without it
// the ic transport error would fall to 13 instead of the 14 that fire.h lists.
void stack_set_cb_ic_spare_8(sip_stack_t *stack, kestrum_callback_t callback) { store_slot(stack, CB_IC_SPARE_8, callback); }
// classify in event.cpp gives 3xx to 6xx responses one shared event type, so the event type alone
// cannot choose between this slot and the next three; that takes the status code of the message.
void stack_set_cb_ic_3xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_3XX_RECEIVED, callback); }
void stack_set_cb_ic_4xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_4XX_RECEIVED, callback); }
void stack_set_cb_ic_5xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_5XX_RECEIVED, callback); }
void stack_set_cb_ic_6xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_6XX_RECEIVED, callback); }
void stack_set_cb_ic_3456xx_repeated(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IC_3456XX_REPEATED, callback); }
// This form carries an int error value and no message, so whatever the application wants to know
// about the failed exchange it has to read from the transaction.
void stack_set_cb_ic_transport_error(sip_stack_t *stack, cb_transport_error_t callback) { store_slot(stack, CB_IC_TRANSPORT_ERROR, callback); }
void stack_set_cb_is_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback) { store_slot(stack, CB_IS_KILL_TRANSACTION, callback); }
void stack_set_cb_is_invite_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_INVITE_RECEIVED, callback); }
void stack_set_cb_is_invite_repeated(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_INVITE_REPEATED, callback); }
void stack_set_cb_is_ack_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_ACK_RECEIVED, callback); }
void stack_set_cb_is_ack_repeated(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_ACK_REPEATED, callback); }
void stack_set_cb_is_1xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_1XX_SENT, callback); }
void stack_set_cb_is_2xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_2XX_SENT, callback); }
void stack_set_cb_is_2xx_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_2XX_RESENT, callback); }
void stack_set_cb_is_3xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_3XX_SENT, callback); }
void stack_set_cb_is_4xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_4XX_SENT, callback); }
void stack_set_cb_is_5xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_5XX_SENT, callback); }
void stack_set_cb_is_6xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_6XX_SENT, callback); }
void stack_set_cb_is_3456xx_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_IS_3456XX_RESENT, callback); }
void stack_set_cb_is_transport_error(sip_stack_t *stack, cb_transport_error_t callback) { store_slot(stack, CB_IS_TRANSPORT_ERROR, callback); }
void stack_set_cb_nc_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback) { store_slot(stack, CB_NC_KILL_TRANSACTION, callback); }
// classify gives requests other than INVITE and ACK a single outgoing event type, so choosing
// between this slot and the other request slots of the group depends on the method in the message,
// not on the event type.
void stack_set_cb_nc_register_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_REGISTER_SENT, callback); }
void stack_set_cb_nc_bye_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_BYE_SENT, callback); }
void stack_set_cb_nc_options_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_OPTIONS_SENT, callback); }
void stack_set_cb_nc_info_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_INFO_SENT, callback); }
void stack_set_cb_nc_cancel_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_CANCEL_SENT, callback); }
void stack_set_cb_nc_notify_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_NOTIFY_SENT, callback); }
void stack_set_cb_nc_subscribe_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_SUBSCRIBE_SENT, callback); }
void stack_set_cb_nc_other_request_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_OTHER_REQUEST_SENT, callback); }
void stack_set_cb_nc_request_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_REQUEST_RESENT, callback); }
void stack_set_cb_nc_1xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_1XX_RECEIVED, callback); }
void stack_set_cb_nc_2xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_2XX_RECEIVED, callback); }
void stack_set_cb_nc_spare_41(sip_stack_t *stack, kestrum_callback_t callback) { store_slot(stack, CB_NC_SPARE_41, callback); }
void stack_set_cb_nc_3xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_3XX_RECEIVED, callback); }
void stack_set_cb_nc_4xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_4XX_RECEIVED, callback); }
void stack_set_cb_nc_5xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_5XX_RECEIVED, callback); }
void stack_set_cb_nc_6xx_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NC_6XX_RECEIVED, callback); }
// Slot 46 by the same count; it keeps the nc transport error at 47 and the whole ns group at 48 to
// 66.
void stack_set_cb_nc_spare_46(sip_stack_t *stack, kestrum_callback_t callback) { store_slot(stack, CB_NC_SPARE_46, callback); }
void stack_set_cb_nc_transport_error(sip_stack_t *stack, cb_transport_error_t callback) { store_slot(stack, CB_NC_TRANSPORT_ERROR, callback); }
void stack_set_cb_ns_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback) { store_slot(stack, CB_NS_KILL_TRANSACTION, callback); }
void stack_set_cb_ns_register_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_REGISTER_RECEIVED, callback); }
void stack_set_cb_ns_bye_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_BYE_RECEIVED, callback); }
void stack_set_cb_ns_options_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_OPTIONS_RECEIVED, callback); }
void stack_set_cb_ns_info_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_INFO_RECEIVED, callback); }
void stack_set_cb_ns_cancel_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_CANCEL_RECEIVED, callback); }
void stack_set_cb_ns_notify_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_NOTIFY_RECEIVED, callback); }
void stack_set_cb_ns_subscribe_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_SUBSCRIBE_RECEIVED, callback); }
void stack_set_cb_ns_other_request_received(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_OTHER_REQUEST_RECEIVED, callback); }
void stack_set_cb_ns_request_repeated(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_REQUEST_REPEATED, callback); }
void stack_set_cb_ns_1xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_1XX_SENT, callback); }
void stack_set_cb_ns_2xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_2XX_SENT, callback); }
void stack_set_cb_ns_2xx_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_2XX_RESENT, callback); }
void stack_set_cb_ns_3xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_3XX_SENT, callback); }
void stack_set_cb_ns_4xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_4XX_SENT, callback); }
void stack_set_cb_ns_5xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_5XX_SENT, callback); }
void stack_set_cb_ns_6xx_sent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_6XX_SENT, callback); }
void stack_set_cb_ns_3456xx_resent(sip_stack_t *stack, cb_message_t callback) { store_slot(stack, CB_NS_3456XX_RESENT, callback); }
// The last slot, 66, is STACK_CALLBACK_COUNT - 1. A further slot needs a larger count, or
// callback_slot would answer NULL for it, and it would also change the size of sip_stack_t that
// layout_checks.cpp fixes.
void stack_set_cb_ns_transport_error(sip_stack_t *stack, cb_transport_error_t callback) { store_slot(stack, CB_NS_TRANSPORT_ERROR, callback); }

}  // extern "C"
