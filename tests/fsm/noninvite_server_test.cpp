// Non-INVITE server machine: method notices, responses, repeats, timer J, send failures.
#include "fsm_harness.h"

namespace fsmtest {
namespace {

using V = std::vector<int>;
using T = std::vector<int32_t>;

// An arriving request made by in() creates the transaction, and out() supplies the responses that
// the local side hands over. As no test releases an event after start() or feed(), build a new one
// for each call, even for a repeat of the same text.
sip_event_t *out(const std::string &text) { return event_new_outgoing(parse(text)); }
sip_event_t *in(const std::string &text) { return event_parse(text.c_str()); }

class NoninviteServer : public MachineTest {};

// A final response sent at t ends the transaction at t+161 (UDP) or t+1 (TCP), with the kill notice alone.
TEST_F(NoninviteServer, TimerJ) {
    for (const char *transport : {"UDP", "TCP"}) {
        rec.clear();
        transaction_t *t = start(in(request_text("OPTIONS", transport)));
        ASSERT_NE(t, nullptr);
        // start() has already run the request through the machine, so the state is TRYING here,
        // although the notice for it was given in NS_IDLE.
        EXPECT_EQ(t->state, NS_TRYING);
        // Separates the response from the creation. If timer J counted from creation, the UDP kill
        // would show up at 158 instead of 161.
        g_now += 3;
        const int32_t at = g_now;
        feed(t, out(response_text("200", "OPTIONS", transport)));
        EXPECT_EQ(t->state, NS_COMPLETED);
        run_seconds(stack, 200);
        // The exact list also proves that the server never resends a final response by itself
        // during the 160 s; only a repeated request makes it do so.
        EXPECT_EQ(rec.slots(), (V{CB_NS_OPTIONS_RECEIVED, CB_SEND_MESSAGE, CB_NS_2XX_SENT, CB_NS_KILL_TRANSACTION}));
        EXPECT_EQ(instants(rec, CB_NS_KILL_TRANSACTION, at), T{std::string(transport) == "TCP" ? 1 : 161});
        EXPECT_EQ(rec.of(CB_NS_OPTIONS_RECEIVED)[0].state, NS_IDLE);
        EXPECT_EQ(rec.of(CB_NS_2XX_SENT)[0].state, NS_TRYING);
        EXPECT_EQ(rec.of(CB_NS_KILL_TRANSACTION)[0].state, NS_TERMINATED);
    }
}

// Matching is by prefix and respects case, as on the client side: REGISTERED counts as REGISTER,
// but bye is an other request.
TEST_F(NoninviteServer, MethodChoosesTheReceivedNotice) {
    const struct {
        const char *method;
        int slot;
    } cases[] = {{"REGISTER", CB_NS_REGISTER_RECEIVED},   {"BYE", CB_NS_BYE_RECEIVED},
                 {"OPTIONS", CB_NS_OPTIONS_RECEIVED},     {"INFO", CB_NS_INFO_RECEIVED},
                 {"INFORMATION", CB_NS_INFO_RECEIVED},    {"CANCEL", CB_NS_CANCEL_RECEIVED},
                 {"NOTIFY", CB_NS_NOTIFY_RECEIVED},       {"SUBSCRIBE", CB_NS_SUBSCRIBE_RECEIVED},
                 {"bye", CB_NS_OTHER_REQUEST_RECEIVED},   {"PUBLISH", CB_NS_OTHER_REQUEST_RECEIVED},
                 {"REGISTERED", CB_NS_REGISTER_RECEIVED}};
    for (const auto &c : cases) {
        rec.clear();
        ASSERT_NE(start(in(request_text(c.method))), nullptr) << c.method;
        // The notice stands alone because the machine sends nothing until a response is handed to
        // it.
        EXPECT_EQ(rec.slots(), (V{c.slot})) << c.method;
        free_all(stack);
    }
}

// A repeated request: nothing in TRYING; the last response again in PROCEEDING and COMPLETED; J keeps its start.
TEST_F(NoninviteServer, RepeatedRequest) {
    transaction_t *t = start(in(request_text("BYE")));
    const sip_message_t *first = t->request;
    feed(t, in(request_text("BYE")));
    EXPECT_EQ(rec.slots(), (V{CB_NS_BYE_RECEIVED}));
    // Pointer comparison: the text of both requests is the same, so only the address can show
    // which message is kept.
    EXPECT_EQ(t->request, first);  // repeats are released, the first request kept

    feed(t, out(response_text("100", "BYE")));
    EXPECT_EQ(t->state, NS_PROCEEDING);
    rec.clear();
    feed(t, in(request_text("BYE")));
    // A resent provisional response is reported with the ordinary CB_NS_1XX_SENT, as it has no
    // resent notice of its own.
    EXPECT_EQ(rec.slots(), (V{CB_NS_REQUEST_REPEATED, CB_SEND_MESSAGE, CB_NS_1XX_SENT}));
    EXPECT_EQ(t->state, NS_PROCEEDING);

    feed(t, out(response_text("200", "BYE")));
    const int32_t answered = g_now;
    // Lets time pass, so that a timer J restarted by the repeat would differ from the recorded
    // start.
    g_now += 10;
    rec.clear();
    feed(t, in(request_text("BYE")));
    EXPECT_EQ(rec.slots(), (V{CB_NS_REQUEST_REPEATED, CB_SEND_MESSAGE, CB_NS_2XX_RESENT}));
    EXPECT_EQ(rec.of(CB_NS_REQUEST_REPEATED)[0].line, "BYE");
    EXPECT_EQ(t->request, first);
    EXPECT_EQ(t->noninvite_server->timer_j_start, answered);

    rec.clear();
    // A second transaction covers the other resent notice, the one shared by final responses
    // outside 2xx. The first is still waiting on timer J, but the clock stands still from here, so
    // it adds no calls.
    transaction_t *u = start(in(request_text("INFO")));
    feed(u, out(response_text("404", "INFO")));
    feed(u, in(request_text("INFO")));
    EXPECT_EQ(rec.slots(), (V{CB_NS_INFO_RECEIVED, CB_SEND_MESSAGE, CB_NS_4XX_SENT, CB_NS_REQUEST_REPEATED,
                              CB_SEND_MESSAGE, CB_NS_3456XX_RESENT}));
}

TEST_F(NoninviteServer, FinalStatusChoosesItsNotice) {
    const struct {
        const char *status;
        int slot;
    } cases[] = {{"200", CB_NS_2XX_SENT}, {"202", CB_NS_2XX_SENT}, {"302", CB_NS_3XX_SENT},
                 {"486", CB_NS_4XX_SENT}, {"503", CB_NS_5XX_SENT}, {"603", CB_NS_6XX_SENT}};
    for (const auto &c : cases) {
        rec.clear();
        transaction_t *t = start(in(request_text("NOTIFY")));
        // The provisional first takes the machine to PROCEEDING, so the final responses are tested
        // from there and not from TRYING as in the timer J test.
        feed(t, out(response_text("180", "NOTIFY")));
        feed(t, out(response_text(c.status, "NOTIFY")));
        EXPECT_EQ(rec.slots(), (V{CB_NS_NOTIFY_RECEIVED, CB_SEND_MESSAGE, CB_NS_1XX_SENT, CB_SEND_MESSAGE, c.slot}))
            << c.status;
        rec.clear();
        feed(t, out(response_text("500", "NOTIFY")));  // a second final response: dropped unsent
        EXPECT_TRUE(rec.calls.empty());
        // The dropped 500 must not replace the stored response, which is what a later repeat of
        // the request would be answered with.
        EXPECT_STREQ(t->last_response->status_code, c.status);
        free_all(stack);
    }
}

// Responses go to the top Via's received/rport address.
TEST_F(NoninviteServer, ResponseDestination) {
    const std::string via = "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bKnashds7;received=192.0.2.1;rport=6000\r\n";
    transaction_t *t = start(in(request_text("OPTIONS")));
    feed(t, out(response_text("200", "OPTIONS", "UDP", via)));
    const auto sends = rec.of(CB_SEND_MESSAGE);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].host, "192.0.2.1");
    EXPECT_EQ(sends[0].port, 6000);
}

TEST_F(NoninviteServer, SendFailures) {
    transaction_t *t = start(in(request_text("SUBSCRIBE")));
    rec.send_results = {21};
    feed(t, out(response_text("100", "SUBSCRIBE")));
    // The failed send takes the place of the 1xx notice. The error is reported in the state before
    // the response, NS_TRYING, and the kill after the move to NS_TERMINATED.
    EXPECT_EQ(rec.slots(),
              (V{CB_NS_SUBSCRIBE_RECEIVED, CB_SEND_MESSAGE, CB_NS_TRANSPORT_ERROR, CB_NS_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_NS_TRANSPORT_ERROR)[0].error, 21);
    EXPECT_EQ(rec.of(CB_NS_TRANSPORT_ERROR)[0].state, NS_TRYING);
    EXPECT_EQ(rec.of(CB_NS_KILL_TRANSACTION)[0].state, NS_TERMINATED);

    // The resend of the last response for a repeated request.
    rec.clear();
    t = start(in(request_text("SUBSCRIBE")));
    feed(t, out(response_text("202", "SUBSCRIBE")));
    // Queued after the 202 has gone out, so it hits the resend. The repeat is still reported,
    // since that notice comes before the send.
    rec.send_results = {2};
    feed(t, in(request_text("SUBSCRIBE")));
    EXPECT_EQ(rec.slots(), (V{CB_NS_SUBSCRIBE_RECEIVED, CB_SEND_MESSAGE, CB_NS_2XX_SENT, CB_NS_REQUEST_REPEATED,
                              CB_SEND_MESSAGE, CB_NS_TRANSPORT_ERROR, CB_NS_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_NS_TRANSPORT_ERROR)[0].state, NS_COMPLETED);

    // No send callback at all: a failed send with -1.
    rec.clear();
    // The slot isn't restored, so this case has to stay last in the test.
    stack->callbacks[CB_SEND_MESSAGE] = nullptr;
    t = start(in(request_text("SUBSCRIBE")));
    feed(t, out(response_text("202", "SUBSCRIBE")));
    EXPECT_EQ(rec.slots(), (V{CB_NS_SUBSCRIBE_RECEIVED, CB_NS_TRANSPORT_ERROR, CB_NS_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_NS_TRANSPORT_ERROR)[0].error, -1);
}

TEST_F(NoninviteServer, ContextCreation) {
    for (const char *transport : {"UDP", "TCP", "Tcp", "SCTP"}) {
        sip_message_t *request = parse(request_text("OPTIONS", transport));
        noninvite_server_t *ctx = nullptr;
        ASSERT_EQ(noninvite_server_init(&ctx, stack, request), 0);
        // Tcp counts as TCP, since case is ignored, while SCTP gets the long timer J just like
        // UDP.
        const bool tcp = std::string(transport) != "UDP" && std::string(transport) != "SCTP";
        EXPECT_EQ(ctx->timer_j_length, tcp ? 0 : 160000) << transport;
        // Timer J has its length from creation but no start until a final response is sent.
        EXPECT_EQ(ctx->timer_j_start, -1);
        // server_free() leaves the struct itself to com_free(), and the request still belongs to
        // the caller.
        EXPECT_EQ(server_free(ctx), 0);
        com_free(ctx);
        release(request);
    }
}

}  // namespace
}  // namespace fsmtest
