// Timer sweeps, driven by the clock hook.
#include "core_fixture.h"

#include "clock.h"

#include <climits>
#include <ctime>

namespace kestrum::test {
namespace {

class SweepTest : public CoreTest {
protected:
    void sweep_all() {
        stack_sweep_invite_client(stack);
        stack_sweep_invite_server(stack);
        stack_sweep_noninvite_client(stack);
        stack_sweep_noninvite_server(stack);
    }
    // A non-INVITE server transaction that received an OPTIONS and sent its 200: timer J runs.
    transaction_t *completed_server(const std::string &call_id) {
        sip_event_t *request = incoming(Req{.call_id = call_id}.text());
        transaction_t *t = stack_create_transaction(stack, request);
        EXPECT_NE(t, nullptr);
        if (t == nullptr) {
            drop(request);
            return nullptr;
        }
        transaction_add_event(t, request);
        sip_event_t *ok = outgoing(Resp{.call_id = call_id}.text());
        ok->transaction_id = t->id;
        EXPECT_EQ(stack_add_event(stack, ok), 0);
        EXPECT_EQ(run_queue(), 2);
        EXPECT_EQ(t->state, NS_COMPLETED);
        return t;
    }
};

TEST_F(SweepTest, EmptyTablesQueueNothing) {
    fake_now += 100000;
    sweep_all();
    EXPECT_EQ(fifo_size(&stack->events), 0);
    EXPECT_EQ(stack_get_application(stack), nullptr);
    stack_sweep_noninvite_server(nullptr);  // harmless
}

TEST_F(SweepTest, TimerJIsQueuedStampedAndRepeatedUntilExecuted) {
    transaction_t *t = completed_server("100@a");
    ASSERT_NE(t, nullptr);
    fake_now += 160;
    sweep_all();
    EXPECT_EQ(fifo_size(&stack->events), 0);
    fake_now += 1;
    stack_sweep_noninvite_server(stack);
    stack_sweep_noninvite_server(stack);  // not executed in between: queued again
    std::vector<sip_event_t *> events = drain();
    ASSERT_EQ(events.size(), 2u);
    for (sip_event_t *e : events) {
        EXPECT_EQ(e->type, EVT_TIMER_J);
        EXPECT_EQ(e->transaction_id, t->id);
        EXPECT_EQ(e->slot, t->slot);
        EXPECT_EQ(e->table_kind, TXN_NONINVITE_SERVER);
        EXPECT_EQ(e->message, nullptr);
    }
    const int32_t id = t->id;
    EXPECT_EQ(transaction_execute(t, events[0]), 1);
    EXPECT_EQ(recorded.kills, std::vector<int32_t>{id});
    drop(events[1]);  // its transaction is gone: the slot no longer holds that id
}

TEST_F(SweepTest, FirstExpiredCheckWinsPerTransaction) {
    // An INVITE sent over UDP: at 161 s both timer A and timer B have run out; only B is queued.
    sip_event_t *invite = outgoing(Req{.method = "INVITE"}.text());
    transaction_t *t = stack_create_transaction(stack, invite);
    ASSERT_NE(t, nullptr);
    transaction_add_event(t, invite);
    EXPECT_EQ(run_queue(), 1);
    EXPECT_EQ(t->state, IC_CALLING);
    fake_now += 161;
    stack_sweep_invite_client(stack);
    std::vector<sip_event_t *> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->type, EVT_TIMER_B);
    EXPECT_EQ(events[0]->table_kind, TXN_INVITE_CLIENT);
    drop(events[0]);
}

TEST_F(SweepTest, NoSlotAboveHighestIsVisited) {
    transaction_t *a = completed_server("1@a");
    transaction_t *b = completed_server("2@b");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->slot, 1);
    fake_now += 161;
    stack->highest[TXN_NONINVITE_SERVER] = 0;
    stack_sweep_noninvite_server(stack);
    stack->highest[TXN_NONINVITE_SERVER] = 1;
    std::vector<sip_event_t *> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->transaction_id, a->id);
    drop(events[0]);
    stack_sweep_noninvite_server(stack);  // the slot equal to highest is visited
    events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->transaction_id, b->id);
    for (sip_event_t *e : events) drop(e);
}

TEST_F(SweepTest, TimersRunAcrossTheClockWrapAround) {
    fake_now = INT32_MAX - 100;
    transaction_t *t = completed_server("3@c");
    ASSERT_NE(t, nullptr);
    fake_now = static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX - 100) + 160u);  // past the wrap
    ASSERT_LT(fake_now, 0);
    stack_sweep_noninvite_server(stack);
    EXPECT_EQ(fifo_size(&stack->events), 0);
    fake_now += 1;
    stack_sweep_noninvite_server(stack);
    EXPECT_EQ(run_queue(), 1);
    EXPECT_EQ(recorded.kills.size(), 1u);
}

TEST_F(SweepTest, ClockHookSetsEveryTimeTheStackReads) {
    fake_now = 77;
    EXPECT_EQ(base::now(), 77);
    transaction_t *t = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->birth, 77);
    global_set_clock(nullptr);
    const int32_t wall = static_cast<int32_t>(std::time(nullptr));
    EXPECT_LE(std::abs(base::now() - wall), 1);
    global_set_clock(read_fake_clock);
}

TEST_F(SweepTest, EventsThatCannotBeQueuedAreNotLost) {
    transaction_t *t = completed_server("4@d");
    ASSERT_NE(t, nullptr);
    // Fill the FIFO's storage so that the next append has to grow it.
    while (fifo_size(&stack->events) < 64) fifo_add(&stack->events, event_new_timer(EVT_TIMER_A, 0));
    const int queued = fifo_size(&stack->events);

    sip_event_t *repeat = incoming(Req{.call_id = "4@d"}.text());
    com_fail_after(0);
    EXPECT_EQ(stack_add_event(stack, repeat), -1);
    com_fail_after(0);
    EXPECT_EQ(transaction_add_event(t, repeat), -1);
    com_fail_after(-1);
    EXPECT_EQ(repeat->transaction_id, 0);
    EXPECT_EQ(fifo_size(&stack->events), queued);
    drop(repeat);  // still the caller's

    fake_now += 161;
    com_fail_after(1);  // the timer event is made, the FIFO cannot grow: the event is released
    stack_sweep_noninvite_server(stack);
    com_fail_after(-1);
    EXPECT_EQ(fifo_size(&stack->events), queued);
    stack_sweep_noninvite_server(stack);  // reported again at the next sweep
    EXPECT_EQ(fifo_size(&stack->events), queued + 1);
    EXPECT_EQ(run_queue(), 1);
    EXPECT_EQ(recorded.kills.size(), 1u);
}

}  // namespace
}  // namespace kestrum::test
