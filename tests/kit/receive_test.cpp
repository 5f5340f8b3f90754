// stack_receive: every result reachable from a received buffer, the
// stateless answer to each refusal, the Via marking and the connection id.
#include "kit_fixture.h"

#include <cstring>
#include <memory>

namespace kestrum::test {
namespace {

class ReceiveTest : public KitTest {};

// RFC 4475 3.1.2.15, 3.1.2.16 and 3.1.2.12.
const char *const mismatch01 =
    "OPTIONS sip:user@example.com SIP/2.0\r\n"
    "To: sip:j.user@example.com\r\n"
    "From: sip:caller@example.net;tag=34525\r\n"
    "Max-Forwards: 6\r\n"
    "Call-ID: mismatch01.dj0234sxdfl3\r\n"
    "CSeq: 8 INVITE\r\n"
    "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\r\n"
    "l: 0\r\n"
    "\r\n";
const char *const mismatch02 =
    "NEWMETHOD sip:user@example.com SIP/2.0\r\n"
    "To: sip:j.user@example.com\r\n"
    "From: sip:caller@example.net;tag=34525\r\n"
    "Max-Forwards: 6\r\n"
    "Call-ID: mismatch02.dj0234sxdfl3\r\n"
    "CSeq: 8 INVITE\r\n"
    "Contact: <sip:caller@host.example.net>\r\n"
    "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\r\n"
    "Content-Type: application/sdp\r\n"
    "l: 138\r\n"
    "\r\n"
    "v=0\r\n"
    "o=mhandley 29739 7272939 IN IP4 192.0.2.1\r\n"
    "c=IN IP4 192.0.2.1\r\n"
    "m=audio 49217 RTP/AVP 0 12\r\n"
    "m=video 3227 RTP/AVP 31\r\n"
    "a=rtpmap:31 LPC\r\n";
const char *const badvers =
    "OPTIONS sip:t.watson@example.org SIP/7.0\r\n"
    "Via:     SIP/7.0/UDP c.example.com;branch=z9hG4bKkdjuw\r\n"
    "Max-Forwards:     70\r\n"
    "From:    A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe\r\n"
    "To:      T. Watson <sip:t.watson@example.org>\r\n"
    "Call-ID: badvers.31417@c.example.com\r\n"
    "CSeq:    1 OPTIONS\r\n"
    "l: 0\r\n"
    "\r\n";

Request with(void (*change)(Request &)) {
    Request r;
    change(r);
    return r;
}

// Each refusal is reachable from bytes on the wire, says why, and its stateless
// answer goes back to the source on the connection it came on.
TEST_F(ReceiveTest, RefusalsCarryTheStatusToAnswerStatelessly) {
    struct {
        const char *name;
        std::string text;
        int32_t status;
        const char *reason;
    } cases[] = {
        {"RFC 4475 badvers", badvers, 505, "Version Not Supported"},
        {"RFC 4475 mismatch01", mismatch01, 400, "CSeq Method Mismatch"},
        {"RFC 4475 mismatch02", mismatch02, 400, "CSeq Method Mismatch"},
        {"INVITE with CSeq OPTIONS", with([](Request &r) { r.method = "INVITE", r.cseq_method = "OPTIONS"; }).text(),
         400, "CSeq Method Mismatch"},
        {"CANCEL with CSeq INVITE", with([](Request &r) { r.method = "CANCEL", r.cseq_method = "INVITE"; }).text(), 400,
         "CSeq Method Mismatch"},
        {"no From", with([](Request &r) { r.from = false; }).text(), 400, "Missing From"},
        {"no To", with([](Request &r) { r.with_to = false; }).text(), 400, "Missing To"},
        {"no Call-ID", with([](Request &r) { r.with_call_id = false; }).text(), 400, "Missing Call-ID"},
        {"no CSeq", with([](Request &r) { r.cseq = false; }).text(), 400, "Missing CSeq"},
        {"INVITEX, typed as an INVITE", with([](Request &r) { r.method = "INVITEX"; }).text(), 400, "Unusable Method"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        stack_receipt_t r;
        ASSERT_EQ(receive(c.text, 41, &r), STACK_RECEIVE_REFUSED);
        EXPECT_EQ(r.result, STACK_RECEIVE_REFUSED);
        EXPECT_EQ(r.status, c.status);
        EXPECT_STREQ(r.reason, c.reason);
        EXPECT_EQ(r.transaction_id, 0);
        ASSERT_NE(r.event, nullptr);
        for (int k = 0; k < TXN_KIND_COUNT; ++k) EXPECT_EQ(stack->tables[k][0], nullptr) << "no slot taken";
        EXPECT_EQ(fifo_size(&stack->events), 0);

        ASSERT_EQ(stack_reply_stateless(stack, r.event->message, r.status, r.reason, 41), 0);
        event_release(r.event);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(first_line(sent[0].text), "SIP/2.0 " + std::to_string(c.status) + " " + c.reason);
        EXPECT_EQ(sent[0].host, "192.0.2.9") << "to the source (received)";
        EXPECT_EQ(sent[0].out_socket, 41);
        EXPECT_EQ(sent[0].transaction_out_socket, 41);
        EXPECT_EQ(sent[0].transaction_id, 0) << "a stand-in, not a transaction";
        if (sent[0].text.find("\r\nTo: ") != std::string::npos) {
            EXPECT_NE(sent[0].text.find(";tag="), std::string::npos) << "the To gets a tag: " << sent[0].text;
        }
    }
}

TEST_F(ReceiveTest, ResultsWithoutAnswer) {
    struct {
        const char *name;
        std::string text;
        stack_receive_result_t result;
    } cases[] = {
        {"not SIP", "hello world\r\n\r\n", STACK_RECEIVE_NOT_SIP},
        {"empty datagram", "", STACK_RECEIVE_NOT_SIP},
        {"body shorter than Content-Length",
         "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nContent-Length: 10\r\n\r\nabc",
         STACK_RECEIVE_NOT_SIP},
        {"request without Via: nowhere to answer", with([](Request &r) { r.via.clear(); }).text(),
         STACK_RECEIVE_DISCARDED},
        {"ACK with CSeq INVITE: never answered",
         with([](Request &r) { r.method = "ACK", r.cseq_method = "INVITE"; }).text(), STACK_RECEIVE_DISCARDED},
        {"ACK of version 7.0", with([](Request &r) { r.method = "ACK", r.version = "SIP/7.0"; }).text(),
         STACK_RECEIVE_DISCARDED},
        {"response for no transaction",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKnone\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
         "Call-ID: x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         STACK_RECEIVE_RESPONSE_NO_TRANSACTION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t blocks = com_live_blocks();
        stack_receipt_t r;
        EXPECT_EQ(receive(c.text, 3, &r), c.result);
        EXPECT_EQ(r.event, nullptr);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(com_live_blocks(), blocks) << "released";
        EXPECT_EQ(fifo_size(&stack->events), 0);
    }
    EXPECT_EQ(stack_receive(nullptr, "x", 1, nullptr, nullptr), STACK_RECEIVE_ERROR);
    EXPECT_EQ(stack_receive(stack, nullptr, 0, nullptr, nullptr), STACK_RECEIVE_ERROR);
}

TEST_F(ReceiveTest, NewTransactionsRetransmissionsAndTheAckForA2xx) {
    stack_receipt_t r;
    ASSERT_EQ(receive(Request{}.text(), 5, &r), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    EXPECT_EQ(r.kind, TXN_NONINVITE_SERVER);
    transaction_t *ns = stack->tables[TXN_NONINVITE_SERVER][0];
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(r.transaction_id, ns->id);
    EXPECT_EQ(ns->in_socket, 5);
    EXPECT_EQ(ns->out_socket, 5);
    // The retransmission, on another connection, is queued for the same transaction, which keeps its own.
    ASSERT_EQ(receive(Request{}.text(), 6, &r), STACK_RECEIVE_QUEUED);
    EXPECT_EQ(r.transaction_id, ns->id);
    EXPECT_EQ(ns->out_socket, 5);

    Request invite;
    invite.method = "INVITE";
    invite.via = "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKinv1";
    ASSERT_EQ(receive(invite.text(), 8, &r), STACK_RECEIVE_NEW_INVITE_SERVER);
    EXPECT_EQ(r.kind, TXN_INVITE_SERVER);
    EXPECT_EQ(run_all(), 3);
    EXPECT_EQ(requests_heard, (std::vector<std::string>{"OPTIONS", "INVITE"}));

    // An ACK no transaction takes is handed back, Via marked, for the dialog layer.
    Request ack;
    ack.method = "ACK";
    ack.call_id = "other@pc33.atlanta.com";
    ack.to = "Bob <sip:bob@biloxi.com>;tag=8321234356";
    ASSERT_EQ(receive(ack.text(), 9, &r), STACK_RECEIVE_ACK_NO_TRANSACTION);
    ASSERT_NE(r.event, nullptr);
    EXPECT_EQ(r.event->type, EVT_RCV_ACK);
    sip_param_t *received = nullptr;
    sip_via_t *via = nullptr;
    ASSERT_EQ(message_get_via(r.event->message, 0, &via), 0);
    EXPECT_EQ(param_get_byname(&via->params, "received", &received), 0);
    event_release(r.event);
    EXPECT_EQ(fifo_size(&stack->events), 0);
}

// RFC 3261 18.2.1 and RFC 3581 4, over the top Via only.
TEST_F(ReceiveTest, TheTopViaIsMarkedWithTheSource) {
    struct {
        const char *via;
        const char *source;
        const char *received;  // NULL: none
        const char *rport;     // NULL: none; "": present without value
    } cases[] = {
        {"SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK1", "192.0.2.9", "192.0.2.9", nullptr},
        {"SIP/2.0/UDP 192.0.2.9:5071;branch=z9hG4bK1", "192.0.2.9", nullptr, nullptr},
        {"SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK1;rport", "192.0.2.9", "192.0.2.9", "5071"},
        {"SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport", "192.0.2.9", "192.0.2.9", "5071"},
        {"SIP/2.0/UDP [2001:DB8::9];branch=z9hG4bK1", "2001:db8::9", nullptr, nullptr},
        {"SIP/2.0/UDP [2001:db8::1];branch=z9hG4bK1", "2001:db8::9", "2001:db8::9", nullptr},
        // A peer's own "received" and "rport" values are replaced by what was seen.
        {"SIP/2.0/UDP h;branch=z9hG4bK1;received=203.0.113.1;rport=9", "192.0.2.9", "192.0.2.9", "5071"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.via);
        Request req;
        req.via = std::string(c.via) + ", SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp";
        const std::string text = req.text();
        sip_event_t *event = event_parse_buffer(text.data(), text.size());
        ASSERT_NE(event, nullptr);
        const stack_source_t source = {c.source, 5071, 1};
        // Hand it over as an event: stack_receive_event marks it, then it is read back from the transaction.
        stack_receipt_t r;
        ASSERT_EQ(stack_receive_event(stack, event, &source, &r), STACK_RECEIVE_NEW_NONINVITE_SERVER);
        transaction_t *t = stack->tables[TXN_NONINVITE_SERVER][0];
        ASSERT_NE(t, nullptr);
        sip_param_t *p = nullptr;
        if (c.received == nullptr) {
            EXPECT_NE(param_get_byname(&t->via->params, "received", &p), 0);
        } else {
            ASSERT_EQ(param_get_byname(&t->via->params, "received", &p), 0);
            EXPECT_STREQ(p->value, c.received);
        }
        if (c.rport == nullptr) {
            EXPECT_NE(param_get_byname(&t->via->params, "rport", &p), 0);
        } else {
            ASSERT_EQ(param_get_byname(&t->via->params, "rport", &p), 0);
            EXPECT_STREQ(p->value, c.rport);
        }
        stack_release_all(stack, nullptr);
    }
}

TEST_F(ReceiveTest, AFullTableIsTold503) {
    // Fill the non-INVITE server table with requests of other Call-IDs.
    for (int i = 0; i < TXN_TABLE_SIZE; ++i) {
        Request req;
        req.call_id = "fill" + std::to_string(i);
        req.via = "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKfill" + std::to_string(i);
        ASSERT_EQ(receive(req.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER) << i;
    }
    stack_receipt_t r;
    ASSERT_EQ(receive(Request{}.text(), 12, &r), STACK_RECEIVE_REFUSED);
    EXPECT_EQ(r.status, 503);
    EXPECT_STREQ(r.reason, "Service Unavailable");
    ASSERT_EQ(stack_reply_stateless(stack, r.event->message, r.status, nullptr, 12), 0);
    event_release(r.event);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(first_line(sent[0].text), "SIP/2.0 503 Service Unavailable");
    // An INVITE still has room in its own table.
    Request invite;
    invite.method = "INVITE";
    EXPECT_EQ(receive(invite.text()), STACK_RECEIVE_NEW_INVITE_SERVER);
}

// The bytes of a datagram, with nothing after them: the parser must not look past the length.
TEST_F(ReceiveTest, ABufferNeedsNoTerminator) {
    const std::string text = Request{}.text();
    auto bytes = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    sip_event_t *event = event_parse_buffer(bytes.get(), text.size());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, EVT_RCV_REQUEST);
    EXPECT_STREQ(event->message->call_id->number, "a84b4c76e66710");
    event_release(event);
    EXPECT_EQ(receive(std::string(bytes.get(), text.size())), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    event_release(nullptr);
}

}  // namespace
}  // namespace kestrum::test
