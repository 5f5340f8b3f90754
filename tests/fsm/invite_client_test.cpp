// INVITE client machine: timelines, responses, the ACK it builds, send failures.
#include <climits>

#include "fsm_harness.h"

namespace fsmtest {
namespace {

using V = std::vector<int>;
using T = std::vector<int32_t>;

sip_event_t *out(const std::string &text) { return event_new_outgoing(parse(text)); }
sip_event_t *in(const std::string &text) { return event_parse(text.c_str()); }

const std::string kTwoRoutes =
    "Route: <sip:p1.example.com:5070;lr>\r\n"
    "Route: <sip:p2.example.com;lr>\r\n";

class InviteClient : public MachineTest {};

struct Timeline {
    const char *transport;
    int32_t base;
};

class InviteClientTimeline : public MachineTest, public ::testing::WithParamInterface<Timeline> {};

// No response at all: retransmissions on timer A (not over TCP), then timer B alone ends it.
TEST_P(InviteClientTimeline, NoResponse) {
    const Timeline p = GetParam();
    g_now = p.base;
    const bool tcp = std::string(p.transport) == "TCP";
    transaction_t *t = start(out(invite_text(p.transport)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->state, IC_CALLING);
    run_seconds(stack, 200);
    EXPECT_EQ(instants(rec, CB_SEND_MESSAGE, p.base), tcp ? T{0} : T({0, 4, 11, 23, 45, 87}));
    EXPECT_EQ(instants(rec, CB_IC_KILL_TRANSACTION, p.base), T{161});
    const V expected = tcp ? V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_IC_KILL_TRANSACTION}
                           : V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT,   CB_SEND_MESSAGE, CB_IC_INVITE_RESENT,
                               CB_SEND_MESSAGE, CB_IC_INVITE_RESENT, CB_SEND_MESSAGE, CB_IC_INVITE_RESENT,
                               CB_SEND_MESSAGE, CB_IC_INVITE_RESENT, CB_SEND_MESSAGE, CB_IC_INVITE_RESENT,
                               CB_IC_KILL_TRANSACTION};
    EXPECT_EQ(rec.slots(), expected);
    EXPECT_EQ(rec.of(CB_IC_INVITE_SENT).at(0).state, IC_IDLE);  // the state moves on after the notice
    EXPECT_EQ(rec.of(CB_IC_KILL_TRANSACTION).at(0).state, IC_TERMINATED);
}

// The last base puts the clock 60 s before the 32-bit wrap (the 2038 instant).
INSTANTIATE_TEST_SUITE_P(Clock, InviteClientTimeline,
                         ::testing::Values(Timeline{"UDP", 1000}, Timeline{"TCP", 1000}, Timeline{"UDP", INT32_MAX - 60},
                                           Timeline{"TLS", 5}));

// 180 stops the retransmissions; 200 is reported (repeats too), nothing is sent; timer D from the first 200.
TEST_F(InviteClient, ProvisionalThenSuccessAndItsRepeat) {
    transaction_t *t = start(out(invite_text()));
    ASSERT_NE(t, nullptr);
    g_now += 1;
    feed(t, in(response_text("180", "INVITE")));
    EXPECT_EQ(t->state, IC_PROCEEDING);
    run_seconds(stack, 100);  // PROCEEDING runs no timer
    EXPECT_EQ(rec.count(CB_SEND_MESSAGE), 1);
    const int32_t first_200 = g_now;
    feed(t, in(response_text("200", "INVITE")));
    EXPECT_EQ(t->state, IC_COMPLETED);
    run_seconds(stack, 50);
    feed(t, in(response_text("200", "INVITE")));
    EXPECT_STREQ(t->last_response->status_code, "200");
    run_seconds(stack, 200);
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_IC_1XX_RECEIVED, CB_IC_2XX_RECEIVED,
                              CB_IC_2XX_RECEIVED, CB_IC_KILL_TRANSACTION}));
    const auto received = rec.of(CB_IC_2XX_RECEIVED);
    EXPECT_EQ(received[0].state, IC_PROCEEDING);
    EXPECT_EQ(received[1].state, IC_COMPLETED);
    EXPECT_EQ(rec.of(CB_IC_1XX_RECEIVED)[0].state, IC_CALLING);
    EXPECT_EQ(instants(rec, CB_IC_KILL_TRANSACTION, first_200), T{161});
}

// A 486 is ACKed (ACK sent before the status notice); a repeat is ACKed again; timer D keeps its start.
TEST_F(InviteClient, ErrorResponseIsAckedAndRepeatsAreAckedAgain) {
    transaction_t *t = start(out(invite_text("UDP", kTwoRoutes)));
    ASSERT_NE(t, nullptr);
    g_now += 2;
    const int32_t first = g_now;
    feed(t, in(response_text("486", "INVITE")));
    EXPECT_EQ(t->state, IC_COMPLETED);
    ASSERT_NE(t->ack, nullptr);
    const sip_message_t *first_response = t->last_response;
    const sip_message_t *first_ack = t->ack;
    g_now += 30;
    feed(t, in(response_text("486", "INVITE")));
    EXPECT_EQ(t->last_response, first_response);  // the repeat is released, not stored
    EXPECT_EQ(t->ack, first_ack);
    run_seconds(stack, 200);
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_SEND_MESSAGE, CB_IC_ACK_SENT,
                              CB_IC_4XX_RECEIVED, CB_IC_3456XX_REPEATED, CB_SEND_MESSAGE, CB_IC_ACK_RESENT,
                              CB_IC_KILL_TRANSACTION}));
    const auto sends = rec.of(CB_SEND_MESSAGE);
    EXPECT_EQ(sends[0].line, "INVITE");
    EXPECT_EQ(sends[1].line, "ACK");
    EXPECT_EQ(sends[2].line, "ACK");
    for (const Call &c : sends) {  // every send goes to the first Route
        EXPECT_EQ(c.host, "p1.example.com");
        EXPECT_EQ(c.port, 5070);
    }
    EXPECT_EQ(rec.of(CB_IC_4XX_RECEIVED)[0].state, IC_CALLING);
    EXPECT_EQ(rec.of(CB_IC_3456XX_REPEATED)[0].line, "486");
    EXPECT_EQ(instants(rec, CB_IC_KILL_TRANSACTION, first), T{161});
}

// The ACK for a 3xx-6xx: RFC 3261 17.1.1.3.
TEST_F(InviteClient, AckHasTheInvitesLineViaAndRoutesAndTheResponsesHeaders) {
    transaction_t *t = start(out(invite_text("UDP", kTwoRoutes)));
    ASSERT_NE(t, nullptr);
    feed(t, in(response_text("486", "INVITE")));
    ASSERT_EQ(rec.sent_texts.size(), 2u);
    sip_message_t *ack = parse(rec.sent_texts[1]);
    ASSERT_NE(ack, nullptr);
    EXPECT_STREQ(ack->sip_method, "ACK");
    EXPECT_STREQ(ack->sip_version, "SIP/2.0");
    EXPECT_EQ(ack->status_code, nullptr);
    EXPECT_STREQ(ack->req_uri->host, "biloxi.example.com");
    ASSERT_EQ(list_size(&ack->vias), 1);
    sip_param_t *branch = nullptr;
    param_get_byname(&static_cast<sip_via_t *>(list_get(&ack->vias, 0))->params, "branch", &branch);
    ASSERT_NE(branch, nullptr);
    EXPECT_STREQ(branch->value, "z9hG4bK776asdhds");
    ASSERT_EQ(list_size(&ack->routes), 2);
    EXPECT_STREQ(static_cast<sip_route_t *>(list_get(&ack->routes, 0))->url->host, "p1.example.com");
    EXPECT_STREQ(static_cast<sip_route_t *>(list_get(&ack->routes, 1))->url->host, "p2.example.com");
    sip_param_t *tag = nullptr;
    param_get_byname(&ack->to->params, "tag", &tag);
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag->value, "a6c85cf");
    EXPECT_STREQ(ack->cseq->number, "314159");
    EXPECT_STREQ(ack->cseq->method, "ACK");
    EXPECT_STREQ(ack->call_id->number, "a84b4c76e66710");
    EXPECT_EQ(list_size(&ack->contacts), 0);
    EXPECT_EQ(list_size(&ack->headers), 0);  // no Max-Forwards, no Contact, no body
    EXPECT_EQ(ack->body, nullptr);
    release(ack);
}

// Without a Route the INVITE goes to a null host; the ACK to the Request-URI, kept for the resends.
TEST_F(InviteClient, AckWithoutRouteGoesToTheRequestUri) {
    transaction_t *t = start(out(invite_text()));
    ASSERT_NE(t, nullptr);
    feed(t, in(response_text("603", "INVITE")));
    feed(t, in(response_text("603", "INVITE")));
    const auto sends = rec.of(CB_SEND_MESSAGE);
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].host, "(null)");
    EXPECT_EQ(sends[0].port, 5060);
    for (int i : {1, 2}) {
        EXPECT_EQ(sends[i].host, "biloxi.example.com");
        EXPECT_EQ(sends[i].port, 5060);
    }
    EXPECT_STREQ(t->invite_client->destination_host, "biloxi.example.com");
    EXPECT_EQ(rec.count(CB_IC_6XX_RECEIVED), 1);
}

TEST_F(InviteClient, FinalStatusChoosesItsNotice) {
    const struct {
        const char *status;
        int slot;
    } cases[] = {{"302", CB_IC_3XX_RECEIVED}, {"404", CB_IC_4XX_RECEIVED}, {"503", CB_IC_5XX_RECEIVED},
                 {"603", CB_IC_6XX_RECEIVED}, {"700", CB_IC_6XX_RECEIVED}};
    for (const auto &c : cases) {
        rec.clear();
        transaction_t *t = start(out(invite_text()));
        ASSERT_NE(t, nullptr);
        feed(t, in(response_text(c.status, "INVITE")));
        EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_SEND_MESSAGE, CB_IC_ACK_SENT, c.slot}))
            << c.status;
        free_all(stack);
    }
}

// Send failures: transport error with the callback's value while the state is unchanged, then the kill.
TEST_F(InviteClient, SendFailures) {
    // The first send.
    rec.send_results = {7};
    start(out(invite_text()));
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_TRANSPORT_ERROR, CB_IC_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_IC_TRANSPORT_ERROR)[0].error, 7);
    EXPECT_EQ(rec.of(CB_IC_TRANSPORT_ERROR)[0].state, IC_IDLE);
    EXPECT_EQ(rec.of(CB_IC_KILL_TRANSACTION)[0].state, IC_TERMINATED);

    // A retransmission on timer A.
    rec.clear();
    rec.send_results = {0, 3};
    ASSERT_NE(start(out(invite_text())), nullptr);
    run_seconds(stack, 5);
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_SEND_MESSAGE, CB_IC_TRANSPORT_ERROR,
                              CB_IC_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_IC_TRANSPORT_ERROR)[0].state, IC_CALLING);

    // The ACK: no status notice follows.
    rec.clear();
    rec.send_results = {0, -5};
    transaction_t *t = start(out(invite_text()));
    feed(t, in(response_text("486", "INVITE")));
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_SEND_MESSAGE, CB_IC_TRANSPORT_ERROR,
                              CB_IC_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_IC_TRANSPORT_ERROR)[0].error, -5);
}

// A 3xx-6xx after a 2xx: reported as a repeat, and with no ACK to repeat the transaction ends.
TEST_F(InviteClient, ErrorAfterSuccessEndsTheTransaction) {
    transaction_t *t = start(out(invite_text()));
    feed(t, in(response_text("200", "INVITE")));
    feed(t, in(response_text("500", "INVITE")));
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_IC_INVITE_SENT, CB_IC_2XX_RECEIVED, CB_IC_3456XX_REPEATED,
                              CB_IC_KILL_TRANSACTION}));
}

// Events without a row are dropped by the engine, their messages released (the leak check sees it).
TEST_F(InviteClient, EventsWithoutRowAreDropped) {
    transaction_t *t = start(out(invite_text()));
    feed(t, in(response_text("486", "INVITE")));
    rec.clear();
    EXPECT_EQ(feed(t, in(response_text("180", "INVITE"))), 1);  // 1xx in COMPLETED
    EXPECT_EQ(feed(t, out(invite_text())), 1);                  // a second INVITE to send
    EXPECT_EQ(feed(t, event_new_timer(EVT_TIMER_A, t->id)), 1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_STREQ(t->last_response->status_code, "486");
}

// Timers over TCP: A never runs, D (0 ms) ends COMPLETED at the first sweep a second later.
TEST_F(InviteClient, TcpTimerD) {
    transaction_t *t = start(out(invite_text("tcp")));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->invite_client->timer_a_start, -1);
    EXPECT_EQ(t->invite_client->timer_d_length, 0);
    g_now += 3;
    const int32_t at = g_now;
    feed(t, in(response_text("404", "INVITE", "TCP")));
    tick(stack);  // same second: not yet
    EXPECT_EQ(rec.count(CB_IC_KILL_TRANSACTION), 0);
    run_seconds(stack, 3);
    EXPECT_EQ(instants(rec, CB_IC_KILL_TRANSACTION, at), T{1});
}

// No callback at all: nothing is called through NULL; the send counts as failed, the state ends.
TEST_F(InviteClient, EmptyCallbackSlots) {
    for (auto &slot : stack->callbacks) slot = nullptr;
    transaction_t *t = start(out(invite_text()));
    ASSERT_NE(t, nullptr);  // no kill notice released it
    EXPECT_EQ(t->state, IC_TERMINATED);
}

TEST_F(InviteClient, ContextCreation) {
    const struct {
        const char *transport;
        int32_t a_length, d_length;
    } cases[] = {{"UDP", 2500, 160000}, {"TCP", -1, 0}, {"tcp", -1, 0}, {"TLS", 2500, 160000}, {"SCTP", 2500, 160000}};
    for (const auto &c : cases) {
        sip_message_t *invite = parse(invite_text(c.transport, "Route: <sip:edge.example.com;lr>\r\n"));
        invite_client_t *ctx = nullptr;
        ASSERT_EQ(invite_client_init(&ctx, stack, invite), 0);
        EXPECT_EQ(ctx->timer_a_length, c.a_length) << c.transport;
        EXPECT_EQ(ctx->timer_a_start, c.a_length < 0 ? -1 : g_now) << c.transport;
        EXPECT_EQ(ctx->timer_b_length, 160000);
        EXPECT_EQ(ctx->timer_b_start, g_now);
        EXPECT_EQ(ctx->timer_d_length, c.d_length) << c.transport;
        EXPECT_EQ(ctx->timer_d_start, -1);
        EXPECT_STREQ(ctx->destination_host, "edge.example.com");
        EXPECT_EQ(ctx->destination_port, 5060);
        EXPECT_EQ(client_set_destination(ctx, com_strdup("10.0.0.9", 0, 0), 5080), 0);
        EXPECT_STREQ(ctx->destination_host, "10.0.0.9");
        EXPECT_EQ(client_free(ctx), 0);
        com_free(ctx);
        release(invite);
    }
    // No Via: no context.
    sip_message_t *bare = parse("INVITE sip:b@h SIP/2.0\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n");
    invite_client_t *ctx = nullptr;
    EXPECT_EQ(invite_client_init(&ctx, stack, bare), -1);
    release(bare);
    EXPECT_EQ(client_free(nullptr), -1);
    EXPECT_EQ(client_set_destination(nullptr, nullptr, 1), -1);
}

// A Route host that cannot be copied fails the context of either client kind: a
// context that went ahead would send past the proxy with a NULL host.
TEST_F(InviteClient, RouteHostCopyFailureFailsTheContext) {
    const struct {
        const char *name;
        std::string text;
        int (*init)(void **, sip_stack_t *, sip_message_t *);
    } cases[] = {
        {"INVITE", invite_text("UDP", "Route: <sip:edge.example.com:5070;lr>\r\n"),
         [](void **out, sip_stack_t *s, sip_message_t *m) {
             return invite_client_init(reinterpret_cast<invite_client_t **>(out), s, m);
         }},
        {"MESSAGE", request_text("MESSAGE", "UDP", "Route: <sip:edge.example.com:5070;lr>\r\n"),
         [](void **out, sip_stack_t *s, sip_message_t *m) {
             return noninvite_client_init(reinterpret_cast<noninvite_client_t **>(out), s, m);
         }},
    };
    for (const auto &c : cases) {
        sip_message_t *request = parse(c.text);
        const std::size_t before = com_live_blocks();
        // Fails each allocation in turn; past the last one every run succeeds.
        for (long n = 0; n < 8; ++n) {
            void *ctx = nullptr;
            com_fail_after(n);
            const int rc = c.init(&ctx, stack, request);
            com_fail_after(-1);
            if (rc != 0) {
                EXPECT_EQ(ctx, nullptr) << c.name << ", failing after " << n;
                ASSERT_EQ(com_live_blocks(), before) << c.name << ", failing after " << n;
                continue;
            }
            // Both contexts keep the destination in the same place.
            auto *ic = static_cast<invite_client_t *>(ctx);
            EXPECT_STREQ(ic->destination_host, "edge.example.com") << c.name << ", failing after " << n;
            EXPECT_EQ(ic->destination_port, 5070);
            client_free(ctx);
            com_free(ctx);
        }
        release(request);
    }
}

// Every allocation of the ACK build may fail: NULL and nothing left behind, until it succeeds.
TEST_F(InviteClient, BuildAckAllocationFailures) {
    transaction_t *t = start(out(invite_text("UDP", kTwoRoutes)));
    ASSERT_NE(t, nullptr);
    sip_message_t *response = parse(response_text("486", "INVITE"));
    const std::size_t before = com_live_blocks();
    int failures = 0;
    for (long n = 0;; ++n) {
        com_fail_after(n);
        sip_message_t *ack = invite_client_build_ack(t, response);
        com_fail_after(-1);
        if (ack != nullptr) {
            release(ack);
            break;
        }
        ++failures;
        ASSERT_EQ(com_live_blocks(), before) << "failure after " << n << " allocations";
        ASSERT_LT(n, 1000);
    }
    EXPECT_GT(failures, 10);
    release(response);
}

}  // namespace
}  // namespace fsmtest
