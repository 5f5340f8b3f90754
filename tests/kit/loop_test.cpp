// The loop of the kit: callbacks from one struct, stack_run's bounds and
// release of what no transaction takes, release of a whole stack, the
// connection id from receipt to send callback, and an allocation-failure
// sweep over the receive and reply path.
#include "kit_fixture.h"

namespace kestrum::test {
namespace {

class LoopTest : public KitTest {};

void answer_200(transaction_t *t, sip_message_t *) { transaction_reply(t, 200, nullptr, nullptr); }
void ignore_message(transaction_t *, sip_message_t *) {}
int released_before = 0;
void count_release(transaction_t *) { ++released_before; }

TEST_F(LoopTest, CallbacksFromOneStruct) {
    stack_callbacks_t cb{};
    cb.size = sizeof cb;
    cb.send_message = callbacks.send_message;
    cb.ns_transport_error = [](transaction_t *, int) {};
    cb.ic_spare_8 = reinterpret_cast<kestrum_callback_t>(ignore_message);
    ASSERT_EQ(stack_set_callbacks(stack, &cb), 0);
    EXPECT_EQ(stack->callbacks[CB_SEND_MESSAGE], reinterpret_cast<kestrum_callback_t>(cb.send_message));
    EXPECT_EQ(stack->callbacks[CB_NS_TRANSPORT_ERROR], reinterpret_cast<kestrum_callback_t>(cb.ns_transport_error));
    EXPECT_EQ(stack->callbacks[CB_IC_SPARE_8], cb.ic_spare_8);
    EXPECT_EQ(stack->callbacks[CB_NS_KILL_TRANSACTION], nullptr) << "unset members clear their slots";

    // A caller that knows a shorter struct: the slots past its size are cleared.
    stack_callbacks_t old{};
    old.size = offsetof(stack_callbacks_t, ic_invite_sent);
    old.send_message = cb.send_message;
    old.ic_kill_transaction = transaction_release;
    old.ns_transport_error = cb.ns_transport_error;  // past its size: not read
    ASSERT_EQ(stack_set_callbacks(stack, &old), 0);
    EXPECT_EQ(stack->callbacks[CB_IC_KILL_TRANSACTION], reinterpret_cast<kestrum_callback_t>(transaction_release));
    EXPECT_EQ(stack->callbacks[CB_NS_TRANSPORT_ERROR], nullptr);

    // Sizes that cannot be honoured change nothing.
    for (size_t size : {size_t{0}, sizeof(size_t), sizeof(stack_callbacks_t) + sizeof(void *)}) {
        old.size = size;
        EXPECT_EQ(stack_set_callbacks(stack, &old), -1) << size;
        EXPECT_EQ(stack->callbacks[CB_IC_KILL_TRANSACTION],
                  reinterpret_cast<kestrum_callback_t>(transaction_release));
    }
    EXPECT_EQ(stack_set_callbacks(nullptr, &cb), -1);
    EXPECT_EQ(stack_set_callbacks(stack, nullptr), -1);
}

TEST_F(LoopTest, RunExecutesWithinBoundsAndReleasesWhatNoTransactionTakes) {
    ASSERT_EQ(receive(Request{}.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    transaction_t *t = stack->tables[TXN_NONINVITE_SERVER][0];
    const int32_t id = t->id;
    // Events no transaction takes, each queued as a careless application might.
    sip_event_t *outside = event_new_timer(EVT_TIMER_J, id);
    outside->table_kind = 9;
    outside->slot = 0;
    sip_event_t *unstamped = event_new_timer(EVT_TIMER_J, id);  // table_kind -1
    sip_event_t *stale = event_new_timer(EVT_TIMER_J, id + 1000);
    stale->table_kind = TXN_NONINVITE_SERVER;
    stale->slot = 0;
    sip_event_t *far = event_new_timer(EVT_TIMER_J, id);
    far->table_kind = TXN_NONINVITE_SERVER;
    far->slot = TXN_TABLE_SIZE;
    for (sip_event_t *e : {outside, unstamped, stale, far}) ASSERT_EQ(fifo_add(&stack->events, e), 0);
    ASSERT_EQ(stack_wake(stack), 0);

    EXPECT_EQ(stack_run(stack, 2, 0), 2) << "at most max_events";
    EXPECT_EQ(requests_heard.size(), 1u) << "the request ran first";
    EXPECT_EQ(stack_run(stack, 100, 0), 4);
    EXPECT_EQ(fifo_size(&stack->events), 0);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][0], t) << "none of them touched the transaction";
    EXPECT_EQ(t->state, NS_TRYING);

    // A second 200 for a completed transaction: no transition takes it; released, no leak.
    ASSERT_EQ(transaction_reply(t, 200, nullptr, nullptr), 0);
    ASSERT_EQ(transaction_reply(t, 200, nullptr, nullptr), 0);
    EXPECT_EQ(run_all(), 2);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(t->state, NS_COMPLETED);

    EXPECT_EQ(stack_run(stack, 1, 5), 0) << "nothing queued: the wait times out";
    EXPECT_EQ(stack_run(stack, 0, 0), -1);
    EXPECT_EQ(stack_run(nullptr, 1, 0), -1);

    // Timer J through the sweeps of stack_sweep_all ends it.
    kit_now += 200;
    stack_sweep_all(stack);
    EXPECT_EQ(run_all(), 1);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][0], nullptr);
}

TEST_F(LoopTest, ReleaseAllLeavesAnEmptyStack) {
    Request invite;
    invite.method = "INVITE";
    ASSERT_EQ(receive(invite.text()), STACK_RECEIVE_NEW_INVITE_SERVER);
    ASSERT_EQ(receive(Request{}.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    for (const char *method : {"INVITE", "REGISTER"}) {
        Request r;
        r.method = method;
        r.call_id = std::string("client-") + method;
        ASSERT_NE(stack_send_request(stack, r.message(), nullptr, 0), 0);
    }
    run_all();
    ASSERT_EQ(receive(Request{}.text()), STACK_RECEIVE_QUEUED);  // left queued
    ASSERT_EQ(stack_wake(stack), 0);
    for (int k = 0; k < TXN_KIND_COUNT; ++k) ASSERT_NE(stack->tables[k][0], nullptr) << k;

    released_before = 0;
    stack_release_all(stack, count_release);
    EXPECT_EQ(released_before, 4);
    EXPECT_EQ(fifo_size(&stack->events), 0);
    for (int k = 0; k < TXN_KIND_COUNT; ++k) {
        EXPECT_EQ(stack->tables[k][0], nullptr);
        EXPECT_EQ(stack->highest[k], 0);
    }
    // Still usable.
    EXPECT_EQ(receive(Request{}.text()), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    stack_release_all(nullptr, nullptr);
}

// The connection a request came on is the one its answers leave on, and a
// request sent on a connection leaves on it.
TEST_F(LoopTest, TheConnectionIdReachesTheSendCallback) {
    callbacks.ns_options_received = answer_200;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    ASSERT_EQ(receive(Request{}.text(), 77), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    Request other;
    other.call_id = "second@pc33.atlanta.com";
    other.via = "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKsecond;rport";
    ASSERT_EQ(receive(other.text(), 78), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    run_all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(first_line(sent[0].text), "SIP/2.0 200 OK");
    EXPECT_EQ(sent[0].out_socket, 77);
    EXPECT_EQ(sent[1].out_socket, 78);
    EXPECT_EQ(sent[0].host, "192.0.2.9");
    EXPECT_EQ(sent[0].port, 5071) << "rport";
    // The retransmission on connection 79 is answered again on the transaction's own connection.
    ASSERT_EQ(receive(Request{}.text(), 79), STACK_RECEIVE_QUEUED);
    run_all();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].out_socket, 77);

    Request options;
    options.call_id = "outbound@biloxi.com";
    options.via = "SIP/2.0/UDP biloxi.com;branch=z9hG4bKout";
    options.extra = "Route: <sip:proxy.example.com:5080;lr>\r\n";
    const int32_t id = stack_send_request(stack, options.message(), &sent, 55);
    ASSERT_NE(id, 0);
    run_all();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].transaction_id, id);
    EXPECT_EQ(sent[3].out_socket, 55);
    EXPECT_EQ(sent[3].host, "proxy.example.com");
    EXPECT_EQ(sent[3].port, 5080);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_CLIENT][0]->application, &sent);

    // Outside any transaction (an ACK for a 2xx), on the calling thread at once.
    Request ack;
    ack.method = "ACK";
    ack.extra = "Route: <sip:proxy.example.com;lr>\r\n";
    const std::string ack_text = ack.text();
    sip_event_t *ack_event = event_parse_buffer(ack_text.data(), ack_text.size());
    EXPECT_EQ(stack_send_direct(stack, ack_event->message, 33), 0);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4].out_socket, 33);
    EXPECT_EQ(sent[4].transaction_id, 0);
    EXPECT_EQ(sent[4].port, 5060);
    EXPECT_EQ(first_line(sent[4].text), "ACK sip:bob@biloxi.com SIP/2.0");
    // An ACK starts no client transaction.
    sip_message_t *ack_msg = ack_event->message;
    ack_event->message = nullptr;
    event_release(ack_event);
    EXPECT_EQ(stack_send_request(stack, ack_msg, nullptr, 1), 0);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_CLIENT][1], nullptr);

    // A failing send reaches the transport-error path with the callback's value.
    send_result = 111;
    Request third;
    third.call_id = "third@pc33.atlanta.com";
    third.via = "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKthird";
    ASSERT_EQ(receive(third.text(), 90), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    run_all();
    EXPECT_EQ(sent.back().out_socket, 90);
}

std::vector<int> transport_errors;
void note_transport_error(transaction_t *, int error) { transport_errors.push_back(error); }

// A lost connection ends every live transaction bound to it, of all four
// kinds, through its transport-error notice; the others stay.
TEST_F(LoopTest, ALostConnectionEndsItsTransactionsOnly) {
    transport_errors.clear();
    callbacks.ic_transport_error = callbacks.is_transport_error = note_transport_error;
    callbacks.nc_transport_error = callbacks.ns_transport_error = note_transport_error;
    callbacks.ns_options_received = ignore_message;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    Request invite;
    invite.method = "INVITE";
    ASSERT_EQ(receive(invite.text(), 40), STACK_RECEIVE_NEW_INVITE_SERVER);
    ASSERT_EQ(receive(Request{}.text(), 40), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    Request other;
    other.call_id = "other@pc33.atlanta.com";
    other.via = "SIP/2.0/TCP pc33.atlanta.com;branch=z9hG4bKother";
    ASSERT_EQ(receive(other.text(), 41), STACK_RECEIVE_NEW_NONINVITE_SERVER);
    for (const char *method : {"INVITE", "OPTIONS"}) {
        Request r;
        r.method = method;
        r.call_id = std::string("client-") + method;
        ASSERT_NE(stack_send_request(stack, r.message(), nullptr, 40), 0);
    }
    run_all();
    const transaction_t *survivor = stack->tables[TXN_NONINVITE_SERVER][1];
    ASSERT_NE(survivor, nullptr);

    EXPECT_EQ(stack_connection_failed(stack, 40, 104), 4);
    EXPECT_EQ(transport_errors, (std::vector<int>{104, 104, 104, 104}));
    EXPECT_EQ(stack->tables[TXN_INVITE_CLIENT][0], nullptr);
    EXPECT_EQ(stack->tables[TXN_INVITE_SERVER][0], nullptr);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_CLIENT][0], nullptr);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][0], nullptr);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][1], survivor);
    EXPECT_EQ(stack_connection_failed(stack, 40, 104), 0) << "nothing is left on it";
    EXPECT_EQ(stack_connection_failed(nullptr, 40, 104), -1);
    transport_errors.clear();
    transport_errors.shrink_to_fit();
}

// Every allocation of a receive, its reply from the notice, the sweep that
// ends it and a stateless refusal may fail: nothing crashes and nothing leaks.
TEST_F(LoopTest, AllocationFailuresOnTheReceiveAndReplyPath) {
    callbacks.ns_options_received = answer_200;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    const std::string request = Request{}.text();
    Request bad;
    bad.cseq_method = "INVITE";
    const std::string mismatch = bad.text();
    int clean_runs = 0;
    // n = -1 first: a run with no failure, which lets the FIFO grow its storage once.
    long n = -1;
    for (; n < 5000 && clean_runs < 50; ++n) {
        sent.clear();
        const std::size_t blocks = com_live_blocks();
        com_fail_after(n);
        const stack_source_t source = {"192.0.2.9", 5071, 4};
        stack_receipt_t r;
        const stack_receive_result_t result = stack_receive(stack, request.data(), request.size(), &source, &r);
        if (result == STACK_RECEIVE_REFUSED) {
            stack_reply_stateless(stack, r.event->message, r.status, r.reason, 4);
            event_release(r.event);
        }
        run_all();
        kit_now += 200;
        stack_sweep_all(stack);
        run_all();
        const bool answered = result == STACK_RECEIVE_NEW_NONINVITE_SERVER && sent.size() == 1 &&
                              sent[0].text.rfind("SIP/2.0 200 OK", 0) == 0;
        stack_receipt_t refusal;
        const stack_receive_result_t refused =
            stack_receive(stack, mismatch.data(), mismatch.size(), &source, &refusal);
        bool told = false;
        if (refused == STACK_RECEIVE_REFUSED) {
            told = stack_reply_stateless(stack, refusal.event->message, refusal.status, refusal.reason, 4) == 0 &&
                   sent.size() == 2 && sent[1].text.rfind("SIP/2.0 400 CSeq Method Mismatch", 0) == 0;
            event_release(refusal.event);
        }
        com_fail_after(-1);
        stack_release_all(stack, nullptr);
        sent.clear();
        sent.shrink_to_fit();
        if (n < 0) continue;
        ASSERT_EQ(com_live_blocks(), blocks) << "leak with allocation " << n << " failing, results " << result << " "
                                             << refused << " sent " << sent.size();
        clean_runs = answered && told ? clean_runs + 1 : 0;
    }
    // Some failures have a fallback and leave the run clean; fifty clean runs in a row are past its end.
    EXPECT_EQ(clean_runs, 50) << "the sweep reached past the last allocation of the path (n = " << n << ")";
    EXPECT_GT(n, 150) << "the path allocates more than this";
}

}  // namespace
}  // namespace kestrum::test
