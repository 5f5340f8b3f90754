// Allocation-failure sweeps: every allocation of transaction_init of each kind,
// and of a whole conversation through each of the four machines, is made to fail
// in turn. Nothing may crash or leak, and once no failure is left the conversation
// runs exactly as without the hook.
#include <cstdio>

#include "peer.h"

namespace scenario {
namespace {

using fsmtest::g_now;

// Whether the failure armed by com_fail_after(n) was never reached: probe with up to n + 1 allocations.
bool failure_unused(long n) {
    // The probe allocates until the armed failure shows up. With n = 3 and tested code that made
    // two allocations, the first probe block succeeds and the second comes back null, so the
    // result is true. This relies on the hook failing a single allocation: once that has happened
    // in the tested code, the probes all succeed and the result is false.
    std::vector<void *> blocks;
    bool failed = false;
    for (long i = 0; i <= n + 1; ++i) {
        void *p = com_alloc(0, 0, 1);
        if (p == nullptr) {
            failed = true;
            break;
        }
        blocks.push_back(p);
    }
    // Disarmed before returning, so a failure still pending cannot hit the caller's later
    // allocations.
    com_fail_after(-1);
    for (void *p : blocks) com_free(p);
    return failed;
}

// The default stands for CB_NS_TRANSPORT_ERROR, since the caller passes in just the four
// transport-error slots.
int kill_slot_of(int transport_error_slot) {
    switch (transport_error_slot) {
    case CB_IC_TRANSPORT_ERROR: return CB_IC_KILL_TRANSACTION;
    case CB_IS_TRANSPORT_ERROR: return CB_IS_KILL_TRANSACTION;
    case CB_NC_TRANSPORT_ERROR: return CB_NC_KILL_TRANSACTION;
    default: return CB_NS_KILL_TRANSACTION;
    }
}

class Failures : public kestrum::test::LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        global_set_clock(fsmtest::fake_clock);
    }
    void TearDown() override {
        global_set_clock(nullptr);
        LeakChecked::TearDown();
    }
};

// The sweep needs no allocation count in advance: for an init that makes 12, n = 0 to 11 fail one
// each and n = 12 ends the loop.
TEST_F(Failures, TransactionInitOfEachKind) {
    const struct {
        txn_kind_t kind;
        std::string text;
    } cases[] = {{TXN_INVITE_CLIENT, fsmtest::invite_text("UDP", "Route: <sip:p.example.com;lr>\r\n")},
                 {TXN_INVITE_SERVER, fsmtest::invite_text()},
                 {TXN_NONINVITE_CLIENT, fsmtest::request_text("REGISTER", "UDP", "Route: <sip:p.example.com>\r\n")},
                 {TXN_NONINVITE_SERVER, fsmtest::request_text("OPTIONS")}};
    sip_stack_t *stack = nullptr;
    ASSERT_EQ(stack_init(&stack), 0);
    for (const auto &c : cases) {
        sip_message_t *msg = fsmtest::parse(c.text);
        ASSERT_NE(msg, nullptr);
        // Taken once the stack and the message exist, so their blocks belong to the baseline and a
        // difference points to transaction_init.
        const std::size_t before = com_live_blocks();
        long n = 0;
        for (;; ++n) {
            transaction_t *t = nullptr;
            com_fail_after(n);
            const int rc = transaction_init(&t, c.kind, stack, msg);
            // Must come straight after the call under test: a com_alloc in between would use up
            // the armed failure and spoil the answer.
            const bool unused = failure_unused(n);
            if (rc == 0) {
                EXPECT_EQ(t->kind, c.kind);
                // transaction_free gives up the contents, com_free the block itself. After a
                // failed init nothing is freed here, so the count below shows whether init undid
                // its partial work.
                transaction_free(t);
                com_free(t);
            }
            ASSERT_EQ(com_live_blocks(), before) << "kind " << c.kind << ", failing after " << n;
            if (unused) {
                EXPECT_EQ(rc, 0);
                break;
            }
            ASSERT_LT(n, 1000);
        }
        EXPECT_GT(n, 5) << "kind " << c.kind;
        fsmtest::release(msg);
    }
    stack_free(stack);
    com_free(stack);
}

// The run of one conversation: each side's callback slots with their instants.
using Trace = std::vector<std::pair<int, int32_t>>;
struct Outcome {
    Trace side[2];
};

Trace trace_of(const Recorder &r, int32_t start) {
    Trace out;
    for (const fsmtest::Call &c : r.calls) out.emplace_back(c.slot, fsmtest::since(start, c.when));
    return out;
}

// OPTIONS (non-INVITE client and server) or INVITE answered 486 (INVITE client and server), over a link.
Outcome converse(bool invite, long fail_after, bool *unused) {
    g_now = 90000;
    const int32_t start = g_now;
    Link link;
    Outcome out;
    // Armed before link.init, so the allocations that set up the two stacks are swept too; a
    // negative value leaves the hook alone for the reference run.
    if (fail_after >= 0) com_fail_after(fail_after);
    if (link.init()) {
        link.side[1].rec.on_message = [&link](transaction_t *t, int slot, sip_message_t *) {
            if (slot == CB_NS_OPTIONS_RECEIVED) respond(link.side[1].stack, t, "200", "OK");
            if (slot == CB_IS_INVITE_RECEIVED) respond(link.side[1].stack, t, "486", "Busy Here");
        };
        send_request(link.side[0].stack, invite ? fsmtest::invite_text() : fsmtest::request_text("OPTIONS"));
        link.settle();
        // Outlasts the 161 s timer that ends the slower side of either conversation, so a full run
        // closes with both kill notices.
        link.run(170);
    }
    *unused = fail_after < 0 || failure_unused(fail_after);
    com_fail_after(-1);
    // Copied before close, so whatever closing the link might record stays out of the comparison.
    for (int i = 0; i < 2; ++i) out.side[i] = trace_of(link.side[i].rec, start);
    link.close();
    return out;
}

TEST_F(Failures, WholeConversations) {
    for (const bool invite : {false, true}) {
        bool unused = false;
        const std::size_t before = com_live_blocks();
        const Outcome reference = converse(invite, -1, &unused);
        ASSERT_EQ(com_live_blocks(), before);
        ASSERT_GE(reference.side[0].size(), 4u);
        EXPECT_EQ(reference.side[0].back().first, invite ? CB_IC_KILL_TRANSACTION : CB_NC_KILL_TRANSACTION);
        EXPECT_EQ(reference.side[1].back().first, invite ? CB_IS_KILL_TRANSACTION : CB_NS_KILL_TRANSACTION);
        long n = 0;
        for (;; ++n) {
            const Outcome o = converse(invite, n, &unused);
            // The traces are reported first because the ASSERT below ends the test, and they show
            // how far the leaking run got.
            if (com_live_blocks() != before) {
                for (int k = 0; k < 2; ++k) {
                    std::string text;
                    for (auto &c : o.side[k]) text += std::to_string(c.first) + "@" + std::to_string(c.second) + " ";
                    ADD_FAILURE() << "side " << k << ": " << text;
                }
            }
            ASSERT_EQ(com_live_blocks(), before) << (invite ? "INVITE" : "OPTIONS") << " failing after " << n;
            // A transport error is always followed at once by the kill notice of its machine.
            for (const Trace &side : o.side)
                for (std::size_t i = 0; i < side.size(); ++i) {
                    const int slot = side[i].first;
                    if (slot == CB_IC_TRANSPORT_ERROR || slot == CB_IS_TRANSPORT_ERROR ||
                        slot == CB_NC_TRANSPORT_ERROR || slot == CB_NS_TRANSPORT_ERROR) {
                        ASSERT_LT(i + 1, side.size());
                        EXPECT_EQ(side[i + 1].first, kill_slot_of(slot));
                    }
                }
            // The conversation finished before the armed failure was due, so it must match the
            // reference slot for slot and second for second.
            if (unused) {
                EXPECT_EQ(o.side[0], reference.side[0]);
                EXPECT_EQ(o.side[1], reference.side[1]);
                break;
            }
            ASSERT_LT(n, 20000);
        }
        EXPECT_GT(n, 50) << (invite ? "INVITE" : "OPTIONS");
        std::printf("%s conversation: %ld allocations made to fail\n", invite ? "INVITE" : "OPTIONS", n);
    }
}

}  // namespace
}  // namespace scenario
