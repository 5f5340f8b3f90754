// Responses of the kit: what they copy from the request (RFC 3261 8.2.6,
// 12.1.1), their To tag, and ownership of what is handed over.
#include "kit_fixture.h"

namespace kestrum::test {
namespace {

// Fixture for reading responses back. server pushes a request through the stack until its
// transaction exists, print and tag copy text out of a message, and release frees a message that
// was not handed over to the stack.
class ReplyTest : public KitTest {
protected:
    // The transaction made by receiving text, its request taken (first event run).
    transaction_t *server(const std::string &text, txn_kind_t kind) {
        // The comparison relies on the order of the enum: a server result of either kind must not
        // be lower than STACK_RECEIVE_NEW_INVITE_SERVER.
        EXPECT_GE(receive(text), STACK_RECEIVE_NEW_INVITE_SERVER);
        run_all();
        // Slot 0 is read whatever the text created. When an earlier transaction of this kind still
        // lives, the caller has to check which one it got.
        transaction_t *t = stack->tables[kind][0];
        EXPECT_NE(t, nullptr);
        // EXPECT_NE does not stop the function, so t may still be null here and is tested again
        // before use.
        EXPECT_NE(t ? t->request : nullptr, nullptr);
        return t;
    }
    static std::string print(const sip_message_t *msg) {
        char *text = nullptr;
        size_t length = 0;
        EXPECT_EQ(message_to_str(msg, &text, &length), 0);
        std::string out = text != nullptr ? std::string(text, length) : "";
        com_free(text);
        return out;
    }
    // Gives "" for a missing To, a To without tag and a tag without value alike, so an empty
    // result does not tell these apart.
    static std::string tag(const sip_message_t *msg) {
        sip_param_t *p = nullptr;
        if (msg->to == nullptr || param_get_byname(&msg->to->params, "tag", &p) != 0 || p->value == nullptr) return "";
        return p->value;
    }
    // message_free releases what the message holds and com_free the struct itself, so both are
    // needed, in this order.
    static void release(sip_message_t *msg) {
        message_free(msg);
        com_free(msg);
    }
};

TEST_F(ReplyTest, AResponseCopiesViasInOrderAndRecordRouteOnlyWhenItMakesADialog) {
    Request invite;
    invite.method = "INVITE";
    // Two Vias share one line and the third comes in a line of its own further down, so the order
    // is tested within a list and across header lines.
    invite.via = "SIP/2.0/UDP proxy2.example.com;branch=z9hG4bK2, SIP/2.0/UDP proxy1.example.com;branch=z9hG4bK1";
    invite.extra = "Record-Route: <sip:proxy2.example.com;lr>, <sip:proxy1.example.com;lr>\r\n"
                   "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK0\r\n";
    transaction_t *t = server(invite.text(), TXN_INVITE_SERVER);
    ASSERT_NE(t, nullptr);

    sip_message_t *trying = nullptr;
    ASSERT_EQ(transaction_build_response(t, 100, nullptr, nullptr, &trying), 0);
    EXPECT_EQ(tag(trying), "") << "100 Trying needs no tag";
    EXPECT_EQ(list_size(&trying->record_routes), 0) << "a 100 makes no dialog";
    release(trying);

    sip_message_t *ringing = nullptr;
    ASSERT_EQ(transaction_build_response(t, 180, nullptr, nullptr, &ringing), 0);
    const std::string text = print(ringing);
    EXPECT_EQ(first_line(text), "SIP/2.0 180 Ringing");
    const auto v2 = text.find("proxy2.example.com;branch=z9hG4bK2");
    const auto v1 = text.find("proxy1.example.com;branch=z9hG4bK1");
    const auto v0 = text.find("pc33.atlanta.com;branch=z9hG4bK0");
    ASSERT_NE(v0, std::string::npos) << text;
    // npos is the largest size_t, so with v0 known to be found, a missing v1 or v2 fails one of
    // these two comparisons as well.
    EXPECT_LT(v2, v1);
    EXPECT_LT(v1, v0);
    EXPECT_NE(text.find("received=192.0.2.9"), std::string::npos) << "the top Via as marked";
    EXPECT_EQ(list_size(&ringing->record_routes), 2);
    EXPECT_NE(text.find("Call-ID: a84b4c76e66710@pc33.atlanta.com"), std::string::npos);
    EXPECT_NE(text.find("CSeq: 314159 INVITE"), std::string::npos);
    EXPECT_NE(text.find("From: Alice <sip:alice@atlanta.com>;tag=1928301774"), std::string::npos);
    // Copied into a string now, because ringing belongs to the stack once it is queued and must
    // not be read afterwards.
    const std::string ringing_tag = tag(ringing);
    EXPECT_EQ(ringing_tag.size(), 16u);
    ASSERT_EQ(transaction_queue_response(t, ringing), 0);
    run_all();
    ASSERT_EQ(sent.size(), 1u);

    // The 200 of the same INVITE carries the tag its 180 gave.
    sip_message_t *ok = nullptr;
    ASSERT_EQ(transaction_build_response(t, 200, "Fine", nullptr, &ok), 0);
    EXPECT_EQ(tag(ok), ringing_tag);
    EXPECT_EQ(first_line(print(ok)), "SIP/2.0 200 Fine");
    EXPECT_EQ(list_size(&ok->record_routes), 2);
    release(ok);
    // A 486 makes no dialog.
    sip_message_t *busy = nullptr;
    // A tag passed by the caller wins over the one the transaction already gave with its 180.
    ASSERT_EQ(transaction_build_response(t, 486, nullptr, "given", &busy), 0);
    EXPECT_EQ(tag(busy), "given");
    EXPECT_EQ(list_size(&busy->record_routes), 0);
    release(busy);

    // A request inside a dialog keeps its tag, and its 200 copies no Record-Route.
    Request reinvite = invite;
    // A new Call-ID and a new branch make this a second transaction and not a retransmission of
    // the first. The copied extra still holds two Record-Route values, so the 0 below is not for
    // want of any.
    reinvite.call_id = "in-dialog@pc33.atlanta.com";
    reinvite.to = "Bob <sip:bob@biloxi.com>;tag=dlg";
    reinvite.via = "SIP/2.0/UDP proxy2.example.com;branch=z9hG4bK2b";
    transaction_t *t2 = server(reinvite.text(), TXN_INVITE_SERVER);
    ASSERT_NE(t2, nullptr);
    // The first INVITE may still occupy slot 0, in which case server returned it again and the new
    // transaction is in slot 1.
    if (t2 == t) t2 = stack->tables[TXN_INVITE_SERVER][1];
    ASSERT_NE(t2, nullptr);
    // The To tag of the request, dlg, takes precedence over the tag argument.
    ASSERT_EQ(transaction_build_response(t2, 200, nullptr, "ignored", &ok), 0);
    EXPECT_EQ(tag(ok), "dlg");
    EXPECT_EQ(list_size(&ok->record_routes), 0);
    release(ok);
}

TEST_F(ReplyTest, FreshTagsDiffer) {
    const std::string text = Request{}.text();
    sip_event_t *event = event_parse_buffer(text.data(), text.size());
    ASSERT_NE(event, nullptr);
    sip_message_t *a = nullptr, *b = nullptr;
    // No transaction is involved that could remember a tag, so two answers to the same request get
    // two different ones.
    ASSERT_EQ(request_build_response(event->message, 200, nullptr, nullptr, &a), 0);
    ASSERT_EQ(request_build_response(event->message, 200, nullptr, nullptr, &b), 0);
    EXPECT_NE(tag(a), tag(b));
    EXPECT_EQ(list_size(&a->record_routes), 0) << "a stateless answer makes no dialog";
    release(a);
    release(b);
    event_release(event);
}

TEST_F(ReplyTest, WhatCannotBeAnsweredAndWhoOwnsWhat) {
    transaction_t *t = server(Request{}.text(), TXN_NONINVITE_SERVER);
    ASSERT_NE(t, nullptr);
    // A non-null start value shows that a failed call clears out. Only the first round proves
    // this, since out is null from then on.
    sip_message_t *out = reinterpret_cast<sip_message_t *>(&out);
    // Values on both sides of the range 100 to 699, and a valid code with its sign turned.
    for (int status : {0, 99, 700, -200}) {
        EXPECT_EQ(transaction_build_response(t, status, nullptr, nullptr, &out), -1) << status;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(transaction_build_response(nullptr, 200, nullptr, nullptr, &out), -1);
    EXPECT_EQ(transaction_reply(nullptr, 200, nullptr, nullptr), -1);
    EXPECT_EQ(request_build_response(nullptr, 200, nullptr, nullptr, &out), -1);
    // A response is no request to answer.
    ASSERT_EQ(transaction_build_response(t, 200, nullptr, nullptr, &out), 0);
    sip_message_t *again = nullptr;
    EXPECT_EQ(request_build_response(out, 200, nullptr, nullptr, &again), -1);
    // Queued for nothing, or a request passed as response: taken and released all the same (leak check).
    EXPECT_EQ(transaction_queue_response(nullptr, out), -1);
    const std::string text = Request{}.text();
    sip_event_t *event = event_parse_buffer(text.data(), text.size());
    sip_message_t *request = event->message;
    // Detaching the message keeps event_release from freeing it, so the test owns request and can
    // hand it over below.
    event->message = nullptr;
    event_release(event);
    EXPECT_EQ(transaction_queue_response(t, request), -1);
    EXPECT_EQ(fifo_size(&stack->events), 0);

    // A client transaction has no request to answer: send one and try.
    const int32_t id = stack_send_request(stack, Request{.call_id = "client@x"}.message(), nullptr, 3);
    ASSERT_NE(id, 0);
    run_all();
    transaction_t *client = stack->tables[TXN_NONINVITE_CLIENT][0];
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(transaction_reply(client, 200, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace kestrum::test
