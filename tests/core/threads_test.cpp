// Threads: producers parse and add events for many distinct transactions
// while one thread moves the clock and sweeps and others execute from the
// FIFO. Every transaction must end with exactly one kill notice and nothing
// may leak. Run it under ThreadSanitizer too.
#include "kestrum_test.h"

#include <kestrum/proto2.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::test {
namespace {

constexpr int producers = 3;
constexpr int executors = 3;
constexpr int per_producer = 200;  // each: one OPTIONS received, one REGISTER sent
constexpr int total = producers * per_producer * 2;

// What the application keeps per transaction; it outlives the transaction.
struct App {
    std::atomic<bool> busy{false};  // an executor is running one of its events
    std::atomic<int> kills{0};
    int index = 0;
};

std::atomic<int32_t> clock_now{1000};
int32_t read_clock() { return clock_now.load(); }

sip_stack_t *the_stack = nullptr;
std::atomic<int> kills_seen{0};
std::atomic<int> sends{0};
std::atomic<int> failures{0};

std::string server_request(int n) {
    return "OPTIONS sip:bob@biloxi.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKs" + std::to_string(n) + "\r\n"
           "To: <sip:bob@biloxi.com>\r\nFrom: <sip:alice@atlanta.com>;tag=88\r\n"
           "Call-ID: " + std::to_string(100000 + n) + "@pc33.atlanta.com\r\nCSeq: 1 OPTIONS\r\n"
           "Content-Length: 0\r\n\r\n";
}

std::string response_to(const sip_message_t *request, const char *status) {
    sip_via_t *via = nullptr;
    message_get_via(request, 0, &via);
    sip_param_t *param = nullptr;
    param_get_byname(&via->params, "branch", &param);
    return std::string("SIP/2.0 ") + status + " OK\r\n"
           "Via: SIP/2.0/UDP " + via->host + ";branch=" + param->value + "\r\n"
           "To: <sip:x@y>;tag=99\r\nFrom: <sip:alice@atlanta.com>;tag=88\r\n"
           "Call-ID: " + request->call_id->number + "@" + request->call_id->host + "\r\n"
           "CSeq: " + request->cseq->number + " " + request->cseq->method + "\r\nContent-Length: 0\r\n\r\n";
}

std::string client_request(int n) {
    return "REGISTER sip:registrar.biloxi.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKc" + std::to_string(n) + "\r\n"
           "To: <sip:bob@biloxi.com>\r\nFrom: <sip:bob@biloxi.com>;tag=77\r\n"
           "Call-ID: " + std::to_string(500000 + n) + "@pc33.atlanta.com\r\nCSeq: 1 REGISTER\r\n"
           "Content-Length: 0\r\n\r\n";
}

// The application answers every OPTIONS with a 200 from inside the notice.
void options_received(transaction_t *t, sip_message_t *request) {
    sip_event_t *ok = event_parse(response_to(request, "200").c_str());
    if (ok == nullptr) {
        failures++;
        return;
    }
    ok->type = event_type_outgoing(ok->message);
    ok->transaction_id = t->id;
    if (stack_add_event(t->stack, ok) != 0) {
        failures++;
        message_free(ok->message);
        com_free(ok->message);
        com_free(ok);
    }
}

// The "network": a REGISTER sent is answered at once by a 200 that comes back as a received message.
int send_message(transaction_t *, sip_message_t *msg, const char *, int, int) {
    sends++;
    if (msg->sip_method != nullptr && std::string(msg->sip_method) == "REGISTER") {
        sip_event_t *ok = event_parse(response_to(msg, "200").c_str());
        if (ok == nullptr || stack_add_event(the_stack, ok) != 0) {
            failures++;
            if (ok != nullptr) {
                message_free(ok->message);
                com_free(ok->message);
                com_free(ok);
            }
        }
    }
    return 0;
}

void kill(transaction_t *t) {
    auto *app = static_cast<App *>(transaction_get_application(t));
    app->kills++;
    kills_seen++;
    transaction_free(t);
    com_free(t);
}

void drop(sip_event_t *event) {
    message_free(event->message);
    com_free(event->message);
    com_free(event);
}

// Finds the event's transaction under its table mutex and claims it; NULL when it is gone.
// An event whose transaction is busy on another executor goes back to the FIFO.
transaction_t *claim(sip_event_t *event, bool *requeued) {
    *requeued = false;
    const int32_t kind = event->table_kind;
    if (kind < 0 || kind >= TXN_KIND_COUNT || event->slot < 0 || event->slot >= TXN_TABLE_SIZE) return nullptr;
    table_lock(kind);
    transaction_t *t = the_stack->tables[kind][event->slot];
    if (t != nullptr && t->id == event->transaction_id) {
        auto *app = static_cast<App *>(t->application);
        bool expected = false;
        if (!app->busy.compare_exchange_strong(expected, true)) {
            fifo_add(&the_stack->events, event);
            *requeued = true;
            t = nullptr;
        }
    } else {
        t = nullptr;
    }
    table_unlock(kind);
    return t;
}

// With STACK_OPTION_SWEEP_DUE off and on: the sweeps' seconds are marked by executors on other threads.
class ThreadsTest : public LeakChecked, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadsTest, ManyTransactionsOnManyThreads) {
    clock_now = 1000;
    kills_seen = 0;
    sends = 0;
    failures = 0;
    global_init();
    global_set_clock(read_clock);
    ASSERT_EQ(stack_init(&the_stack), 0);
    ASSERT_EQ(stack_set_option(the_stack, STACK_OPTION_SWEEP_DUE, GetParam()), 0);
    stack_set_cb_send_message(the_stack, send_message);
    stack_set_cb_ns_options_received(the_stack, options_received);
    stack_set_cb_ns_kill_transaction(the_stack, kill);
    stack_set_cb_nc_kill_transaction(the_stack, kill);

    std::unique_ptr<App[]> apps(new App[total]);
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                const int n = p * per_producer + i;
                for (int side = 0; side < 2; ++side) {
                    App &app = apps[2 * n + side];
                    app.index = 2 * n + side;
                    sip_event_t *event = event_parse(side == 0 ? server_request(n).c_str() : client_request(n).c_str());
                    if (event == nullptr) {
                        failures++;
                        continue;
                    }
                    if (side == 1) event->type = event_type_outgoing(event->message);
                    if (stack_add_event(the_stack, event) == 0) failures++;  // every transaction is new
                    transaction_t *t = stack_create_transaction(the_stack, event);
                    if (t == nullptr) {
                        failures++;
                        drop(event);
                        continue;
                    }
                    // Set before the first event is queued, so the executors see it.
                    transaction_set_application(t, &app);
                    transaction_add_event(t, event);
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            // Let the executors keep up: every sweep re-queues each expired timer until it is executed.
            if (fifo_size(&the_stack->events) > 64) {
                std::this_thread::yield();
                continue;
            }
            clock_now++;
            stack_sweep_invite_client(the_stack);
            stack_sweep_invite_server(the_stack);
            stack_sweep_noninvite_client(the_stack);
            stack_sweep_noninvite_server(the_stack);
            std::this_thread::yield();
        }
    });
    for (int e = 0; e < executors; ++e) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto *event = static_cast<sip_event_t *>(fifo_timed_get(&the_stack->events, 5));
                if (event == nullptr) continue;
                bool requeued = false;
                transaction_t *t = claim(event, &requeued);
                if (requeued) {
                    std::this_thread::yield();
                    continue;
                }
                if (t == nullptr) {
                    drop(event);  // a timer repeated for a transaction already ended
                    continue;
                }
                auto *app = static_cast<App *>(t->application);
                transaction_execute(t, event);  // may end and release t
                app->busy.store(false);
            }
        });
    }
    // Wait until every transaction has ended (bounded, so a fault fails instead of hanging).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (kills_seen.load() < total && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (std::thread &thread : threads) thread.join();

    while (void *event = fifo_tryget(&the_stack->events)) drop(static_cast<sip_event_t *>(event));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(kills_seen.load(), total);
    for (int i = 0; i < total; ++i) EXPECT_EQ(apps[i].kills.load(), 1) << "transaction " << i;
    EXPECT_GE(sends.load(), total);  // one 200 per OPTIONS, at least one REGISTER each
    for (int k = 0; k < TXN_KIND_COUNT; ++k)
        for (transaction_t *t : the_stack->tables[k]) EXPECT_EQ(t, nullptr);
    stack_free(the_stack);
    com_free(the_stack);
    the_stack = nullptr;
    global_release();
    global_set_clock(nullptr);
}

INSTANTIATE_TEST_SUITE_P(SweepDue, ThreadsTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace kestrum::test
