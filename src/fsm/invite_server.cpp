// The INVITE server transaction (RFC 3261 17.2.1): hands the INVITE to the
// application, sends its responses, answers a repeated INVITE with the last
// response, retransmits a final response on timer G until the ACK (never over
// TCP, where the final response goes out once), gives up on timer H, absorbs
// ACKs in CONFIRMED and ends on timer I.
#include "fsm_common.h"
#include "packed_text.h"

using namespace kestrum;
using namespace kestrum::fsm;

namespace {

// The table pointer belongs to this file alone, and the INVITE server transactions share what it
// points to. It is null until invite_server_fsm_load runs and again after invite_server_fsm_free.
transition_table_t *g_table = nullptr;

// A row ties a state and an event to an action. Some actions serve two or three states, so
// rcv_invite and rcv_ack look at the state themselves to tell a first message from a repeat. There
// is no row for an INVITE in CONFIRMED or for an ACK in PROCEEDING.
constexpr transition_t kRows[] = {
    {IS_IDLE, EVT_RCV_INVITE, invite_server_rcv_invite},
    {IS_PROCEEDING, EVT_RCV_INVITE, invite_server_rcv_invite},
    {IS_COMPLETED, EVT_RCV_INVITE, invite_server_rcv_invite},
    {IS_COMPLETED, EVT_TIMER_G, invite_server_timeout_g},
    {IS_COMPLETED, EVT_TIMER_H, invite_server_timeout_h},
    {IS_PROCEEDING, EVT_SND_1XX, invite_server_snd_1xx},
    {IS_PROCEEDING, EVT_SND_2XX, invite_server_snd_2xx},
    {IS_PROCEEDING, EVT_SND_3456XX, invite_server_snd_3456xx},
    {IS_COMPLETED, EVT_RCV_ACK, invite_server_rcv_ack},
    {IS_CONFIRMED, EVT_RCV_ACK, invite_server_rcv_ack},
    {IS_CONFIRMED, EVT_TIMER_I, invite_server_timeout_i},
};

// The notices of a re-sent response: answering a retransmitted INVITE, and on
// timer G (only a final response is re-sent there).
constexpr ResentSlots kRepeatAnswered{CB_IS_1XX_SENT, CB_IS_2XX_RESENT, CB_IS_3456XX_RESENT};
// Timer G has a row in COMPLETED only, a state entered after a final response, so the first slot,
// the one for a provisional, merely repeats the 3456xx notice.
constexpr ResentSlots kTimerG{CB_IS_3456XX_RESENT, CB_IS_2XX_RESENT, CB_IS_3456XX_RESENT};

// Timer G's length over TCP: the timer never starts there.
constexpr int32_t kNoRetransmission = -1;

// A final response went out: timer G (unless over TCP) and timer H start.
void start_final_timers(invite_server_t *ctx) {
    // A transaction without an INVITE server context still gets its response sent and its state
    // changed, just without timers.
    if (ctx == nullptr) return;
    // One clock reading serves both timers, so G and H count from the same instant.
    const int32_t t = now();
    // Over TCP timer_g_start keeps the -1 from invite_server_init, while timer H runs on either
    // transport.
    if (get(ctx->timer_g_length) != kNoRetransmission) set(ctx->timer_g_start, t);
    set(ctx->timer_h_start, t);
}

}  // namespace

extern "C" {

// Releases nothing: it returns -1 for a null context and 0 for any other, and the memory stays
// allocated.
int server_free(void *context) { return context == nullptr ? -1 : 0; }

// Allocates the context and picks the timer lengths from the transport in the first Via of the
// INVITE. It returns 0 with the context in *out, which the caller then owns, or -1. Once out
// itself has passed its check, a failure leaves *out null.
int invite_server_init(invite_server_t **out, sip_stack_t *stack, sip_message_t *invite) {
    (void)stack;
    if (out == nullptr) return -1;
    auto *ctx = static_cast<invite_server_t *>(com_alloc(0, 0, sizeof(invite_server_t)));
    *out = ctx;
    if (ctx == nullptr) return -1;
    *ctx = invite_server_t{};
    bool known = false;
    // The transport decides the lengths of timers G and I, so a Via that does not reveal it makes
    // the whole init fail instead of falling back to a default.
    const bool tcp = first_via_is_tcp(invite, &known);
    if (!known) {
        // *out already points at this block, so it is cleared along with the free; otherwise the
        // caller would be left holding a dangling pointer.
        com_free(ctx);
        *out = nullptr;
        return -1;
    }
    // Over TCP the transport is reliable: the final response is sent once.
    ctx->timer_g_length = tcp ? kNoRetransmission : 2500;
    ctx->timer_i_length = tcp ? 0 : 25000;
    ctx->timer_g_start = -1;
    // This is 64 times the 2500 that timer G begins with, the ratio RFC 3261 sets between timer H
    // and T1. It applies over TCP too, because a missing ACK has to end the transaction there as
    // well.
    ctx->timer_h_length = 160000;
    ctx->timer_h_start = -1;
    ctx->timer_i_start = -1;
    ctx->flag = 0;
    return 0;
}

// Any non-zero value is stored as -1, so passing 1 leaves -1 in flag. Compare the field with zero,
// not with 1.
int invite_server_set_flag(invite_server_t *context, int value) {
    if (context == nullptr) return -1;
    context->flag = value != 0 ? -1 : 0;
    return 0;
}

// ---- timer checks -------------------------------------------------------------

sip_event_t *invite_server_need_timer_g(invite_server_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    // The state test is what silences timer G after an ACK: invite_server_rcv_ack leaves
    // timer_g_start and timer_g_length as they are and only moves the state on to CONFIRMED.
    if (context == nullptr || state != IS_COMPLETED) return nullptr;
    return timer_event(expired(t, get(context->timer_g_start), get(context->timer_g_length), 1), EVT_TIMER_G,
                       transaction_id);
}

sip_event_t *invite_server_need_timer_h(invite_server_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    // Timer H has the same gate as timer G, so an ACK that arrives in time stops both without
    // touching their fields.
    if (context == nullptr || state != IS_COMPLETED) return nullptr;
    return timer_event(expired(t, get(context->timer_h_start), get(context->timer_h_length), 1), EVT_TIMER_H,
                       transaction_id);
}

sip_event_t *invite_server_need_timer_i(invite_server_t *context, state_t state, int32_t transaction_id) {
    const int32_t t = now();
    if (context == nullptr || state != IS_CONFIRMED) return nullptr;
    return timer_event(expired(t, get(context->timer_i_start), get(context->timer_i_length), 0), EVT_TIMER_I,
                       transaction_id);
}

// ---- transition table ----------------------------------------------------------

void invite_server_fsm_load(void) {
    // A second load keeps the table already built, so pointers handed out by invite_server_fsm_get
    // stay valid.
    if (g_table == nullptr) g_table = table_build(kRows, std::size(kRows));
}

// The result is null before the load and after the free. The caller only borrows the table and
// must not release it.
transition_table_t *invite_server_fsm_get(void) { return g_table; }

void invite_server_fsm_free(void) {
    table_release(g_table);
    // Clearing the pointer lets a later load build a new table and keeps invite_server_fsm_get
    // from returning the released one.
    g_table = nullptr;
}

// ---- response skeleton ------------------------------------------------------------

sip_message_t *invite_server_build_response(transaction_t *transaction, sip_message_t *message) {
    // Two sources feed the response: From, To, Call-ID and CSeq are copied from message, the Vias
    // from the request stored in the transaction. The caller owns the result; null means a missing
    // argument or a failed copy.
    if (transaction == nullptr || message == nullptr) return nullptr;
    sip_message_t *response = nullptr;
    if (message_init(&response) != 0 || response == nullptr) return nullptr;
    // Once the response exists, a failed step has to leave through here, so that the part already
    // built is released with the copies it holds.
    auto fail = [response]() -> sip_message_t * {
        release_message(response);
        return nullptr;
    };
    if (from_clone(message->from, &response->from) != 0) return fail();
    if (to_clone(message->to, &response->to) != 0) return fail();
    if (call_id_clone(message->call_id, &response->call_id) != 0) return fail();
    if (cseq_clone(message->cseq, &response->cseq) != 0) return fail();
    // Every Via of the INVITE, in order (RFC 3261 8.2.6.2). A response missing one
    // would be misrouted, so a failed copy fails the whole build.
    if (transaction->request != nullptr) {
        // With no stored request this block is skipped and no Via is added.
        const list_t &vias = transaction->request->vias;
        // Position -1 in list_add appends, which keeps the copies in the order of the request.
        for (int i = 0; !list_eol(&vias, i); ++i) {
            sip_via_t *copy = nullptr;
            if (via_clone(static_cast<const sip_via_t *>(list_get(&vias, i)), &copy) != 0 || copy == nullptr)
                return fail();
            if (list_add(&response->vias, copy, -1) < 0) {
                // The copy is not in the list yet, so releasing the response would miss it. It is
                // freed here in two steps, first its contents, then the structure itself.
                via_free(copy);
                com_free(copy);
                return fail();
            }
        }
    }
    return response;
}

// ---- actions ---------------------------------------------------------------------

void invite_server_rcv_invite(transaction_t *transaction, sip_event_t *event) {
    // The message is not checked here, because only the first INVITE needs one to store; the check
    // sits in the IDLE branch.
    if (transaction == nullptr || event == nullptr) return;
    if (state_of(transaction) == IS_IDLE) {
        if (event->message == nullptr) return;
        transaction_set_request(transaction, take_message(event));
        // The notice goes out while the state is still IDLE, and the table has rows for sending a
        // response in PROCEEDING only. A response event must therefore be processed after this
        // action has finished.
        fire_message(transaction, CB_IS_INVITE_RECEIVED, transaction->request);
        transaction_set_state(transaction, IS_PROCEEDING);
        return;
    }
    // A retransmitted INVITE: answer it with the last response, timers untouched.
    fire_repeated(transaction, CB_IS_INVITE_REPEATED, event);
    resend_last_response(transaction, kRepeatAnswered, kInviteServer, false);
}

// Stays in PROCEEDING, so the application may send several provisionals. The latest one replaces
// the stored response and becomes the answer to a repeated INVITE.
void invite_server_snd_1xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // The response is stored before it is sent because send_last_response works from the
    // transaction, not from the event.
    store_last_response(transaction, take_message(event));
    const int r = send_last_response(transaction);
    if (r != 0) return send_failed(transaction, r, kInviteServer);
    fire_message(transaction, CB_IS_1XX_SENT, transaction->last_response);
}

// RFC 3261 17.2.1 ends the transaction on a 2xx. Here a 2xx goes to COMPLETED like the other final
// responses, is re-sent on timer G and waits for the ACK.
void invite_server_snd_2xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    store_last_response(transaction, take_message(event));
    const int r = send_last_response(transaction);
    // A failed send returns before the notice, the timers and the state change, so none of them
    // happens for a response that did not go out.
    if (r != 0) return send_failed(transaction, r, kInviteServer);
    if (state_of(transaction) == IS_COMPLETED) {
        fire_message(transaction, CB_IS_2XX_RESENT, transaction->last_response);
    } else {
        fire_message(transaction, CB_IS_2XX_SENT, transaction->last_response);
        start_final_timers(transaction->invite_server);
    }
    // The state goes first, since the helpers after it do the clean-up of a completed transaction.
    transaction_set_state(transaction, IS_COMPLETED);
    release_request_when_completed(transaction);
    core::release_from_to_when_completed(transaction, true);
    print_when_completed(transaction);
}

void invite_server_snd_3456xx(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    store_last_response(transaction, take_message(event));
    const int r = send_last_response(transaction);
    if (r != 0) return send_failed(transaction, r, kInviteServer);
    // The event only says that the status is 3xx to 6xx, so final_slot picks the notice from the
    // response itself, counting from the 3xx slot.
    fire_message(transaction, final_slot(transaction->last_response, CB_IS_3XX_SENT), transaction->last_response);
    start_final_timers(transaction->invite_server);
    transaction_set_state(transaction, IS_COMPLETED);
    release_request_when_completed(transaction);
    core::release_from_to_when_completed(transaction, false);
    print_when_completed(transaction);
}

void invite_server_timeout_g(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->invite_server == nullptr) return;
    invite_server_t *ctx = transaction->invite_server;
    // The next interval runs from this firing, not from the moment the timer was due, so a late
    // check shifts the later ones too.
    const int32_t t = now();
    // The shift is done unsigned to keep clear of signed overflow. The first firing turns 2500
    // into 5000, which the cap cuts to 4000, and later ones stay there: re-sends come after 2500,
    // 6500, 10500 and so on.
    int32_t length = static_cast<int32_t>(static_cast<uint32_t>(get(ctx->timer_g_length)) << 1);
    if (length > 4000) length = 4000;  // T2 (RFC 3261 17.2.1)
    set(ctx->timer_g_length, length);
    set(ctx->timer_g_start, t);
    // Length and start are already renewed at this point, so the timer is armed again whatever
    // comes of the send.
    resend_last_response(transaction, kTimerG, kInviteServer, true);
}

// Ends a transaction whose final response got no ACK, without passing through CONFIRMED. Both
// fields go back to -1 first, and nothing here touches the transaction after terminate.
void invite_server_timeout_h(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->invite_server == nullptr) return;
    set(transaction->invite_server->timer_h_length, -1);
    set(transaction->invite_server->timer_h_start, -1);
    terminate(transaction, kInviteServer);
}

void invite_server_rcv_ack(transaction_t *transaction, sip_event_t *event) {
    if (transaction == nullptr || event == nullptr || event->message == nullptr) return;
    // The state is read before it changes, because it alone tells the first ACK (COMPLETED) from a
    // repeat (CONFIRMED).
    const state_t before = state_of(transaction);
    transaction_set_ack(transaction, take_message(event));
    fire_message(transaction, before == IS_COMPLETED ? CB_IS_ACK_RECEIVED : CB_IS_ACK_REPEATED, transaction->ack);
    // Every ACK, repeats included, starts timer I afresh.
    if (transaction->invite_server != nullptr) set(transaction->invite_server->timer_i_start, now());
    // Leaving COMPLETED also stops timers G and H, whose checks ask for that state.
    transaction_set_state(transaction, IS_CONFIRMED);
    // Confirmed, the transaction re-sends nothing: a printed response keeps its status line only.
    if (const char *printed = transaction->printed_response; printed != nullptr) {
        const auto length = static_cast<std::size_t>(transaction->printed_length);
        core::keep_printed_prefix(transaction, packed_status_line(printed, length));
    }
    // Under STACK_OPTION_RELEASE_ACK the ACK has served once its notice returned.
    if (core::option_on(transaction->stack, STACK_OPTION_RELEASE_ACK)) transaction_set_ack(transaction, nullptr);
}

void invite_server_timeout_i(transaction_t *transaction, sip_event_t *event) {
    (void)event;
    if (transaction == nullptr || transaction->invite_server == nullptr) return;
    set(transaction->invite_server->timer_i_length, -1);
    set(transaction->invite_server->timer_i_start, -1);
    terminate(transaction, kInviteServer);
}

}  // extern "C"
