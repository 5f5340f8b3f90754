// Non-INVITE client machine: timers E, F and K, responses, method notices, send failures.
#include "fsm_harness.h"

namespace fsmtest {
namespace {

using V = std::vector<int>;
using T = std::vector<int32_t>;

// Here the roles are the reverse of the server tests: out() makes the request that creates the
// transaction, and in() makes the responses that arrive for it. Nothing is released by the tests
// after start() or feed(), so each event is used once.
sip_event_t *out(const std::string &text) { return event_new_outgoing(parse(text)); }
sip_event_t *in(const std::string &text) { return event_parse(text.c_str()); }

class NoninviteClient : public MachineTest {};

// No response: resent at 4 s, then every 6 s (5000 ms capped at 4000); timer F alone ends it at 162 s.
TEST_F(NoninviteClient, NoResponse) {
    for (const char *transport : {"UDP", "TCP"}) {
        rec.clear();
        const bool tcp = std::string(transport) == "TCP";
        // Taken before start(), because the first send and the start of timers E and F all belong
        // to the moment of creation.
        const int32_t created = g_now;
        transaction_t *t = start(out(request_text("REGISTER", transport)));
        ASSERT_NE(t, nullptr);
        run_seconds(stack, 200);
        T expected{0};
        if (!tcp)
            for (int32_t s = 4; s < 162; s += 6) expected.push_back(s);
        EXPECT_EQ(instants(rec, CB_SEND_MESSAGE, created), expected) << transport;
        EXPECT_EQ(instants(rec, CB_NC_KILL_TRANSACTION, created), T{162}) << transport;
        EXPECT_EQ(rec.count(CB_NC_REQUEST_RESENT), static_cast<int>(expected.size()) - 1);
        // Two calls for the first send and its notice, two for each resend, one for the kill: 2 +
        // 2 * 27 + 1 = 57 over UDP, and 3 over TCP.
        EXPECT_EQ(rec.calls.size(), 2 + 2 * (expected.size() - 1) + 1);  // nothing else fires
        // Notices are given before the state changes, so the first one still sees NC_IDLE.
        EXPECT_EQ(rec.of(CB_NC_REGISTER_SENT)[0].state, NC_IDLE);
    }
}

// 180 then 200: timer E goes on in PROCEEDING at T2; the 180 is released when the 200 is stored; K 27 s / 2 s.
TEST_F(NoninviteClient, ProvisionalThenSuccess) {
    for (const char *transport : {"UDP", "TCP"}) {
        rec.clear();
        const bool tcp = std::string(transport) == "TCP";
        transaction_t *t = start(out(request_text("OPTIONS", transport)));
        ASSERT_NE(t, nullptr);
        g_now += 1;
        feed(t, in(response_text("180", "OPTIONS", transport)));
        EXPECT_EQ(t->state, NC_PROCEEDING);
        // One resend fits in this stretch. The next is due 6 s after it, later than the 200 that
        // follows.
        run_seconds(stack, 4);
        if (!tcp) {
            EXPECT_EQ(t->noninvite_client->timer_e_length, 4000);  // set to T2 in PROCEEDING, not doubled
            EXPECT_EQ(rec.count(CB_NC_REQUEST_RESENT), 1);
        }
        const int32_t final_at = g_now;
        feed(t, in(response_text("200", "OPTIONS", transport)));
        EXPECT_STREQ(t->last_response->status_code, "200");
        // A second 200 must neither give another notice nor restart timer K, whose kill is
        // measured from the first one.
        feed(t, in(response_text("200", "OPTIONS", transport)));  // COMPLETED: dropped
        run_seconds(stack, 40);
        EXPECT_EQ(rec.of(CB_NC_1XX_RECEIVED)[0].state, NC_TRYING);
        EXPECT_EQ(rec.of(CB_NC_2XX_RECEIVED).size(), 1u);
        EXPECT_EQ(rec.of(CB_NC_2XX_RECEIVED)[0].state, NC_PROCEEDING);
        EXPECT_EQ(instants(rec, CB_NC_KILL_TRANSACTION, final_at), T{tcp ? 2 : 27}) << transport;
        // The 40 s in COMPLETED would hold several timer E periods, so an unchanged count shows
        // that the final response stops it.
        EXPECT_EQ(rec.count(CB_NC_REQUEST_RESENT), tcp ? 0 : 1);  // no resend in COMPLETED
    }
}

TEST_F(NoninviteClient, TimerEDoublingIsCappedInTrying) {
    transaction_t *t = start(out(request_text("BYE")));
    EXPECT_EQ(t->noninvite_client->timer_e_length, 2500);
    run_seconds(stack, 4);
    // Doubling 2500 would give 5000, which is cut to 4000. The new length is already in place once
    // the resend at 4 s is done.
    EXPECT_EQ(t->noninvite_client->timer_e_length, 4000);
    EXPECT_EQ(t->noninvite_client->timer_e_start, g_now);
}

// Known names match as a prefix and with case: INFORMATION counts as INFO and REGISTERX as
// REGISTER, while lower-case bye falls through to the general notice.
TEST_F(NoninviteClient, MethodChoosesTheSentNotice) {
    const struct {
        const char *method;
        int slot;
    } cases[] = {{"REGISTER", CB_NC_REGISTER_SENT},   {"BYE", CB_NC_BYE_SENT},
                 {"OPTIONS", CB_NC_OPTIONS_SENT},     {"INFO", CB_NC_INFO_SENT},
                 {"INFORMATION", CB_NC_INFO_SENT},    {"CANCEL", CB_NC_CANCEL_SENT},
                 {"NOTIFY", CB_NC_NOTIFY_SENT},       {"SUBSCRIBE", CB_NC_SUBSCRIBE_SENT},
                 {"bye", CB_NC_OTHER_REQUEST_SENT},   {"MESSAGE", CB_NC_OTHER_REQUEST_SENT},
                 {"REGISTERX", CB_NC_REGISTER_SENT}};
    for (const auto &c : cases) {
        rec.clear();
        ASSERT_NE(start(out(request_text(c.method))), nullptr) << c.method;
        EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, c.slot})) << c.method;
        free_all(stack);
    }
}

// The first digit of the status decides, so 299 is treated like 200. Each response arrives in
// TRYING with no provisional before it, and timer K starts at once.
TEST_F(NoninviteClient, FinalStatusChoosesItsNotice) {
    const struct {
        const char *status;
        int slot;
    } cases[] = {{"200", CB_NC_2XX_RECEIVED}, {"299", CB_NC_2XX_RECEIVED}, {"301", CB_NC_3XX_RECEIVED},
                 {"486", CB_NC_4XX_RECEIVED}, {"504", CB_NC_5XX_RECEIVED}, {"603", CB_NC_6XX_RECEIVED}};
    for (const auto &c : cases) {
        rec.clear();
        transaction_t *t = start(out(request_text("INFO")));
        feed(t, in(response_text(c.status, "INFO")));
        EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_NC_INFO_SENT, c.slot})) << c.status;
        EXPECT_EQ(t->state, NC_COMPLETED);
        EXPECT_EQ(t->noninvite_client->timer_k_start, g_now);
        free_all(stack);
    }
}

TEST_F(NoninviteClient, SendFailures) {
    rec.send_results = {7};
    start(out(request_text("REGISTER")));
    // When the very first send fails there is no sent notice, and the error is reported while the
    // machine is still in NC_IDLE. The kill notice comes after the move to NC_TERMINATED.
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_NC_TRANSPORT_ERROR, CB_NC_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_NC_TRANSPORT_ERROR)[0].error, 7);
    EXPECT_EQ(rec.of(CB_NC_TRANSPORT_ERROR)[0].state, NC_IDLE);
    EXPECT_EQ(rec.of(CB_NC_KILL_TRANSACTION)[0].state, NC_TERMINATED);

    rec.clear();
    // One value per send: the request and the resend at 4 s succeed, the resend at 10 s fails with
    // 12. The remaining seconds confirm that nothing follows the kill.
    rec.send_results = {0, 0, 12};
    start(out(request_text("REGISTER")));
    run_seconds(stack, 20);
    EXPECT_EQ(rec.slots(), (V{CB_SEND_MESSAGE, CB_NC_REGISTER_SENT, CB_SEND_MESSAGE, CB_NC_REQUEST_RESENT,
                              CB_SEND_MESSAGE, CB_NC_TRANSPORT_ERROR, CB_NC_KILL_TRANSACTION}));
    EXPECT_EQ(rec.of(CB_NC_TRANSPORT_ERROR)[0].error, 12);
}

// The first Route entry sets the host and port, with 5060 when it names no port; later entries are
// ignored. Without a Route no host is known, which the recorded call shows as the text (null).
TEST_F(NoninviteClient, Destination) {
    const struct {
        const char *route;
        const char *host;
        int port;
    } cases[] = {{"", "(null)", 5060},
                 {"Route: <sip:proxy.example.com;lr>\r\n", "proxy.example.com", 5060},
                 {"Route: <sip:10.1.1.1:5080;lr>, <sip:other.example.com>\r\n", "10.1.1.1", 5080}};
    for (const auto &c : cases) {
        rec.clear();
        // The route is pasted in as a whole header line, so it needs its own CRLF, and an empty
        // string adds no header.
        transaction_t *t = start(out(request_text("MESSAGE", "UDP", c.route)));
        ASSERT_NE(t, nullptr);
        run_seconds(stack, 4);  // the retransmission goes to the same place
        const auto sends = rec.of(CB_SEND_MESSAGE);
        ASSERT_EQ(sends.size(), 2u);
        for (const Call &s : sends) {
            EXPECT_EQ(s.host, c.host) << c.route;
            EXPECT_EQ(s.port, c.port) << c.route;
        }
        free_all(stack);
    }
}

// Calls the init function directly, with no transaction around it. The transport name is compared
// without regard to case, and TLS gets the same timers as UDP.
TEST_F(NoninviteClient, ContextCreation) {
    const struct {
        const char *transport;
        int32_t e_length, k_length;
    } cases[] = {{"UDP", 2500, 25000}, {"TCP", -1, 0}, {"tcp", -1, 0}, {"TLS", 2500, 25000}};
    for (const auto &c : cases) {
        sip_message_t *request = parse(request_text("NOTIFY", c.transport));
        noninvite_client_t *ctx = nullptr;
        ASSERT_EQ(noninvite_client_init(&ctx, stack, request), 0);
        EXPECT_EQ(ctx->timer_e_length, c.e_length) << c.transport;
        // Timers E and F start at creation, but a start of -1 marks one that isn't running: E over
        // TCP, and K until a final response arrives.
        EXPECT_EQ(ctx->timer_e_start, c.e_length < 0 ? -1 : g_now);
        EXPECT_EQ(ctx->timer_f_length, 160000);
        EXPECT_EQ(ctx->timer_f_start, g_now);
        EXPECT_EQ(ctx->timer_k_length, c.k_length) << c.transport;
        EXPECT_EQ(ctx->timer_k_start, -1);
        EXPECT_EQ(ctx->destination_host, nullptr);
        EXPECT_EQ(ctx->destination_port, 5060);
        // client_free() releases what the context holds, com_free() the struct. The request stays
        // with the caller and is released separately.
        EXPECT_EQ(client_free(ctx), 0);
        com_free(ctx);
        release(request);
    }
}

}  // namespace
}  // namespace fsmtest
