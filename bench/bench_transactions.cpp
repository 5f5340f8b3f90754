// Whole server conversations through the transaction layer (text in, lookup,
// creation, execution, response built and printed, end of the transaction)
// with many other live transactions in the table, a sweep over a full table,
// and the heap held by one live transaction.
#include <benchmark/benchmark.h>

#include <kestrum/proto2.h>

#include <string>
#include <vector>

namespace {

int32_t bench_clock() { return 1000000; }

// Prints what it sends, as a transport would.
int print_and_send(transaction_t *, sip_message_t *msg, const char *, int, int) {
    char *text = nullptr;
    size_t length = 0;
    if (message_to_str(msg, &text, &length) != 0) return -1;
    benchmark::DoNotOptimize(text);
    com_free(text);
    return 0;
}

void release_transaction(transaction_t *t) {
    transaction_free(t);
    com_free(t);
}
void nothing(transaction_t *, sip_message_t *) {}

void drop(sip_event_t *event) {
    message_free(event->message);
    com_free(event->message);
    com_free(event);
}

struct Bench {
    sip_stack_t *stack = nullptr;
    Bench() {
        global_init();
        global_set_clock(bench_clock);
        stack_init(&stack);
        stack_set_cb_send_message(stack, print_and_send);
        stack_set_cb_ns_kill_transaction(stack, release_transaction);
        stack_set_cb_is_kill_transaction(stack, release_transaction);
        stack_set_cb_ns_options_received(stack, nothing);
        stack_set_cb_is_invite_received(stack, nothing);
        stack_set_cb_is_ack_received(stack, nothing);
        stack_set_cb_is_1xx_sent(stack, nothing);
        stack_set_cb_is_2xx_sent(stack, nothing);
        stack_set_cb_ns_2xx_sent(stack, nothing);
    }
    // Executes everything queued; the stack is single-threaded here.
    void run() {
        while (auto *event = static_cast<sip_event_t *>(fifo_tryget(&stack->events))) {
            transaction_t *t = stack->tables[event->table_kind][event->slot];
            if (t != nullptr && t->id == event->transaction_id)
                transaction_execute(t, event);
            else
                drop(event);
        }
    }
    void clear() {
        run();
        for (auto &table : stack->tables)
            for (transaction_t *&t : table)
                if (t != nullptr) release_transaction(t);
    }
};

Bench &bench() {
    static Bench *b = new Bench;  // lives for the whole program
    return *b;
}

std::string request(const std::string &method, const std::string &call_id, const std::string &branch) {
    return method + " sip:bob@biloxi.example.com SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=" + branch + ";rport\r\n"
                    "Max-Forwards: 70\r\n"
                    "To: Bob <sip:bob@biloxi.example.com>\r\n"
                    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                    "Call-ID: " + call_id + "\r\n"
                    "CSeq: 314159 " + method + "\r\n"
                    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
                    "Content-Length: 0\r\n\r\n";
}

const std::string ack_text =
    "ACK sip:bob@192.0.2.4 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bKnashds9;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\n"
    "Content-Length: 0\r\n\r\n";

// A response to request as an application builds one: its Vias, From, To (with a tag), Call-ID and CSeq.
sip_message_t *response(const sip_message_t *req, const char *status, const char *reason) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return nullptr;
    message_set_version(msg, "SIP/2.0");
    message_set_status_code(msg, status);
    message_set_reason_phrase(msg, reason);
    for (int i = 0; i < list_size(&req->vias); ++i) {
        sip_via_t *copy = nullptr;
        via_clone(static_cast<sip_via_t *>(list_get(&req->vias, i)), &copy);
        list_add(&msg->vias, copy, -1);
    }
    from_clone(req->from, &msg->from);
    to_clone(req->to, &msg->to);
    param_add(&msg->to->params, "tag", "a6c85cf");
    call_id_clone(req->call_id, &msg->call_id);
    cseq_clone(req->cseq, &msg->cseq);
    return msg;
}

// Fills the non-INVITE server table with others live transactions (Call-IDs as
// other user agents make them, so the cheap key of every slot is 0 and the host is the same).
void fill(int others) {
    Bench &b = bench();
    for (int i = 0; i < others; ++i) {
        sip_event_t *e = event_parse(request("OPTIONS", "f81d4fae-" + std::to_string(i) + "@pc33.atlanta.example.com",
                                             "z9hG4bKother" + std::to_string(i))
                                         .c_str());
        transaction_t *t = stack_create_transaction(b.stack, e);
        transaction_add_event(t, e);
    }
    b.run();
}

transaction_t *receive_new(Bench &b, const char *text) {
    sip_event_t *e = event_parse(text);
    if (stack_add_event(b.stack, e) == 0) return nullptr;  // never: each conversation is new
    transaction_t *t = stack_create_transaction(b.stack, e);
    transaction_add_event(t, e);
    b.run();
    return t;
}

void answer(Bench &b, transaction_t *t, const char *status, const char *reason) {
    sip_event_t *e = event_new_outgoing(response(t->request, status, reason));
    e->transaction_id = t->id;
    stack_add_event(b.stack, e);
    b.run();
}

void end_with(Bench &b, transaction_t *t, event_type_t timer) {
    sip_event_t *e = event_new_timer(timer, t->id);
    transaction_add_event(t, e);
    b.run();
}

// OPTIONS received, looked up, created, executed; 200 built, looked up by id,
// executed (printed and sent); the transaction ended (timer J) and released.
void BM_NonInviteServerConversation(benchmark::State &state) {
    Bench &b = bench();
    fill(static_cast<int>(state.range(0)));
    const std::string text = request("OPTIONS", "a84b4c76e66710@pc33.atlanta.example.com", "z9hG4bK776asdhds");
    for (auto _ : state) {
        transaction_t *t = receive_new(b, text.c_str());
        answer(b, t, "200", "OK");
        end_with(b, t, EVT_TIMER_J);
    }
    b.clear();
}
BENCHMARK(BM_NonInviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);

// INVITE received, 180 and 200 sent, ACK received and matched, timer I ends it.
void BM_InviteServerConversation(benchmark::State &state) {
    Bench &b = bench();
    const int others = static_cast<int>(state.range(0));
    for (int i = 0; i < others; ++i) {
        sip_event_t *e = event_parse(request("INVITE", "f81d4fae-" + std::to_string(i) + "@pc33.atlanta.example.com",
                                             "z9hG4bKother" + std::to_string(i))
                                         .c_str());
        transaction_t *t = stack_create_transaction(b.stack, e);
        transaction_add_event(t, e);
    }
    b.run();
    const std::string text = request("INVITE", "a84b4c76e66710@pc33.atlanta.example.com", "z9hG4bK776asdhds");
    for (auto _ : state) {
        transaction_t *t = receive_new(b, text.c_str());
        answer(b, t, "180", "Ringing");
        answer(b, t, "200", "OK");
        sip_event_t *ack = event_parse(ack_text.c_str());
        if (stack_add_event(b.stack, ack) != 0) {
            state.SkipWithError("the ACK found no transaction");
            drop(ack);
            break;
        }
        b.run();
        end_with(b, t, EVT_TIMER_I);
    }
    b.clear();
}
BENCHMARK(BM_InviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);

// One sweep of a full non-INVITE server table whose timers J all run and none has expired.
void BM_SweepFullTable(benchmark::State &state) {
    Bench &b = bench();
    fill(TXN_TABLE_SIZE);
    for (int i = 0; i < TXN_TABLE_SIZE; ++i) {
        transaction_t *t = b.stack->tables[TXN_NONINVITE_SERVER][i];
        answer(b, t, "200", "OK");
    }
    for (auto _ : state) stack_sweep_noninvite_server(b.stack);
    if (fifo_size(&b.stack->events) != 0) state.SkipWithError("a timer fired");
    b.clear();
}
BENCHMARK(BM_SweepFullTable);

// Heap bytes (com_live_bytes) held by one live transaction: a non-INVITE server
// transaction after its 200, an INVITE server transaction after its ACK.
void BM_HeapPerTransaction(benchmark::State &state) {
    Bench &b = bench();
    const bool invite = state.range(0) == 1;
    size_t held = 0;
    for (auto _ : state) {
        const size_t before = com_live_bytes();
        if (invite) {
            transaction_t *t = receive_new(b, request("INVITE", "a84b4c76e66710@pc33.atlanta.example.com",
                                                      "z9hG4bK776asdhds")
                                                  .c_str());
            answer(b, t, "200", "OK");
            sip_event_t *ack = event_parse(ack_text.c_str());
            stack_add_event(b.stack, ack);
            b.run();
            held = com_live_bytes() - before;
            end_with(b, t, EVT_TIMER_I);
        } else {
            transaction_t *t = receive_new(b, request("OPTIONS", "a84b4c76e66710@pc33.atlanta.example.com",
                                                      "z9hG4bK776asdhds")
                                                  .c_str());
            answer(b, t, "200", "OK");
            held = com_live_bytes() - before;
            end_with(b, t, EVT_TIMER_J);
        }
    }
    state.counters["heap_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_HeapPerTransaction)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
