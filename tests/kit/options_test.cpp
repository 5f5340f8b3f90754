// The stack options: STACK_OPTION_RELEASE_REQUEST, STACK_OPTION_RELEASE_ACK,
// STACK_OPTION_PRINT_RESPONSE and STACK_OPTION_RELEASE_FROM_TO set and read,
// and a completed server transaction of each kind under them (and without
// them): the request, From and To let go and the final response kept printed
// after the final response's sent notice, the ACK after its notice, a
// retransmitted request (and timer G) still answered with the same bytes and
// an ACK still matched, by its tags where they decide.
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
// What a resent notice was lent: the status line and whether it was the transaction's last_response.
struct Resent {
    int slot;
    std::string status;
    bool stored_response;
};
std::vector<Resent> resent_notices;
void record_resent(int slot, transaction_t *t, sip_message_t *msg) {
    resent_notices.push_back({slot, msg != nullptr && msg->status_code != nullptr ? msg->status_code : "",
                              msg != nullptr && msg == t->last_response});
}

void on_request(transaction_t *t, sip_message_t *) { transaction_reply(t, final_status, nullptr, nullptr); }
void on_ns_resent(transaction_t *t, sip_message_t *m) { record_resent(CB_NS_2XX_RESENT, t, m); }
void on_ns_3456xx_resent(transaction_t *t, sip_message_t *m) { record_resent(CB_NS_3456XX_RESENT, t, m); }
void on_is_resent(transaction_t *t, sip_message_t *m) { record_resent(CB_IS_2XX_RESENT, t, m); }
void on_is_3456xx_resent(transaction_t *t, sip_message_t *m) { record_resent(CB_IS_3456XX_RESENT, t, m); }
// The next allocation fails: the one that would print the final response once its notice returned.
void fail_next_allocation(transaction_t *, sip_message_t *) { com_fail_after(0); }
void on_ns_repeated(transaction_t *t, sip_message_t *m) { record(CB_NS_REQUEST_REPEATED, t, m); }
void on_is_repeated(transaction_t *t, sip_message_t *m) { record(CB_IS_INVITE_REPEATED, t, m); }
void on_ack(transaction_t *t, sip_message_t *m) { record(CB_IS_ACK_RECEIVED, t, m); }
void on_ack_repeated(transaction_t *t, sip_message_t *m) { record(CB_IS_ACK_REPEATED, t, m); }

class OptionsTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        heard_notices.clear();
        resent_notices.clear();
        callbacks.ns_options_received = on_request;
        callbacks.ns_2xx_resent = on_ns_resent;
        callbacks.ns_3456xx_resent = on_ns_3456xx_resent;
        callbacks.is_2xx_resent = on_is_resent;
        callbacks.is_3456xx_resent = on_is_3456xx_resent;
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
        resent_notices.clear();
        resent_notices.shrink_to_fit();
        KitTest::TearDown();
    }
};

TEST_F(OptionsTest, OptionsAreOffUntilSetEachOnItsOwnAndForgottenByStackFree) {
    constexpr int all[] = {STACK_OPTION_RELEASE_REQUEST, STACK_OPTION_RELEASE_ACK, STACK_OPTION_PRINT_RESPONSE,
                           STACK_OPTION_RELEASE_FROM_TO, STACK_OPTION_SWEEP_DUE};
    for (int option : all) {
        SCOPED_TRACE(option);
        EXPECT_EQ(stack_get_option(stack, option), 0);
        EXPECT_EQ(stack_set_option(stack, option, 1), 0);
        EXPECT_EQ(stack_get_option(stack, option), 1);
        for (int other_option : all) {
            if (other_option == option) continue;
            EXPECT_EQ(stack_get_option(stack, other_option), 0) << other_option;
        }
        EXPECT_EQ(stack_set_option(stack, option, 0), 0);
        EXPECT_EQ(stack_get_option(stack, option), 0);
        // Refused, nothing changed.
        EXPECT_EQ(stack_set_option(stack, option, 2), -1);
        EXPECT_EQ(stack_set_option(nullptr, option, 1), -1);
        EXPECT_EQ(stack_get_option(nullptr, option), -1);
        EXPECT_EQ(stack_get_option(stack, option), 0);
    }
    EXPECT_EQ(stack_set_option(stack, 0, 1), -1);
    EXPECT_EQ(stack_set_option(stack, 6, 1), -1);
    EXPECT_EQ(stack_get_option(stack, 0), -1);

    // Options are per stack, and stack_free forgets them (a later stack at the same address starts off).
    sip_stack_t *other = nullptr;
    ASSERT_EQ(stack_init(&other), 0);
    for (int option : all) ASSERT_EQ(stack_set_option(other, option, 1), 0);
    EXPECT_EQ(stack_get_option(stack, STACK_OPTION_RELEASE_REQUEST), 0);
    stack_free(other);
    for (int option : all) EXPECT_EQ(stack_get_option(other, option), 0);
    com_free(other);
}

struct Case {
    const char *name;
    const char *method;
    int status;
    bool release_request, release_ack, print_response, release_from_to;
    const char *branch = "z9hG4bKopt";  // an RFC 2543 branch keeps From and To
};

// Each server kind through its final response, a retransmission of its
// request, (INVITE over UDP) a timer G retransmission and two ACKs, with the
// options on, off, and one without the others. Every re-send carries the
// bytes the first send had.
TEST_F(OptionsTest, CompletedServerTransactionsKeepOnlyWhatTheyNeed) {
    const Case cases[] = {
        {"non-INVITE 200", "OPTIONS", 200, true, true, true, true},
        {"non-INVITE 404", "OPTIONS", 404, true, true, true, true},
        {"INVITE 486", "INVITE", 486, true, true, true, true},
        {"INVITE 200", "INVITE", 200, true, true, true, true},
        {"INVITE 486, only the request let go", "INVITE", 486, true, false, false, false},
        {"INVITE 200, only the ACK let go", "INVITE", 200, false, true, false, false},
        {"INVITE 200, only the response printed", "INVITE", 200, false, false, true, false},
        {"INVITE 603, only the response printed", "INVITE", 603, false, false, true, false},
        {"non-INVITE 200, only the response printed", "OPTIONS", 200, false, false, true, false},
        {"INVITE 200, only From and To let go", "INVITE", 200, false, false, false, true},
        {"INVITE 486, only From and To let go", "INVITE", 486, false, false, false, true},
        {"non-INVITE 200, only From and To let go", "OPTIONS", 200, false, false, false, true},
        {"INVITE 200, RFC 2543 branch", "INVITE", 200, true, true, true, true, "rfc2543-"},
        {"INVITE 486, RFC 2543 branch", "INVITE", 486, true, true, true, true, "rfc2543-"},
        {"non-INVITE 200, RFC 2543 branch", "OPTIONS", 200, true, true, true, true, "rfc2543-"},
        {"non-INVITE, options off", "OPTIONS", 200, false, false, false, false},
        {"INVITE 486, options off", "INVITE", 486, false, false, false, false},
        {"INVITE 200, options off", "INVITE", 200, false, false, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_REQUEST, c.release_request ? 1 : 0), 0);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_ACK, c.release_ack ? 1 : 0), 0);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_PRINT_RESPONSE, c.print_response ? 1 : 0), 0);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_FROM_TO, c.release_from_to ? 1 : 0), 0);
        const bool from_to_let_go = c.release_from_to && std::string(c.branch).rfind("z9hG4bK", 0) == 0;
        const bool invite = std::string(c.method) == "INVITE";
        const txn_kind_t kind = invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER;
        const int resent_slot = invite ? (c.status == 200 ? CB_IS_2XX_RESENT : CB_IS_3456XX_RESENT)
                                       : (c.status == 200 ? CB_NS_2XX_RESENT : CB_NS_3456XX_RESENT);
        final_status = c.status;
        heard_notices.clear();
        resent_notices.clear();
        sent.clear();
        Request request;
        request.method = c.method;
        request.via = std::string("SIP/2.0/UDP pc33.atlanta.com:5060;branch=") + c.branch + std::to_string(n++);
        ASSERT_EQ(receive(request.text()),
                  invite ? STACK_RECEIVE_NEW_INVITE_SERVER : STACK_RECEIVE_NEW_NONINVITE_SERVER);
        transaction_t *t = stack->tables[kind][0];
        ASSERT_NE(t, nullptr);
        run_all();
        ASSERT_EQ(sent.size(), 1u);
        const std::string final_text = sent[0].text;
        EXPECT_EQ(first_line(final_text).substr(8, 3), std::to_string(c.status));
        EXPECT_EQ(t->last_response == nullptr, c.print_response);
        EXPECT_EQ(t->request == nullptr, c.release_request);
        EXPECT_EQ(t->from == nullptr, from_to_let_go);
        EXPECT_EQ(t->to == nullptr, from_to_let_go);
        // A retransmission: matched, answered with the same final response, heard with a message.
        ASSERT_EQ(receive(request.text()), STACK_RECEIVE_QUEUED);
        run_all();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].text, final_text);
        EXPECT_EQ(sent[1].host, sent[0].host);
        EXPECT_EQ(sent[1].port, sent[0].port);
        ASSERT_EQ(heard_notices.size(), 1u);
        EXPECT_EQ(heard_notices[0].slot, invite ? CB_IS_INVITE_REPEATED : CB_NS_REQUEST_REPEATED);
        EXPECT_EQ(heard_notices[0].method, c.method);
        EXPECT_EQ(heard_notices[0].stored_request, !c.release_request);
        EXPECT_EQ(t->request == nullptr, c.release_request);
        ASSERT_EQ(resent_notices.size(), 1u);
        EXPECT_EQ(resent_notices[0].slot, resent_slot);
        EXPECT_EQ(resent_notices[0].status, std::to_string(c.status));
        EXPECT_EQ(resent_notices[0].stored_response, !c.print_response);
        EXPECT_EQ(t->last_response == nullptr, c.print_response);
        if (invite) {
            // Timer G (over UDP, 2xx included): the same bytes again.
            kit_now += 4;
            stack_sweep_all(stack);
            run_all();
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[2].text, final_text);
            ASSERT_EQ(resent_notices.size(), 2u);
            EXPECT_EQ(resent_notices[1].slot, resent_slot);
            EXPECT_EQ(resent_notices[1].stored_response, !c.print_response);
            // The ACK of a 2xx has a branch of its own (RFC 3261 17.1.1.3); a non-2xx's has the INVITE's.
            Request ack = request;
            ack.method = "ACK";
            if (c.status == 200) ack.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKack" + std::to_string(n);
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(receive(ack.text()), STACK_RECEIVE_QUEUED) << round;
                run_all();
                ASSERT_EQ(heard_notices.size(), 2u + round);
                EXPECT_EQ(heard_notices.back().slot, round == 0 ? CB_IS_ACK_RECEIVED : CB_IS_ACK_REPEATED);
                EXPECT_EQ(heard_notices.back().method, "ACK");
                EXPECT_EQ(t->ack == nullptr, c.release_ack);
                EXPECT_EQ(t->state, IS_CONFIRMED);
            }
            EXPECT_EQ(sent.size(), 3u) << "an ACK is absorbed";
            // Confirmed, it re-sends nothing: a printed response keeps only its status line (from which the
            // second ACK above was still matched), and a repeated INVITE is absorbed.
            if (c.print_response) {
                ASSERT_NE(t->printed_response, nullptr);
                EXPECT_EQ(std::string(t->printed_response, static_cast<std::size_t>(t->printed_length)),
                          first_line(final_text));
            }
            ASSERT_EQ(receive(request.text()), STACK_RECEIVE_QUEUED);
            run_all();
            EXPECT_EQ(sent.size(), 3u);
            EXPECT_EQ(heard_notices.size(), 3u);
            if (c.print_response) {
                // Even the action itself, called directly there (no row runs it), has nothing left to
                // send and leaves the transaction as it was.
                sip_event_t *repeated = event_parse(request.text().c_str());
                ASSERT_NE(repeated, nullptr);
                invite_server_rcv_invite(t, repeated);
                event_release(repeated);
                EXPECT_EQ(sent.size(), 3u);
                EXPECT_EQ(t->state, IS_CONFIRMED);
            }
        }
        EXPECT_EQ(stack->tables[kind][0], t) << "the transaction lives on until its timer";
        stack_release_all(stack, nullptr);
    }
}

// The ACK of a 2xx is matched by the RFC 2543 rules, its tags included: after
// an INVITE server transaction let From and To go it finds the same
// transaction, or none, as one that kept them.
TEST_F(OptionsTest, TheAckOfA2xxIsMatchedByTheTagsOnceFromAndToAreLetGo) {
    struct AckCase {
        const char *name;
        const char *invite_to;  // the INVITE's To (a re-INVITE's has a tag)
        const char *ack_from_tag;
        const char *ack_to;
        int expected;
    };
    const AckCase cases[] = {
        {"same From tag, the 2xx's To tag", "Bob <sip:bob@biloxi.com>", "1928301774", "Bob <sip:bob@biloxi.com>;tag=x1",
         STACK_RECEIVE_QUEUED},
        {"another From tag", "Bob <sip:bob@biloxi.com>", "99", "Bob <sip:bob@biloxi.com>;tag=x1",
         STACK_RECEIVE_ACK_NO_TRANSACTION},
        {"re-INVITE, its To tag", "Bob <sip:bob@biloxi.com>;tag=dlg", "1928301774", "Bob <sip:bob@biloxi.com>;tag=dlg",
         STACK_RECEIVE_QUEUED},
        {"re-INVITE, another To tag", "Bob <sip:bob@biloxi.com>;tag=dlg", "1928301774",
         "Bob <sip:bob@biloxi.com>;tag=other", STACK_RECEIVE_ACK_NO_TRANSACTION},
    };
    final_status = 200;
    int n = 0;
    for (const AckCase &c : cases) {
        for (int let_go = 0; let_go < 2; ++let_go) {
            SCOPED_TRACE(std::string(c.name) + (let_go ? ", From and To let go" : ", kept"));
            ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_FROM_TO, let_go), 0);
            sent.clear();
            Request invite;
            invite.method = "INVITE";
            invite.to = c.invite_to;
            invite.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKtag" + std::to_string(n++);
            ASSERT_EQ(receive(invite.text()), STACK_RECEIVE_NEW_INVITE_SERVER);
            transaction_t *t = stack->tables[TXN_INVITE_SERVER][0];
            ASSERT_NE(t, nullptr);
            run_all();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(t->from == nullptr && t->to == nullptr, let_go == 1);
            Request ack = invite;
            ack.method = "ACK";
            ack.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKack" + std::to_string(n);
            ack.to = c.ack_to;
            std::string text = ack.text();
            const std::string tag = "tag=1928301774\r\n";
            text.replace(text.find(tag), tag.size(), std::string("tag=") + c.ack_from_tag + "\r\n");
            stack_receipt_t receipt{};
            EXPECT_EQ(receive(text, 0, &receipt), c.expected);
            if (receipt.event != nullptr && c.expected == STACK_RECEIVE_ACK_NO_TRANSACTION) event_release(receipt.event);
            run_all();
            stack_release_all(stack, nullptr);
        }
    }
}

// From and To let go take their memory with them.
TEST_F(OptionsTest, FromAndToLetGoTakeTheirMemoryWithThem) {
    final_status = 200;
    size_t held[2] = {};
    for (int let_go = 0; let_go < 2; ++let_go) {
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_RELEASE_FROM_TO, let_go), 0);
        Request request;
        request.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKmem" + std::to_string(let_go);
        const size_t before = com_live_bytes();
        ASSERT_EQ(receive(request.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER);
        run_all();
        held[let_go] = com_live_bytes() - before;
        stack_release_all(stack, nullptr);
    }
    // The two copies hold about 300 bytes here.
    EXPECT_LT(held[1] + 200, held[0]) << held[0] << " bytes kept, " << held[1] << " with From and To let go";
}

// A final response that cannot be printed (no memory) stays parsed and is re-sent from there.
TEST_F(OptionsTest, AResponseThatCannotBePrintedStaysParsed) {
    ASSERT_EQ(stack_set_option(stack, STACK_OPTION_PRINT_RESPONSE, 1), 0);
    callbacks.ns_2xx_sent = fail_next_allocation;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    final_status = 200;
    Request request;
    ASSERT_EQ(receive(request.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    transaction_t *t = stack->tables[TXN_NONINVITE_SERVER][0];
    ASSERT_NE(t, nullptr);
    run_all();
    com_fail_after(-1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(t->last_response, nullptr);
    ASSERT_EQ(receive(request.text()), STACK_RECEIVE_QUEUED);
    run_all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].text, sent[0].text);
    ASSERT_EQ(resent_notices.size(), 1u);
    EXPECT_TRUE(resent_notices[0].stored_response);
}

// What transaction_keep_sent_text answered, by the status line of the response offered.
std::vector<std::pair<std::string, int>> offers;
cb_send_message_t recording_send = nullptr;
// Records the send, after offering for every response its printed text with one more header line,
// which shows which text a transaction kept.
int offering_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) {
    char *text = nullptr;
    size_t length = 0;
    if (msg->status_code != nullptr && message_to_str(msg, &text, &length) == 0 && text != nullptr) {
        std::string offered(text, length);
        com_free(text);
        offered.insert(offered.find("\r\n") + 2, "X-Offered: 1\r\n");
        offers.emplace_back(msg->status_code, transaction_keep_sent_text(t, msg, offered.data(), offered.size()));
    }
    return recording_send(t, msg, host, port, out_socket);
}

// A final response's text offered by the send callback is the one kept and
// re-sent under STACK_OPTION_PRINT_RESPONSE; without the option, or for a
// provisional response, the offer is refused and changes nothing.
TEST_F(OptionsTest, TheTextTheSendCallbackOffersIsTheOneKept) {
    struct OfferCase {
        const char *name;
        const char *method;
        int status;
        bool print_response;
    };
    const OfferCase cases[] = {
        {"non-INVITE 200", "OPTIONS", 200, true},
        {"INVITE 486", "INVITE", 486, true},
        {"INVITE 200", "INVITE", 200, true},
        {"non-INVITE 200, option off", "OPTIONS", 200, false},
    };
    recording_send = callbacks.send_message;
    callbacks.send_message = offering_send;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    EXPECT_EQ(transaction_keep_sent_text(nullptr, nullptr, "x", 1), -1);
    int n = 0;
    for (const OfferCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_PRINT_RESPONSE, c.print_response ? 1 : 0), 0);
        final_status = c.status;
        offers.clear();
        sent.clear();
        Request request;
        request.method = c.method;
        request.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKoffer" + std::to_string(n++);
        const bool invite = std::string(c.method) == "INVITE";
        ASSERT_EQ(receive(request.text()),
                  invite ? STACK_RECEIVE_NEW_INVITE_SERVER : STACK_RECEIVE_NEW_NONINVITE_SERVER);
        run_all();
        ASSERT_FALSE(offers.empty());
        for (const auto &[status, result] : offers)
            EXPECT_EQ(result, c.print_response && status[0] >= '2' ? 0 : -1) << status;
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().text.find("X-Offered"), std::string::npos) << "the first send is the callback's own";
        ASSERT_EQ(receive(request.text()), STACK_RECEIVE_QUEUED);
        run_all();
        EXPECT_EQ(sent.back().text.find("X-Offered") != std::string::npos, c.print_response);
        EXPECT_EQ(first_line(sent.back().text).substr(8, 3), std::to_string(c.status));
        stack_release_all(stack, nullptr);
    }
    offers.clear();
    offers.shrink_to_fit();
}

// An offer made by a send that then failed is gone when the send returns, not left for the thread's
// next send (the thread may make none): with the offer taken (option on) the stack holds no more
// blocks after the failed exchange than with it refused (option off).
TEST_F(OptionsTest, AnOfferOfAFailedSendEndsWithIt) {
    recording_send = callbacks.send_message;
    callbacks.send_message = offering_send;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    send_result = 111;
    std::size_t held[2] = {0, 0};
    for (int on = 0; on < 2; ++on) {
        ASSERT_EQ(stack_set_option(stack, STACK_OPTION_PRINT_RESPONSE, on), 0);
        offers.clear();
        Request request;
        request.via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bKofferfails" + std::to_string(on);
        ASSERT_EQ(receive(request.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER);
        run_all();
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].second, on ? 0 : -1);
        stack_release_all(stack, nullptr);
        held[on] = com_live_blocks();
    }
    send_result = 0;
    EXPECT_EQ(held[1], held[0]) << "the failed send's offer is still held";
    offers.clear();
    offers.shrink_to_fit();
}

}  // namespace
}  // namespace kestrum::test
