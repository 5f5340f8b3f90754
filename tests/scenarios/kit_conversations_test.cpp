// Two stacks talking to each other through the embedding kit alone: bytes
// handed over with stack_receive, answers with transaction_reply from the
// notices, requests with stack_send_request, the ACK for a 2xx with
// stack_send_direct, stack_run, stack_sweep_all and stack_release_all. The
// clock is moved through every timer; no block is left at the end.
#include "kestrum_test.h"

#include <kestrum/proto2.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

int32_t scenario_now = 2000000;
int32_t scenario_clock() { return scenario_now; }

struct Peer;

// The target is a plain pointer to one of the fixture's two peers, while the bytes and the
// sender's host are copies that outlast the send callback.
struct Datagram {
    Peer *to;
    std::string bytes;
    std::string from_host;
    int32_t from_port;
};
// Shared by both peers: send appends here and settle takes from the front, so datagrams arrive in
// the order they were sent.
std::deque<Datagram> wire;

// One user agent: its stack, its address, what it heard.
struct Peer {
    std::string name, host;
    int32_t port = 5060;
    Peer *other = nullptr;
    sip_stack_t *stack = nullptr;
    std::vector<std::string> heard;        // "REQUEST OPTIONS", "RESPONSE 200 INVITE", ...
    // A method without an entry is answered 200.
    std::map<std::string, int> answer;     // method -> final status the UAS gives (0: ringing only)
    transaction_t *ringing = nullptr;      // an INVITE left ringing, answered 487 on CANCEL
    std::vector<int32_t> connections;      // out_socket of every send

    // The notices are static functions that get no peer, so they find it through the application
    // pointer that start() puts on the stack.
    static Peer &of(transaction_t *t) { return *static_cast<Peer *>(stack_get_application(t->stack)); }

    // Puts the message on the wire as text, so the other stack has to parse it again. Host and
    // port are ignored because there is one possible receiver. When the message cannot be turned
    // into text, -1 goes back and neither the wire nor connections changes.
    static int send(transaction_t *t, sip_message_t *msg, const char *, int, int out_socket) {
        Peer &self = of(t);
        char *text = nullptr;
        size_t length = 0;
        if (message_to_str(msg, &text, &length) != 0) return -1;
        wire.push_back({self.other, std::string(text, length), self.host, self.port});
        com_free(text);
        self.connections.push_back(out_socket);
        return 0;
    }
    // One handler serves INVITE, REGISTER, OPTIONS, CANCEL and BYE, and answers from inside the
    // notice. A CANCEL concerns two transactions: its own gets the 200, then the INVITE kept in
    // ringing gets the 487.
    static void on_request(transaction_t *t, sip_message_t *msg) {
        Peer &self = of(t);
        const std::string method = msg->sip_method;
        self.heard.push_back("REQUEST " + method);
        if (method == "CANCEL") {
            transaction_reply(t, 200, nullptr, nullptr);
            if (self.ringing != nullptr) {
                transaction_reply(self.ringing, 487, nullptr, nullptr);
                // Cleared so that a second CANCEL does not answer the same INVITE again.
                self.ringing = nullptr;
            }
            return;
        }
        if (method == "INVITE") transaction_reply(t, 180, nullptr, nullptr);
        // The count check comes first because operator[] would insert a missing method with 0, and
        // 0 means ringing without a final answer.
        const int status = self.answer.count(method) != 0 ? self.answer[method] : 200;
        if (status == 0)
            self.ringing = t;
        else
            transaction_reply(t, status, nullptr, nullptr);
    }
    static void on_ack(transaction_t *t, sip_message_t *) { of(t).heard.push_back("ACK"); }
    static void on_response(transaction_t *t, sip_message_t *msg) {
        Peer &self = of(t);
        self.heard.push_back(std::string("RESPONSE ") + msg->status_code + " " + msg->cseq->method);
        // The CSeq method matters as well as the status: the 200 for a CANCEL also starts with 2
        // but must not be acknowledged. A 486 or 487 gets its ACK from the client transaction.
        if (msg->status_code[0] == '2' && std::string(msg->cseq->method) == "INVITE") self.send_ack(msg);
    }
    // RFC 3261 13.2.2.4: the ACK for a 2xx is the UAC's own, outside the transaction.
    void send_ack(const sip_message_t *ok) {
        sip_message_t *ack = nullptr;
        message_init(&ack);
        message_set_method(ack, "ACK");
        message_set_version(ack, "SIP/2.0");
        message_set_uri(ack, ("sip:bob@" + other->host).c_str());
        // The counter gives each of these ACKs a fresh branch, z9hG4bKack0 and then z9hG4bKack1,
        // unlike the ACK for a 486, which belongs to the INVITE's own transaction.
        message_append_via(ack, ("SIP/2.0/UDP " + host + ";branch=z9hG4bKack" + std::to_string(acks++)).c_str());
        // From, To with the callee's tag, Call-ID and the CSeq number are taken from the 200,
        // which ties the ACK to the call it confirms.
        from_clone(ok->from, &ack->from);
        to_clone(ok->to, &ack->to);
        call_id_clone(ok->call_id, &ack->call_id);
        message_set_cseq(ack, (std::string(ok->cseq->number) + " ACK").c_str());
        EXPECT_EQ(stack_send_direct(stack, ack, 5), 0);
        // The message is still the caller's after stack_send_direct, whereas request() gives its
        // message to stack_send_request and does not free it.
        message_free(ack);
        com_free(ack);
    }
    int acks = 0;

    void start() {
        ASSERT_EQ(stack_init(&stack), 0);
        // Set before any traffic, since of() dereferences this pointer in every notice of this
        // peer.
        stack_set_application(stack, this);
        stack_callbacks_t cb{};
        cb.size = sizeof cb;
        cb.send_message = send;
        // Ended transactions go straight to the library's own release function; no test code has
        // to track them.
        cb.ic_kill_transaction = cb.is_kill_transaction = cb.nc_kill_transaction = cb.ns_kill_transaction =
            transaction_release;
        cb.is_invite_received = cb.ns_register_received = cb.ns_options_received = cb.ns_cancel_received =
            cb.ns_bye_received = on_request;
        cb.is_ack_received = on_ack;
        // Among responses to non-INVITE requests, just the 2xx notice is hooked up, so another
        // final status would not appear in heard.
        cb.ic_1xx_received = cb.ic_2xx_received = cb.ic_4xx_received = cb.nc_2xx_received = on_response;
        ASSERT_EQ(stack_set_callbacks(stack, &cb), 0);
    }
    void stop() {
        stack_release_all(stack, nullptr);
        stack_free(stack);
        com_free(stack);
        stack = nullptr;
    }
    // extra is pasted in before Content-Length, so each header in it must end with its own CRLF. A
    // CANCEL has to repeat the call_id, cseq and branch of the INVITE it is meant for.
    int32_t request(const std::string &method, const std::string &call_id, int cseq, const std::string &branch,
                    const std::string &extra = "") {
        const std::string text = method + " sip:bob@" + other->host + " SIP/2.0\r\nVia: SIP/2.0/UDP " + host +
                                 ";branch=z9hG4bK" + branch + ";rport\r\nMax-Forwards: 70\r\nTo: <sip:bob@" +
                                 other->host + ">\r\nFrom: <sip:alice@" + host + ">;tag=" + name +
                                 "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                                 "\r\n" + extra + "Content-Length: 0\r\n\r\n";
        sip_event_t *e = event_parse_buffer(text.data(), text.size());
        EXPECT_NE(e, nullptr);
        sip_message_t *msg = e->message;
        // Detached so that event_release frees the event without the message, which goes on to
        // stack_send_request.
        e->message = nullptr;
        event_release(e);
        return stack_send_request(stack, msg, nullptr, 5);
    }
    int live() const {
        int n = 0;
        for (const auto &table : stack->tables)
            for (const transaction_t *t : table) n += t != nullptr;
        return n;
    }
};

class KitConversations : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        wire.clear();
        scenario_now = 2000000;
        global_init();
        global_set_clock(scenario_clock);
        alice.name = "alice";
        alice.host = "192.0.2.1";
        bob.name = "bob";
        bob.host = "192.0.2.2";
        // Linked before the stacks start, because send and request both go through other.
        alice.other = &bob;
        bob.other = &alice;
        alice.start();
        bob.start();
    }
    void TearDown() override {
        alice.stop();
        bob.stop();
        wire.clear();
        wire.shrink_to_fit();
        global_release();
        global_set_clock(nullptr);
        LeakChecked::TearDown();
    }
    // Runs both stacks and carries every datagram until nothing moves.
    void settle() {
        for (int rounds = 0; rounds < 1000; ++rounds) {
            // Both stacks run in every round, as + does not short-circuit. Datagrams delivered
            // below queue new events, so quiet means that neither stack ran an event and the wire
            // is empty.
            const int ran = stack_run(alice.stack, 64, 0) + stack_run(bob.stack, 64, 0);
            if (ran == 0 && wire.empty()) return;
            while (!wire.empty()) {
                // Copied and popped before delivery: the source below points into d, and d must
                // not depend on a queue that sends can change.
                Datagram d = wire.front();
                wire.pop_front();
                // The 9 stands for the connection the datagram came in on. Bob's answers must
                // carry it as out_socket, while Alice's own requests use 5.
                const stack_source_t source = {d.from_host.c_str(), d.from_port, 9};
                stack_receipt_t r;
                const stack_receive_result_t result =
                    stack_receive(d.to->stack, d.bytes.data(), d.bytes.size(), &source, &r);
                EXPECT_NE(result, STACK_RECEIVE_REFUSED) << d.bytes;
                EXPECT_NE(result, STACK_RECEIVE_NOT_SIP) << d.bytes;
                if (result == STACK_RECEIVE_ACK_NO_TRANSACTION) {
                    d.to->heard.push_back("STRAY ACK");
                    // With this result the event is left to the caller, who has to release it.
                    event_release(r.event);
                }
                if (result == STACK_RECEIVE_RESPONSE_NO_TRANSACTION) d.to->heard.push_back("STRAY RESPONSE");
            }
        }
        ADD_FAILURE() << "the conversation does not settle";
    }
    // Moves the clock a second at a time past every timer, sweeping and settling.
    void wait_out_timers() {
        // Single-second steps let retransmissions and their answers happen at their own time, and
        // 200 of them go past the longest timers.
        for (int s = 0; s < 200; ++s) {
            ++scenario_now;
            stack_sweep_all(alice.stack);
            stack_sweep_all(bob.stack);
            settle();
        }
    }
    Peer alice, bob;
};

TEST_F(KitConversations, OptionsRegisterCallsBusyAndCancel) {
    ASSERT_NE(alice.request("OPTIONS", "opt1@192.0.2.1", 1, "opt1"), 0);
    ASSERT_NE(alice.request("REGISTER", "reg1@192.0.2.1", 1, "reg1"), 0);
    settle();
    EXPECT_EQ(bob.heard, (std::vector<std::string>{"REQUEST OPTIONS", "REQUEST REGISTER"}));
    EXPECT_EQ(alice.heard, (std::vector<std::string>{"RESPONSE 200 OPTIONS", "RESPONSE 200 REGISTER"}));

    // A call answered: 180, 200, the ACK for the 2xx reaches the INVITE server transaction.
    alice.heard.clear();
    // Emptied before each call so the exact lists below cover that call alone.
    bob.heard.clear();
    ASSERT_NE(alice.request("INVITE", "call1@192.0.2.1", 1, "inv1", "Record-Route: <sip:proxy.example.com;lr>\r\n"), 0);
    settle();
    EXPECT_EQ(bob.heard, (std::vector<std::string>{"REQUEST INVITE", "ACK"}));
    EXPECT_EQ(alice.heard, (std::vector<std::string>{"RESPONSE 180 INVITE", "RESPONSE 200 INVITE"}));

    // A call refused busy: the INVITE client transaction sends the ACK for the 486 itself,
    // and it reaches the INVITE server transaction.
    alice.heard.clear();
    bob.heard.clear();
    bob.answer["INVITE"] = 486;
    ASSERT_NE(alice.request("INVITE", "call2@192.0.2.1", 1, "inv2"), 0);
    settle();
    EXPECT_EQ(bob.heard, (std::vector<std::string>{"REQUEST INVITE", "ACK"}));
    EXPECT_EQ(alice.heard, (std::vector<std::string>{"RESPONSE 180 INVITE", "RESPONSE 486 INVITE"}));

    // A call cancelled while ringing: 200 for the CANCEL, 487 for the INVITE.
    alice.heard.clear();
    bob.heard.clear();
    bob.answer["INVITE"] = 0;
    ASSERT_NE(alice.request("INVITE", "call3@192.0.2.1", 1, "inv3"), 0);
    settle();
    ASSERT_NE(bob.ringing, nullptr);
    // Same Call-ID, CSeq number and branch as the ringing INVITE, as a CANCEL requires.
    ASSERT_NE(alice.request("CANCEL", "call3@192.0.2.1", 1, "inv3"), 0);
    settle();
    EXPECT_EQ(bob.heard, (std::vector<std::string>{"REQUEST INVITE", "REQUEST CANCEL", "ACK"}));
    EXPECT_EQ(alice.heard,
              (std::vector<std::string>{"RESPONSE 180 INVITE", "RESPONSE 200 CANCEL", "RESPONSE 487 INVITE"}));

    // Every answer left on the connection its request came on; the UAC's on its own.
    for (int32_t c : bob.connections) EXPECT_EQ(c, 9);
    for (int32_t c : alice.connections) EXPECT_EQ(c, 5);

    wait_out_timers();
    EXPECT_EQ(alice.live(), 0);
    EXPECT_EQ(bob.live(), 0);
    // The exact comparisons above would already have caught a stray during the calls; this covers
    // what arrived while the timers ran out.
    for (const std::string &h : alice.heard) EXPECT_EQ(h.rfind("STRAY", 0), std::string::npos) << h;
    for (const std::string &h : bob.heard) EXPECT_EQ(h.rfind("STRAY", 0), std::string::npos) << h;
}

}  // namespace
}  // namespace kestrum::test
