// INVITE server machine: responses, timers G, H and I, repeats, send failures, the response skeleton.
#include "fsm_harness.h"

namespace fsmtest {
namespace {

using V = std::vector<int>;
using T = std::vector<int32_t>;

// The two helpers are the two ways into the machine: out() wraps a parsed message as something the
// local side hands over to be sent, in() turns raw text into an event as if it came from the
// network. The tests feed each result straight on and never release it, so build a fresh event for
// every feed.
sip_event_t *out(const std::string &text) { return event_new_outgoing(parse(text)); }
sip_event_t *in(const std::string &text) { return event_parse(text.c_str()); }

// The Via says UDP, yet the same text serves the TCP passes too, because feed() is told which
// transaction gets the event.
const std::string kAck =
    "ACK sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bK776asdhds\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\nContent-Length: 0\r\n\r\n";

class InviteServer : public MachineTest {
protected:
    transaction_t *received(const std::string &transport = "UDP") { return start(in(invite_text(transport))); }
};

// Over UDP a final response is resent at t+4, then every 6 s; timer H alone ends it at t+162.
// Over TCP it goes out once.
TEST_F(InviteServer, FinalResponseWithoutAck) {
    for (const char *transport : {"UDP", "TCP"}) {
        rec.clear();
        const bool tcp = std::string(transport) == "TCP";
        transaction_t *t = received(transport);
        ASSERT_NE(t, nullptr);
        // Moves the clock between the INVITE and the response, so the instants below show that
        // timer H counts from the final response. Counted from creation, the kill would come at
        // 161 rather than 162.
        g_now += 1;
        const int32_t at = g_now;
        feed(t, out(response_text("486", "INVITE", transport)));
        run_seconds(stack, 200);
        T expected{0};
        if (!tcp)
            for (int32_t s = 4; s < 162; s += 6) expected.push_back(s);
        EXPECT_EQ(instants(rec, CB_SEND_MESSAGE, at), expected) << transport;
        EXPECT_EQ(instants(rec, CB_IS_KILL_TRANSACTION, at), T{162}) << transport;
        EXPECT_EQ(rec.count(CB_IS_3456XX_RESENT), tcp ? 0 : static_cast<int>(expected.size()) - 1);
        const V head{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, CB_IS_4XX_SENT};
        const V slots = rec.slots();
        // Four is the exact TCP total: received, send, sent notice, kill. It must be an ASSERT, as
        // the iterators and back() below need the elements to exist.
        ASSERT_GE(slots.size(), 4u);
        EXPECT_EQ(V(slots.begin(), slots.begin() + 3), head);
        EXPECT_EQ(slots.back(), CB_IS_KILL_TRANSACTION);
        EXPECT_EQ(rec.of(CB_IS_INVITE_RECEIVED)[0].state, IS_IDLE);
        // The recorded state is the one at the time of the callback: the notice comes while the
        // machine is still in PROCEEDING, before it moves to COMPLETED.
        EXPECT_EQ(rec.of(CB_IS_4XX_SENT)[0].state, IS_PROCEEDING);
    }
}

// 180, 200 (resent on timer G), the ACK, timer I 26 s later over UDP and 1 s over TCP.
TEST_F(InviteServer, SuccessAckedThenTimerI) {
    for (const char *transport : {"UDP", "TCP"}) {
        rec.clear();
        const bool tcp = std::string(transport) == "TCP";
        transaction_t *t = received(transport);
        ASSERT_NE(t, nullptr);
        feed(t, out(response_text("180", "INVITE", transport)));
        feed(t, out(response_text("200", "INVITE", transport)));
        EXPECT_EQ(t->state, IS_COMPLETED);
        // Five seconds leave room for exactly one timer G resend over UDP, at 4 s. The next would
        // fall at 10 s, after the ACK.
        run_seconds(stack, 5);
        const int32_t acked = g_now;
        feed(t, in(kAck));
        EXPECT_EQ(t->state, IS_CONFIRMED);
        run_seconds(stack, 40);
        V expected{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, CB_IS_1XX_SENT, CB_SEND_MESSAGE, CB_IS_2XX_SENT};
        if (!tcp) expected.insert(expected.end(), {CB_SEND_MESSAGE, CB_IS_2XX_RESENT});
        expected.insert(expected.end(), {CB_IS_ACK_RECEIVED, CB_IS_KILL_TRANSACTION});
        EXPECT_EQ(rec.slots(), expected) << transport;
        EXPECT_EQ(rec.of(CB_IS_ACK_RECEIVED)[0].state, IS_COMPLETED);
        EXPECT_EQ(instants(rec, CB_IS_KILL_TRANSACTION, acked), T{tcp ? 1 : 26}) << transport;
    }
}

// Each repeated ACK replaces the stored one and restarts timer I.
TEST_F(InviteServer, RepeatedAcksKeepItAlive) {
    transaction_t *t = received();
    feed(t, out(response_text("404", "INVITE")));
    feed(t, in(kAck));
    for (int i = 0; i < 5; ++i) {
        run_seconds(stack, 20);
        feed(t, in(kAck));
    }
    const int32_t last = g_now;
    run_seconds(stack, 30);
    EXPECT_EQ(rec.count(CB_IS_ACK_RECEIVED), 1);
    EXPECT_EQ(rec.count(CB_IS_ACK_REPEATED), 5);
    EXPECT_EQ(rec.of(CB_IS_ACK_REPEATED)[0].state, IS_CONFIRMED);
    EXPECT_EQ(instants(rec, CB_IS_KILL_TRANSACTION, last), T{26});
}

// A retransmitted INVITE is answered with the last response, whatever state holds one.
TEST_F(InviteServer, RepeatedInvite) {
    transaction_t *t = received();
    feed(t, in(invite_text()));  // nothing handed over yet
    EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_RECEIVED, CB_IS_INVITE_REPEATED}));
    EXPECT_EQ(rec.of(CB_IS_INVITE_REPEATED)[0].line, "INVITE");

    feed(t, out(response_text("180", "INVITE")));
    rec.clear();
    feed(t, in(invite_text()));
    // There is no separate notice for a resent provisional response, so the repeat reports
    // CB_IS_1XX_SENT again. Final responses do have their own resent notices.
    EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_REPEATED, CB_SEND_MESSAGE, CB_IS_1XX_SENT}));

    g_now += 1;
    const int32_t answered = g_now;
    feed(t, out(response_text("486", "INVITE")));
    // The clock has to move before the repeat. Otherwise a timer restarted by it would carry the
    // same start value and the checks below couldn't tell.
    g_now += 2;
    rec.clear();
    feed(t, in(invite_text()));
    EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_REPEATED, CB_SEND_MESSAGE, CB_IS_3456XX_RESENT}));
    EXPECT_EQ(t->invite_server->timer_g_start, answered);  // timers untouched
    EXPECT_EQ(t->invite_server->timer_h_start, answered);

    feed(t, in(kAck));
    rec.clear();
    feed(t, in(invite_text()));  // CONFIRMED: no row
    EXPECT_TRUE(rec.calls.empty());
}

// An event with no row for the current state is dropped: no notice, no send, and the stored ACK
// and last response stay as they were.
TEST_F(InviteServer, EventsWithoutRow) {
    transaction_t *t = received();
    feed(t, in(kAck));  // ACK before any final response
    EXPECT_EQ(t->ack, nullptr);
    feed(t, out(response_text("603", "INVITE")));
    rec.clear();
    feed(t, out(response_text("200", "INVITE")));  // a second final response
    feed(t, out(response_text("183", "INVITE")));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_STREQ(t->last_response->status_code, "603");
}

TEST_F(InviteServer, FinalStatusChoosesItsNotice) {
    const struct {
        const char *status;
        int slot;
    } cases[] = {{"200", CB_IS_2XX_SENT}, {"202", CB_IS_2XX_SENT}, {"302", CB_IS_3XX_SENT}, {"486", CB_IS_4XX_SENT},
                 {"500", CB_IS_5XX_SENT}, {"603", CB_IS_6XX_SENT}};
    // The first digit picks the notice, so 200 and 202 share one. No time passes here to end a
    // transaction, hence free_all() after each case.
    for (const auto &c : cases) {
        rec.clear();
        transaction_t *t = received();
        feed(t, out(response_text(c.status, "INVITE")));
        EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, c.slot})) << c.status;
        EXPECT_EQ(t->state, IS_COMPLETED);
        free_all(stack);
    }
}

TEST_F(InviteServer, SendFailures) {
    transaction_t *t = received();
    // Return values for the coming sends, used up in order. A nonzero one replaces the sent notice
    // with a transport error carrying that value, followed by the kill.
    rec.send_results = {9};
    feed(t, out(response_text("180", "INVITE")));
    EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, CB_IS_TRANSPORT_ERROR, CB_IS_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_IS_TRANSPORT_ERROR)[0].error, 9);
    EXPECT_EQ(rec.of(CB_IS_TRANSPORT_ERROR)[0].state, IS_PROCEEDING);
    EXPECT_EQ(rec.of(CB_IS_KILL_TRANSACTION)[0].state, IS_TERMINATED);

    // On timer G.
    rec.clear();
    t = received();
    feed(t, out(response_text("500", "INVITE")));
    // Set only after the 500 has gone out, so that the failure hits the timer G resend at 4 s.
    rec.send_results = {4};
    run_seconds(stack, 5);
    EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_RECEIVED, CB_SEND_MESSAGE, CB_IS_5XX_SENT, CB_SEND_MESSAGE,
                              CB_IS_TRANSPORT_ERROR, CB_IS_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_IS_TRANSPORT_ERROR)[0].state, IS_COMPLETED);

    // A response without Via is never handed to the send callback.
    rec.clear();
    t = received();
    sip_message_t *bare = parse(response_text("200", "INVITE"));
    while (!list_eol(&bare->vias, 0)) {
        // Take the pointer before unlinking it. The Via then needs both calls, via_free() for what
        // it holds and com_free() for the struct itself.
        auto *via = static_cast<sip_via_t *>(list_get(&bare->vias, 0));
        list_remove(&bare->vias, 0);
        via_free(via);
        com_free(via);
    }
    feed(t, event_new_outgoing(bare));
    EXPECT_EQ(rec.slots(), (V{CB_IS_INVITE_RECEIVED, CB_IS_TRANSPORT_ERROR, CB_IS_KILL_TRANSACTION}));
    // The -1 comes from the machine itself, as no send callback ran to supply an error.
    EXPECT_EQ(rec.of(CB_IS_TRANSPORT_ERROR)[0].error, -1);
}

TEST_F(InviteServer, TimerGLengthsAndTcp) {
    transaction_t *t = received();
    EXPECT_EQ(t->invite_server->timer_g_length, 2500);
    EXPECT_EQ(t->invite_server->timer_i_length, 25000);
    feed(t, out(response_text("486", "INVITE")));
    run_seconds(stack, 4);
    EXPECT_EQ(t->invite_server->timer_g_length, 4000);  // 5000 capped at T2
    // The resend falls on the last of the 4 seconds, so timer G has just been restarted at the
    // current time.
    EXPECT_EQ(t->invite_server->timer_g_start, g_now);

    transaction_t *tcp = received("TCP");
    // A length of -1 means timer G is off. Its start then stays -1 even after the final response,
    // while timer H is started for TCP as well.
    EXPECT_EQ(tcp->invite_server->timer_g_length, -1);
    EXPECT_EQ(tcp->invite_server->timer_i_length, 0);
    feed(tcp, out(response_text("486", "INVITE", "TCP")));
    EXPECT_EQ(tcp->invite_server->timer_g_start, -1);
    EXPECT_EQ(tcp->invite_server->timer_h_start, g_now);
}

TEST_F(InviteServer, SetFlag) {
    invite_server_t ctx{};
    // A return of 0 doesn't mean the value was kept: 5 is accepted without an error but stored as
    // -1, whereas 0 is stored as given.
    EXPECT_EQ(invite_server_set_flag(&ctx, 5), 0);
    EXPECT_EQ(ctx.flag, -1);
    EXPECT_EQ(invite_server_set_flag(&ctx, 0), 0);
    EXPECT_EQ(ctx.flag, 0);
    EXPECT_EQ(invite_server_set_flag(nullptr, 1), -1);
    // The context lives on the stack here, so server_free() must release only what the context
    // holds and leave the struct to its owner.
    EXPECT_EQ(server_free(&ctx), 0);
    EXPECT_EQ(server_free(nullptr), -1);
}

// The skeleton: the given message's From, To, Call-ID, CSeq and every Via of the INVITE, in order.
TEST_F(InviteServer, BuildResponse) {
    const std::string two_vias =
        "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bK1111\r\n"
        "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bK2222;received=192.0.2.4\r\n"
        "To: <sip:bob@biloxi.example.com>\r\nFrom: <sip:alice@atlanta.example.com>;tag=88\r\n"
        "Call-ID: 77@atlanta\r\nCSeq: 5 INVITE\r\nContent-Length: 0\r\n\r\n";
    transaction_t *t = start(in(two_vias));
    ASSERT_NE(t, nullptr);
    sip_message_t *response = invite_server_build_response(t, t->request);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(list_size(&response->vias), 2);
    EXPECT_STREQ(static_cast<sip_via_t *>(list_get(&response->vias, 0))->host, "proxy.example.com");
    EXPECT_STREQ(static_cast<sip_via_t *>(list_get(&response->vias, 1))->host, "pc33.atlanta.example.com");
    EXPECT_STREQ(response->call_id->number, "77");
    EXPECT_STREQ(response->cseq->method, "INVITE");
    EXPECT_STREQ(response->from->url->host, "atlanta.example.com");
    EXPECT_STREQ(response->to->url->user, "bob");
    // The skeleton carries no status yet; that is left to the caller, who also has to release the
    // message.
    EXPECT_EQ(response->status_code, nullptr);
    release(response);

    // Every allocation may fail: NULL and nothing left, until it succeeds.
    const std::size_t before = com_live_blocks();
    // Round n lets n allocations through and fails the next one, so each allocation in the builder
    // gets its turn to fail. The first round that returns a message ends the loop.
    for (long n = 0;; ++n) {
        com_fail_after(n);
        sip_message_t *r = invite_server_build_response(t, t->request);
        // Switch the failure off right after the call, so that later allocations aren't hit by it.
        com_fail_after(-1);
        if (r != nullptr) {
            release(r);
            // At least six rounds must have failed first, which shows that the injected failures
            // really reach the builder.
            EXPECT_GT(n, 5);
            break;
        }
        ASSERT_EQ(com_live_blocks(), before) << n;
        // Keeps a builder that never succeeds from looping forever.
        ASSERT_LT(n, 1000);
    }
}

}  // namespace
}  // namespace fsmtest
