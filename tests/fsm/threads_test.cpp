// Sweeps on one thread while another thread runs the machines' actions on the
// same transactions and a third moves the clock: every transaction ends with
// exactly one kill notice and nothing leaks. Run under ThreadSanitizer it
// checks that the timer fields and states are shared safely.
#include <atomic>
#include <thread>

#include "fsm_harness.h"

namespace fsmtest {
namespace {

void set_clock(int32_t value) { std::atomic_ref<int32_t>(g_now).store(value, std::memory_order_relaxed); }

class Threads : public MachineTest {};

TEST_F(Threads, SweepsRaceActions) {
    constexpr int kPerKind = 150;
    std::atomic<bool> stop{false};
    std::thread sweeper([this, &stop] {
        while (!stop.load()) {
            stack_sweep_invite_client(stack);
            stack_sweep_invite_server(stack);
            stack_sweep_noninvite_client(stack);
            stack_sweep_noninvite_server(stack);
            std::this_thread::yield();
        }
    });

    // Four kinds; half of the client transactions get an answer, every server one is answered.
    int made = 0;
    for (int i = 0; i < kPerKind; ++i) {
        const bool answered = i % 2 == 0;
        transaction_t *ic = start(event_new_outgoing(parse(invite_text(i % 3 == 0 ? "TCP" : "UDP"))));
        transaction_t *nc = start(event_new_outgoing(parse(request_text("REGISTER"))));
        transaction_t *is = start(event_parse(invite_text().c_str()));
        transaction_t *ns = start(event_parse(request_text("OPTIONS").c_str()));
        ASSERT_TRUE(ic && nc && is && ns);
        made += 4;
        if (answered) {
            feed(ic, event_parse(response_text("486", "INVITE").c_str()));
            feed(nc, event_parse(response_text("200", "REGISTER").c_str()));
        }
        feed(is, event_new_outgoing(parse(response_text("603", "INVITE"))));
        feed(ns, event_new_outgoing(parse(response_text("200", "OPTIONS"))));
        drain(stack);
    }

    // The clock runs 400 s while this thread keeps executing what the sweeps queue.
    std::atomic<bool> clock_done{false};
    std::thread clock([&clock_done] {
        const int32_t base = fake_clock();
        for (int32_t s = 1; s <= 400; ++s) {
            set_clock(base + s);
            for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
        }
        clock_done.store(true);
    });
    long after_clock = 0;  // rounds since the clock stopped; the sweeper reports what is left
    while ((!clock_done.load() || rec.kills < made) && after_clock < 2000000) {
        drain(stack);
        if (clock_done.load()) {
            ++after_clock;
            std::this_thread::yield();
        }
    }
    clock.join();
    stop.store(true);
    sweeper.join();
    drain(stack);
    EXPECT_EQ(rec.kills, made);
    for (int kind = 0; kind < TXN_KIND_COUNT; ++kind)
        for (transaction_t *t : stack->tables[kind]) EXPECT_EQ(t, nullptr);
}

}  // namespace
}  // namespace fsmtest
