// Stress across threads: 8 producers start 100000 transactions of all four
// kinds on one stack (waiting while a table is full), one sweeper moves the
// clock and runs the sweeps, two executors drain the FIFO; a tenth of the sends
// fail. Every transaction must end with exactly one kill notice and the right
// notices, nothing may leak, and ThreadSanitizer must report nothing.
#include "kestrum_test.h"

#include <kestrum/proto2.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "world.h"

namespace kestrum::test {
namespace {

using reliability::World;
using reliability::world_clock;

constexpr int kProducers = 8;
constexpr int kExecutors = 2;
constexpr int kTransactions = 100000;
constexpr int kLive = 800;  // live transactions, all kinds

class ReliabilityThreads : public LeakChecked {
protected:
    static void SetUpTestSuite() {
        global_init();
        global_set_clock(reliability::read_world_clock);
    }
    static void TearDownTestSuite() { global_set_clock(nullptr); }
};

TEST_F(ReliabilityThreads, EveryTransactionOfEveryKindEndsOnce) {
    World w(kTransactions);
    w.set_fail_per_mille(100);
    std::atomic<int> started{0}, refused{0}, errors{0}, producing{kProducers};
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {  // a producer
            for (int i = p; i < kTransactions && !late(); i += kProducers) {
                // Keep the tables short, so that the linear lookups stay short;
                // full tables are the single-threaded tests' business.
                while (started - w.ended() > kLive && !late()) std::this_thread::yield();
                int r;
                // A full table refuses cleanly; the producer waits for transactions to end.
                while ((r = w.start(i)) == 0 && !late()) {
                    ++refused;
                    std::this_thread::yield();
                }
                if (r == 1) ++started;
                if (r < 0) ++errors;
            }
            --producing;
        });
    threads.emplace_back([&] {  // the sweeper: five simulated seconds per round
        while (!stop && !late()) {
            // Backpressure: let the executors catch up before the next second.
            if (fifo_size(&w.stack()->events) > 20000) {
                std::this_thread::yield();
                continue;
            }
            world_clock += 5;
            w.sweep();
            std::this_thread::yield();
        }
    });
    for (int e = 0; e < kExecutors; ++e)
        threads.emplace_back([&] {
            while (!stop) w.step(true, 5);
        });

    while (!late() && (producing > 0 || w.ended() < started)) std::this_thread::yield();
    stop = true;
    for (auto &t : threads) t.join();
    w.drain();

    EXPECT_FALSE(late()) << "not done in time: " << w.ended() << " of " << started << " ended";
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(started.load(), kTransactions);
    EXPECT_EQ(w.ended(), kTransactions);
    int failures = 0, failed_sends = 0;
    for (int i = 0; i < kTransactions && failures < 5; ++i) {
        const std::string problem = w.verify(i);
        if (!problem.empty()) ++failures;
        EXPECT_EQ(problem, "");
        failed_sends += w.record(i).failed_sends;
    }
    EXPECT_GT(failed_sends, 0);
    RecordProperty("refused_creations", refused.load());
    RecordProperty("simulated_seconds", world_clock.load());
}

}  // namespace
}  // namespace kestrum::test
