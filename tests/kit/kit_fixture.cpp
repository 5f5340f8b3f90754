/*
 * Runs a stack without network or real time: sends end in a recording callback and the clock is a
 * plain variable. The callbacks are free functions with no fixture pointer, so what they record
 * and the result they return live in static members, reset before each test. Tests feed text in
 * through receive, let run_all execute the queued events, then look at what was sent. Request
 * builds the texts, with single headers changed or left out.
 */
#include "kit_fixture.h"

namespace kestrum::test {

std::vector<Sent> KitTest::sent;
std::vector<std::string> KitTest::requests_heard;
int KitTest::send_result = 0;
int32_t kit_now = 1000000;

namespace {

int32_t read_clock() { return kit_now; }

// A message that cannot be printed is still recorded, with empty text, so the number of sends
// stays right. A test sets send_result to make sending fail.
int record_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) {
    char *text = nullptr;
    size_t length = 0;
    std::string printed;
    if (message_to_str(msg, &text, &length) == 0 && text != nullptr) printed.assign(text, length);
    com_free(text);
    KitTest::sent.push_back({t->id, printed, host == nullptr ? "" : host, port, out_socket, t->out_socket});
    return KitTest::send_result;
}

void heard(transaction_t *, sip_message_t *msg) {
    KitTest::requests_heard.push_back(msg->sip_method != nullptr ? msg->sip_method : "?");
}

}  // namespace

// The base class starts first and ends last, so its leak check spans everything the fixture
// allocates.
void KitTest::SetUp() {
    LeakChecked::SetUp();
    sent.clear();
    requests_heard.clear();
    send_result = 0;
    kit_now = 1000000;
    global_init();
    global_set_clock(read_clock);
    ASSERT_EQ(stack_init(&stack), 0);
    callbacks = stack_callbacks_t{};
    callbacks.size = sizeof callbacks;
    callbacks.send_message = record_send;
    callbacks.ic_kill_transaction = transaction_release;
    callbacks.is_kill_transaction = transaction_release;
    callbacks.nc_kill_transaction = transaction_release;
    callbacks.ns_kill_transaction = transaction_release;
    callbacks.is_invite_received = heard;
    callbacks.ns_options_received = heard;
    callbacks.ns_register_received = heard;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
}

void KitTest::TearDown() {
    // A test that stopped at a failed assertion may have left allocation failures armed.
    com_fail_after(-1);
    stack_release_all(stack, nullptr);
    stack_free(stack);
    com_free(stack);
    global_release();
    global_set_clock(nullptr);
    sent.clear();
    // The static vectors outlive the test, so their storage is given up before the leak check.
    sent.shrink_to_fit();
    requests_heard.clear();
    requests_heard.shrink_to_fit();
    LeakChecked::TearDown();
}

stack_receive_result_t KitTest::receive(const std::string &text, int32_t connection, stack_receipt_t *receipt) {
    const stack_source_t source = {"192.0.2.9", 5071, connection};
    return stack_receive(stack, text.data(), text.size(), &source, receipt);
}

// Takes batches of up to 16 without waiting, until one comes back empty or fails: 20 queued events
// give 16 + 4.
int KitTest::run_all() {
    int total = 0;
    for (int n; (n = stack_run(stack, 16, 0)) > 0;) total += n;
    return total;
}

std::string KitTest::first_line(const std::string &text) { return text.substr(0, text.find("\r\n")); }

std::string Request::text() const {
    std::string s = method + " sip:bob@biloxi.com " + version + "\r\n";
    if (!via.empty()) s += "Via: " + via + "\r\n";
    s += "Max-Forwards: 70\r\n";
    if (with_to) s += "To: " + to + "\r\n";
    if (from) s += "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n";
    if (with_call_id) s += "Call-ID: " + call_id + "\r\n";
    if (cseq) s += "CSeq: 314159 " + (cseq_method.empty() ? method : cseq_method) + "\r\n";
    s += extra;
    s += "Content-Length: 0\r\n\r\n";
    return s;
}

sip_message_t *Request::message() const {
    const std::string t = text();
    sip_event_t *e = event_parse_buffer(t.data(), t.size());
    if (e == nullptr) return nullptr;
    sip_message_t *msg = e->message;
    // Detached first, so that releasing the event leaves the message to the caller.
    e->message = nullptr;
    event_release(e);
    return msg;
}

}  // namespace kestrum::test
