// The INVITE client transaction (RFC 3261 17.1.1): sends the INVITE,
// retransmits it on timer A (not over TCP), gives up on timer B, takes
// provisional responses, ACKs every 3xx-6xx itself and waits in COMPLETED for
// timer D. A 2xx is reported, repeats included; its ACK is the application's.
#include <cstddef>

#include "fsm_common.h"

using namespace kestrum;
using namespace kestrum::fsm;

namespace {

// Null until invite_client_fsm_load builds it, after invite_client_fsm_free, and when the build
// runs out of memory. The load returns no result, so a null from invite_client_fsm_get is how a
// failed build shows.
transition_table_t *g_table = nullptr;

// Each row gives a state, an event and the action to run; the action itself sets the next state.
// PROCEEDING has no timer rows, in step with the timer checks, which offer A and B in CALLING
// only. In COMPLETED a further 3xx-6xx goes to invite_client_resend_ack, so the ACK is built once
// and then repeated.
constexpr transition_t kRows[] = {
    {IC_IDLE, EVT_SND_INVITE, invite_client_snd_invite},
    {IC_CALLING, EVT_TIMER_A, invite_client_timeout_a},
    {IC_CALLING, EVT_TIMER_B, invite_client_timeout_b},
    {IC_CALLING, EVT_RCV_1XX, invite_client_rcv_1xx},
    {IC_CALLING, EVT_RCV_2XX, invite_client_rcv_2xx},
    {IC_CALLING, EVT_RCV_3456XX, invite_client_rcv_3456xx},
    {IC_PROCEEDING, EVT_RCV_1XX, invite_client_rcv_1xx},
    {IC_PROCEEDING, EVT_RCV_2XX, invite_client_rcv_2xx},
    {IC_PROCEEDING, EVT_RCV_3456XX, invite_client_rcv_3456xx},
    {IC_COMPLETED, EVT_RCV_3456XX, invite_client_resend_ack},
    {IC_COMPLETED, EVT_TIMER_D, invite_client_timeout_d},
    {IC_COMPLETED, EVT_RCV_2XX, invite_client_rcv_2xx},
};

// The destination host and port of a client context, reached through the
// offsets both client kinds share.
char *&destination_host(void *context) {
    // The result is a reference into the context, so callers can replace the pointer as well as
    // read it. It fits both client kinds only while the offsets asserted below agree.
    return *reinterpret_cast<char **>(static_cast<unsigned char *>(context) +
                                      offsetof(invite_client_t, destination_host));
}
int32_t &destination_port(void *context) {
    return *reinterpret_cast<int32_t *>(static_cast<unsigned char *>(context) +
                                        offsetof(invite_client_t, destination_port));
}
// If a field moves in just one of the two structures, the build stops here; otherwise the shared
// helpers would read and free some other field of that context.
static_assert(offsetof(invite_client_t, destination_host) == offsetof(noninvite_client_t, destination_host));
static_assert(offsetof(invite_client_t, destination_port) == offsetof(noninvite_client_t, destination_port));

// Port of a URL: its port text read as a decimal number, 5060 when it has none.
int url_port(const sip_url_t *url) { return (url != nullptr && url->port != nullptr) ? com_atoi(url->port) : 5060; }

// Appends a clone of every element of from (cloned with clone) to to. False on a failed copy.
template <class T, class Clone, class Free>
bool clone_list(const list_t &from, list_t &to, Clone clone, Free release) {
    // Adding at position -1 appends, so the copies keep the order of from. On failure the copies
    // already added stay in to, and the owner of that list releases them.
    for (int i = 0; !list_eol(&from, i); ++i) {
        T *copy = nullptr;
        if (clone(static_cast<const T *>(list_get(&from, i)), &copy) != 0 || copy == nullptr) return false;
        // The list did not take this copy, so its contents and then its record are released here.
        if (list_add(&to, copy, -1) < 0) {
            release(copy);
            com_free(copy);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// ---- shared by both client kinds ---------------------------------------------

int client_free(void *context) {
    // Releases the host text only; the context record stays allocated. Clearing the pointer makes
    // a second call harmless.
    if (context == nullptr) return -1;
    char *&host = destination_host(context);
    com_free(host);
    host = nullptr;
    return 0;
}

// The context takes over host, which must come from the library's allocator because com_free
// releases it later, here or in client_free.
int client_set_destination(void *context, char *host, int port) {
    if (context == nullptr) return -1;
    char *&held = destination_host(context);
    // Passing the pointer already held changes only the port; without this test the text would be
    // freed and then stored again.
    if (held != host) com_free(held);
    held = host;
    destination_port(context) = port;
    return 0;
}

// ---- context ----------------------------------------------------------------

int invite_client_init(invite_client_t **out, sip_stack_t *stack, sip_message_t *invite) {
    (void)stack;
    if (out == nullptr) return -1;
    auto *ctx = static_cast<invite_client_t *>(com_alloc(0, 0, sizeof(invite_client_t)));
    *out = ctx;
    if (ctx == nullptr) return -1;
    // One reading starts both timer A and timer B, so they count from the same second.
    const int32_t t = now();
    *ctx = invite_client_t{};

    bool known = false;
    const bool tcp = first_via_is_tcp(invite, &known);
    // Without a Via protocol there is no telling whether to retransmit, so no context is made and
    // *out goes back to null.
    if (!known) {
        com_free(ctx);
        *out = nullptr;
        return -1;
    }
    // Over TCP the start of -1 keeps timer A from ever expiring. Timer D with length 0 runs out as
    // soon as the clock shows one whole second: 1000 > 0.
    if (tcp) {
        ctx->timer_a_length = -1;
        ctx->timer_a_start = -1;
        ctx->timer_d_length = 0;
    } else {
        ctx->timer_a_length = 2500;
        ctx->timer_a_start = t;
        ctx->timer_d_length = 160000;
    }
    // Timer D has its length from the start but stays off until a final response sets its start.
    ctx->timer_d_start = -1;

    sip_route_t *route = nullptr;
    // The first Route, when there is one, decides where the INVITE is sent, ahead of the
    // Request-URI.
    if (message_get_route(invite, 0, &route) == 0 && route != nullptr && route->url != nullptr) {
        char *host = com_strdup(route->url->host, 0, 0);
        if (host == nullptr && route->url->host != nullptr) {
            // Without its copy the INVITE would leave with a NULL host, past the proxy.
            com_free(ctx);
            *out = nullptr;
            return -1;
        }
        client_set_destination(ctx, host, url_port(route->url));
    } else {
        // The host stays null here and is handed to the send callback that way.
        // invite_client_rcv_3456xx fills it in before it sends the ACK.
        ctx->destination_port = 5060;
    }
    ctx->timer_b_length = 160000;
    ctx->timer_b_start = t;
    return 0;
}

// ---- timer checks -------------------------------------------------------------

sip_event_t *invite_client_need_timer_a(invite_client_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    if (context == nullptr || state != IC_CALLING) return nullptr;
    // The grace second allows for a clock that counts whole seconds and may tick right after the
    // start. With length 2500, 3 elapsed seconds give 2000 and do not fire; 4 give 3000 and do.
    return timer_event(expired(t, get(context->timer_a_start), get(context->timer_a_length), 1), EVT_TIMER_A,
                       transaction_id);
}

sip_event_t *invite_client_need_timer_b(invite_client_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    if (context == nullptr || state != IC_CALLING) return nullptr;
    // No grace here: 160 elapsed seconds give exactly 160000, which does not exceed the length, so
    // timer B fires at 161.
    return timer_event(expired(t, get(context->timer_b_start), get(context->timer_b_length), 0), EVT_TIMER_B,
                       transaction_id);
}

sip_event_t *invite_client_need_timer_d(invite_client_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    if (context == nullptr || state != IC_COMPLETED) return nullptr;
    // A start of -1 means no final response has set the timer yet, and expired() then answers
    // false.
    return timer_event(expired(t, get(context->timer_d_start), get(context->timer_d_length), 0), EVT_TIMER_D,
                       transaction_id);
}

// ---- transition table ----------------------------------------------------------

void invite_client_fsm_load(void) {
    // A repeated call keeps the table already held; after a failed build the next call tries
    // again.
    if (g_table == nullptr) g_table = table_build(kRows, std::size(kRows));
}

// The pointer is borrowed and is valid only until invite_client_fsm_free.
transition_table_t *invite_client_fsm_get(void) { return g_table; }

void invite_client_fsm_free(void) {
    table_release(g_table);
    g_table = nullptr;
}

// ---- the ACK for a 3xx-6xx (RFC 3261 17.1.1.3) ------------------------------------

sip_message_t *invite_client_build_ack(transaction_t *transaction, sip_message_t *response) {
    // The result belongs to the caller. Null means a missing input, an INVITE without a Via or a
    // failed copy, and nothing is then left allocated.
    if (transaction == nullptr || response == nullptr) return nullptr;
    const sip_message_t *invite = transaction->request;
    sip_via_t *top_via = nullptr;
    if (invite == nullptr || message_get_via(invite, 0, &top_via) != 0 || top_via == nullptr) return nullptr;

    sip_message_t *ack = nullptr;
    if (message_init(&ack) != 0 || ack == nullptr) return nullptr;
    // Releases the half-built ACK with everything already attached to it. A part not yet attached
    // must be freed before calling this.
    auto fail = [ack]() -> sip_message_t * {
        release_message(ack);
        return nullptr;
    };

    if (from_clone(response->from, &ack->from) != 0) return fail();
    // The To is taken from the response and not from the INVITE, because the tag added by the
    // answering side stands only there.
    if (to_clone(response->to, &ack->to) != 0) return fail();
    if (call_id_clone(response->call_id, &ack->call_id) != 0) return fail();
    if (cseq_clone(response->cseq, &ack->cseq) != 0 || ack->cseq == nullptr) return fail();
    // The CSeq keeps the response's number; its method becomes ACK.
    char *method = com_strdup("ACK", 0, 0);
    if (method == nullptr) return fail();
    com_free(ack->cseq->method);
    ack->cseq->method = method;

    // Start line: ACK <the INVITE's Request-URI> <the INVITE's version>.
    com_free(ack->sip_method);
    ack->sip_method = com_strdup("ACK", 0, 0);
    com_free(ack->sip_version);
    ack->sip_version = com_strdup(invite->sip_version, 0, 0);
    // A message with a status code counts as a response (see method_index), so this field must be
    // null in the ACK.
    com_free(ack->status_code);
    ack->status_code = nullptr;
    com_free(ack->reason_phrase);
    ack->reason_phrase = nullptr;
    // A null version is a failed copy only when the INVITE has one to copy.
    if (ack->sip_method == nullptr || (invite->sip_version != nullptr && ack->sip_version == nullptr)) return fail();
    url_free(ack->req_uri);
    com_free(ack->req_uri);
    ack->req_uri = nullptr;
    if (url_clone(invite->req_uri, &ack->req_uri) != 0 || ack->req_uri == nullptr) return fail();

    // One Via, the INVITE's top one, so that the ACK matches the transaction at
    // the server; then the INVITE's route set in its order.
    sip_via_t *via = nullptr;
    if (via_clone(top_via, &via) != 0 || via == nullptr) return fail();
    if (list_add(&ack->vias, via, -1) < 0) {
        // The Via is not yet in the ACK's list, so fail() would not reach it.
        via_free(via);
        com_free(via);
        return fail();
    }
    // Route entries are cloned and freed with the From functions. Copies made before a failure
    // already sit in ack->routes and go with the ACK.
    if (!clone_list<sip_route_t>(invite->routes, ack->routes, from_clone, from_free)) return fail();
    return ack;
}

// ---- actions ---------------------------------------------------------------------

void invite_client_snd_invite(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // Taking the message empties the event, so the transaction is the INVITE's only owner from
    // here on.
    transaction_set_request(transaction, take_message(event));
    const int r = send_to_destination(transaction, transaction->invite_client, transaction->request);
    // The kill notice may release the transaction, so this must return without touching it again.
    if (r != 0) return send_failed(transaction, r, kInviteClient);
    fire_message(transaction, CB_IC_INVITE_SENT, transaction->request);
    // The state changes after the notice, so a callback run by it still sees the earlier state.
    transaction_set_state(transaction, IC_CALLING);
}

// Retransmits the stored INVITE and restarts timer A with double the length. With prompt checks
// the waits are 4, 7, 12, 22 and 42 seconds, so copies leave at about 4, 11, 23, 45 and 87
// seconds; the next would be due at 169, after timer B at 161.
void invite_client_timeout_a(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->invite_client == nullptr) return;
    invite_client_t *ctx = transaction->invite_client;
    const int32_t t = now();
    // Doubled without a cap: timer B ends CALLING after a few doublings.
    set(ctx->timer_a_length, static_cast<int32_t>(static_cast<uint32_t>(get(ctx->timer_a_length)) << 1));
    set(ctx->timer_a_start, t);
    const int r = send_to_destination(transaction, ctx, transaction->request);
    if (r != 0) return send_failed(transaction, r, kInviteClient);
    fire_message(transaction, CB_IC_INVITE_RESENT, transaction->request);
}

void invite_client_timeout_b(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->invite_client == nullptr) return;
    set(transaction->invite_client->timer_b_length, -1);
    set(transaction->invite_client->timer_b_start, -1);
    // The application gets the kill notice alone; a timeout raises no transport-error notice.
    terminate(transaction, kInviteClient);
}

void invite_client_rcv_1xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    store_last_response(transaction, take_message(event));
    fire_message(transaction, CB_IC_1XX_RECEIVED, transaction->last_response);
    // In PROCEEDING neither timer A nor timer B is offered any more, so retransmission stops and
    // the wait for a final response has no limit in this machine.
    transaction_set_state(transaction, IC_PROCEEDING);
}

void invite_client_rcv_2xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // Read before the state is set below, to tell the first 2xx from a repeat.
    const state_t before = state_of(transaction);
    store_last_response(transaction, take_message(event));
    fire_message(transaction, CB_IC_2XX_RECEIVED, transaction->last_response);
    // A repeated 2xx in COMPLETED leaves timer D running from the first one.
    if (before != IC_COMPLETED && transaction->invite_client != nullptr)
        set(transaction->invite_client->timer_d_start, now());
    transaction_set_state(transaction, IC_COMPLETED);
}

// Takes the first 3xx-6xx: keeps it, builds and sends the ACK, reports the ACK and then the
// response, and starts timer D.
void invite_client_rcv_3456xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    invite_client_t *ctx = transaction->invite_client;
    if (ctx == nullptr) return discard_message(event);  // not an INVITE client transaction
    store_last_response(transaction, take_message(event));
    sip_message_t *response = transaction->last_response;
    // The table runs this action from CALLING and PROCEEDING only. Called in COMPLETED, it would
    // just store the response and restart timer D.
    if (state_of(transaction) != IC_COMPLETED) {
        sip_message_t *ack = invite_client_build_ack(transaction, response);
        if (ack == nullptr) return terminate(transaction, kInviteClient);
        // The transaction keeps the ACK so that invite_client_resend_ack can send the same one
        // again.
        transaction_set_ack(transaction, ack);
        if (ctx->destination_host == nullptr) {
            // No Route on the INVITE: the ACK goes where its first Route or its Request-URI points.
            sip_route_t *route = nullptr;
            const sip_url_t *url = (message_get_route(ack, 0, &route) == 0 && route != nullptr) ? route->url
                                                                                               : ack->req_uri;
            // The destination found here stays in the context, so repeated ACKs go to the same
            // place. A URL without a port gives 5060.
            if (url != nullptr) client_set_destination(ctx, com_strdup(url->host, 0, 0), url_port(url));
        }
        const int r = send_to_destination(transaction, ctx, transaction->ack);
        if (r != 0) return send_failed(transaction, r, kInviteClient);
        fire_message(transaction, CB_IC_ACK_SENT, transaction->ack);
        // The slot follows the first status digit: 486 gives CB_IC_3XX_RECEIVED + 1, and 603 gives
        // + 3.
        fire_message(transaction, final_slot(response, CB_IC_3XX_RECEIVED), response);
    }
    set(ctx->timer_d_start, now());
    transaction_set_state(transaction, IC_COMPLETED);
}

void invite_client_timeout_d(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->invite_client == nullptr) return;
    set(transaction->invite_client->timer_d_length, -1);
    set(transaction->invite_client->timer_d_start, -1);
    // This is the normal end after a final response, reported by the kill notice.
    terminate(transaction, kInviteClient);
}

// Answers a repeated 3xx-6xx with the stored ACK. The response is only lent to the notice and then
// released; last_response and timer D stay as they were, so repeats do not prolong COMPLETED.
void invite_client_resend_ack(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr) return;
    sip_message_t *response = take_message(event);
    fire_message(transaction, CB_IC_3456XX_REPEATED, response);
    release_message(response);
    // COMPLETED through a 2xx: there is no ACK of ours to repeat.
    if (transaction->ack == nullptr || transaction->invite_client == nullptr)
        return terminate(transaction, kInviteClient);
    const int r = send_to_destination(transaction, transaction->invite_client, transaction->ack);
    if (r != 0) return send_failed(transaction, r, kInviteClient);
    fire_message(transaction, CB_IC_ACK_RESENT, transaction->ack);
    transaction_set_state(transaction, IC_COMPLETED);
}

}  // extern "C"
