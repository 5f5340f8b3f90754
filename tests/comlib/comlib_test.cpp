// Common library: allocation accounting and the failure hook, lists, the FIFO
// under many producers and consumers, mutexes.
#include "kestrum_test.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <kestrum/comlib.h>

namespace {

using kestrum::test::LeakChecked;

class Comlib : public LeakChecked {};

TEST_F(Comlib, AllocationsAreCountedAndTheFailureHookFailsExactlyOnce) {
    std::size_t before = com_live_blocks();
    void *a = com_alloc(0, 0, 10);
    char *s = com_strdup("kestrum", 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_STREQ(s, "kestrum");
    EXPECT_EQ(com_live_blocks(), before + 2);
    EXPECT_GE(com_live_bytes(), 18u);
    com_free(a);
    com_free(s);
    com_free(nullptr);
    EXPECT_EQ(com_live_blocks(), before);
    EXPECT_EQ(com_strdup(nullptr, 0, 0), nullptr);

    com_fail_after(2);
    void *ok1 = com_alloc(0, 0, 1);
    void *ok2 = com_alloc(0, 0, 1);
    void *failed = com_alloc(0, 0, 1);
    void *ok3 = com_alloc(0, 0, 1);
    EXPECT_NE(ok1, nullptr);
    EXPECT_NE(ok2, nullptr);
    EXPECT_EQ(failed, nullptr);
    EXPECT_NE(ok3, nullptr) << "the hook fails one allocation only";
    com_free(ok1);
    com_free(ok2);
    com_free(ok3);
}

TEST_F(Comlib, BlocksOfEverySizeAreAlignedWritableAndDisjoint) {
    // Every size across the small-block classes and past them, all live at once.
    constexpr std::size_t kLargest = 2100;
    std::vector<unsigned char *> blocks;
    for (std::size_t size = 0; size <= kLargest; ++size) {
        auto *b = static_cast<unsigned char *>(com_alloc(0, 0, size));
        ASSERT_NE(b, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u) << size;
        std::memset(b, static_cast<int>(size & 0xff), size);
        blocks.push_back(b);
    }
    EXPECT_GE(com_live_bytes(), kLargest * (kLargest + 1) / 2);
    for (std::size_t size = 0; size <= kLargest; ++size) {
        unsigned char *b = blocks[size];
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(b[i], static_cast<unsigned char>(size & 0xff)) << "block of " << size << " overwritten at " << i;
    }
    for (unsigned char *b : blocks) com_free(b);
}

TEST_F(Comlib, BlocksFreedOnOtherThreadsAndByEndedThreadsAreAccounted) {
    // Threads allocate, hand half of their blocks to the main thread, free the
    // rest themselves and end; the counts must come back exactly.
    constexpr int kThreads = 6, kBlocks = 5000;
    std::vector<std::vector<void *>> handed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &handed] {
            std::vector<void *> mine;
            for (int i = 0; i < kBlocks; ++i) {
                void *b = com_alloc(0, 0, static_cast<std::size_t>(8 + (i * 37 + t) % 1500));
                ASSERT_NE(b, nullptr);
                std::memset(b, t, 8);
                (i % 2 == 0 ? handed[static_cast<std::size_t>(t)] : mine).push_back(b);
            }
            for (void *b : mine) com_free(b);
        });
    for (auto &th : threads) th.join();
    for (auto &list : handed)
        for (void *b : list) com_free(b);
}

TEST_F(Comlib, FreedBlocksComeBackExactlyOnceThroughCachesAndThePool) {
    // Far more blocks of one class than a cache keeps, freed in shuffled order
    // on threads other than their makers (which then end), so that full caches
    // spill batches to the pool and empty ones refill from it. Every block
    // later handed out must be distinct and keep what was written to it: a
    // batch with a wrong count, or a spill that keeps what it gave away, would
    // give a block twice or lose it. Sizes: the smallest and largest classes
    // and two whose blocks do not fill a slab exactly.
    constexpr int kThreads = 4, kBlocks = 20000;
    for (const std::size_t kSize : {std::size_t{8}, std::size_t{24}, std::size_t{200}, std::size_t{1024}}) {
        SCOPED_TRACE(kSize);
        std::vector<void *> all(static_cast<std::size_t>(kThreads) * kBlocks);
        for (int round = 0; round < 3; ++round) {
            std::vector<std::thread> makers;
            for (int t = 0; t < kThreads; ++t)
                makers.emplace_back([t, &all, kSize] {
                    for (int i = 0; i < kBlocks; ++i) all[static_cast<std::size_t>(t) * kBlocks + i] = com_alloc(0, 0, kSize);
                });
            for (auto &th : makers) th.join();
            ASSERT_TRUE(std::none_of(all.begin(), all.end(), [](void *b) { return b == nullptr; }));
            std::vector<void *> sorted = all;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a block handed out twice";
            for (std::size_t i = 0; i < all.size(); ++i) std::memcpy(all[i], &i, sizeof i);
            for (std::size_t i = 0; i < all.size(); ++i) {
                std::size_t stored = 0;
                std::memcpy(&stored, all[i], sizeof stored);
                ASSERT_EQ(stored, i) << "blocks overlap";
            }
            // Shuffled (a fixed permutation) and freed by other threads.
            std::vector<std::thread> freers;
            for (int t = 0; t < kThreads; ++t)
                freers.emplace_back([t, &all] {
                    const std::size_t n = all.size();
                    for (std::size_t k = static_cast<std::size_t>(t); k < n; k += kThreads) com_free(all[(k * 7919) % n]);
                });
            for (auto &th : freers) th.join();
        }
    }
}

// Pieces of arenas: each keeps what was written to it while the others are
// released around it, in any order, before and after the arena closes, on
// other threads too; nested arenas and pieces that overflow an arena are
// blocks like any other (a nested arena goes on with the open one). The live count coming back (checked by the fixture
// and here) shows that every arena went back once its last piece did.
TEST_F(Comlib, ArenaPiecesAreBlocksOfTheirOwnWhereverTheyAreReleased) {
    const std::size_t before = com_live_blocks();
    struct piece {
        unsigned char *p;
        std::size_t size;
        unsigned char fill;
    };
    std::vector<piece> pieces;
    auto take = [&pieces](std::size_t size) {
        auto *p = static_cast<unsigned char *>(com_alloc(0, 0, size));
        ASSERT_NE(p, nullptr);
        const std::size_t low = size == 0 ? 1 : (size & (~size + 1));
        // Natural alignment, up to the 8 bytes every platform's malloc gives.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (low < 8 ? low : 8), 0u) << size;
        const auto fill = static_cast<unsigned char>(pieces.size() * 7 + 1);
        std::memset(p, fill, size);
        pieces.push_back({p, size, fill});
    };
    auto intact = [&pieces] {
        for (const piece &q : pieces)
            for (std::size_t i = 0; i < q.size; ++i)
                if (q.p != nullptr && q.p[i] != q.fill) return false;
        return true;
    };
    for (int round = 0; round < 200; ++round) {
        com_arena_t outer, inner;
        com_arena_begin(&outer, static_cast<std::size_t>(100 + round * 13));
        for (std::size_t k = 0; k < 12; ++k) take((k * 29 + static_cast<std::size_t>(round)) % 97);
        com_free(pieces[pieces.size() - 3].p);  // released while its arena is still open
        pieces[pieces.size() - 3].p = nullptr;
        com_arena_begin(&inner, 64);
        for (std::size_t k = 0; k < 5; ++k) take(24);
        com_arena_end(&inner);
        for (std::size_t k = 0; k < 30; ++k) take(40);  // beyond the outer arena's end
        com_arena_end(&outer);
    }
    take(3);  // no arena open: an ordinary block
    ASSERT_TRUE(intact()) << "pieces overlap";
    // Half released here in a scattered order, the rest on four other threads.
    for (std::size_t k = 0; k < pieces.size(); k += 2) {
        piece &q = pieces[(k * 7919) % pieces.size()];
        com_free(q.p);
        q.p = nullptr;
    }
    ASSERT_TRUE(intact()) << "a piece changed when others of its arena were released";
    std::vector<std::thread> freers;
    for (std::size_t t = 0; t < 4; ++t)
        freers.emplace_back([t, &pieces] {
            for (std::size_t k = t; k < pieces.size(); k += 4) com_free(pieces[k].p);
        });
    for (auto &th : freers) th.join();
    EXPECT_EQ(com_live_blocks(), before);

    // What an arena reports is what its pieces needed, those that did not fit
    // included (0 where every piece is a block of its own: sanitizer builds).
    com_arena_t small, empty, huge;
    com_arena_begin(&small, 200);
    void *fits = com_alloc(0, 0, 200);
    void *beyond = com_alloc(0, 0, 64);
    const std::size_t need = com_arena_end(&small);
    EXPECT_TRUE(need == 0 || need == 264) << need;
    com_free(beyond);
    com_free(fits);
    // A closed arena with no piece, and an arena too large to open, leave nothing behind.
    com_arena_begin(&empty, 500);
    EXPECT_EQ(com_arena_end(&empty), 0u);
    com_arena_begin(&huge, std::size_t{1} << 30);
    void *b = com_alloc(0, 0, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(com_arena_end(&huge), 0u);
    com_free(b);
    EXPECT_EQ(com_live_blocks(), before);
}

// Pieces counted back with com_arena_release are released exactly as com_free would release them:
// mixed with com_free calls, on another thread, with the thread's pending count of another arena.
TEST_F(Comlib, ArenaReleaseCountsPiecesLikeFree) {
    const std::size_t before = com_live_blocks();
    com_span_t span{1, 2};
    void *plain = com_alloc(0, 0, 40);
    EXPECT_EQ(com_arena_span(plain, &span), -1);
    EXPECT_EQ(span.begin, 0u);
    EXPECT_EQ(span.end, 0u);
    EXPECT_EQ(com_arena_span(nullptr, &span), -1);
    EXPECT_EQ(com_arena_span(&span, &span), -1);  // not ours at all

    for (int round = 0; round < 50; ++round) {
        com_arena_t a, b;
        std::vector<void *> first, second;
        com_arena_begin(&a, 600);
        for (int k = 0; k < 12; ++k) first.push_back(com_alloc(0, 0, 8 + static_cast<std::size_t>(k * 5)));
        const std::size_t need = com_arena_end(&a);
        com_arena_begin(&b, 300);
        for (int k = 0; k < 6; ++k) second.push_back(com_alloc(0, 0, 16));
        com_arena_end(&b);
        if (need == 0) {  // every piece is a block of its own (sanitizer builds): no span
            EXPECT_EQ(com_arena_span(first[0], &span), -1);
            for (void *p : first) com_free(p);
            for (void *p : second) com_free(p);
            continue;
        }
        ASSERT_EQ(com_arena_span(first[5], &span), 0);
        for (void *p : first) {
            const auto at = reinterpret_cast<std::uintptr_t>(p);
            EXPECT_TRUE(at >= span.begin && at < span.end);
        }
        const auto other = reinterpret_cast<std::uintptr_t>(second[0]);
        EXPECT_FALSE(other >= span.begin && other < span.end);
        // A piece of the second arena released first leaves the thread's count with that arena.
        com_free(second[0]);
        com_free(first[0]);
        com_arena_release(first[3], 5);  // first[1..5] counted back through any piece
        std::memset(first[6], 0x5a, 8);  // the rest still usable
        if (round % 2 == 0) {
            std::thread([&] {
                com_arena_release(first[6], 3);
                com_free(first[9]);
            }).join();
            com_arena_release(first[11], 2);
        } else {
            com_arena_release(first[7], 6);
        }
        com_arena_release(second[1], 0);  // nothing
        for (std::size_t k = 1; k < second.size(); ++k) com_free(second[k]);
    }
    com_free(plain);
    EXPECT_EQ(com_live_blocks(), before);
}

// A run taken as several pieces is cut by the caller; each cut is then released on its own.
TEST_F(Comlib, ArenaRunIsSeveralPieces) {
    const std::size_t before = com_live_blocks();
    EXPECT_EQ(com_arena_take(32, 2), nullptr);  // no arena open
    for (int round = 0; round < 40; ++round) {
        com_arena_t a;
        com_arena_begin(&a, 400);
        char *first = static_cast<char *>(com_alloc(0, 0, 3));
        char *run = static_cast<char *>(com_arena_take(40, 3));
        EXPECT_EQ(com_arena_take(16, 0), nullptr);
        EXPECT_EQ(com_arena_take(std::size_t{1} << 20, 2), nullptr);  // does not fit
        com_fail_after(0);
        EXPECT_EQ(com_arena_take(16, 2), nullptr);  // the hook armed: the caller makes blocks one by one
        void *hooked = com_alloc(0, 0, 8);          // and the hook fails that one, as asked
        com_fail_after(-1);
        EXPECT_EQ(hooked, nullptr);
        const std::size_t need = com_arena_end(&a);
        if (run == nullptr) {  // sanitizer builds: no arena
            EXPECT_EQ(need, 0u);
            com_free(first);
            continue;
        }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(run) % 8, 0u);
        EXPECT_GE(need, 43u);
        std::memset(run, 0x33, 40);
        char *cuts[3] = {run, run + 8, run + 29};
        // Released in every order across the rounds, the first piece last or first.
        if (round % 2 == 0) com_free(first);
        for (int k = 0; k < 3; ++k) com_free(cuts[(k + round) % 3]);
        if (round % 2 == 1) com_free(first);
    }
    EXPECT_EQ(com_live_blocks(), before);
}

// An estimate follows what its arenas' trees take: a larger need at once, a smaller one step by
// step down to exactly that need and never below it, within 128 and 4096 bytes.
TEST_F(Comlib, ArenaEstimateReachesASteadyNeedExactly) {
    auto tree = [](com_arena_estimate_t &e, std::size_t bytes) {
        com_arena_t a;
        com_arena_begin_learnt(&a, &e);
        void *p = com_alloc(0, 0, bytes);
        const std::size_t need = com_arena_end_learnt(&a, &e);
        com_free(p);
        return need;
    };
    com_arena_estimate_t e{1024};
    if (tree(e, 600) == 0) {  // sanitizer builds: no arena, nothing learnt
        EXPECT_EQ(e.bytes, 1024u);
        GTEST_SKIP() << "no arenas in this build";
    }
    std::uint32_t last = e.bytes;
    EXPECT_LT(last, 1024u);
    for (int i = 0; i < 100 && e.bytes != 600; ++i) {
        EXPECT_EQ(tree(e, 600), 600u);
        EXPECT_LT(e.bytes, last);
        EXPECT_GE(e.bytes, 600u);
        last = e.bytes;
    }
    EXPECT_EQ(e.bytes, 600u);
    tree(e, 600);
    EXPECT_EQ(e.bytes, 600u);
    for (const auto &[bytes, expected] : {std::pair<std::size_t, std::uint32_t>{1504, 1504}, {8000, 4096}}) {
        tree(e, bytes);
        EXPECT_EQ(e.bytes, expected) << bytes;
    }
    com_arena_estimate_t small{200};
    for (int i = 0; i < 100; ++i) tree(small, 16);
    EXPECT_EQ(small.bytes, 128u);
    // An arena that was not opened (one already open goes on) teaches nothing.
    com_arena_t outer;
    com_arena_begin(&outer, 512);
    EXPECT_EQ(tree(small, 64), 0u);
    EXPECT_EQ(small.bytes, 128u);
    com_arena_end(&outer);
}

TEST_F(Comlib, AtoiFollowsAtoiRulesAndSaturates) {
    struct {
        const char *text;
        int expected;
    } cases[] = {
        {"0", 0}, {"42", 42}, {"  17abc", 17}, {"-5", -5}, {"+8", 8}, {"abc", 0}, {"", 0},
        {"2147483647", INT_MAX}, {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
        {"\t\n 3", 3},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(com_atoi(cases[i].text), cases[i].expected) << "case " << i << ": " << cases[i].text;
    EXPECT_EQ(com_atoi(nullptr), 0);
}

TEST_F(Comlib, ListKeepsOrderThroughInsertsAndRemovals) {
    list_t list;
    ASSERT_EQ(list_init(&list), 0);
    int values[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(list_add(&list, &values[1], -1), 1);
    EXPECT_EQ(list_add(&list, &values[3], -1), 2);
    EXPECT_EQ(list_add(&list, &values[0], 0), 3);       // front
    EXPECT_EQ(list_add(&list, &values[2], 2), 4);       // middle
    EXPECT_EQ(list_add(&list, &values[4], 99), 5);      // past the end appends
    ASSERT_EQ(list_size(&list), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list_get(&list, i), &values[i]) << i;
    EXPECT_EQ(list_get(&list, 5), nullptr);
    EXPECT_EQ(list_get(&list, -1), nullptr);
    EXPECT_FALSE(list_eol(&list, 4));
    EXPECT_TRUE(list_eol(&list, 5));
    EXPECT_TRUE(list_eol(&list, -1));

    EXPECT_EQ(list_remove(&list, 2), 4);
    EXPECT_EQ(list_get(&list, 2), &values[3]);
    EXPECT_EQ(list_remove(&list, 4), -1);
    EXPECT_EQ(list_remove(&list, -1), -1);
    while (list_size(&list) > 0) list_remove(&list, 0);
    EXPECT_TRUE(list_eol(&list, 0));
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_add(nullptr, &values[0], -1), -1);
}

int g_freed_contents = 0;
void count_contents(void *) { ++g_freed_contents; }

TEST_F(Comlib, SpecialFreeReleasesEveryElementAndLeavesTheHeadUsable) {
    list_t list;
    list_init(&list);
    for (int i = 0; i < 100; ++i) list_add(&list, com_alloc(0, 0, 8), -1);
    g_freed_contents = 0;
    list_special_free(&list, count_contents);
    EXPECT_EQ(g_freed_contents, 100);
    EXPECT_EQ(list_size(&list), 0);
    EXPECT_EQ(list_add(&list, com_alloc(0, 0, 8), -1), 1);
    list_special_free(&list, nullptr);
}

TEST_F(Comlib, ListGrowthFailureLeavesTheListIntact) {
    list_t list;
    list_init(&list);
    int v = 0;
    for (int i = 0; i < 4; ++i) list_add(&list, &v, -1);
    com_fail_after(0);
    EXPECT_EQ(list_add(&list, &v, -1), -1);
    EXPECT_EQ(list_size(&list), 4);
    EXPECT_EQ(list_add(&list, &v, -1), 5);
    while (list_size(&list) > 0) list_remove(&list, 0);
}

TEST_F(Comlib, FifoIsFirstInFirstOutAndTimedGetTimesOut) {
    fifo_t fifo;
    ASSERT_EQ(fifo_init(&fifo), 0);
    EXPECT_EQ(fifo_tryget(&fifo), nullptr);
    EXPECT_EQ(fifo_timed_get(&fifo, 5), nullptr);
    std::vector<int> values(300);
    for (int &v : values) EXPECT_EQ(fifo_add(&fifo, &v), 0);  // crosses several ring growths
    EXPECT_EQ(fifo_add(&fifo, nullptr), -1);
    EXPECT_EQ(fifo_size(&fifo), 300);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(fifo_get(&fifo), &values[static_cast<std::size_t>(i)]);
    for (int i = 0; i < 150; ++i) fifo_add(&fifo, &values[static_cast<std::size_t>(i)]);  // wraps the ring
    for (int i = 150; i < 300; ++i) EXPECT_EQ(fifo_tryget(&fifo), &values[static_cast<std::size_t>(i)]);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(fifo_timed_get(&fifo, 0), &values[static_cast<std::size_t>(i)]);
    EXPECT_EQ(fifo_size(&fifo), 0);
    fifo_free(&fifo);
}

TEST_F(Comlib, FifoLosesNothingAndDuplicatesNothingAcrossThreads) {
    constexpr int kProducers = 6, kConsumers = 4, kPerProducer = 20000;
    constexpr int kTotal = kProducers * kPerProducer;
    fifo_t fifo;
    ASSERT_EQ(fifo_init(&fifo), 0);
    std::vector<std::uintptr_t> items(kTotal);
    for (int i = 0; i < kTotal; ++i) items[static_cast<std::size_t>(i)] = static_cast<std::uintptr_t>(i);
    std::vector<std::atomic<int>> seen(kTotal);
    std::atomic<int> taken{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                fifo_add(&fifo, &items[static_cast<std::size_t>(p * kPerProducer + i)]);
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            while (taken.load() < kTotal) {
                void *e = (c % 2 == 0) ? fifo_timed_get(&fifo, 10) : fifo_tryget(&fifo);
                if (e == nullptr) continue;
                seen[*static_cast<std::uintptr_t *>(e)].fetch_add(1);
                taken.fetch_add(1);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(fifo_size(&fifo), 0);
    int missing = 0, duplicated = 0;
    for (auto &s : seen) {
        if (s.load() == 0) ++missing;
        if (s.load() > 1) ++duplicated;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicated, 0);
    fifo_free(&fifo);
}

// Resident memory of the process in KiB (Linux; -1 elsewhere).
long resident_kib() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * 4 : -1;
}

// Whether blocks come from slabs (not from malloc, as under the address sanitizer).
bool slab_build() {
    com_arena_t a;
    com_arena_begin(&a, 64);
    void *p = com_alloc(0, 0, 8);
    com_span_t span;
    const bool slabs = com_arena_span(p, &span) == 0;
    com_arena_end(&a);
    com_free(p);
    return slabs;
}

// com_trim gives back the slabs whose blocks are all free, on this thread and on threads that
// ended, and only those: blocks still live keep what was written to them, the resident memory
// falls by about what it says, and the slabs serve again afterwards. Meanwhile other threads
// allocate and release as usual (the thread sanitizer build runs the slabs too).
TEST_F(Comlib, TrimGivesBackOnlyBlankSlabsAndTheyServeAgain) {
    if (!slab_build()) {
        EXPECT_EQ(com_trim(), 0u);
        GTEST_SKIP() << "blocks come from malloc in this build";
    }
    constexpr std::size_t kBlocks = 200000, kKept = 5000;
    for (const std::size_t kSize : {std::size_t{48}, std::size_t{200}}) {
        SCOPED_TRACE(kSize);
        std::vector<void *> all(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            all[i] = com_alloc(0, 0, kSize);
            ASSERT_NE(all[i], nullptr);
            std::memset(all[i], static_cast<int>(i % 251), kSize);
        }
        // The first kKept stay live; the rest is freed half here, half on a thread that ends.
        std::thread other([&] {
            for (std::size_t i = kKept; i < kBlocks; i += 2) com_free(all[i]);
        });
        other.join();
        for (std::size_t i = kKept + 1; i < kBlocks; i += 2) com_free(all[i]);
        const long before = resident_kib();
        const std::size_t trimmed = com_trim();
        const long after = resident_kib();
        // Nearly all the freed blocks' slabs are blank (a few border the live ones or another
        // test's blocks).
        EXPECT_GT(trimmed, (kBlocks - kKept) * kSize / 2);
        if (before >= 0) {
            EXPECT_LT(after, before - static_cast<long>(trimmed / 1024 / 2));
        }
        EXPECT_EQ(com_trim(), 0u) << "nothing was freed since";
        for (std::size_t i = 0; i < kKept; ++i) {
            const auto *p = static_cast<const unsigned char *>(all[i]);
            ASSERT_TRUE(p[0] == i % 251 && p[kSize - 1] == i % 251) << "a live block lost its contents";
        }
        // The slabs serve again, while two threads churn blocks of the same size and trims run.
        std::atomic<bool> stop{false};
        std::vector<std::thread> churn;
        for (int t = 0; t < 2; ++t)
            churn.emplace_back([&, t] {
                std::vector<unsigned char *> mine;
                while (!stop.load()) {
                    for (int i = 0; i < 2000; ++i) {
                        auto *p = static_cast<unsigned char *>(com_alloc(0, 0, kSize));
                        ASSERT_NE(p, nullptr);
                        std::memset(p, 0x40 + t, kSize);
                        mine.push_back(p);
                    }
                    for (unsigned char *p : mine) {
                        ASSERT_TRUE(p[0] == 0x40 + t && p[kSize - 1] == 0x40 + t) << "a churned block was overwritten";
                        com_free(p);
                    }
                    mine.clear();
                }
            });
        for (std::size_t i = kKept; i < kBlocks; ++i) {
            all[i] = com_alloc(0, 0, kSize);
            ASSERT_NE(all[i], nullptr);
            std::memset(all[i], static_cast<int>(i % 251), kSize);
            if (i % 20000 == 0) com_trim();
        }
        stop = true;
        for (auto &th : churn) th.join();
        std::vector<void *> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a block handed out twice";
        for (std::size_t i = 0; i < kBlocks; ++i) {
            const auto *p = static_cast<const unsigned char *>(all[i]);
            ASSERT_TRUE(p[0] == i % 251 && p[kSize - 1] == i % 251) << "blocks overlap";
        }
        for (void *b : all) com_free(b);
        EXPECT_GT(com_trim(), 0u);
    }
}

TEST_F(Comlib, MutexSerialisesThreads) {
    void *m = mutex_init(0, 0);
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EXPECT_EQ(mutex_lock(m), 0);
                ++counter;
                mutex_unlock(m);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(mutex_lock(nullptr), -1);
    mutex_destroy(m);
    com_free(m);
}

}  // namespace
