// The thread model of stack.h through the kit: a receiving thread, a runner
// answering from the notices and a sweeper, all at once on one stack.
#include "kit_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrum::test {
namespace {

class KitThreadsTest : public KitTest {};

std::atomic<int> answered{0};
void answer(transaction_t *t, sip_message_t *) {
    if (transaction_reply(t, 200, nullptr, nullptr) == 0) answered.fetch_add(1);
}

TEST_F(KitThreadsTest, ReceiverRunnerAndSweeperAtOnce) {
    constexpr int requests = 2000;
    callbacks.ns_options_received = answer;
    ASSERT_EQ(stack_set_callbacks(stack, &callbacks), 0);
    answered = 0;
    std::atomic<bool> receiving{true};
    std::atomic<int> received{0};

    std::thread runner([&] {
        while (receiving.load() || fifo_size(&stack->events) > 0) stack_run(stack, 32, 5);
    });
    std::thread sweeper([&] {
        // Sweeps run about every millisecond (an application sweeps every
        // second): a sweeper spinning without pause only starves the others of the table mutexes.
        while (receiving.load()) {
            stack_sweep_all(stack);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread receiver([&] {
        for (int i = 0; i < requests; ++i) {
            Request r;
            r.call_id = "threads-" + std::to_string(i);
            r.via = "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKthr" + std::to_string(i) + ";rport";
            const std::string text = r.text();
            // Each request twice: the retransmission finds its transaction, whatever the runner is doing.
            const stack_source_t source = {"192.0.2.9", 5071, i};
            for (int copy = 0; copy < 2; ++copy) {
                const stack_receive_result_t result =
                    stack_receive(stack, text.data(), text.size(), &source, nullptr);
                if (result == STACK_RECEIVE_NEW_NONINVITE_SERVER || result == STACK_RECEIVE_QUEUED)
                    received.fetch_add(1);
            }
        }
        receiving = false;
        stack_wake(stack);
    });
    receiver.join();
    sweeper.join();
    runner.join();

    EXPECT_EQ(received.load(), 2 * requests);
    EXPECT_EQ(answered.load(), requests);
    int live = 0;
    for (const transaction_t *t : stack->tables[TXN_NONINVITE_SERVER]) live += t != nullptr;
    EXPECT_EQ(live, requests) << "one transaction per request, none twice";
    // Every 200 left on the connection its request came on.
    std::vector<int> per_connection(requests, 0);
    for (const Sent &s : sent)
        if (s.text.rfind("SIP/2.0 200", 0) == 0 && s.out_socket >= 0 && s.out_socket < requests)
            ++per_connection[static_cast<std::size_t>(s.out_socket)];
    int once = 0;
    for (int n : per_connection) once += n >= 1;
    EXPECT_EQ(once, requests);

    kit_now += 200;
    stack_sweep_all(stack);
    run_all();
    live = 0;
    for (const transaction_t *t : stack->tables[TXN_NONINVITE_SERVER]) live += t != nullptr;
    EXPECT_EQ(live, 0) << "timer J ended every one";
}

// Requests sent from any thread while the runner looks for the transactions of
// a lost connection: the connection is read and written under the table mutex
// (ThreadSanitizer watches), and exactly the transactions sent on it end.
TEST_F(KitThreadsTest, SendersAndALostConnectionAtOnce) {
    constexpr int requests = 400;
    std::atomic<bool> sending{true};
    std::thread runner([&] {
        while (sending.load() || fifo_size(&stack->events) > 0) {
            stack_run(stack, 32, 1);
            stack_connection_failed(stack, -1, 5);  // no transaction uses -1
        }
    });
    int sent_on_seven = 0;
    for (int i = 0; i < requests; ++i) {
        Request r;
        r.call_id = "send-" + std::to_string(i);
        sip_message_t *msg = r.message();
        ASSERT_NE(msg, nullptr);
        const int32_t connection = i % 2 == 0 ? 7 : 8;
        ASSERT_NE(stack_send_request(stack, msg, nullptr, connection), 0);
        sent_on_seven += connection == 7;
    }
    sending = false;
    stack_wake(stack);
    runner.join();
    EXPECT_EQ(stack_connection_failed(stack, 7, 5), sent_on_seven);
    int live = 0;
    for (const transaction_t *t : stack->tables[TXN_NONINVITE_CLIENT]) live += t != nullptr && t->out_socket == 8;
    EXPECT_EQ(live, requests - sent_on_seven);
}

}  // namespace
}  // namespace kestrum::test
