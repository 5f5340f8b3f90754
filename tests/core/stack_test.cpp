// The stack object: tables, slot choice and highest, locks, callback slots,
// global start and the debug counts.
#include "core_fixture.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace kestrum::test {
namespace {

// Exercises the stack's four transaction tables, its table locks, its callback array and the debug
// counts. Most table tests go through the adds and removes arrays, so one test body runs for each
// transaction kind, and they read slot, tables and highest directly to check the bookkeeping.
// Registrations made with the bare fake records must be taken out again before a test ends,
// because the fixture's stack outlives the test body. Tests that need a stack of their own pair
// stack_init with stack_free and then com_free.
class StackTest : public CoreTest {
protected:
    // Bare records: registration only writes slot and table_kind.
    transaction_t fake[8] = {};
};

using add_fn = int (*)(sip_stack_t *, transaction_t *);
// The position in this array is the transaction kind: adds[k] must register in tables[k], which
// the slot test confirms through table_kind. Reordering the entries would pair a kind with the
// wrong table.
constexpr add_fn adds[] = {stack_add_invite_client, stack_add_invite_server, stack_add_noninvite_client,
                           stack_add_noninvite_server};
// Kept in the same order as adds, so that adds[k] and removes[k] work on the same table.
constexpr add_fn removes[] = {stack_remove_invite_client, stack_remove_invite_server,
                              stack_remove_noninvite_client, stack_remove_noninvite_server};

// Checks the state a new stack starts from, which other tests build on: highest is 0 even though
// no slot is taken, so highest alone cannot tell an empty table from one with slot 0 in use.
TEST_F(StackTest, FreshStackIsEmpty) {
    sip_stack_t *s = nullptr;
    ASSERT_EQ(stack_init(&s), 0);
    for (int k = 0; k < TXN_KIND_COUNT; ++k) {
        EXPECT_EQ(s->highest[k], 0);
        // ASSERT rather than EXPECT, so a badly initialised table stops at its first bad slot
        // instead of reporting each one.
        for (transaction_t *t : s->tables[k]) ASSERT_EQ(t, nullptr);
    }
    for (kestrum_callback_t cb : s->callbacks) EXPECT_EQ(cb, nullptr);
    EXPECT_EQ(stack_get_application(s), nullptr);
    int marker = 0;
    // The application pointer is opaque to the stack: the address of a local int comes back
    // unchanged, and asking a null stack gives null.
    stack_set_application(s, &marker);
    EXPECT_EQ(stack_get_application(s), &marker);
    EXPECT_EQ(stack_get_application(nullptr), nullptr);
    // Two steps are needed: stack_free releases what the stack holds, and com_free then releases
    // the block itself.
    stack_free(s);
    com_free(s);
    EXPECT_EQ(stack_init(nullptr), -1);
}

// Makes each of the two allocations in stack_init fail in turn. With n = 0 the first one fails;
// with n = 1 the first succeeds and the second fails, so the block already obtained has to be
// given back.
TEST_F(StackTest, InitReportsAllocationFailure) {
    for (long n = 0; n < 2; ++n) {
        // A non-null starting value, so the null check below passes only if stack_init itself
        // writes null on failure.
        sip_stack_t *s = reinterpret_cast<sip_stack_t *>(1);
        const std::size_t before = com_live_blocks();
        com_fail_after(n);
        EXPECT_EQ(stack_init(&s), -1) << "n = " << n;  // the block, then the FIFO
        // Switches the forced failure off again before anything else allocates.
        com_fail_after(-1);
        EXPECT_EQ(s, nullptr);
        // An equal block count shows that the failed call kept nothing, which matters most for n =
        // 1.
        EXPECT_EQ(com_live_blocks(), before);
    }
}

// Walks one small sequence for each kind: fill slots 0, 1 and 2, open a hole in the middle, remove
// the top, then refill the hole.
TEST_F(StackTest, LowestFreeSlotWinsAndHighestFollowsTheRules) {
    for (int k = 0; k < TXN_KIND_COUNT; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(adds[k](stack, &fake[0]), 0);
        EXPECT_EQ(fake[0].slot, 0);
        EXPECT_EQ(fake[0].table_kind, k);
        EXPECT_EQ(stack->highest[k], 0);
        ASSERT_EQ(adds[k](stack, &fake[1]), 0);
        ASSERT_EQ(adds[k](stack, &fake[2]), 0);
        EXPECT_EQ(fake[2].slot, 2);
        EXPECT_EQ(stack->highest[k], 2);

        // Slot 1 becomes a hole below the top. Since the top slot 2 is still taken, highest must
        // stay 2.
        EXPECT_EQ(removes[k](stack, &fake[1]), 0);
        EXPECT_EQ(stack->tables[k][1], nullptr);
        EXPECT_EQ(stack->highest[k], 2);
        // Removing the top makes highest drop to the next taken slot, not just by one: slot 1 is
        // already empty, so it goes from 2 to 0.
        EXPECT_EQ(removes[k](stack, &fake[2]), 0);
        EXPECT_EQ(stack->highest[k], 0);
        // The hole at slot 1 is the lowest free slot and is used before slot 2. It also lies above
        // the current highest of 0, so highest rises to 1.
        ASSERT_EQ(adds[k](stack, &fake[3]), 0);
        EXPECT_EQ(fake[3].slot, 1);
        EXPECT_EQ(stack->highest[k], 1);
        // The other tables are untouched.
        for (int other = 0; other < TXN_KIND_COUNT; ++other) {
            // Kinds before k were emptied at the end of their own round and kinds after k have not
            // been filled yet, so slot 0 must be null in both.
            if (other != k) {
                EXPECT_EQ(stack->tables[other][0], nullptr);
            }
        }
        // Empties the table for the check of the other tables in the next round, and leaves no
        // pointer to a fake record in the stack.
        removes[k](stack, &fake[0]);
        removes[k](stack, &fake[3]);
        EXPECT_EQ(stack->tables[k][0], nullptr);
        EXPECT_EQ(stack->tables[k][1], nullptr);
    }
}

// Pins the special case of highest: when the last transaction leaves there is no lower taken slot
// to drop to, so the value stays. Here slots 0 to 5 are filled and freed from the bottom, and
// highest is 5 both before and after slot 5 is freed. Code that scans up to highest must therefore
// expect null slots, even at highest itself.
TEST_F(StackTest, EmptyingTheTableKeepsTheLastHighest) {
    transaction_t *table = fake;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(stack_add_noninvite_server(stack, &table[i]), 0);
    for (int i = 0; i < 5; ++i) stack_remove_noninvite_server(stack, &table[i]);
    EXPECT_EQ(stack->highest[TXN_NONINVITE_SERVER], 5);
    stack_remove_noninvite_server(stack, &table[5]);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][5], nullptr);
    EXPECT_EQ(stack->highest[TXN_NONINVITE_SERVER], 5);
}

// Random registrations and removals, the table often near full and now and
// then emptied: every new transaction takes the slot a scan for the lowest
// NULL slot gives, a full table refuses, and highest follows its rules (the
// highest taken slot after the top one leaves, unchanged when the table empties).
TEST_F(StackTest, SlotChoiceAndHighestMatchAScanOverRandomFillAndFree) {
    // One record more than the table has slots, so spare is never empty: even with a full table
    // there is a transaction left to offer, and the refusal can be tested.
    std::vector<transaction_t> records(TXN_TABLE_SIZE + 1);
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // Fixed seeds make each run repeat the same sequence, so the step number printed on a
        // failure is enough to find it again.
        std::mt19937 random(seed);
        const txn_kind_t k = static_cast<txn_kind_t>(seed % TXN_KIND_COUNT);
        // Points into the stack's own table, so the scans below see each change that the add and
        // remove calls make.
        transaction_t **table = stack->tables[k];
        std::vector<transaction_t *> live, spare;
        for (transaction_t &r : records) spare.push_back(&r);
        // The model's copy of highest. It starts from the stack's value and is then updated only
        // by the rules written out in this loop.
        int32_t highest = stack->highest[k];
        for (int step = 0; step < 40000; ++step) {
            // Phases that fill towards full, drain towards empty, or churn around the middle.
            const int phase = (step / 5000) % 3;
            // Percentage of steps that add. At 90 the table gains about 0.8 entries a step,
            // roughly 4000 over a phase of 5000 steps, which is enough to reach full; at 10 it
            // loses them at the same rate.
            const unsigned add_share = phase == 0 ? 90 : phase == 1 ? 10 : 50;
            // With nothing live the step has to be an add, since a removal would take a random
            // number modulo zero.
            if (random() % 100 < add_share || live.empty()) {
                // Expected slot by plain scan, done before the add changes the table. It stays -1
                // when no slot is null, which means the add must be refused.
                int32_t expected = -1;
                for (int32_t i = 0; i < TXN_TABLE_SIZE && expected < 0; ++i)
                    if (table[i] == nullptr) expected = i;
                // Only looked at here. The record leaves spare once the add has succeeded, so a
                // refused one is simply offered again later.
                transaction_t *t = spare.back();
                const int result = adds[k](stack, t);
                if (expected < 0) {
                    ASSERT_EQ(result, -1) << step;
                    continue;
                }
                ASSERT_EQ(result, 0) << step;
                ASSERT_EQ(t->slot, expected) << step;
                ASSERT_EQ(table[expected], t);
                spare.pop_back();
                live.push_back(t);
                // An add can only raise highest. Filling a hole below the top leaves it alone.
                if (expected > highest) highest = expected;
            } else {
                const std::size_t pick = random() % live.size();
                transaction_t *t = live[pick];
                // Fills the gap with the last entry and shortens the vector, which avoids
                // shifting. The order of live does not matter because picks are random.
                live[pick] = live.back();
                live.pop_back();
                // Read before the removal, so the checks below do not depend on what the call does
                // to the record's slot field.
                const int32_t slot = t->slot;
                ASSERT_EQ(removes[k](stack, t), 0);
                ASSERT_EQ(table[slot], nullptr);
                spare.push_back(t);
                // Only the removal of the top slot moves highest. The scan goes down to the first
                // taken slot; if it finds none the table is empty and the old value is kept. For
                // example, with slots 0 and 4 taken, removing 4 gives 0, and removing 0 after that
                // leaves 0.
                if (slot == highest)
                    for (int32_t j = slot; j >= 0; --j)
                        if (table[j] != nullptr) {
                            highest = j;
                            break;
                        }
            }
            ASSERT_EQ(stack->highest[k], highest) << step;
        }
        // The records belong to this function, so no pointer to them may stay in the fixture's
        // stack after it returns.
        for (transaction_t *t : live) removes[k](stack, t);
    }
}

// A removal takes effect only if the record's slot is in range and that slot of the matching table
// holds this very record. Otherwise nothing changes, yet the call still returns 0, so callers
// cannot tell the two outcomes apart.
TEST_F(StackTest, RemoveOutOfRangeOrOfAnotherTransactionChangesNothing) {
    ASSERT_EQ(stack_add_invite_server(stack, &fake[0]), 0);
    ASSERT_EQ(stack_add_invite_server(stack, &fake[1]), 0);
    // The nearest values outside the valid range on both sides, then the extremes of the type.
    for (int32_t slot : {-1, TXN_TABLE_SIZE, INT32_MIN, INT32_MAX}) {
        fake[2].slot = slot;
        EXPECT_EQ(stack_remove_invite_server(stack, &fake[2]), 0);
    }
    // A record claiming slot 1 that is not the one registered there (a stale or second release).
    fake[2].slot = 1;
    EXPECT_EQ(stack_remove_invite_server(stack, &fake[2]), 0);
    EXPECT_EQ(stack->tables[TXN_INVITE_SERVER][0], &fake[0]);
    EXPECT_EQ(stack->tables[TXN_INVITE_SERVER][1], &fake[1]);
    EXPECT_EQ(stack->highest[TXN_INVITE_SERVER], 1);
    // Removing from another kind's table leaves this one alone.
    EXPECT_EQ(stack_remove_invite_client(stack, &fake[1]), 0);
    EXPECT_EQ(stack->tables[TXN_INVITE_SERVER][1], &fake[1]);
    // Bad arguments are treated differently: an add reports -1, while a removal from a null stack
    // returns 0 like any other removal without effect.
    EXPECT_EQ(stack_add_invite_client(nullptr, &fake[3]), -1);
    EXPECT_EQ(stack_add_invite_client(stack, nullptr), -1);
    EXPECT_EQ(stack_remove_invite_client(nullptr, &fake[3]), 0);
    // Cleared by hand because the fake records were never built by transaction_init, so the
    // release in TearDown must not find them.
    stack->tables[TXN_INVITE_SERVER][0] = nullptr;
    stack->tables[TXN_INVITE_SERVER][1] = nullptr;
}

// Uses real transactions from transaction_init instead of bare records, so that the clean-up after
// a refused registration is tested too.
TEST_F(StackTest, FullTableRefusesTheNextTransactionAndLeavesNothingBehind) {
    const std::string text = Req{.method = "REGISTER"}.text();
    sip_event_t *event = incoming(text);
    ASSERT_NE(event, nullptr);
    std::vector<transaction_t *> made;
    for (int i = 0; i < TXN_TABLE_SIZE; ++i) {
        transaction_t *t = nullptr;
        ASSERT_EQ(transaction_init(&t, TXN_NONINVITE_CLIENT, stack, event->message), 0) << i;
        made.push_back(t);
    }
    EXPECT_EQ(stack->highest[TXN_NONINVITE_CLIENT], TXN_TABLE_SIZE - 1);
    EXPECT_EQ(made.back()->slot, TXN_TABLE_SIZE - 1);
    // Taken with the table full, so the comparison below covers just the refused call: whatever
    // transaction_init allocated before it was refused must be freed again.
    const std::size_t blocks = com_live_blocks();
    transaction_t *extra = nullptr;
    EXPECT_EQ(transaction_init(&extra, TXN_NONINVITE_CLIENT, stack, event->message), -1);
    EXPECT_EQ(com_live_blocks(), blocks);
    // Another kind still has room.
    EXPECT_EQ(transaction_init(&extra, TXN_NONINVITE_SERVER, stack, event->message), 0);
    // Each kind numbers its slots separately, so the first server transaction gets slot 0 although
    // the client table is full.
    EXPECT_EQ(extra->slot, 0);
    drop(event);
    // TearDown releases all 3001 through transaction_free.
}

// Kinds outside the range, here 4 and -1, also return 0, so the result does not tell a caller
// whether the kind was valid.
TEST_F(StackTest, TableLocksPickTheMutexByKind) {
    EXPECT_EQ(table_lock(4), 0);
    EXPECT_EQ(table_unlock(4), 0);
    EXPECT_EQ(table_lock(-1), 0);
    for (txn_kind_t k = 0; k < TXN_KIND_COUNT; ++k) {
        EXPECT_EQ(table_lock(k), 0);
        EXPECT_EQ(table_unlock(k), 0);
    }
    using lock_fn = int (*)(void);
    const lock_fn pairs[][2] = {{invite_client_table_lock, invite_client_table_unlock},
                                {invite_server_table_lock, invite_server_table_unlock},
                                {noninvite_client_table_lock, noninvite_client_table_unlock},
                                {noninvite_server_table_lock, noninvite_server_table_unlock}};
    // Each lock is released before the next is taken, so the test never holds two of these at once
    // and implies no order between them.
    for (auto &pair : pairs) {
        EXPECT_EQ(pair[0](), 0);
        EXPECT_EQ(pair[1](), 0);
    }
}

// Parses the transaction count out of debug_print_counts' output.
int printed_count(const std::string &out) {
    int transactions = -1, dialogs = -1;
    EXPECT_EQ(std::sscanf(out.c_str(), "transaction_t count = %d\ndialog_t count  = %d\n", &transactions, &dialogs),
              2)
        << out;
    return transactions;
}

TEST_F(StackTest, DebugPrintShowsTheLiveCounts) {
    ::testing::internal::CaptureStdout();
    debug_print_counts();
    const std::string before = ::testing::internal::GetCapturedStdout();
    // Checked separately because whitespace in a sscanf format matches any run of whitespace, so
    // the parse alone would not notice a changed line break or spacing.
    EXPECT_NE(before.find("\ndialog_t count  = "), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(before.rfind("transaction_t count = ", 0), 0u);
    // Later counts are compared with this baseline rather than with fixed numbers, so the test
    // does not assume that no other transaction is alive.
    const int count = printed_count(before);

    transaction_t *t = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_NE(t, nullptr);
    ::testing::internal::CaptureStdout();
    debug_print_counts();
    EXPECT_EQ(printed_count(::testing::internal::GetCapturedStdout()), count + 1);
    // Same two steps as for a stack: transaction_free first, then com_free for the block. The
    // count must be back at the baseline afterwards.
    transaction_free(t);
    com_free(t);
    ::testing::internal::CaptureStdout();
    debug_print_counts();
    EXPECT_EQ(printed_count(::testing::internal::GetCapturedStdout()), count);
}

// These empty functions supply one address for each callback signature used in the table below.
// The test stores them and compares the slots with null, but does not run them.
int send_fn(transaction_t *, sip_message_t *, const char *, int, int) { return 0; }
void kill_fn(transaction_t *) {}
void msg_fn(transaction_t *, sip_message_t *) {}
void error_fn(transaction_t *, int) {}
void spare_fn(void) {}

// Checks three things for each callback: the constant has its fixed number, the setter writes that
// slot and no other, and passing null clears it.
TEST_F(StackTest, EachSetterFillsItsOwnSlot) {
    struct {
        // Hides the differing callback signatures: each lambda captures nothing, so it converts to
        // this plain function pointer, and the flag chooses between installing the matching empty
        // function and null.
        void (*set)(sip_stack_t *, bool);
        int constant;
        // Written as a literal rather than taken from the constant, so renumbering a constant
        // shows up as a mismatch.
        int slot;
    } setters[] = {
        {[](sip_stack_t *s, bool on) { stack_set_cb_send_message(s, on ? send_fn : nullptr); }, CB_SEND_MESSAGE, 0},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_kill_transaction(s, on ? kill_fn : nullptr); }, CB_IC_KILL_TRANSACTION, 1},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_invite_sent(s, on ? msg_fn : nullptr); }, CB_IC_INVITE_SENT, 2},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_invite_resent(s, on ? msg_fn : nullptr); }, CB_IC_INVITE_RESENT, 3},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_ack_sent(s, on ? msg_fn : nullptr); }, CB_IC_ACK_SENT, 4},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_ack_resent(s, on ? msg_fn : nullptr); }, CB_IC_ACK_RESENT, 5},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_1xx_received(s, on ? msg_fn : nullptr); }, CB_IC_1XX_RECEIVED, 6},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_2xx_received(s, on ? msg_fn : nullptr); }, CB_IC_2XX_RECEIVED, 7},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_spare_8(s, on ? spare_fn : nullptr); }, CB_IC_SPARE_8, 8},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_3xx_received(s, on ? msg_fn : nullptr); }, CB_IC_3XX_RECEIVED, 9},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_4xx_received(s, on ? msg_fn : nullptr); }, CB_IC_4XX_RECEIVED, 10},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_5xx_received(s, on ? msg_fn : nullptr); }, CB_IC_5XX_RECEIVED, 11},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_6xx_received(s, on ? msg_fn : nullptr); }, CB_IC_6XX_RECEIVED, 12},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_3456xx_repeated(s, on ? msg_fn : nullptr); }, CB_IC_3456XX_REPEATED, 13},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ic_transport_error(s, on ? error_fn : nullptr); }, CB_IC_TRANSPORT_ERROR, 14},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_kill_transaction(s, on ? kill_fn : nullptr); }, CB_IS_KILL_TRANSACTION, 15},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_invite_received(s, on ? msg_fn : nullptr); }, CB_IS_INVITE_RECEIVED, 16},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_invite_repeated(s, on ? msg_fn : nullptr); }, CB_IS_INVITE_REPEATED, 17},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_ack_received(s, on ? msg_fn : nullptr); }, CB_IS_ACK_RECEIVED, 18},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_ack_repeated(s, on ? msg_fn : nullptr); }, CB_IS_ACK_REPEATED, 19},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_1xx_sent(s, on ? msg_fn : nullptr); }, CB_IS_1XX_SENT, 20},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_2xx_sent(s, on ? msg_fn : nullptr); }, CB_IS_2XX_SENT, 21},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_2xx_resent(s, on ? msg_fn : nullptr); }, CB_IS_2XX_RESENT, 22},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_3xx_sent(s, on ? msg_fn : nullptr); }, CB_IS_3XX_SENT, 23},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_4xx_sent(s, on ? msg_fn : nullptr); }, CB_IS_4XX_SENT, 24},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_5xx_sent(s, on ? msg_fn : nullptr); }, CB_IS_5XX_SENT, 25},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_6xx_sent(s, on ? msg_fn : nullptr); }, CB_IS_6XX_SENT, 26},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_3456xx_resent(s, on ? msg_fn : nullptr); }, CB_IS_3456XX_RESENT, 27},
        {[](sip_stack_t *s, bool on) { stack_set_cb_is_transport_error(s, on ? error_fn : nullptr); }, CB_IS_TRANSPORT_ERROR, 28},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_kill_transaction(s, on ? kill_fn : nullptr); }, CB_NC_KILL_TRANSACTION, 29},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_register_sent(s, on ? msg_fn : nullptr); }, CB_NC_REGISTER_SENT, 30},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_bye_sent(s, on ? msg_fn : nullptr); }, CB_NC_BYE_SENT, 31},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_options_sent(s, on ? msg_fn : nullptr); }, CB_NC_OPTIONS_SENT, 32},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_info_sent(s, on ? msg_fn : nullptr); }, CB_NC_INFO_SENT, 33},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_cancel_sent(s, on ? msg_fn : nullptr); }, CB_NC_CANCEL_SENT, 34},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_notify_sent(s, on ? msg_fn : nullptr); }, CB_NC_NOTIFY_SENT, 35},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_subscribe_sent(s, on ? msg_fn : nullptr); }, CB_NC_SUBSCRIBE_SENT, 36},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_other_request_sent(s, on ? msg_fn : nullptr); }, CB_NC_OTHER_REQUEST_SENT, 37},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_request_resent(s, on ? msg_fn : nullptr); }, CB_NC_REQUEST_RESENT, 38},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_1xx_received(s, on ? msg_fn : nullptr); }, CB_NC_1XX_RECEIVED, 39},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_2xx_received(s, on ? msg_fn : nullptr); }, CB_NC_2XX_RECEIVED, 40},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_spare_41(s, on ? spare_fn : nullptr); }, CB_NC_SPARE_41, 41},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_3xx_received(s, on ? msg_fn : nullptr); }, CB_NC_3XX_RECEIVED, 42},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_4xx_received(s, on ? msg_fn : nullptr); }, CB_NC_4XX_RECEIVED, 43},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_5xx_received(s, on ? msg_fn : nullptr); }, CB_NC_5XX_RECEIVED, 44},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_6xx_received(s, on ? msg_fn : nullptr); }, CB_NC_6XX_RECEIVED, 45},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_spare_46(s, on ? spare_fn : nullptr); }, CB_NC_SPARE_46, 46},
        {[](sip_stack_t *s, bool on) { stack_set_cb_nc_transport_error(s, on ? error_fn : nullptr); }, CB_NC_TRANSPORT_ERROR, 47},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_kill_transaction(s, on ? kill_fn : nullptr); }, CB_NS_KILL_TRANSACTION, 48},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_register_received(s, on ? msg_fn : nullptr); }, CB_NS_REGISTER_RECEIVED, 49},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_bye_received(s, on ? msg_fn : nullptr); }, CB_NS_BYE_RECEIVED, 50},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_options_received(s, on ? msg_fn : nullptr); }, CB_NS_OPTIONS_RECEIVED, 51},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_info_received(s, on ? msg_fn : nullptr); }, CB_NS_INFO_RECEIVED, 52},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_cancel_received(s, on ? msg_fn : nullptr); }, CB_NS_CANCEL_RECEIVED, 53},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_notify_received(s, on ? msg_fn : nullptr); }, CB_NS_NOTIFY_RECEIVED, 54},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_subscribe_received(s, on ? msg_fn : nullptr); }, CB_NS_SUBSCRIBE_RECEIVED, 55},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_other_request_received(s, on ? msg_fn : nullptr); }, CB_NS_OTHER_REQUEST_RECEIVED, 56},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_request_repeated(s, on ? msg_fn : nullptr); }, CB_NS_REQUEST_REPEATED, 57},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_1xx_sent(s, on ? msg_fn : nullptr); }, CB_NS_1XX_SENT, 58},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_2xx_sent(s, on ? msg_fn : nullptr); }, CB_NS_2XX_SENT, 59},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_2xx_resent(s, on ? msg_fn : nullptr); }, CB_NS_2XX_RESENT, 60},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_3xx_sent(s, on ? msg_fn : nullptr); }, CB_NS_3XX_SENT, 61},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_4xx_sent(s, on ? msg_fn : nullptr); }, CB_NS_4XX_SENT, 62},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_5xx_sent(s, on ? msg_fn : nullptr); }, CB_NS_5XX_SENT, 63},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_6xx_sent(s, on ? msg_fn : nullptr); }, CB_NS_6XX_SENT, 64},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_3456xx_resent(s, on ? msg_fn : nullptr); }, CB_NS_3456XX_RESENT, 65},
        {[](sip_stack_t *s, bool on) { stack_set_cb_ns_transport_error(s, on ? error_fn : nullptr); }, CB_NS_TRANSPORT_ERROR, 66},
    };
    // Ties the number of rows to the size of the callback array: a callback added without a row
    // here stops the build. The rows run from slot 0 to 66, which makes 67.
    static_assert(std::size(setters) == STACK_CALLBACK_COUNT);
    sip_stack_t *s = nullptr;
    // A new stack starts with all its callbacks null, which the check of the other slots relies
    // on.
    ASSERT_EQ(stack_init(&s), 0);
    for (const auto &setter : setters) {
        EXPECT_EQ(setter.constant, setter.slot);
        setter.set(s, true);
        // Looks at the whole array, not just the target. After the setter for slot 8, for
        // instance, callbacks[8] must be the only non-null entry, so a setter that writes a
        // neighbour's slot fails on both.
        for (int i = 0; i < STACK_CALLBACK_COUNT; ++i)
            EXPECT_EQ(s->callbacks[i] != nullptr, i == setter.slot) << "setter of slot " << setter.slot << ", slot " << i;
        // Also prepares the next round, whose check expects the slots of earlier setters to be
        // null again.
        setter.set(s, false);
        EXPECT_EQ(s->callbacks[setter.slot], nullptr);
    }
    stack_set_cb_send_message(nullptr, send_fn);  // harmless
    stack_free(s);
    com_free(s);
}

}  // namespace
}  // namespace kestrum::test
