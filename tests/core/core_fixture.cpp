/*
 * Drives the stack core without network or real time. Each test starts from a fresh stack, empty
 * recordings and a clock that moves only when the test changes it. Messages are built as text,
 * parsed into events, queued on the stack and executed by the queue runner; the send and kill
 * callbacks write what happened into shared globals, which makes the fixture single-threaded.
 * Teardown undoes setup in reverse, and the base class goes last so that its check sees everything
 * released.
 */
#include "core_fixture.h"

namespace kestrum::test {

Recorded recorded;
int32_t fake_now = 1000000;

int record_send(transaction_t *t, sip_message_t *, const char *host, int port, int out_socket) {
    // A null host is stored as an empty string, because constructing std::string from a null
    // pointer is undefined.
    recorded.sends.push_back({t->id, host == nullptr ? "" : host, port, out_socket});
    return recorded.send_result;
}

void record_kill(transaction_t *t) {
    // The id is copied before the release below, after which t may no longer be read.
    recorded.kills.push_back(t->id);
    if (recorded.free_in_kill) {
        transaction_free(t);
        com_free(t);
    }
}

int32_t read_fake_clock() { return fake_now; }

void CoreTest::SetUp() {
    LeakChecked::SetUp();
    recorded = Recorded{};
    fake_now = 1000000;
    global_init();
    global_set_clock(read_fake_clock);
    ASSERT_EQ(stack_init(&stack), 0);
    stack_set_cb_send_message(stack, record_send);
    stack_set_cb_ic_kill_transaction(stack, record_kill);
    stack_set_cb_is_kill_transaction(stack, record_kill);
    stack_set_cb_nc_kill_transaction(stack, record_kill);
    stack_set_cb_ns_kill_transaction(stack, record_kill);
}

void CoreTest::TearDown() {
    com_fail_after(-1);
    // Queued events hold messages of their own, so they are released before the stack that owns
    // the queue.
    for (sip_event_t *event : drain()) drop(event);
    for (auto &table : stack->tables)
        for (transaction_t *&t : table)
            if (t != nullptr) {
                transaction_t *victim = t;
                transaction_free(victim);
                com_free(victim);
                t = nullptr;
            }
    stack_free(stack);
    com_free(stack);
    global_release();
    global_set_clock(nullptr);
    recorded = Recorded{};
    LeakChecked::TearDown();
}

sip_event_t *CoreTest::incoming(const std::string &text) {
    sip_event_t *event = event_parse(text.c_str());
    // EXPECT does not stop the test, so a failed parse still returns null and callers must check
    // for it.
    EXPECT_NE(event, nullptr) << "does not parse:\n" << text;
    return event;
}

sip_event_t *CoreTest::outgoing(const std::string &text) {
    sip_event_t *event = incoming(text);
    if (event != nullptr) event->type = event_type_outgoing(event->message);
    return event;
}

void CoreTest::drop(sip_event_t *event) {
    if (event == nullptr) return;
    // Three steps: message_free releases the contents of the message, then the message record and
    // the event record are freed.
    message_free(event->message);
    com_free(event->message);
    com_free(event);
}

std::vector<sip_event_t *> CoreTest::drain() {
    std::vector<sip_event_t *> events;
    while (void *e = fifo_tryget(&stack->events)) events.push_back(static_cast<sip_event_t *>(e));
    return events;
}

int CoreTest::run_queue() {
    int executed = 0;
    // The queue is emptied once before the loop, so events added while executing wait for the next
    // call.
    for (sip_event_t *event : drain()) {
        transaction_t *t = nullptr;
        if (event->table_kind >= 0 && event->table_kind < TXN_KIND_COUNT && event->slot >= 0 &&
            event->slot < TXN_TABLE_SIZE)
            t = stack->tables[event->table_kind][event->slot];
        // A slot can be empty or reused by a newer transaction; comparing ids keeps a stale event
        // from reaching the wrong one, and the event is released instead.
        if (t == nullptr || t->id != event->transaction_id) {
            drop(event);
            continue;
        }
        executed += transaction_execute(t, event);
    }
    return executed;
}

transaction_t *CoreTest::make(txn_kind_t kind, const std::string &text) {
    sip_event_t *event = incoming(text);
    if (event == nullptr) return nullptr;
    transaction_t *t = nullptr;
    EXPECT_EQ(transaction_init(&t, kind, stack, event->message), 0);
    // The event goes away at once, so the transaction must live on its own copies of the headers.
    drop(event);
    return t;
}

std::string Req::text() const {
    // An explicit CSeq method lets a test build a request whose CSeq disagrees with its request
    // line.
    const std::string m = cseq_method.empty() ? method : cseq_method;
    std::string s = method + " sip:bob@biloxi.com SIP/2.0\r\n";
    s += "Via: SIP/2.0/" + std::string(tcp ? "TCP" : "UDP") + " " + via_host + ":5060";
    if (!branch.empty()) s += ";branch=" + branch;
    s += via_extra + "\r\n";
    s += "Max-Forwards: 70\r\n";
    if (!route.empty()) s += "Route: " + route + "\r\n";
    s += "To: Bob <sip:bob@biloxi.com>";
    if (!to_tag.empty()) s += ";tag=" + to_tag;
    s += to_extra + "\r\n";
    s += "From: Alice <sip:alice@atlanta.com>";
    if (!from_tag.empty()) s += ";tag=" + from_tag;
    s += from_extra + "\r\n";
    if (!call_id.empty()) s += "Call-ID: " + call_id + "\r\n";
    if (!cseq_number.empty()) s += "CSeq: " + cseq_number + " " + m + "\r\n";
    s += "Contact: <sip:alice@pc33.atlanta.com>\r\nContent-Length: 0\r\n\r\n";
    return s;
}

std::string Resp::text() const {
    std::string s = "SIP/2.0 " + status + " Whatever\r\n";
    if (with_via) {
        s += "Via: SIP/2.0/UDP " + via_host + ":5060";
        if (!branch.empty()) s += ";branch=" + branch;
        s += ";received=192.0.2.1\r\n";
    }
    s += "To: Bob <sip:bob@biloxi.com>";
    if (!to_tag.empty()) s += ";tag=" + to_tag;
    s += "\r\nFrom: Alice <sip:alice@atlanta.com>";
    if (!from_tag.empty()) s += ";tag=" + from_tag;
    s += "\r\n";
    if (!call_id.empty()) s += "Call-ID: " + call_id + "\r\n";
    s += "CSeq: " + cseq_number + " " + cseq_method + "\r\nContent-Length: 0\r\n\r\n";
    return s;
}

}  // namespace kestrum::test
