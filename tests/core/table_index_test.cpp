// The side index of a transaction table through a whole table's life: filled
// to the last slot, thinned out and emptied down to a few slots (its chains
// re-hashed smaller, the entry chunks of empty slot ranges let go), filled
// again, and a slot whose transaction is replaced in place. At each step the
// indexed lookup must find what the linear search of the same table finds.
#include "core_fixture.h"
#include "table_index.h"

#include <string>
#include <vector>

namespace kestrum::test {
namespace {

constexpr txn_kind_t kind = TXN_NONINVITE_SERVER;

class TableIndexTest : public CoreTest {
protected:
    static Req request(int n) {
        return Req{.call_id = std::to_string(n) + "@pc33.atlanta.com", .branch = "z9hG4bKidx" + std::to_string(n)};
    }
    // The transaction the request numbered n finds (through the index), checked against the linear search.
    transaction_t *lookup(int n) {
        sip_event_t *event = incoming(request(n).text());
        if (event == nullptr) return nullptr;
        transaction_t *found = stack_find_transaction(stack, event);
        EXPECT_EQ(found, transaction_table_search(stack->highest[kind], stack->tables[kind], event)) << n;
        drop(event);
        return found;
    }
    // The transaction an event we send with t's id finds.
    transaction_t *lookup_id(const transaction_t *t) {
        sip_event_t *event = outgoing(Resp{}.text());
        if (event == nullptr) return nullptr;
        event->transaction_id = t->id;
        transaction_t *found = stack_find_transaction(stack, event);
        drop(event);
        return found;
    }
    void release(transaction_t *&t) {
        transaction_free(t);
        com_free(t);
        t = nullptr;
    }
    // Every request numbered 0..made.size()-1 finds its own transaction when live, none when released.
    void expect_all_found(const std::vector<transaction_t *> &made, const char *phase) {
        for (std::size_t n = 0; n < made.size(); ++n) {
            ASSERT_EQ(lookup(static_cast<int>(n)), made[n]) << phase << ", request " << n;
            if (made[n] != nullptr) {
                ASSERT_EQ(lookup_id(made[n]), made[n]) << phase << ", id of " << n;
            }
        }
    }
};

TEST_F(TableIndexTest, FullTableThinnedEmptiedAndRefilledAgreesWithLinearSearch) {
    std::vector<transaction_t *> made(TXN_TABLE_SIZE);
    auto fill = [&] {
        for (int n = 0; n < TXN_TABLE_SIZE; ++n) {
            if (made[n] != nullptr) continue;
            made[n] = make(kind, request(n).text());
            ASSERT_NE(made[n], nullptr) << n;
        }
    };
    fill();
    ASSERT_EQ(stack->highest[kind], TXN_TABLE_SIZE - 1);
    expect_all_found(made, "full");

    // Keep slots below 100 and every 37th above (most chunks of entries
    // emptied, some kept by one slot), then only three slots.
    for (auto &t : made)
        if (t->slot >= 100 && t->slot % 37 != 0) release(t);
    expect_all_found(made, "thinned");
    for (auto &t : made)
        if (t != nullptr && t->slot != 0 && t->slot != 128 && t->slot != TXN_TABLE_SIZE - 1) release(t);
    expect_all_found(made, "three left");

    // Filled again: the freed slots are taken lowest first, across the let-go chunks.
    fill();
    expect_all_found(made, "refilled");

    // A duplicate request in the highest slot loses to the original (the
    // lowest slot wins) until the original goes.
    release(made[TXN_TABLE_SIZE - 1]);
    transaction_t *original = made[7];
    const int original_slot = original->slot;
    transaction_t *copy = make(kind, request(7).text());
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->slot, TXN_TABLE_SIZE - 1);
    ASSERT_LT(original_slot, copy->slot);
    EXPECT_EQ(lookup(7), original);
    made[7] = copy;
    release(original);
    EXPECT_EQ(lookup(7), copy);
}

// A slot given another transaction without a removal is unlinked by the keys
// it was linked under and keyed again; a slot found empty is forgotten.
TEST_F(TableIndexTest, SlotReplacedInPlaceIsKeyedAnew) {
    transaction_t *a = make(kind, request(1).text());
    transaction_t *b = make(kind, request(2).text());
    transaction_t *c = make(kind, request(3).text());
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    ASSERT_EQ(a->slot, 0);
    ASSERT_EQ(c->slot, 2);
    stack->tables[kind][0] = c;
    stack->tables[kind][2] = nullptr;
    c->slot = 0;
    kestrum::core::index_fill(stack, kind, 0);
    kestrum::core::index_fill(stack, kind, 2);
    EXPECT_EQ(lookup(1), nullptr);
    EXPECT_EQ(lookup(2), b);
    EXPECT_EQ(lookup(3), c);
    EXPECT_EQ(lookup_id(c), c);
    // Slot 2 is free again for the index, and a new transaction there is found.
    transaction_t *d = make(kind, request(4).text());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slot, 2);
    EXPECT_EQ(lookup(4), d);
    EXPECT_EQ(lookup(3), c);
    release(a);  // no longer in the table: only its record goes
}

}  // namespace
}  // namespace kestrum::test
