// The conversations of bench_transactions.cpp, written on the embedding kit:
// bytes handed to stack_receive (Via marked, looked up, created, queued),
// answers built and queued with transaction_reply inside the notices,
// requests with stack_send_request, everything executed by stack_run. The
// same messages, the same live transactions in the table and the same
// timers ending each transaction, so the two figures compare. Beside them,
// the server conversations as the user agent wrote them by hand before the
// kit (Via marking, locked look-ups, random tags), the cost the kit replaces.
#include <benchmark/benchmark.h>

#include <kestrum/proto2.h>

#include "conversation_texts.h"

#include <mutex>
#include <random>
#include <string>

namespace {

using namespace kestrum::bench;

// Set by the notices while the stack runs and read by conversation() afterwards. It is cleared
// before each request, so a request that made no transaction is noticed instead of reusing the
// previous pointer.
transaction_t *last_new = nullptr;
void answer_ok(transaction_t *t, sip_message_t *) {
    last_new = t;
    transaction_reply(t, 200, nullptr, nullptr);
}
// Both answers are queued from within the notice, the 180 first, so the 200 is the last response
// when the run ends and its To tag can be read from there.
void answer_invite(transaction_t *t, sip_message_t *) {
    last_new = t;
    transaction_reply(t, 180, nullptr, nullptr);
    transaction_reply(t, 200, nullptr, nullptr);
}

// Owns one stack together with the callbacks it was given. The callbacks stay in cb so that a
// benchmark can change one of them and hand the whole set over again, and so that fill() can put
// them back. Copying is forbidden because the destructor frees the stack.
struct Stack {
    sip_stack_t *stack = nullptr;
    stack_callbacks_t cb{};
    Stack() {
        stack_init(&stack);
        cb.size = sizeof cb;
        cb.send_message = print_and_send;
        // All four kinds of ended transaction go to transaction_release, so a conversation that
        // has finished gives its transaction back during the run. A pointer to it must not be used
        // after that.
        cb.ic_kill_transaction = cb.is_kill_transaction = cb.nc_kill_transaction = cb.ns_kill_transaction =
            transaction_release;
        cb.ns_options_received = answer_ok;
        cb.is_invite_received = answer_invite;
        stack_set_callbacks(stack, &cb);
    }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
    ~Stack() {
        // The transactions go first, while the stack that holds them still exists, then the
        // stack's contents, and last the stack's own memory.
        stack_release_all(stack, nullptr);
        stack_free(stack);
        com_free(stack);
    }
    // One pass can queue more work, such as the answers made in a notice, so passes repeat until
    // one reports nothing done. A negative result ends the loop as well.
    void run() {
        while (stack_run(stack, 64, 0) > 0) {
        }
    }
    int live(txn_kind_t kind) const { return live_in(stack, kind); }
};

// The same address, port and socket number that hand_packet uses, so both ways of writing the
// server handle an identical source.
const stack_source_t kSource = {"192.0.2.1", 5060, 3};

// The ACK for the 2xx, with the To tag the 200 carried.
std::string ack_text(const std::string &tag) {
    return "ACK sip:bob@192.0.2.4 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bKnashds9;rport\r\n"
           "Max-Forwards: 70\r\n"
           "To: Bob <sip:bob@biloxi.example.com>;tag=" + tag + "\r\n"
           "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
           "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
           "CSeq: 314159 ACK\r\n"
           "Content-Length: 0\r\n\r\n";
}

// The result is what stack_receive said about the message itself. The run comes before the return,
// so the notices have been called and the answers sent by the time the caller looks at last_new or
// sipp_to_tag.
stack_receive_result_t receive(Stack &s, const std::string &text) {
    const stack_receive_result_t r = stack_receive(s.stack, text.data(), text.size(), &kSource, nullptr);
    s.run();
    return r;
}

// Takes the message out of its event: the pointer is cleared before the release so that the event
// does not free the message with it. The caller owns the result. The text must be one that parses,
// as the event is used at once.
sip_message_t *parsed(const std::string &text) {
    sip_event_t *e = event_parse_buffer(text.data(), text.size());
    sip_message_t *msg = e->message;
    e->message = nullptr;
    event_release(e);
    return msg;
}

// Puts a number of other transactions of the same kind into the stack, so that a conversation is
// measured with a populated table. Client kinds are filled by sending requests, server kinds by
// receiving them.
void fill(Stack &s, txn_kind_t kind, int others) {
    const bool invite = kind == TXN_INVITE_CLIENT || kind == TXN_INVITE_SERVER;
    const bool client = kind == TXN_INVITE_CLIENT || kind == TXN_NONINVITE_CLIENT;
    stack_callbacks_t quiet{};
    quiet.size = sizeof quiet;
    quiet.send_message = print_and_send;
    stack_set_callbacks(s.stack, &quiet);  // the others stay unanswered, as in bench_transactions
    for (int i = 0; i < others; ++i) {
        // The counter goes into both Call-ID and branch, so each request makes a transaction of
        // its own: i = 7 gives "f81d4fae-7@..." and "z9hG4bKother7".
        const std::string text = request(invite ? "INVITE" : "OPTIONS",
                                         "f81d4fae-" + std::to_string(i) + "@pc33.atlanta.example.com",
                                         "z9hG4bKother" + std::to_string(i));
        if (client)
            stack_send_request(s.stack, parsed(text), nullptr, 0);
        else
            stack_receive(s.stack, text.data(), text.size(), &kSource, nullptr);
    }
    // The queue has to be emptied while the quiet callbacks are in place. Were the application's
    // set first, the queued requests would be answered and would no longer be idle company.
    s.run();
    stack_set_callbacks(s.stack, &s.cb);  // the application's callbacks back
}

// Ends a transaction by queueing its timer event directly instead of waiting for the time to pass.
// The event carries the transaction's id, and the run executes it. Treat t as gone when this
// returns.
void end_with(Stack &s, transaction_t *t, event_type_t timer) {
    transaction_add_event(t, event_new_timer(timer, t->id));
    s.run();
}

// The fixed messages of the conversations, built once so that making the strings is not part of
// each round. The ACK is missing here because its To tag is known only after the 200 has been
// made.
struct Texts {
    std::string options = request("OPTIONS", kCallId, kBranch);
    std::string invite = request("INVITE", kCallId, kBranch);
    std::string options_ok = response_text("200 OK", "OPTIONS", kCallId, kBranch);
    std::string ringing = response_text("180 Ringing", "INVITE", kCallId, kBranch);
    std::string invite_ok = response_text("200 OK", "INVITE", kCallId, kBranch);
};

// Plays one whole conversation of the given kind and returns false as soon as a step gives another
// result than expected. Each case ends its transaction with a timer. That matters because the next
// round uses the same Call-ID and branch, and would otherwise meet the old transaction instead of
// creating a new one.
bool conversation(Stack &s, txn_kind_t kind, const Texts &x) {
    switch (kind) {
    case TXN_NONINVITE_SERVER: {
        last_new = nullptr;
        if (receive(s, x.options) != STACK_RECEIVE_NEW_NONINVITE_SERVER || last_new == nullptr) return false;
        end_with(s, last_new, EVT_TIMER_J);
        return true;
    }
    case TXN_INVITE_SERVER: {
        last_new = nullptr;
        if (receive(s, x.invite) != STACK_RECEIVE_NEW_INVITE_SERVER || last_new == nullptr) return false;
        transaction_t *t = last_new;
        sip_param_t *tag = nullptr;
        // The last response is the 200, and its generated To tag goes into the ACK.
        // STACK_RECEIVE_QUEUED is the result wanted for the ACK, as it belongs to the transaction
        // that already exists.
        param_get_byname(&t->last_response->to->params, "tag", &tag);
        if (receive(s, ack_text(tag->value)) != STACK_RECEIVE_QUEUED) return false;
        end_with(s, t, EVT_TIMER_I);
        return true;
    }
    case TXN_NONINVITE_CLIENT: {
        // The message parsed here is passed on to the stack and not released by this function. An
        // id of 0 means that no request was sent.
        const int32_t id = stack_send_request(s.stack, parsed(x.options), nullptr, 0);
        s.run();
        if (id == 0) return false;
        // The send returns only an id, so the transaction is taken from the highest slot of its
        // table. This relies on the newest one being there: the others were put in earlier, and
        // the previous conversation has ended its own.
        transaction_t *t = s.stack->tables[TXN_NONINVITE_CLIENT][s.stack->highest[TXN_NONINVITE_CLIENT]];
        if (receive(s, x.options_ok) != STACK_RECEIVE_QUEUED) return false;
        end_with(s, t, EVT_TIMER_K);
        return true;
    }
    // The remaining kind, the INVITE client. It works like the case above, but with two responses.
    default: {
        const int32_t id = stack_send_request(s.stack, parsed(x.invite), nullptr, 0);
        s.run();
        if (id == 0) return false;
        transaction_t *t = s.stack->tables[TXN_INVITE_CLIENT][s.stack->highest[TXN_INVITE_CLIENT]];
        // The order is fixed by the ||: the 180 is received and run completely before the 200 is
        // handed over, and the 200 is not tried if the 180 fails.
        if (receive(s, x.ringing) != STACK_RECEIVE_QUEUED || receive(s, x.invite_ok) != STACK_RECEIVE_QUEUED)
            return false;
        end_with(s, t, EVT_TIMER_D);
        return true;
    }
    }
}

void run_conversations(benchmark::State &state, txn_kind_t kind, int others) {
    // The qualified name selects the shared template rather than this wrapper of the same name.
    // The template gets the stack type, the texts, and the two functions that fill the table and
    // play a round.
    kestrum::bench::run_conversations<Stack, Texts>(state, kind, others, fill, conversation);
}

void BM_KitNonInviteServerConversation(benchmark::State &state) {
    run_conversations(state, TXN_NONINVITE_SERVER, static_cast<int>(state.range(0)));
}
void BM_KitInviteServerConversation(benchmark::State &state) {
    run_conversations(state, TXN_INVITE_SERVER, static_cast<int>(state.range(0)));
}
void BM_KitNonInviteClientConversation(benchmark::State &state) {
    run_conversations(state, TXN_NONINVITE_CLIENT, static_cast<int>(state.range(0)));
}
void BM_KitInviteClientConversation(benchmark::State &state) {
    run_conversations(state, TXN_INVITE_CLIENT, static_cast<int>(state.range(0)));
}
// The argument is the number of other live transactions of the same kind. With 2999 of them the
// conversation's own is the 3000th.
BENCHMARK(BM_KitNonInviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_KitInviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_KitNonInviteClientConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_KitInviteClientConversation)->Arg(0)->Arg(1000)->Arg(2999);

// ---- heap per live transaction, with SIPp's messages ------------------------------
// 2000 server transactions received with stack_receive from SIPp's default
// call (its BYE, or its INVITE with the ACK for the 200), answered with
// transaction_reply and all live after their 200: the heap they hold each
// (com_live_bytes). The second argument is the option mask as in
// BM_HeapPerTransaction: 1 STACK_OPTION_RELEASE_REQUEST, 2
// STACK_OPTION_RELEASE_ACK, 4 STACK_OPTION_PRINT_RESPONSE, 8
// STACK_OPTION_RELEASE_FROM_TO.

std::string sipp_to_tag;  // the To tag of the last response sent
// Sends like print_and_send but first notes the To tag, which the next ACK has to repeat. A
// message without a tag leaves the earlier value in place.
int keep_to_tag(transaction_t *t, sip_message_t *msg, const char *host, int port, int socket) {
    sip_param_t *tag = nullptr;
    if (msg->to != nullptr && param_get_byname(&msg->to->params, "tag", &tag) == 0 && tag->value != nullptr)
        sipp_to_tag = tag->value;
    return print_and_send(t, msg, host, port, socket);
}

std::string sipp_request(const std::string &method, int call, const std::string &to_tag) {
    const std::string n = std::to_string(call);
    // Only the INVITE has a body. The Content-Type line and the Content-Length below both follow
    // from this string, so changing the SDP needs no other edit.
    const std::string body = method == "INVITE" ? "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\n"
                                                  "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n"
                                                  "a=rtpmap:0 PCMU/8000\r\n"
                                                : "";
    return method + " sip:service@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-31760-" + n + (method == "INVITE" ? "-0" : "-7") + "\r\n"
           "From: sipp <sip:sipp@127.0.0.1:5061>;tag=31760SIPpTag00" + n + "\r\n"
           "To: service <sip:service@127.0.0.1:5060>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
           "Call-ID: " + n + "-31760@127.0.0.1\r\n"
           "CSeq: " + (method == "BYE" ? "2" : "1") + " " + method + "\r\n"
           "Contact: sip:sipp@127.0.0.1:5061\r\n"
           "Max-Forwards: 70\r\n"
           "Subject: Performance Test\r\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_KitHeapPerLiveTransaction(benchmark::State &state) {
    setup_once();
    // The first argument chooses the call: 1 for INVITE with ACK, 0 for BYE.
    const bool invite = state.range(0) == 1;
    const int64_t options = state.range(1);
    constexpr int kLive = 2000;
    double per_transaction = 0, blocks = 0;
    for (auto _ : state) {
        Stack s;
        // The constructor has already handed over its callbacks, so these changes take effect only
        // through the second stack_set_callbacks. BYE needs an answer of its own because the
        // constructor sets one just for OPTIONS and INVITE.
        s.cb.send_message = keep_to_tag;
        s.cb.ns_bye_received = answer_ok;
        stack_set_callbacks(s.stack, &s.cb);
        // Each bit of the mask switches one option before the first request arrives: 0 sets none,
        // 7 sets the first three and 15 sets all four.
        stack_set_option(s.stack, STACK_OPTION_RELEASE_REQUEST, options & 1 ? 1 : 0);
        stack_set_option(s.stack, STACK_OPTION_RELEASE_ACK, options & 2 ? 1 : 0);
        stack_set_option(s.stack, STACK_OPTION_PRINT_RESPONSE, options & 4 ? 1 : 0);
        stack_set_option(s.stack, STACK_OPTION_RELEASE_FROM_TO, options & 8 ? 1 : 0);
        s.run();  // the stack's own storage made before the count starts
        const size_t bytes_before = com_live_bytes(), blocks_before = com_live_blocks();
        for (int call = 1; call <= kLive; ++call) {
            if (invite) {
                // The two calls must stay separate statements in this order: the first one sends
                // the 200 and thereby fills sipp_to_tag, which the ACK text then reads.
                receive(s, sipp_request("INVITE", call, ""));
                receive(s, sipp_request("ACK", call, sipp_to_tag));
            } else {
                receive(s, sipp_request("BYE", call, "service-tag-" + std::to_string(call)));
            }
        }
        // The growth is divided by kLive below, so the figure holds only if exactly that many
        // transactions are alive. No timer event is queued here, which would end them.
        if (s.live(invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER) != kLive) {
            state.SkipWithError("a request made no transaction");
            break;
        }
        // Read while s still exists, since its destructor gives the memory back. A growth of
        // 5,000,000 bytes would be reported as 2500 for each transaction.
        per_transaction = static_cast<double>(com_live_bytes() - bytes_before) / kLive;
        blocks = static_cast<double>(com_live_blocks() - blocks_before) / kLive;
    }
    state.counters["heap_bytes"] = per_transaction;
    state.counters["heap_blocks"] = blocks;
}
// Two calls by three masks make six runs. One iteration is enough because the result is an amount
// of memory, not a time.
BENCHMARK(BM_KitHeapPerLiveTransaction)->ArgsProduct({{0, 1}, {0, 7, 15}})->Iterations(1);

// ---- the same server conversations as the agent writes them by hand -------------
// (apps/kestrum-ua/agent.cpp before the kit: the datagram kept as a string,
// event_parse, the top Via marked through com_strdup, the event queued
// unstamped for the worker, which checks the headers, finds or creates the
// transaction, stores the connection and executes; responses made by copying
// Vias, From, To with a random tag, Call-ID and CSeq; stamped events looked
// up under the table lock.)

std::mutex token_lock;
// The fixed seed gives the same sequence of tags in each run of the program. The engine is shared,
// so it is used only under token_lock.
std::mt19937_64 token_engine{12345};
// Takes the lock once for the whole token, but draws from the engine for each digit and keeps only
// the low four bits: ten digits cost ten draws.
std::string random_token(std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out(length, '0');
    std::lock_guard guard(token_lock);
    for (auto &c : out) c = digits[token_engine() & 15u];
    return out;
}

void hand_set_param(list_t *params, const char *name, const char *value) {
    sip_param_t *p = nullptr;
    if (param_get_byname(params, name, &p) == 0 && p) {
        // The copy is made before the old value is freed, so a failed allocation leaves the
        // parameter as it was.
        char *copy = com_strdup(value, 0, 0);
        if (!copy) return;
        com_free(p->value);
        p->value = copy;
    } else {
        param_add(params, name, value);
    }
}

void hand_mark_source(sip_message_t *m, const std::string &src, int port) {
    auto *v = static_cast<sip_via_t *>(list_get(&m->vias, 0));
    if (!v) return;
    sip_param_t *p = nullptr;
    const bool rport = param_get_byname(&v->params, "rport", &p) == 0;
    if (rport || !v->host || src != v->host) hand_set_param(&v->params, "received", src.c_str());
    if (rport) hand_set_param(&v->params, "rport", std::to_string(port).c_str());
}

// Builds a response from clones of the request's headers, so that it shares nothing with the
// request and either can be freed first. The caller owns the result, or gets null if no message
// could be made.
sip_message_t *hand_response(const sip_message_t *req, const char *code, const char *reason, const std::string &tag) {
    sip_message_t *raw = nullptr;
    if (message_init(&raw) != 0) return nullptr;
    message_set_version(raw, "SIP/2.0");
    message_set_status_code(raw, code);
    message_set_reason_phrase(raw, reason);
    for (int i = 0; i < list_size(&req->vias); ++i) {
        sip_via_t *copy = nullptr;
        via_clone(static_cast<sip_via_t *>(list_get(&req->vias, i)), &copy);
        list_add(&raw->vias, copy, -1);
    }
    from_clone(req->from, &raw->from);
    to_clone(req->to, &raw->to);
    call_id_clone(req->call_id, &raw->call_id);
    cseq_clone(req->cseq, &raw->cseq);
    sip_param_t *p = nullptr;
    // The tag is added only when To has none; a request that already carries one keeps it in the
    // answer.
    if (param_get_byname(&raw->to->params, "tag", &p) != 0) param_add(&raw->to->params, "tag", tag.c_str());
    return raw;
}

// Queues the response for the transaction under its id. Nothing is sent here: the event waits
// until hand_run, which is still looping when a notice calls this, reaches it.
void hand_respond(transaction_t *t, sip_message_t *response) {
    sip_event_t *ev = event_new_outgoing(response);
    ev->transaction_id = t->id;
    transaction_add_event(t, ev);
}

transaction_t *hand_last = nullptr;
void hand_options(transaction_t *t, sip_message_t *m) {
    hand_last = t;
    hand_respond(t, hand_response(m, "200", "OK", random_token(10)));
}
void hand_invite(transaction_t *t, sip_message_t *m) {
    hand_last = t;
    // One tag is drawn for both answers, so that the 180 and the 200 belong to the same dialog.
    const std::string tag = random_token(10);
    hand_respond(t, hand_response(m, "180", "Ringing", tag));
    hand_respond(t, hand_response(m, "200", "OK", tag));
}

// Takes a parsed message that is not yet tied to a transaction, and either gives it to the
// matching one, starts a new one or drops it. It owns the event on every path: when
// transaction_execute returns 0 the event is released here, otherwise it is left alone.
void hand_inbound(sip_stack_t *stack, sip_event_t *ev) {
    // The connection number travels in the event's reserved field from hand_packet to here, and is
    // taken out before the event goes on.
    const int conn = ev->reserved;
    ev->reserved = 0;
    sip_message_t *m = ev->message;
    if (!m->cseq || !m->call_id || !m->from || !m->to || list_size(&m->vias) == 0) {
        event_release(ev);
        return;
    }
    if (transaction_t *t = stack_find_transaction(stack, ev)) {
        if (transaction_execute(t, ev) == 0) event_release(ev);
        return;
    }
    // What matched no transaction may start one only if it is a request other than ACK. Stray
    // responses and ACKs end here.
    if (!m->sip_method || ev->type == EVT_RCV_ACK) {
        event_release(ev);
        return;
    }
    transaction_t *t = stack_create_transaction(stack, ev);
    if (!t) {
        event_release(ev);
        return;
    }
    // The sockets are stored before the first execute, because the transaction may send its answer
    // from then on.
    transaction_set_in_socket(t, conn);
    transaction_set_out_socket(t, conn);
    if (transaction_execute(t, ev) == 0) event_release(ev);
}

// Works until the queue is empty, including the events queued by the notices it triggers. A
// negative table_kind marks an event without a transaction: received messages go to hand_inbound,
// others are released. The rest name their transaction by table and slot.
void hand_run(sip_stack_t *stack) {
    while (auto *ev = static_cast<sip_event_t *>(fifo_tryget(&stack->events))) {
        if (ev->table_kind < 0) {
            if (ev->message && ev->type >= EVT_RCV_INVITE && ev->type <= EVT_RCV_3456XX)
                hand_inbound(stack, ev);
            else
                event_release(ev);
            continue;
        }
        transaction_t *t = nullptr;
        const int kind = ev->table_kind, slot = ev->slot;
        // Both indexes are checked before the table is read, and the lock is held just for that
        // read, not while the transaction executes.
        if (kind < TXN_KIND_COUNT && slot >= 0 && slot < TXN_TABLE_SIZE) {
            table_lock(kind);
            t = stack->tables[kind][slot];
            table_unlock(kind);
        }
        // A slot may be empty or hold a different transaction by now, so the id has to match as
        // well. The || stops at the first condition that holds, so execute runs only for the right
        // transaction.
        if (!t || t->id != ev->transaction_id || transaction_execute(t, ev) == 0) event_release(ev);
    }
}

void hand_packet(sip_stack_t *stack, const std::string &datagram) {
    const std::string data(datagram);  // as the transport hands it over
    sip_event_t *ev = event_parse(data.c_str());
    if (!ev) return;
    // Only requests are marked, as the top Via of a response was not written by its sender's
    // client side.
    if (ev->message->sip_method) hand_mark_source(ev->message, "192.0.2.1", 5060);
    ev->reserved = 3;
    // An event that could not be queued still belongs to this function and is released here.
    if (fifo_add(&stack->events, ev) != 0) event_release(ev);
    hand_run(stack);
}

// The hand-written counterpart of the kit's server conversations, with the same filling, texts and
// closing timers. Any kind other than the INVITE server is played with OPTIONS.
void run_hand_conversations(benchmark::State &state, txn_kind_t kind, int others) {
    setup_once();
    Stack s;
    fill(s, kind, others);
    s.cb.ns_options_received = hand_options;
    s.cb.is_invite_received = hand_invite;
    stack_set_callbacks(s.stack, &s.cb);
    const Texts x;
    for (auto _ : state) {
        hand_last = nullptr;
        hand_packet(s.stack, kind == TXN_INVITE_SERVER ? x.invite : x.options);
        transaction_t *t = hand_last;
        if (t == nullptr) {
            state.SkipWithError("no transaction");
            break;
        }
        if (kind == TXN_INVITE_SERVER) {
            sip_param_t *tag = nullptr;
            param_get_byname(&t->last_response->to->params, "tag", &tag);
            hand_packet(s.stack, ack_text(tag->value));
        }
        transaction_add_event(t, event_new_timer(kind == TXN_INVITE_SERVER ? EVT_TIMER_I : EVT_TIMER_J, t->id));
        hand_run(s.stack);
    }
    // Each round must end what it created, leaving just the others. A leftover would make later
    // rounds measure something else.
    if (s.live(kind) != others) state.SkipWithError("the conversation left a transaction behind");
}

void BM_AgentHandNonInviteServerConversation(benchmark::State &state) {
    run_hand_conversations(state, TXN_NONINVITE_SERVER, static_cast<int>(state.range(0)));
}
void BM_AgentHandInviteServerConversation(benchmark::State &state) {
    run_hand_conversations(state, TXN_INVITE_SERVER, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_AgentHandNonInviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_AgentHandInviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);

}  // namespace

BENCHMARK_MAIN();
