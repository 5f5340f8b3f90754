// Faults, in one thread with the clock hook: sends that fail at random, a
// clock that jumps forward by hours or moves by less than a second, tables
// that fill up. Every transaction must still end exactly once with the right
// notices, and nothing may leak.
#include "kestrum_test.h"

#include <kestrum/proto2.h>

#include <string>

#include "world.h"

namespace kestrum::test {
namespace {

using reliability::World;
using reliability::world_clock;

class Faults : public LeakChecked {
protected:
    static void SetUpTestSuite() {
        global_init();
        global_set_clock(reliability::read_world_clock);
    }
    static void TearDownTestSuite() { global_set_clock(nullptr); }

    // Moves the clock by step seconds and sweeps until every started transaction ended, at most rounds times.
    static int run_until_done(World &w, int started, int step, int rounds) {
        int n = 0;
        for (; n < rounds && w.ended() < started; ++n) {
            world_clock += step;
            w.sweep();
            w.drain();
        }
        return n;
    }

    static void expect_all_verified(World &w) {
        int failures = 0;
        for (int i = 0; i < w.count() && failures < 5; ++i) {
            const std::string problem = w.verify(i);
            if (!problem.empty()) ++failures;
            EXPECT_EQ(problem, "");
        }
    }
};

TEST_F(Faults, SendsFailingAtRandomStillEndEveryTransactionOnce) {
    for (int per_mille : {100, 400, 1000}) {
        SCOPED_TRACE("failure rate per mille " + std::to_string(per_mille));
        World w(4000);
        w.set_fail_per_mille(per_mille);
        for (int i = 0; i < w.count(); ++i) ASSERT_EQ(w.start(i), 1) << i;
        w.drain();
        run_until_done(w, w.count(), 1, 400);
        EXPECT_EQ(w.ended(), w.count());
        expect_all_verified(w);
        int failed = 0, clean = 0;
        for (int i = 0; i < w.count(); ++i) (w.record(i).failed_sends > 0 ? failed : clean)++;
        EXPECT_GT(failed, 0);
        if (per_mille < 1000) {
            EXPECT_GT(clean, 0);
        } else {
            EXPECT_EQ(clean, 0);
        }
    }
}

TEST_F(Faults, ClockJumpingForwardByHoursEndsEverythingOnceInFewSweeps) {
    World w(2000);
    for (int i = 0; i < w.count(); ++i) ASSERT_EQ(w.start(i), 1);
    w.drain();
    // Each sweep queues at most one timer per transaction; a chain such as A, then B, needs a few.
    const int sweeps = run_until_done(w, w.count(), 3 * 3600, 10);
    EXPECT_EQ(w.ended(), w.count());
    EXPECT_LE(sweeps, 4);
    expect_all_verified(w);
    // Nothing was retransmitted more than once per sweep by the jump.
    for (int i = 0; i < w.count(); ++i) EXPECT_LE(w.record(i).sends.load(), 1 + sweeps) << i;
}

TEST_F(Faults, ClockMovingByLessThanASecondFiresNothing) {
    // The library's clock counts whole seconds: readings 0.1 s apart are mostly equal, so many sweeps at
    // the same second (and the seconds just after) must neither retransmit nor end anything early.
    World w(400);
    for (int i = 0; i < w.count(); ++i) ASSERT_EQ(w.start(i), 1);
    w.drain();
    int sends_at_start = 0;
    for (int i = 0; i < w.count(); ++i) sends_at_start += w.record(i).sends;
    for (int tenth = 0; tenth < 20; ++tenth) {  // 2 s in steps of 0.1 s
        world_clock += (tenth % 10 == 9) ? 1 : 0;
        w.sweep();
        w.drain();
    }
    int sends = 0, udp_ended = 0;
    for (int i = 0; i < w.count(); ++i) {
        sends += w.record(i).sends;
        if (i % 5 != 4) udp_ended += w.record(i).kills;  // over TCP timers D, I, J and K are zero
    }
    EXPECT_EQ(sends, sends_at_start) << "a timer of 2.5 s or more fired within 2 s";
    // Over UDP only transactions answered at once end early: an INVITE client that got a 2xx.
    int answered_2xx = 0;
    for (int i = 0; i < w.count(); ++i)
        if (i % 5 != 4 && i % 4 == TXN_INVITE_CLIENT && (i / 4) % 4 == 1) ++answered_2xx;
    EXPECT_LE(udp_ended, answered_2xx);
    run_until_done(w, w.count(), 1, 400);
    EXPECT_EQ(w.ended(), w.count());
    expect_all_verified(w);
}

TEST_F(Faults, FullTableRefusesCreationCleanlyAndRecovers) {
    // 3000 live transactions of each kind: the next creation of that kind fails, leaves nothing allocated
    // and no slot taken, and the other kinds are unaffected; once some end, creation works again.
    const int per_kind = TXN_TABLE_SIZE;
    World w(4 * per_kind + 8);
    for (int i = 0; i < 4 * per_kind; ++i) ASSERT_EQ(w.start(i), 1) << i;
    for (int k = 0; k < TXN_KIND_COUNT; ++k) {
        EXPECT_EQ(w.stack()->highest[k], per_kind - 1);
        for (int s = 0; s < TXN_TABLE_SIZE; ++s) ASSERT_NE(w.stack()->tables[k][s], nullptr);
    }
    for (int i = 4 * per_kind; i < 4 * per_kind + 4; ++i) {
        const std::size_t before = com_live_blocks();
        EXPECT_EQ(w.start(i), 0) << "kind " << i % 4;
        EXPECT_EQ(com_live_blocks(), before);
        EXPECT_FALSE(w.record(i).started.load());
    }
    w.drain();
    run_until_done(w, 4 * per_kind, 1, 400);
    EXPECT_EQ(w.ended(), 4 * per_kind);
    for (int i = 4 * per_kind; i < 4 * per_kind + 8; ++i) EXPECT_EQ(w.start(i), 1) << i;
    w.drain();
    run_until_done(w, 4 * per_kind + 8, 1, 400);
    expect_all_verified(w);
}

}  // namespace
}  // namespace kestrum::test
