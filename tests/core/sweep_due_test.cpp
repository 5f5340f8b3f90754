// Sweeps under STACK_OPTION_SWEEP_DUE against sweeps without it: random
// conversations driven through two stacks in lockstep must queue the same
// events at the same sweeps, and a few named edges.
#include "core_fixture.h"

#include "timer_due.h"

#include <kestrum/kit.h>

#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrum::test {
namespace {

using kestrum::test::recorded;

void sweep_kind(sip_stack_t *stack, txn_kind_t kind) {
    switch (kind) {
    case TXN_INVITE_CLIENT: stack_sweep_invite_client(stack); break;
    case TXN_INVITE_SERVER: stack_sweep_invite_server(stack); break;
    case TXN_NONINVITE_CLIENT: stack_sweep_noninvite_client(stack); break;
    default: stack_sweep_noninvite_server(stack); break;
    }
}

int remove_from(sip_stack_t *stack, transaction_t *t, txn_kind_t kind) {
    switch (kind) {
    case TXN_INVITE_CLIENT: return stack_remove_invite_client(stack, t);
    case TXN_INVITE_SERVER: return stack_remove_invite_server(stack, t);
    case TXN_NONINVITE_CLIENT: return stack_remove_noninvite_client(stack, t);
    default: return stack_remove_noninvite_server(stack, t);
    }
}

int add_to(sip_stack_t *stack, transaction_t *t, txn_kind_t kind) {
    switch (kind) {
    case TXN_INVITE_CLIENT: return stack_add_invite_client(stack, t);
    case TXN_INVITE_SERVER: return stack_add_invite_server(stack, t);
    case TXN_NONINVITE_CLIENT: return stack_add_noninvite_client(stack, t);
    default: return stack_add_noninvite_server(stack, t);
    }
}

std::vector<sip_event_t *> drain_stack(sip_stack_t *stack) {
    std::vector<sip_event_t *> events;
    while (void *e = fifo_tryget(&stack->events)) events.push_back(static_cast<sip_event_t *>(e));
    return events;
}

// Two stacks with the fixture's callbacks: `plain` sweeps every slot, `due`
// has the option on, both made the same way beside the fixture's stack.
class SweepDueTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        for (sip_stack_t **s : {&plain, &due}) {
            ASSERT_EQ(stack_init(s), 0);
            for (int slot = 0; slot < STACK_CALLBACK_COUNT; ++slot) (*s)->callbacks[slot] = stack->callbacks[slot];
        }
        ASSERT_EQ(stack_set_option(due, STACK_OPTION_SWEEP_DUE, 1), 0);
    }
    void TearDown() override {
        for (transaction_t *t : detached) {
            transaction_free(t);
            com_free(t);
        }
        detached.clear();
        for (sip_stack_t *s : {plain, due}) {
            if (s == nullptr) continue;
            for (sip_event_t *event : drain_stack(s)) drop(event);
            for (auto &table : s->tables)
                for (transaction_t *t : table)
                    if (t != nullptr) {
                        transaction_free(t);
                        com_free(t);
                    }
            stack_free(s);  // frees the due tables too: the leak check would see them
            com_free(s);
        }
        CoreTest::TearDown();
    }

    // The live transaction of kind in slot of s with id, or NULL.
    static transaction_t *at(sip_stack_t *s, txn_kind_t kind, int32_t slot, int32_t id) {
        if (kind < 0 || kind >= TXN_KIND_COUNT || slot < 0 || slot >= TXN_TABLE_SIZE) return nullptr;
        transaction_t *t = s->tables[kind][slot];
        return t != nullptr && t->id == id ? t : nullptr;
    }
    // Executes an event taken off s's FIFO against the transaction it names; drops it when that is gone.
    static void execute_queued(sip_stack_t *s, sip_event_t *event) {
        transaction_t *t = at(s, event->table_kind, event->slot, event->transaction_id);
        if (t == nullptr) drop(event);
        else transaction_execute(t, event);
    }

    sip_stack_t *plain = nullptr;
    sip_stack_t *due = nullptr;
    std::vector<transaction_t *> detached;  // taken out of their tables by the test
};

// One transaction in each stack, made and driven alike.
struct Pair {
    txn_kind_t kind;
    bool tcp;
    int32_t slot;
    int32_t id[2];  // in the plain stack, in the due stack
    std::string call_id, branch;
    transaction_t *detached[2] = {nullptr, nullptr};
};

// Drives random conversations of every kind through both stacks: creations
// over UDP and TCP, responses, retransmissions, ACKs, timer events executed
// at once, late or never, the clock stepping, jumping forward and back,
// transactions released by the application and taken out of their table
// and put back (into whatever slot is free). After every sweep both stacks
// must have queued the same events, in the same order, with the same slots.
TEST_F(SweepDueTest, RandomConversationsQueueTheSameEventsAsAFullSweep) {
    const int32_t starts[] = {1000000, INT32_MAX - 400, -2000};
    int made = 0, compared_events = 0;
    std::map<int32_t, int32_t> due_id_of;  // id in the plain stack -> id in the due stack
    // Each seed's transactions live on into the next ones (with their clock: the jumps make no difference).
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        fake_now = starts[seed % 3];
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        std::vector<Pair> pairs;
        std::vector<std::pair<sip_event_t *, sip_event_t *>> pending;

        auto live = [&](Pair &p, int side) {
            return at(side == 0 ? plain : due, p.kind, p.slot, p.id[side]);
        };
        auto create = [&]() {
            Pair p{static_cast<txn_kind_t>(pick(4)), pick(3) == 0, -1, {0, 0}, {}, {}};
            p.call_id = std::to_string(seed) + "-" + std::to_string(made) + "@sweep";
            p.branch = "z9hG4bK" + std::to_string(seed) + "x" + std::to_string(made++);
            const bool invite = p.kind == TXN_INVITE_CLIENT || p.kind == TXN_INVITE_SERVER;
            const bool client = p.kind == TXN_INVITE_CLIENT || p.kind == TXN_NONINVITE_CLIENT;
            const std::string text = Req{.method = invite ? "INVITE" : "OPTIONS",
                                         .call_id = p.call_id,
                                         .branch = p.branch,
                                         .tcp = p.tcp}
                                         .text();
            for (int side = 0; side < 2; ++side) {
                sip_event_t *event = client ? outgoing(text) : incoming(text);
                ASSERT_NE(event, nullptr);
                transaction_t *t = stack_create_transaction(side == 0 ? plain : due, event);
                ASSERT_NE(t, nullptr);
                if (side == 0) p.slot = t->slot;
                ASSERT_EQ(t->slot, p.slot);
                p.id[side] = t->id;
                transaction_execute(t, event);
            }
            due_id_of[p.id[0]] = p.id[1];
            pairs.push_back(p);
        };
        // A message for the transaction, as its peer or its user would give it.
        auto message = [&](const Pair &p) -> std::pair<std::string, bool> {  // text, outgoing
            const bool invite = p.kind == TXN_INVITE_CLIENT || p.kind == TXN_INVITE_SERVER;
            const char *statuses[] = {"100", "180", "200", "486"};
            const Resp resp{.status = statuses[pick(4)],
                            .call_id = p.call_id,
                            .branch = p.branch,
                            .cseq_method = invite ? "INVITE" : "OPTIONS"};
            switch (p.kind) {
            case TXN_INVITE_CLIENT:
            case TXN_NONINVITE_CLIENT: return {resp.text(), false};
            default:
                if (pick(3) != 0) return {resp.text(), true};
                if (p.kind == TXN_INVITE_SERVER && pick(2) == 0)
                    return {Req{.method = "ACK", .call_id = p.call_id, .branch = p.branch, .tcp = p.tcp}.text(), false};
                return {Req{.method = invite ? "INVITE" : "OPTIONS", .call_id = p.call_id, .branch = p.branch,
                            .tcp = p.tcp}
                            .text(),
                        false};
            }
        };

        for (int step = 0; step < 900; ++step) {
            const int what = pick(100);
            if (what < 12 || pairs.empty()) {
                create();
            } else if (what < 40) {
                Pair &p = pairs[static_cast<std::size_t>(pick(static_cast<int>(pairs.size())))];
                const auto [text, out] = message(p);
                for (int side = 0; side < 2; ++side) {
                    transaction_t *t = live(p, side);
                    if (t == nullptr) continue;
                    sip_event_t *event = out ? outgoing(text) : incoming(text);
                    ASSERT_NE(event, nullptr);
                    transaction_execute(t, event);
                }
            } else if (what < 44) {
                // The application releases a transaction, or takes it out of its table.
                Pair &p = pairs[static_cast<std::size_t>(pick(static_cast<int>(pairs.size())))];
                const bool release = pick(2) == 0;
                for (int side = 0; side < 2; ++side) {
                    transaction_t *t = live(p, side);
                    if (t == nullptr) continue;
                    if (release) {
                        transaction_free(t);
                        com_free(t);
                    } else {
                        remove_from(side == 0 ? plain : due, t, p.kind);
                        p.detached[side] = t;
                        detached.push_back(t);
                    }
                }
            } else if (what < 48) {
                // ... and puts one back, into the lowest free slot.
                for (Pair &p : pairs) {
                    if (p.detached[0] == nullptr) continue;
                    for (int side = 0; side < 2; ++side) {
                        ASSERT_EQ(add_to(side == 0 ? plain : due, p.detached[side], p.kind), 0);
                        std::erase(detached, p.detached[side]);
                    }
                    ASSERT_EQ(p.detached[0]->slot, p.detached[1]->slot);
                    p.slot = p.detached[0]->slot;
                    p.detached[0] = p.detached[1] = nullptr;
                    break;
                }
            } else if (what < 70) {
                const int jump = pick(40);
                int seconds = pick(3);                                  // a second or two
                if (jump == 0) seconds = -1 - pick(200);                // set back
                else if (jump == 1) seconds = 100000 + pick(1000);      // far forward
                else if (jump < 8) seconds = 20 + pick(150);            // a quiet while
                // The clock wraps around as the library's does.
                fake_now = static_cast<int32_t>(static_cast<uint32_t>(fake_now) + static_cast<uint32_t>(seconds));
            } else if (what < 85) {
                // Sweeps of some kinds, in the application's order.
                const int kinds = 1 + pick(15);
                for (txn_kind_t kind = 0; kind < TXN_KIND_COUNT; ++kind) {
                    if ((kinds & (1 << kind)) == 0) continue;
                    sweep_kind(plain, kind);
                    sweep_kind(due, kind);
                }
                std::vector<sip_event_t *> a = drain_stack(plain);
                std::vector<sip_event_t *> b = drain_stack(due);
                ASSERT_EQ(a.size(), b.size()) << "step " << step;
                for (std::size_t i = 0; i < a.size(); ++i) {
                    EXPECT_EQ(std::make_tuple(a[i]->table_kind, due_id_of[a[i]->transaction_id], a[i]->slot, a[i]->type),
                              std::make_tuple(b[i]->table_kind, b[i]->transaction_id, b[i]->slot, b[i]->type))
                        << "step " << step << ", event " << i;
                    pending.emplace_back(a[i], b[i]);
                    ++compared_events;
                }
                if (::testing::Test::HasFailure()) break;
            } else {
                // Timer events queued earlier: executed now, later, or never.
                std::vector<std::pair<sip_event_t *, sip_event_t *>> kept;
                for (auto [a, b] : pending) {
                    const int fate = pick(10);
                    if (fate < 6) {
                        execute_queued(plain, a);
                        execute_queued(due, b);
                    } else if (fate < 8) {
                        kept.emplace_back(a, b);
                    } else {
                        drop(a);
                        drop(b);
                    }
                }
                pending = std::move(kept);
            }
            for (Pair &p : pairs) {
                transaction_t *a = live(p, 0), *b = live(p, 1);
                ASSERT_EQ(a == nullptr, b == nullptr) << "step " << step;
                if (a != nullptr) {
                    ASSERT_EQ(a->state, b->state) << "step " << step;
                }
            }
        }
        for (auto [a, b] : pending) {
            drop(a);
            drop(b);
        }
        if (::testing::Test::HasFailure()) return;
    }
    // The runs did reach timers of every sort, not only empty sweeps.
    EXPECT_GT(compared_events, 500);
}

class SweepDueEdges : public SweepDueTest {
protected:
    // A non-INVITE server transaction of the due stack that sent its 200 over UDP: timer J runs for 160 s.
    transaction_t *completed(const std::string &call_id) {
        const std::string branch = "z9hG4bK" + call_id;
        sip_event_t *request = incoming(Req{.call_id = call_id, .branch = branch}.text());
        transaction_t *t = stack_create_transaction(due, request);
        EXPECT_NE(t, nullptr);
        if (t == nullptr) {
            drop(request);
            return nullptr;
        }
        transaction_execute(t, request);
        transaction_execute(t, outgoing(Resp{.call_id = call_id, .branch = branch}.text()));
        EXPECT_EQ(t->state, NS_COMPLETED);
        return t;
    }
    // The events queued by a sweep of the due stack's non-INVITE server table, released.
    size_t sweep_j() {
        stack_sweep_noninvite_server(due);
        std::vector<sip_event_t *> events = drain_stack(due);
        for (sip_event_t *event : events) drop(event);
        return events.size();
    }
};

// The sweep skips a slot until its second: a timer moved behind the
// library's back (what the option's rule forbids) is not seen before that
// second, and is once the library touches the transaction.
TEST_F(SweepDueEdges, ASlotIsReadOnlyAtItsSecondOrAfterTheLibraryTouchedIt) {
    transaction_t *t = completed("skip");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sweep_j(), 0u);  // examined: its second is 161 s from now
    t->noninvite_server->timer_j_start -= 1000;  // expired, but the slot is not read
    EXPECT_EQ(sweep_j(), 0u);
    fake_now += 100;
    EXPECT_EQ(sweep_j(), 0u);
    transaction_set_state(t, NS_COMPLETED);  // through the library: examined at the next sweep
    EXPECT_EQ(sweep_j(), 1u);
    EXPECT_EQ(sweep_j(), 1u);  // and at every sweep while the event is not executed
}

// The clock set back after a slot's second was computed, then forward past
// it, and a clock that wraps around: the timer fires at the same second as
// without the option.
TEST_F(SweepDueEdges, TheClockSetBackForwardAndAcrossTheWrap) {
    struct Case {
        int32_t start;
        int32_t back;  // seconds the clock goes back after the first sweep
    } cases[] = {{1000000, 0}, {1000000, 50}, {1000000, 5000}, {INT32_MAX - 100, 0}, {INT32_MAX - 100, 300},
                 {-80, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        SCOPED_TRACE(c.back);
        fake_now = c.start;
        transaction_t *t = completed("clock" + std::to_string(c.back));
        ASSERT_NE(t, nullptr);
        const int32_t id = t->id;
        EXPECT_EQ(sweep_j(), 0u);
        fake_now = static_cast<int32_t>(static_cast<uint32_t>(fake_now) - static_cast<uint32_t>(c.back));
        EXPECT_EQ(sweep_j(), 0u);
        // Timer J over UDP: 160000 ms, fires once more than 160 s have gone since it started.
        fake_now = static_cast<int32_t>(static_cast<uint32_t>(c.start) + 160u);
        EXPECT_EQ(sweep_j(), 0u);
        fake_now = static_cast<int32_t>(static_cast<uint32_t>(c.start) + 161u);
        stack_sweep_noninvite_server(due);
        std::vector<sip_event_t *> events = drain_stack(due);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->type, EVT_TIMER_J);
        EXPECT_EQ(events[0]->transaction_id, id);
        transaction_execute(t, events[0]);  // ends and releases it
        EXPECT_EQ(recorded.kills.back(), id);
    }
}

// A slot emptied and filled again between two sweeps, by another
// transaction or by the same one put back: the new occupant is examined.
TEST_F(SweepDueEdges, ASlotFilledAgainIsExaminedAtTheNextSweep) {
    transaction_t *old = completed("old");
    ASSERT_NE(old, nullptr);
    const int32_t slot = old->slot;
    EXPECT_EQ(sweep_j(), 0u);
    transaction_free(old);
    com_free(old);
    fake_now += 200;
    transaction_t *fresh = completed("fresh");  // new, in the same slot: not due for 161 s
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->slot, slot);
    EXPECT_EQ(sweep_j(), 0u);
    // Out of the table and back, with a timer that ran out meanwhile.
    ASSERT_EQ(stack_remove_noninvite_server(due, fresh), 0);
    EXPECT_EQ(sweep_j(), 0u);
    fake_now += 161;
    EXPECT_EQ(sweep_j(), 0u);  // an empty slot
    ASSERT_EQ(stack_add_noninvite_server(due, fresh), 0);
    EXPECT_EQ(sweep_j(), 1u);
}

// The option off frees the seconds and sweeps every slot again; back on,
// every slot starts unknown.
TEST_F(SweepDueEdges, TurningTheOptionOffAndOnKeepsTheSweepExact) {
    transaction_t *t = completed("toggle");
    ASSERT_NE(t, nullptr);
    const size_t blocks = com_live_blocks();
    EXPECT_EQ(sweep_j(), 0u);
    ASSERT_EQ(stack_set_option(due, STACK_OPTION_SWEEP_DUE, 0), 0);
    EXPECT_LT(com_live_blocks(), blocks + 1);  // the table's seconds are gone
    t->noninvite_server->timer_j_start -= 1000;  // allowed again with the option off
    EXPECT_EQ(sweep_j(), 1u);
    ASSERT_EQ(stack_set_option(due, STACK_OPTION_SWEEP_DUE, 1), 0);
    EXPECT_EQ(sweep_j(), 1u);
    EXPECT_EQ(sweep_j(), 1u);
}

}  // namespace
}  // namespace kestrum::test

namespace kestrum::test {
namespace {

// The arithmetic of a slot's second, against the checks' own rule: for
// random timers (stopped, short, long, negative lengths, starts on both
// sides of now and of the clock's wrap), whenever a timer that had not run
// out at now could run out later (with either grace a check gives), the
// slot must be due then.
TEST(SweepDueSecond, ASlotIsDueWheneverATimerThatWasRunningCanRunOut) {
    using core::timer_pair;
    std::mt19937 rng(7);
    auto any = [&rng]() { return static_cast<int32_t>(rng()); };
    auto near = [&rng](int32_t around, int spread) {
        return static_cast<int32_t>(static_cast<uint32_t>(around) +
                                    static_cast<uint32_t>(static_cast<int>(rng() % (2u * spread + 1)) - spread));
    };
    struct Timers {
        int32_t a_start, a_length, b_start, b_length, c_start, c_length;
    };
    constexpr timer_pair<Timers> pairs[] = {{&Timers::a_start, &Timers::a_length},
                                            {&Timers::b_start, &Timers::b_length},
                                            {&Timers::c_start, &Timers::c_length}};
    int checked = 0, unknown = 0, never = 0;
    for (int round = 0; round < 20000; ++round) {
        const int32_t now = round % 3 == 0 ? near(INT32_MIN, 300) : any();
        Timers c{};
        int32_t *fields[3][2] = {{&c.a_start, &c.a_length}, {&c.b_start, &c.b_length}, {&c.c_start, &c.c_length}};
        for (auto &f : fields) {
            const unsigned shape = rng() % 8;
            *f[0] = shape == 0 ? -1 : shape == 1 ? any() : shape == 2 ? near(now, 1 << 30) : near(now, 400);
            const unsigned l = rng() % 6;
            *f[1] = l == 0 ? -1 : l == 1 ? any() : l == 2 ? static_cast<int32_t>(rng() % 3000) : 500 * (l * 100);
        }
        const int32_t second = core::next_due(now, &c, pairs);
        if (second == core::due_unknown) ++unknown;
        if (second == core::due_never) ++never;
        for (auto &f : fields) {
            const int32_t start = *f[0], length = *f[1];
            if (start == -1) continue;
            for (int grace = 0; grace <= core::max_timer_grace_s; ++grace) {
                auto runs_out = [&](int32_t at) {
                    return base::elapsed_ms(at, start) - int64_t{grace} * 1000 > int64_t{length};
                };
                if (runs_out(now)) continue;  // its check would have fired at now, had the state allowed it
                const int32_t first = static_cast<int32_t>(static_cast<uint32_t>(start) +
                                                           static_cast<uint32_t>(length / 1000 + 1 + grace));
                for (int32_t at : {near(now, 3), near(first, 2), near(start, 3), near(static_cast<int32_t>(static_cast<uint32_t>(start) + INT32_MAX), 2),
                                   near(second, 2), any()}) {
                    if (!runs_out(at)) continue;
                    ++checked;
                    ASSERT_TRUE(core::due_now(second, at))
                        << "now " << now << " start " << start << " length " << length << " grace " << grace
                        << " at " << at << " second " << second;
                }
            }
        }
    }
    EXPECT_GT(checked, 10000);
    EXPECT_GT(never, 0);
    EXPECT_GT(20000 - unknown - never, 20000 / 4);  // and most of them got a second, not "examine again"
}

}  // namespace
}  // namespace kestrum::test
