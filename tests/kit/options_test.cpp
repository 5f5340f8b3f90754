// The stack options: STACK_OPTION_RELEASE_REQUEST and STACK_OPTION_RELEASE_ACK
// set and read, and a completed server transaction of each kind under them
// (and without them): the
// request let go after the final response's sent notice, the ACK after its
// notice, a retransmitted request still answered from the last response and
// an ACK still matched.
#include "kit_fixture.h"

namespace kestrum::test {
namespace {

// What a notice was lent: the message's method and whether it was the transaction's stored request.
struct Heard {
    int slot;
    std::string method;
    bool stored_request;
};
std::vector<Heard> heard_notices;
int final_status = 200;

void record(int slot, transaction_t *t, sip_message_t *msg) {
    heard_notices.push_back({slot, msg != nullptr && msg->sip_method != nullptr ? msg->sip_method : "",
                             msg != nullptr && msg == t->request});
}
void on_request(transaction_t *t, sip_message_t *) { transaction_reply(t, final_status, nullptr, nullptr); }
void on_ns_repeated(transaction_t *t, sip_message_t *m) { record(CB_NS_REQUEST_REPEATED, t, m); }
void on_is_repeated(transaction_t *t, sip_message_t *m) { record(CB_IS_INVITE_REPEATED, t, m); }
void on_ack(transaction_t *t, sip_message_t *m) { record(CB_IS_ACK_RECEIVED, t, m); }
void on_ack_repeated(transaction_t *t, sip_message_t *m) { record(CB_IS_ACK_REPEATED, t, m); }

class OptionsTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        heard_notices.clear();
        callbacks.ns_options_received = on_request;
        callbacks.is_invite_received = on_request;
        callbacks.ns_request_repeated = on_ns_repeated;
        callbacks.is_invite_repeated = on_is_repeated;
        callbacks.is_ack_received = on_ack;
        callbacks.is_ack_repeated = on_ack_repeated;
        ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    }
    void TearDown() override {
        heard_notices.clear();
        heard_notices.shrink_to_fit();
        KitTest::TearDown();
    }
};

TEST_F(OptionsTest, OptionsAreOffUntilSetEachOnItsOwnAndForgottenByStackFree) {
    constexpr int both[] = {STACK_OPTION_RELEASE_REQUEST, STACK_OPTION_RELEASE_ACK};
    for (int option : both) {
        SCOPED_TRACE(option);
        const int other_option = option == both[0] ? both[1] : both[0];
        EXPECT_EQ(stack_get_option(stack, option), 0);
        EXPECT_EQ(stack_set_option(stack, option, 1), 0);
        EXPECT_EQ(stack_get_option(stack, option), 1);
        EXPECT_EQ(stack_get_option(stack, other_option), 0);
        EXPECT_EQ(stack_set_option(stack, option, 0), 0);
        EXPECT_EQ(stack_get_option(stack, option), 0);
        // Refused, nothing changed.
        EXPECT_EQ(stack_set_option(stack, option, 2), -1);
        EXPECT_EQ(stack_set_option(nullptr, option, 1), -1);
        EXPECT_EQ(stack_get_option(nullptr, option), -1);
        EXPECT_EQ(stack_get_option(stack, option), 0);
    }
    EXPECT_EQ(stack_set_option(stack, 0, 1), -1);
    EXPECT_EQ(stack_set_option(stack, 3, 1), -1);
    EXPECT_EQ(stack_get_option(stack, 0), -1);

    // Options are per stack, and stack_free forgets them (a later stack at the same address starts off).
    sip_stack_t *other = nullptr;
    ASSERT_EQ(stack_init(&other), 0);
    for (int option : both) ASSERT_EQ(stack_set_option(other, option, 1), 0);
    EXPECT_EQ(stack_get_option(stack, STACK_OPTION_RELEASE_REQUEST), 0);
    stack_free(other);
    for (int option : both) EXPECT_EQ(stack_get_option(other, option), 0);
    com_free(other);
}

struct Case {
    const char *name;
    const char *method;
    int status;
    bool release_request, release_ack;
};

// Each server kind through its final response, a retransmission of its
// request and (INVITE) two ACKs, with the options on, off, and one without the other.
TEST_F(OptionsTest, CompletedServerTransactionsKeepOnlyWhatTheyNeed) {
    const Case cases[] = {
        {"non-INVITE 200", "OPTIONS", 200, true, true},
        {"non-INVITE 404", "OPTIONS", 404, true, true},
        {"INVITE 486", "INVITE", 486, true, true},
        {"INVITE 200", "INVITE", 200, true, true},
        {"INVITE 486, only the request let go", "INVITE", 486, true, false},
        {"INVITE 200, only the ACK let go", "INVITE", 200, false, true},
        {"non-INVITE, options off", "OPTIONS", 200, false, false},
        {"INVITE, options off", "INVITE", 486, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_REQUEST, c.release_request ? 1 : 0), 0);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_ACK, c.release_ack ? 1 : 0), 0);
        const bool invite = std::string(c.method) == "INVITE";
        const txn_kind_t kind = invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER;
        final_status = c.status;
        heard_notices.clear();
        sent.clear();
        Request request;
        request.method = c.method;
        request.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKopt" + std::to_string(n++);
        ASSERT_EQ(receive(request.text()),
                  invite ? STACK_RECEIVE_NEW_INVITE_SERVER : STACK_RECEIVE_NEW_NONINVITE_SERVER);
        transaction_t *t = stack->tables[kind][0];
        ASSERT_NE(t, nullptr);
        run_all();
        ASSERT_EQ(sent.size(), 1u);
        const std::string final_text = sent[0].text;
        EXPECT_EQ(first_line(final_text).substr(8, 3), std::to_string(c.status));
        ASSERT_NE(t->last_response, nullptr);
        EXPECT_EQ(t->request == nullptr, c.release_request);
        // A retransmission: matched, answered with the same final response, heard with a message.
        ASSERT_EQ(receive(request.text()), STACK_RECEIVE_QUEUED);
        run_all();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].text, final_text);
        ASSERT_EQ(heard_notices.size(), 1u);
        EXPECT_EQ(heard_notices[0].slot, invite ? CB_IS_INVITE_REPEATED : CB_NS_REQUEST_REPEATED);
        EXPECT_EQ(heard_notices[0].method, c.method);
        EXPECT_EQ(heard_notices[0].stored_request, !c.release_request);
        EXPECT_EQ(t->request == nullptr, c.release_request);
        if (invite) {
            Request ack = request;
            ack.method = "ACK";
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(receive(ack.text()), STACK_RECEIVE_QUEUED) << round;
                run_all();
                ASSERT_EQ(heard_notices.size(), 2u + round);
                EXPECT_EQ(heard_notices.back().slot, round == 0 ? CB_IS_ACK_RECEIVED : CB_IS_ACK_REPEATED);
                EXPECT_EQ(heard_notices.back().method, "ACK");
                EXPECT_EQ(t->ack == nullptr, c.release_ack);
                EXPECT_EQ(t->state, IS_CONFIRMED);
            }
            EXPECT_EQ(sent.size(), 2u) << "an ACK is absorbed";
        }
        EXPECT_EQ(stack->tables[kind][0], t) << "the transaction lives on until its timer";
        stack_release_all(stack, nullptr);
    }
}

}  // namespace
}  // namespace kestrum::test
