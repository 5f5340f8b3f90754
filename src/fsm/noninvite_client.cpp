// The non-INVITE client transaction (RFC 3261 17.1.2): sends the request,
// retransmits it on timer E (not over TCP; capped at T2 = 4 s), gives up on
// timer F, takes the responses and waits in COMPLETED for timer K.
#include "fsm_common.h"

using namespace kestrum;
using namespace kestrum::fsm;

namespace {

// The unnamed namespace gives this file its own g_table, apart from those of the same name in the
// server files.
transition_table_t *g_table = nullptr;

// Timers E and F have rows in both TRYING and PROCEEDING, so a provisional response stops neither.
// The two final events share one action, which tells them apart by the event type. COMPLETED
// answers to timer K only; a repeated final response has no row there.
constexpr transition_t kRows[] = {
    {NC_IDLE, EVT_SND_REQUEST, noninvite_client_snd_request},
    {NC_TRYING, EVT_TIMER_F, noninvite_client_timeout_f},
    {NC_TRYING, EVT_TIMER_E, noninvite_client_timeout_e},
    {NC_TRYING, EVT_RCV_1XX, noninvite_client_rcv_1xx},
    {NC_TRYING, EVT_RCV_2XX, noninvite_client_rcv_final},
    {NC_TRYING, EVT_RCV_3456XX, noninvite_client_rcv_final},
    {NC_PROCEEDING, EVT_TIMER_F, noninvite_client_timeout_f},
    {NC_PROCEEDING, EVT_TIMER_E, noninvite_client_timeout_e},
    {NC_PROCEEDING, EVT_RCV_1XX, noninvite_client_rcv_1xx},
    {NC_PROCEEDING, EVT_RCV_2XX, noninvite_client_rcv_final},
    {NC_PROCEEDING, EVT_RCV_3456XX, noninvite_client_rcv_final},
    {NC_COMPLETED, EVT_TIMER_K, noninvite_client_timeout_k},
};

// The sent-notice slots by method_index: REGISTER, BYE, OPTIONS, INFO, CANCEL, NOTIFY, SUBSCRIBE, other.
constexpr int kSentSlots[] = {CB_NC_REGISTER_SENT, CB_NC_BYE_SENT,    CB_NC_OPTIONS_SENT,   CB_NC_INFO_SENT,
                              CB_NC_CANCEL_SENT,   CB_NC_NOTIFY_SENT, CB_NC_SUBSCRIBE_SENT, CB_NC_OTHER_REQUEST_SENT};

// Serves as the upper limit of timer E in TRYING and as its fixed length in PROCEEDING.
constexpr int32_t kT2 = 4000;

// The gate for timers E and F. A final response moves the state out of this pair and so silences
// both timers, though their fields keep their values.
bool in_trying_or_proceeding(state_t state) { return state == NC_TRYING || state == NC_PROCEEDING; }

}  // namespace

extern "C" {

// Sets up the context for one request: timer lengths from the transport in its first Via,
// destination from its first Route. Returns 0 with the context in *out, owned by the caller, or
// -1; a failure past the check of out leaves *out null.
int noninvite_client_init(noninvite_client_t **out, sip_stack_t *stack, sip_message_t *request) {
    (void)stack;
    if (out == nullptr) return -1;
    auto *ctx = static_cast<noninvite_client_t *>(com_alloc(0, 0, sizeof(noninvite_client_t)));
    *out = ctx;
    if (ctx == nullptr) return -1;
    // Timers E and F both count from this reading, that is from the creation of the context and
    // not from the first send.
    const int32_t t = now();
    *ctx = noninvite_client_t{};
    bool known = false;
    const bool tcp = first_via_is_tcp(request, &known);
    if (!known) {
        // *out was filled right after the allocation, so it must be cleared when the block is
        // freed.
        com_free(ctx);
        *out = nullptr;
        return -1;
    }
    // TCP delivers reliably, so there is nothing to retransmit and no late repeat to wait for:
    // timer E gets -1 in both fields and timer K a length of 0.
    if (tcp) {
        ctx->timer_e_length = -1;
        ctx->timer_e_start = -1;
        ctx->timer_k_length = 0;
    } else {
        ctx->timer_e_length = 2500;
        // Timer E is started already, but it yields no event until noninvite_client_snd_request
        // has moved the state to TRYING.
        ctx->timer_e_start = t;
        ctx->timer_k_length = 25000;
    }
    // Timer K has no start until a final response arrives.
    ctx->timer_k_start = -1;
    sip_route_t *route = nullptr;
    // The first Route names the next hop, and its host and port then take the place of the default
    // destination. Without a usable one, only the default port is set below.
    if (message_get_route(request, 0, &route) == 0 && route != nullptr && route->url != nullptr) {
        const sip_url_t *url = route->url;
        // The context gets its own copy of the host, so it does not depend on the request keeping
        // its Route.
        char *host = com_strdup(url->host, 0, 0);
        // A null copy is a failure only if there was a host to copy; a URL without a host passes
        // through with null.
        if (host == nullptr && url->host != nullptr) {
            // Without its copy the request would leave with a NULL host, past the proxy.
            com_free(ctx);
            *out = nullptr;
            return -1;
        }
        // A Route without a port means 5060, the standard SIP port.
        client_set_destination(ctx, host, url->port != nullptr ? com_atoi(url->port) : 5060);
    } else {
        ctx->destination_port = 5060;
    }
    // 64 times the first timer E length of 2500, as RFC 3261 relates timer F to T1. It is set for
    // both transports, since a silent server has to be given up over TCP too.
    ctx->timer_f_length = 160000;
    ctx->timer_f_start = t;
    return 0;
}

// ---- timer checks -------------------------------------------------------------

sip_event_t *noninvite_client_need_timer_e(noninvite_client_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    if (context == nullptr || !in_trying_or_proceeding(state)) return nullptr;
    return timer_event(expired(t, get(context->timer_e_start), get(context->timer_e_length), 1), EVT_TIMER_E,
                       transaction_id);
}

sip_event_t *noninvite_client_need_timer_f(noninvite_client_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    // Provisional responses do not extend timer F: a request whose context was created at 0 is
    // given up at 160000 even if a 1xx came at 159000.
    if (context == nullptr || !in_trying_or_proceeding(state)) return nullptr;
    return timer_event(expired(t, get(context->timer_f_start), get(context->timer_f_length), 1), EVT_TIMER_F,
                       transaction_id);
}

sip_event_t *noninvite_client_need_timer_k(noninvite_client_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    // Outside COMPLETED the start of timer K holds no reading, so it is not consulted there.
    if (context == nullptr || state != NC_COMPLETED) return nullptr;
    return timer_event(expired(t, get(context->timer_k_start), get(context->timer_k_length), 1), EVT_TIMER_K,
                       transaction_id);
}

// ---- transition table ----------------------------------------------------------

void noninvite_client_fsm_load(void) {
    // Loading twice is harmless to earlier users: the existing table is kept and their pointers
    // stay valid.
    if (g_table == nullptr) g_table = table_build(kRows, std::size(kRows));
}

transition_table_t *noninvite_client_fsm_get(void) { return g_table; }

void noninvite_client_fsm_free(void) {
    table_release(g_table);
    // The null pointer makes a later load build the table again.
    g_table = nullptr;
}

// ---- actions ---------------------------------------------------------------------

void noninvite_client_snd_request(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // The request is kept in the transaction because noninvite_client_timeout_e sends it again
    // from there.
    transaction_set_request(transaction, take_message(event));
    const int r = send_to_destination(transaction, transaction->noninvite_client, transaction->request);
    // On failure neither the notice nor the move to TRYING happens here.
    if (r != 0) return send_failed(transaction, r, kNoninviteClient);
    // method_index has to stay within the eight slots, 0 to 7, and keep their order; a new method
    // needs a change in both places.
    fire_message(transaction, kSentSlots[method_index(transaction->request)], transaction->request);
    transaction_set_state(transaction, NC_TRYING);
}

void noninvite_client_timeout_e(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->noninvite_client == nullptr) return;
    noninvite_client_t *ctx = transaction->noninvite_client;
    const int32_t t = now();
    // RFC 3261 17.1.2.2: doubling up to T2 while trying; T2 at once once a provisional came.
    if (state_of(transaction) == NC_TRYING) {
        // Doubling turns 2500 into 5000, cut to 4000 at the first firing, where it then stays. The
        // unsigned shift avoids signed overflow.
        int32_t length = static_cast<int32_t>(static_cast<uint32_t>(get(ctx->timer_e_length)) << 1);
        set(ctx->timer_e_length, length > kT2 ? kT2 : length);
    } else {
        set(ctx->timer_e_length, kT2);
    }
    set(ctx->timer_e_start, t);
    // The timer has been renewed before the send, so its fields are consistent even when the send
    // fails and the function returns early.
    const int r = send_to_destination(transaction, ctx, transaction->request);
    if (r != 0) return send_failed(transaction, r, kNoninviteClient);
    fire_message(transaction, CB_NC_REQUEST_RESENT, transaction->request);
}

// Gives up on a request that got no final response in time. The fields are reset before terminate,
// after which nothing here uses the transaction.
void noninvite_client_timeout_f(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->noninvite_client == nullptr) return;
    set(transaction->noninvite_client->timer_f_length, -1);
    set(transaction->noninvite_client->timer_f_start, -1);
    terminate(transaction, kNoninviteClient);
}

void noninvite_client_timeout_k(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->noninvite_client == nullptr) return;
    set(transaction->noninvite_client->timer_k_length, -1);
    set(transaction->noninvite_client->timer_k_start, -1);
    terminate(transaction, kNoninviteClient);
}

// Repeated provisionals each raise the notice and replace the stored response. Timer E is left
// alone, so the interval already running finishes at its old length and T2 applies from the next
// firing.
void noninvite_client_rcv_1xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    store_last_response(transaction, take_message(event));
    fire_message(transaction, CB_NC_1XX_RECEIVED, transaction->last_response);
    transaction_set_state(transaction, NC_PROCEEDING);
}

void noninvite_client_rcv_final(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // Taken first, so that the choice of the notice does not depend on the event after its message
    // has been handed over.
    const event_type_t type = event->type;
    store_last_response(transaction, take_message(event));
    sip_message_t *response = transaction->last_response;
    fire_message(transaction, type == EVT_RCV_2XX ? CB_NC_2XX_RECEIVED : final_slot(response, CB_NC_3XX_RECEIVED),
                 response);
    // This test has to come before the state change below; after it the state would already be
    // COMPLETED and timer K would not start.
    if (state_of(transaction) != NC_COMPLETED && transaction->noninvite_client != nullptr)
        set(transaction->noninvite_client->timer_k_start, now());
    transaction_set_state(transaction, NC_COMPLETED);
}

}  // extern "C"
