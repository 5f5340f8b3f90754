// The library's notices, handed to the agent and its role. Notices that only say a message left
// (the *_sent slots) stay NULL: the wire is logged where the message is sent.
#include "callbacks.h"

#include "agent.h"

namespace kua {

namespace {

StackCtx &ctx_of(transaction_t *t) { return *static_cast<StackCtx *>(stack_get_application(t->stack)); }

int on_send(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket) {
    return ctx_of(t).agent->on_send(t, m, host, port, out_socket);
}
void on_kill(transaction_t *t) {
    auto &sc = ctx_of(t);
    sc.agent->on_kill(sc, t);
}
void on_request(transaction_t *t, sip_message_t *m) {
    auto &sc = ctx_of(t);
    sc.agent->on_request(sc, t, m);
}
void on_ack(transaction_t *t, sip_message_t *m) {
    auto &sc = ctx_of(t);
    sc.agent->role()->on_ack(sc, t, m);
}
void on_response(transaction_t *t, sip_message_t *m) {
    auto &sc = ctx_of(t);
    sc.agent->role()->on_response(sc, t, m);
}
void on_resent(transaction_t *t, sip_message_t *) { ++ctx_of(t).agent->counters().retransmitted; }
void on_repeated(transaction_t *t, sip_message_t *) { ++ctx_of(t).agent->counters().repeats_received; }
void on_error(transaction_t *t, int error) {
    auto &sc = ctx_of(t);
    sc.agent->on_transport_error(sc, t, error);
}

}  // namespace

int install_callbacks(sip_stack_t *stack) {
    stack_callbacks_t cb{};
    cb.size = sizeof cb;
    cb.send_message = on_send;
    cb.ic_kill_transaction = cb.is_kill_transaction = cb.nc_kill_transaction = cb.ns_kill_transaction = on_kill;
    cb.ic_transport_error = cb.is_transport_error = cb.nc_transport_error = cb.ns_transport_error = on_error;
    // Responses to our requests.
    cb.ic_1xx_received = cb.ic_2xx_received = cb.ic_3xx_received = on_response;
    cb.ic_4xx_received = cb.ic_5xx_received = cb.ic_6xx_received = on_response;
    cb.nc_1xx_received = cb.nc_2xx_received = cb.nc_3xx_received = on_response;
    cb.nc_4xx_received = cb.nc_5xx_received = cb.nc_6xx_received = on_response;
    // New requests and the ACK of an INVITE we answered.
    cb.is_invite_received = on_request;
    cb.is_ack_received = on_ack;
    cb.ns_register_received = cb.ns_bye_received = cb.ns_options_received = cb.ns_info_received = on_request;
    cb.ns_cancel_received = cb.ns_notify_received = cb.ns_subscribe_received = on_request;
    cb.ns_other_request_received = on_request;
    // Retransmissions, ours and the peer's.
    cb.ic_invite_resent = cb.ic_ack_resent = cb.is_2xx_resent = cb.is_3456xx_resent = on_resent;
    cb.nc_request_resent = cb.ns_2xx_resent = cb.ns_3456xx_resent = on_resent;
    cb.ic_3456xx_repeated = cb.is_invite_repeated = cb.is_ack_repeated = cb.ns_request_repeated = on_repeated;
    return stack_set_callbacks(stack, &cb);
}

}  // namespace kua
