// The non-INVITE server transaction (RFC 3261 17.2.2): hands the request to
// the application by method, sends its responses, answers a repeated request
// with the last response and ends on timer J after the final response.
#include "fsm_common.h"

using namespace kestrum;
using namespace kestrum::fsm;

namespace {

// Null until noninvite_server_fsm_load has run; load, get and free all work on this one pointer.
transition_table_t *g_table = nullptr;

// A repeated request has rows in PROCEEDING and COMPLETED but not in TRYING, where no response has
// been sent that could be repeated. The final rows in TRYING let the application answer without a
// provisional first.
constexpr transition_t kRows[] = {
    {NS_IDLE, EVT_RCV_REQUEST, noninvite_server_rcv_request},
    {NS_TRYING, EVT_SND_1XX, noninvite_server_snd_1xx},
    {NS_TRYING, EVT_SND_2XX, noninvite_server_snd_final},
    {NS_TRYING, EVT_SND_3456XX, noninvite_server_snd_final},
    {NS_PROCEEDING, EVT_SND_1XX, noninvite_server_snd_1xx},
    {NS_PROCEEDING, EVT_SND_2XX, noninvite_server_snd_final},
    {NS_PROCEEDING, EVT_SND_3456XX, noninvite_server_snd_final},
    {NS_PROCEEDING, EVT_RCV_REQUEST, noninvite_server_rcv_request},
    {NS_COMPLETED, EVT_TIMER_J, noninvite_server_timeout_j},
    {NS_COMPLETED, EVT_RCV_REQUEST, noninvite_server_rcv_request},
};

// The received-notice slots by method_index: REGISTER, BYE, OPTIONS, INFO, CANCEL, NOTIFY, SUBSCRIBE, other.
constexpr int kReceivedSlots[] = {CB_NS_REGISTER_RECEIVED, CB_NS_BYE_RECEIVED,    CB_NS_OPTIONS_RECEIVED,
                                  CB_NS_INFO_RECEIVED,     CB_NS_CANCEL_RECEIVED, CB_NS_NOTIFY_RECEIVED,
                                  CB_NS_SUBSCRIBE_RECEIVED, CB_NS_OTHER_REQUEST_RECEIVED};

// The notices of a re-sent response.
constexpr ResentSlots kResent{CB_NS_1XX_SENT, CB_NS_2XX_RESENT, CB_NS_3456XX_RESENT};

}  // namespace

extern "C" {

// Creates the context with timer J sized by the transport in the first Via. On success the caller
// owns *out; when the transport cannot be told, the block is freed, *out is null again and the
// result is -1.
int noninvite_server_init(noninvite_server_t **out, sip_stack_t *stack, sip_message_t *request) {
    (void)stack;
    if (out == nullptr) return -1;
    auto *ctx = static_cast<noninvite_server_t *>(com_alloc(0, 0, sizeof(noninvite_server_t)));
    *out = ctx;
    if (ctx == nullptr) return -1;
    *ctx = noninvite_server_t{};
    bool known = false;
    const bool tcp = first_via_is_tcp(request, &known);
    if (!known) {
        com_free(ctx);
        *out = nullptr;
        return -1;
    }
    // Timer J holds the final response ready for repeated requests. Over TCP none are expected, so
    // the length is 0 and COMPLETED need not linger.
    ctx->timer_j_length = tcp ? 0 : 160000;
    ctx->timer_j_start = -1;
    return 0;
}

sip_event_t *noninvite_server_need_timer_j(noninvite_server_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    // Timer J has its start only from the final response on, which is also what brings the state
    // to COMPLETED.
    if (context == nullptr || state != NS_COMPLETED) return nullptr;
    return timer_event(expired(t, get(context->timer_j_start), get(context->timer_j_length), 0), EVT_TIMER_J,
                       transaction_id);
}

void noninvite_server_fsm_load(void) {
    // Builds the table once; further calls leave it in place.
    if (g_table == nullptr) g_table = table_build(kRows, std::size(kRows));
}

transition_table_t *noninvite_server_fsm_get(void) { return g_table; }

void noninvite_server_fsm_free(void) {
    table_release(g_table);
    // Without this, noninvite_server_fsm_get would return a released table and a later load would
    // do nothing.
    g_table = nullptr;
}

void noninvite_server_rcv_request(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr) return;
    // The state separates the first request, which is stored and announced by method, from a
    // repeat, which is only answered. Just the first one must carry a message.
    if (state_of(transaction) == NS_IDLE) {
        if (event->message == nullptr) return;
        transaction_set_request(transaction, take_message(event));
        // The index must lie within the eight slots, 0 to 7. The notice precedes the move to
        // TRYING, and IDLE has no rows for sending, so a response event has to be processed after
        // this action.
        fire_message(transaction, kReceivedSlots[method_index(transaction->request)], transaction->request);
        transaction_set_state(transaction, NS_TRYING);
        return;
    }
    // A retransmitted request: answer it with the last response; timer J keeps its start.
    fire_repeated(transaction, CB_NS_REQUEST_REPEATED, event);
    resend_last_response(transaction, kResent, kNoninviteServer, false);
}

void noninvite_server_snd_1xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // Storing comes before sending: send_last_response reads the response from the transaction,
    // and a repeated request is answered from the same place.
    store_last_response(transaction, take_message(event));
    const int r = send_last_response(transaction);
    if (r != 0) return send_failed(transaction, r, kNoninviteServer);
    fire_message(transaction, CB_NS_1XX_SENT, transaction->last_response);
    // From here on a repeated request has a row and gets this provisional as its answer. Further
    // provisionals keep the state and replace the stored response.
    transaction_set_state(transaction, NS_PROCEEDING);
}

// Handles 2xx and 3xx to 6xx alike; they differ only in the notice, chosen by the event type and,
// for the latter, by the response itself.
void noninvite_server_snd_final(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    const event_type_t type = event->type;
    store_last_response(transaction, take_message(event));
    sip_message_t *response = transaction->last_response;
    const int r = send_last_response(transaction);
    // Returning here leaves timer J unstarted and the state unchanged by this function, so a
    // response that could not be sent does not complete the transaction.
    if (r != 0) return send_failed(transaction, r, kNoninviteServer);
    fire_message(transaction, type == EVT_SND_2XX ? CB_NS_2XX_SENT : final_slot(response, CB_NS_3XX_SENT), response);
    // Must be tested before the state is set to COMPLETED, or timer J would get no start and the
    // transaction would not end on it.
    if (state_of(transaction) != NS_COMPLETED && transaction->noninvite_server != nullptr)
        set(transaction->noninvite_server->timer_j_start, now());
    // The helpers that follow clean up a completed transaction, hence the state change ahead of
    // them.
    transaction_set_state(transaction, NS_COMPLETED);
    release_request_when_completed(transaction);
    core::release_from_to_when_completed(transaction, false);
    print_when_completed(transaction);
}

// The normal end of the transaction. Both timer J fields return to -1 before terminate, the last
// use of the transaction here.
void noninvite_server_timeout_j(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->noninvite_server == nullptr) return;
    set(transaction->noninvite_server->timer_j_length, -1);
    set(transaction->noninvite_server->timer_j_start, -1);
    terminate(transaction, kNoninviteServer);
}

}  // extern "C"
