// Whole conversations from text to text: one stack fed with message texts, and
// two stacks talking over a simulated link that loses or delays messages.
#include "peer.h"

namespace scenario {
namespace {

using fsmtest::g_now;
using fsmtest::instants;
using fsmtest::invite_text;
using fsmtest::parse;
using fsmtest::request_text;
using fsmtest::response_text;
using V = std::vector<int>;
using T = std::vector<int32_t>;

class Conversation : public kestrum::test::LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        g_now = 50000;
        global_set_clock(fsmtest::fake_clock);
    }
    void TearDown() override {
        link.close();
        agent.close();
        global_set_clock(nullptr);
        LeakChecked::TearDown();
    }
    void tick(int seconds) { fsmtest::run_seconds(agent.stack, seconds); }

    Agent agent;
    Link link;
};

std::string param(const list_t &params, const char *name) {
    sip_param_t *p = nullptr;
    param_get_byname(&params, name, &p);
    return p != nullptr && p->value != nullptr ? p->value : "";
}

// The ACK a UAC sends for a non-2xx final response: same branch, the response's To tag.
const std::string kAckFor486 =
    "ACK sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=b7c4d2\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\nContent-Length: 0\r\n\r\n";

// OPTIONS in, 200 out to the request's Via, the repeat answered again, timer J 161 s after the 200.
TEST_F(Conversation, OptionsReceivedOverUdp) {
    ASSERT_TRUE(agent.init());
    agent.rec.on_message = [this](transaction_t *t, int slot, sip_message_t *) {
        if (slot == CB_NS_OPTIONS_RECEIVED) respond(agent.stack, t, "200", "OK");
    };
    const std::string options = request_text("OPTIONS");
    const int32_t start = g_now;
    ASSERT_TRUE(receive(agent.stack, options));
    fsmtest::drain(agent.stack);
    ASSERT_EQ(agent.rec.sent_texts.size(), 1u);
    sip_message_t *ok = parse(agent.rec.sent_texts[0]);
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(ok->status_code, "200");
    EXPECT_STREQ(ok->cseq->number, "1");
    EXPECT_STREQ(ok->cseq->method, "OPTIONS");
    EXPECT_STREQ(ok->call_id->number, "a84b4c76e66710");
    EXPECT_EQ(param(ok->to->params, "tag"), "b7c4d2");
    EXPECT_EQ(param(static_cast<sip_via_t *>(list_get(&ok->vias, 0))->params, "branch"), "z9hG4bKnashds7");
    fsmtest::release(ok);
    const auto sends = agent.rec.of(CB_SEND_MESSAGE);
    EXPECT_EQ(sends[0].host, "pc33.atlanta.example.com");
    EXPECT_EQ(sends[0].port, 5066);

    tick(3);
    ASSERT_TRUE(receive(agent.stack, options));  // the client's retransmission finds its transaction
    fsmtest::drain(agent.stack);
    ASSERT_EQ(agent.rec.sent_texts.size(), 2u);
    EXPECT_EQ(agent.rec.sent_texts[1], agent.rec.sent_texts[0]);
    tick(200);
    EXPECT_EQ(agent.rec.slots(), (V{CB_NS_OPTIONS_RECEIVED, CB_SEND_MESSAGE, CB_NS_2XX_SENT, CB_NS_REQUEST_REPEATED,
                                    CB_SEND_MESSAGE, CB_NS_2XX_RESENT, CB_NS_KILL_TRANSACTION}));
    EXPECT_EQ(instants(agent.rec, CB_NS_KILL_TRANSACTION, start), T{161});
}

// INVITE in, 180 and 486 out; the peer's ACK (an unmarked Call-ID) reaches the INVITE server transaction.
TEST_F(Conversation, InviteRejectedAndAckAbsorbed) {
    ASSERT_TRUE(agent.init());
    agent.rec.on_message = [this](transaction_t *t, int slot, sip_message_t *) {
        if (slot != CB_IS_INVITE_RECEIVED) return;
        respond(agent.stack, t, "180", "Ringing");
        respond(agent.stack, t, "486", "Busy Here");
    };
    ASSERT_TRUE(receive(agent.stack, invite_text()));
    fsmtest::drain(agent.stack);
    ASSERT_EQ(agent.rec.sent_texts.size(), 2u);
    sip_message_t *busy = parse(agent.rec.sent_texts[1]);
    ASSERT_NE(busy, nullptr);
    EXPECT_STREQ(busy->status_code, "486");
    EXPECT_STREQ(busy->reason_phrase, "Busy Here");
    fsmtest::release(busy);

    tick(5);  // one retransmission of the 486 at 4 s
    EXPECT_EQ(agent.rec.sent_texts.size(), 3u);
    const int32_t acked = g_now;
    ASSERT_TRUE(receive(agent.stack, kAckFor486));
    fsmtest::drain(agent.stack);
    tick(40);
    EXPECT_EQ(agent.rec.sent_texts.size(), 3u);  // the ACK stopped timer G
    EXPECT_EQ(agent.rec.slots(),
              (V{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, CB_IS_1XX_SENT, CB_SEND_MESSAGE, CB_IS_4XX_SENT,
                 CB_SEND_MESSAGE, CB_IS_3456XX_RESENT, CB_IS_ACK_RECEIVED, CB_IS_KILL_TRANSACTION}));
    EXPECT_EQ(instants(agent.rec, CB_IS_KILL_TRANSACTION, acked), T{26});
    for (transaction_t *t : agent.stack->tables[TXN_NONINVITE_SERVER]) EXPECT_EQ(t, nullptr);  // no bogus one
}

// INVITE out, 200 in (and its repeat): reported twice, no ACK sent by the transaction, timer D 161 s.
TEST_F(Conversation, InviteSentAndAccepted) {
    ASSERT_TRUE(agent.init());
    ASSERT_NE(send_request(agent.stack, invite_text("UDP", "Route: <sip:proxy.atlanta.example.com;lr>\r\n")), 0);
    fsmtest::drain(agent.stack);
    ASSERT_EQ(agent.rec.sent_texts.size(), 1u);
    sip_message_t *invite = parse(agent.rec.sent_texts[0]);
    ASSERT_NE(invite, nullptr);
    EXPECT_STREQ(invite->sip_method, "INVITE");
    fsmtest::release(invite);
    EXPECT_EQ(agent.rec.of(CB_SEND_MESSAGE)[0].host, "proxy.atlanta.example.com");

    tick(2);
    ASSERT_TRUE(receive(agent.stack, response_text("180", "INVITE")));
    tick(1);
    const int32_t accepted = g_now;
    ASSERT_TRUE(receive(agent.stack, response_text("200", "INVITE")));
    fsmtest::drain(agent.stack);
    tick(10);
    ASSERT_TRUE(receive(agent.stack, response_text("200", "INVITE")));
    tick(200);
    EXPECT_EQ(agent.rec.sent_texts.size(), 1u);
    EXPECT_EQ(agent.rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_IC_1XX_RECEIVED, CB_IC_2XX_RECEIVED,
                                    CB_IC_2XX_RECEIVED, CB_IC_KILL_TRANSACTION}));
    EXPECT_EQ(instants(agent.rec, CB_IC_KILL_TRANSACTION, accepted), T{161});
    // A 200 arriving after the transaction ended finds nothing and is dropped.
    EXPECT_FALSE(receive(agent.stack, response_text("200", "INVITE")));
}

// REGISTER out, resent at 4 and 10 s, the 200 at 12 s; timer K 27 s later.
TEST_F(Conversation, RegisterWithRetransmissionsAndLate200) {
    ASSERT_TRUE(agent.init());
    const int32_t start = g_now;
    ASSERT_NE(send_request(agent.stack, request_text("REGISTER")), 0);
    fsmtest::drain(agent.stack);
    tick(12);
    ASSERT_TRUE(receive(agent.stack, response_text("200", "REGISTER")));
    fsmtest::drain(agent.stack);
    tick(60);
    EXPECT_EQ(instants(agent.rec, CB_SEND_MESSAGE, start), (T{0, 4, 10}));
    EXPECT_EQ(agent.rec.sent_texts[1], agent.rec.sent_texts[0]);  // the very same request
    EXPECT_EQ(agent.rec.slots(), (V{CB_SEND_MESSAGE, CB_NC_REGISTER_SENT, CB_SEND_MESSAGE, CB_NC_REQUEST_RESENT,
                                    CB_SEND_MESSAGE, CB_NC_REQUEST_RESENT, CB_NC_2XX_RECEIVED,
                                    CB_NC_KILL_TRANSACTION}));
    EXPECT_EQ(instants(agent.rec, CB_NC_KILL_TRANSACTION, start), T{12 + 27});
}

// ---- two stacks over a link ----------------------------------------------------------------

void answer_options(Link &l) {
    l.side[1].rec.on_message = [&l](transaction_t *t, int slot, sip_message_t *) {
        if (slot == CB_NS_OPTIONS_RECEIVED || slot == CB_NS_REGISTER_RECEIVED) respond(l.side[1].stack, t, "200", "OK");
    };
}

void reject_invites(Link &l) {
    l.side[1].rec.on_message = [&l](transaction_t *t, int slot, sip_message_t *) {
        if (slot == CB_IS_INVITE_RECEIVED) respond(l.side[1].stack, t, "486", "Busy Here");
    };
}

// The first request and the first 200 are lost: the retransmissions carry the exchange through.
TEST_F(Conversation, OptionsOverALossyLink) {
    ASSERT_TRUE(link.init());
    answer_options(link);
    link.drop = [](int index, const std::string &) { return index == 0 || index == 2; };
    const int32_t start = g_now;
    ASSERT_NE(send_request(link.side[0].stack, request_text("OPTIONS")), 0);
    link.settle();
    link.run(200);
    const Recorder &a = link.side[0].rec, &b = link.side[1].rec;
    EXPECT_EQ(instants(a, CB_SEND_MESSAGE, start), (T{0, 4, 10}));
    EXPECT_EQ(instants(a, CB_NC_2XX_RECEIVED, start), T{10});
    EXPECT_EQ(instants(a, CB_NC_KILL_TRANSACTION, start), T{37});
    EXPECT_EQ(b.slots(), (V{CB_NS_OPTIONS_RECEIVED, CB_SEND_MESSAGE, CB_NS_2XX_SENT, CB_NS_REQUEST_REPEATED,
                            CB_SEND_MESSAGE, CB_NS_2XX_RESENT, CB_NS_KILL_TRANSACTION}));
    EXPECT_EQ(instants(b, CB_NS_KILL_TRANSACTION, start), T{4 + 161});
}

// The first ACK is lost: timer G resends the 486, the client ACKs it again, the server confirms.
TEST_F(Conversation, InviteRejectedOverALossyLink) {
    ASSERT_TRUE(link.init());
    reject_invites(link);
    link.drop = [](int index, const std::string &text) { return index == 2 && text.rfind("ACK ", 0) == 0; };
    const int32_t start = g_now;
    ASSERT_NE(send_request(link.side[0].stack, invite_text()), 0);
    link.settle();
    link.run(200);
    const Recorder &a = link.side[0].rec, &b = link.side[1].rec;
    EXPECT_EQ(a.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_SEND_MESSAGE, CB_IC_ACK_SENT, CB_IC_4XX_RECEIVED,
                            CB_IC_3456XX_REPEATED, CB_SEND_MESSAGE, CB_IC_ACK_RESENT, CB_IC_KILL_TRANSACTION}));
    EXPECT_EQ(b.slots(), (V{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, CB_IS_4XX_SENT, CB_SEND_MESSAGE,
                            CB_IS_3456XX_RESENT, CB_IS_ACK_RECEIVED, CB_IS_KILL_TRANSACTION}));
    EXPECT_EQ(instants(b, CB_IS_ACK_RECEIVED, start), T{4});
    EXPECT_EQ(instants(b, CB_IS_KILL_TRANSACTION, start), T{4 + 26});
    EXPECT_EQ(instants(a, CB_IC_KILL_TRANSACTION, start), T{161});
}

// A slow link (5 s each way): retransmissions cross the answers; the client hears one 200.
TEST_F(Conversation, RegisterOverASlowLink) {
    ASSERT_TRUE(link.init());
    answer_options(link);
    link.delay = 5;
    const int32_t start = g_now;
    ASSERT_NE(send_request(link.side[0].stack, request_text("REGISTER")), 0);
    link.settle();
    link.run(200);
    const Recorder &a = link.side[0].rec, &b = link.side[1].rec;
    EXPECT_EQ(a.count(CB_NC_2XX_RECEIVED), 1);
    EXPECT_EQ(instants(a, CB_NC_2XX_RECEIVED, start), T{10});
    EXPECT_EQ(a.count(CB_NC_KILL_TRANSACTION), 1);
    EXPECT_EQ(b.count(CB_NS_REGISTER_RECEIVED), 1);
    EXPECT_GE(b.count(CB_NS_2XX_RESENT), 1);
    EXPECT_EQ(b.count(CB_NS_KILL_TRANSACTION), 1);
}

}  // namespace
}  // namespace scenario
