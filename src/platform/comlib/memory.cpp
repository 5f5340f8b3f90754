// Allocation with live-block accounting and a one-shot failure hook, plus the
// small text helpers of the common library.
//
// Small blocks (up to 1024 bytes) come from size-class slabs with a cache per
// thread: a block costs its class size (8-byte steps up to 256 bytes) and no
// header, and an allocation or release is a few loads and stores in the common
// case. A slab is a 64 KiB region aligned on 64 KiB, cut from 2 MiB chunks
// advised as huge pages (see huge_pages); a two-level map from the region
// number to its class tells com_free whether a block is a slab block and of
// which class. Larger blocks go to malloc. A thread's cache keeps, per
// class, an array of free block addresses: a release stores the address and
// an allocation takes the last one back, so neither touches the block (the
// caller's first write is its first touch). Blocks freed on a thread go to
// that thread's cache; a full cache gives its older half to a shared pool
// under one mutex as one batch (an array of addresses), an empty one takes a
// batch back, and the cache of a thread that ends goes to the pool.
//
// Under the address and memory sanitizers, on Windows, on 32-bit targets, or
// when built with KESTRUM_PLAIN_MALLOC, every block comes from malloc, so that
// heap checkers see each block on its own.
#include <kestrum/comlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <iterator>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#define KESTRUM_USABLE_SIZE(p) _msize(p)
#else
#include <malloc.h>
#define KESTRUM_USABLE_SIZE(p) malloc_usable_size(p)
#endif

#if !defined(KESTRUM_PLAIN_MALLOC)
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32) || UINTPTR_MAX != 0xFFFFFFFFFFFFFFFFu
#define KESTRUM_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRUM_PLAIN_MALLOC 1
#endif
#endif
#endif

#if !defined(KESTRUM_PLAIN_MALLOC)
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace {

std::atomic<long> g_fail_countdown{-1};

// True when this allocation is the one the failure hook asked to fail.
bool should_fail() {
    long n = g_fail_countdown.load(std::memory_order_relaxed);
    while (n >= 0) {
        if (g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
            return n == 0;
    }
    return false;
}

#if defined(KESTRUM_PLAIN_MALLOC)

std::atomic<std::size_t> g_live_blocks{0};
std::atomic<std::size_t> g_live_bytes{0};

void *allocate(std::size_t size) {
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(KESTRUM_USABLE_SIZE(block), std::memory_order_relaxed);
    return block;
}

void release(void *block) {
    g_live_bytes.fetch_sub(KESTRUM_USABLE_SIZE(block), std::memory_order_relaxed);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

std::size_t live_blocks() { return g_live_blocks.load(std::memory_order_relaxed); }
std::size_t live_bytes() { return g_live_bytes.load(std::memory_order_relaxed); }

// Every piece is a block of its own here, so that heap checkers see each one.
void arena_begin(com_arena_t *saved, std::size_t) { std::memset(saved, 0, sizeof *saved); }
std::size_t arena_end(const com_arena_t *) { return 0; }
bool arena_span(const void *, com_span_t *) { return false; }
void arena_release(const void *, std::size_t) {}
void *arena_take_run(std::size_t, std::size_t) { return nullptr; }

// The C library keeps the heap; glibc can be asked to give its free top and pages back.
std::size_t trim() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    return 0;
}

#else  // size-class slabs

constexpr std::size_t kSlabShift = 16;
constexpr std::size_t kSlabSize = std::size_t{1} << kSlabShift;
constexpr std::size_t kChunkShift = 21;     // slabs are mapped 2 MiB (one huge page) at a time
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;
constexpr std::size_t kLargest = 1024;      // larger blocks go to malloc
constexpr int kBlockClasses = 64;           // the classes com_alloc hands out
// Arena classes follow the block classes: an arena is one slab block whose
// pieces com_alloc hands out while the arena is open (see arena_begin).
// Arenas live as long as what was made in them (a transaction's for minutes),
// so their sizes step finely where most of them fall: 16 bytes from 256 to
// 1024, 32 from there to 1536.
constexpr int kArenaClasses = 49 + 16 + 4 + 3;
struct arena_sizes {
    std::uint32_t v[kArenaClasses];
};
constexpr arena_sizes make_arena_sizes() {
    arena_sizes a{};
    int k = 0;
    for (std::uint32_t s = 256; s <= 1024; s += 16) a.v[k++] = s;
    for (std::uint32_t s = 1056; s <= 1536; s += 32) a.v[k++] = s;
    for (std::uint32_t s = 1664; s <= 2048; s += 128) a.v[k++] = s;
    for (std::uint32_t s : {2560u, 3072u, 4096u}) a.v[k++] = s;
    return a;
}
constexpr arena_sizes kArenaSizeTable = make_arena_sizes();
constexpr const std::uint32_t (&kArenaSizes)[kArenaClasses] = kArenaSizeTable.v;
static_assert(kArenaSizes[kArenaClasses - 1] == 4096 && kArenaSizes[kArenaClasses - 4] == 2048);

// The smallest arena size holding need bytes, as an index into kArenaSizes; -1 beyond the largest.
constexpr int arena_index(std::size_t need) {
    const auto n = static_cast<int>(need < 8192 ? need : 8192);
    return n <= 256    ? 0
           : n <= 1024 ? (n - 256 + 15) / 16
           : n <= 1536 ? 48 + (n - 1024 + 31) / 32
           : n <= 2048 ? 64 + (n - 1536 + 127) / 128
           : n <= 2560 ? 69
           : n <= 3072 ? 70
           : n <= 4096 ? 71
                       : -1;
}
constexpr bool arena_index_matches_table() {
    for (std::size_t need = 1; need <= 4097; ++need) {
        int k = 0;
        while (k < kArenaClasses && kArenaSizes[k] < need) ++k;
        if (arena_index(need) != (k == kArenaClasses ? -1 : k)) return false;
    }
    return true;
}
static_assert(arena_index_matches_table());
constexpr int kClasses = kBlockClasses + kArenaClasses;

// Class sizes: 8-byte steps to 256 (kept texts and small records live for
// minutes, so a block costs at most 7 bytes more than asked below 256), then
// 16 and 32-byte steps to 1024. A block of a size that is a multiple of 16
// sits at a multiple of 16 in its slab, one of a multiple of 8 at a multiple
// of 8, so every block is aligned for any object that fits in it. Arena
// sizes are multiples of 16.
constexpr std::size_t class_size(int c) {
    return c < 32 ? 8u * static_cast<std::size_t>(c + 1)
           : c < 48 ? 256u + 16u * static_cast<std::size_t>(c - 31)
           : c < kBlockClasses ? 512u + 32u * static_cast<std::size_t>(c - 47)
                               : kArenaSizes[c - kBlockClasses];
}
static_assert(class_size(kBlockClasses - 1) == kLargest);
static_assert(kClasses < 255, "a region map entry is the class + 1 in a byte");

constexpr int class_of(std::size_t size) {  // size is 1..kLargest
    return size <= 256   ? static_cast<int>((size - 1) >> 3)
           : size <= 512 ? 32 + static_cast<int>((size - 257) >> 4)
                         : 48 + static_cast<int>((size - 513) >> 5);
}
static_assert(class_of(1) == 0 && class_of(8) == 0 && class_of(9) == 1 && class_of(256) == 31 &&
              class_of(257) == 32 && class_of(272) == 32 && class_of(273) == 33 && class_of(512) == 47 &&
              class_of(513) == 48 && class_of(1024) == 63);
constexpr bool class_of_matches_sizes() {
    for (std::size_t size = 1; size <= kLargest; ++size) {
        const int c = class_of(size);
        if (class_size(c) < size || (c > 0 && class_size(c - 1) >= size)) return false;
    }
    return true;
}
static_assert(class_of_matches_sizes());

// Blocks a cache keeps per class before it gives half back to the pool.
constexpr std::uint32_t compute_bound(int c) {
    const std::size_t n = 32768 / class_size(c);
    return n < 64 ? 64u : static_cast<std::uint32_t>(n);
}

// Both per class, as tables: the hot paths read them instead of dividing.
struct class_table {
    std::uint32_t size[kClasses];
    std::uint32_t bound[kClasses];
};
constexpr class_table make_table() {
    class_table t{};
    for (int c = 0; c < kClasses; ++c) {
        t.size[c] = static_cast<std::uint32_t>(class_size(c));
        t.bound[c] = compute_bound(c);
    }
    return t;
}
constexpr class_table kTable = make_table();
inline std::uint32_t cache_bound(int c) { return kTable.bound[c]; }

// The region map: 48-bit addresses, 16 bits for the first level, 16 for the
// second, 16 inside a slab. An entry is the class + 1 of the slab, 0 for none.
constexpr std::size_t kLevelBits = 16;
constexpr std::size_t kLevelSize = std::size_t{1} << kLevelBits;
// Plain storage (read and written through std::atomic_ref), so the map is zero-initialised data.
std::uint8_t *g_region_map[kLevelSize];

std::atomic_ref<std::uint8_t *> level1(std::uintptr_t address) {
    return std::atomic_ref<std::uint8_t *>(g_region_map[address >> (kSlabShift + kLevelBits)]);
}
std::atomic_ref<std::uint8_t> level2(std::uint8_t *table, std::uintptr_t address) {
    return std::atomic_ref<std::uint8_t>(table[(address >> kSlabShift) & (kLevelSize - 1)]);
}

int class_of_block(const void *block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if ((address >> (kSlabShift + 2 * kLevelBits)) != 0) return -1;
    std::uint8_t *table = level1(address).load(std::memory_order_acquire);
    if (table == nullptr) return -1;
    return static_cast<int>(level2(table, address).load(std::memory_order_relaxed)) - 1;
}

struct free_block {
    free_block *next;
};

// A list of free blocks linked through their first word, with its length:
// the blocks freed outside any cache (rare).
struct block_list {
    free_block *head = nullptr;
    std::size_t count = 0;

    void push(free_block *b) {
        b->next = head;
        head = b;
        ++count;
    }
    free_block *pop() {  // count > 0
        free_block *b = head;
        head = b->next;
        --count;
        return b;
    }
};

// A batch of free blocks of one class as an array of their addresses, the
// unit moved between caches and the pool. Moving it copies addresses only:
// none of its blocks is read or written.
// The addresses follow the header in the same allocation.
struct alignas(void *) batch {
    std::uint32_t count;
    void **blocks() { return reinterpret_cast<void **>(this + 1); }
};
static_assert(sizeof(batch) % alignof(void *) == 0);

batch *new_batch(std::uint32_t count) {  // nullptr without memory
    void *p = std::malloc(sizeof(batch) + sizeof(void *) * count);
    return p == nullptr ? nullptr : new (p) batch{count};
}

// A class cache: an array of free block addresses (its `bound` entries live in
// the thread cache's slot area). A release stores the address, an allocation
// takes the last one, and neither reads or writes the block itself: with
// millions of live blocks freed in random order a free block is cold, and a
// link in it would cost a cache miss (and often a TLB miss) per block.
struct class_cache {
    void **slots = nullptr;
    std::uint32_t count = 0;
    std::uint32_t bound = 0;
    char *bump = nullptr;  // the untouched rest of this class's current slab
    char *bump_end = nullptr;
};

// A thread's cache and its share of the live counts; only its thread writes
// them, com_live_blocks and com_live_bytes add them up.
struct thread_cache {
    class_cache classes[kClasses];
    std::atomic<long> blocks{0};
    std::atomic<long> bytes{0};
    thread_cache *prev = nullptr;
    thread_cache *next = nullptr;
    std::size_t mapped = 0;  // bytes mapped for the cache and its slots
};

// The shared state, all under g_lock: the pool of free blocks per class (as
// address batches, linked batches past kArrayBatches of those, and loose
// blocks freed outside any cache), the unused slabs of the last chunk, the
// caches of live threads, and the counts of blocks handled by threads that
// have ended (or outside any cache).
//
// Address batches cost 8 bytes per pooled block; blocks that stay in the pool
// (the load fell) would carry that for nothing, so past kArrayBatches batches
// of a class the pool keeps its surplus as linked batches: their links are
// written once, in one pass with the blocks ahead prefetched, and a refill
// from one walks it (a cold load per block, as a linked free list costs).
constexpr std::size_t kArrayBatches = 64;
// A linked batch: its blocks on kWays lists, so that reading it back follows
// kWays independent links at a time instead of waiting on one cold load
// after the other.
constexpr int kWays = 8;
struct chain {
    free_block *heads[kWays];
    std::uint32_t counts[kWays];
};

struct pool_class {
    batch **batches = nullptr;  // malloc'd array
    std::atomic<std::size_t> batch_count{0};  // read without g_lock to pick a batch's form
    std::size_t batch_capacity = 0;
    chain *chains = nullptr;  // malloc'd array of linked batches
    std::size_t chain_count = 0;
    std::size_t chain_capacity = 0;
    block_list loose;
};
std::mutex g_lock;
pool_class g_pool[kClasses];
char *g_chunk_next = nullptr;
char *g_chunk_end = nullptr;
// Slabs com_trim gave back to the system (their pages discarded, their region map entries 0),
// handed out again by new_slab before the last chunk's untouched ones: a malloc'd array.
char **g_blank_slabs = nullptr;
std::size_t g_blank_count = 0;
std::size_t g_blank_capacity = 0;
thread_cache *g_caches = nullptr;
std::atomic<long> g_retired_blocks{0};
std::atomic<long> g_retired_bytes{0};

pthread_key_t g_key;
std::once_flag g_key_once;
thread_cache *const kEnded = reinterpret_cast<thread_cache *>(std::uintptr_t{1});
__thread thread_cache *t_cache __attribute__((tls_model("initial-exec"))) = nullptr;

void add(std::atomic<long> &counter, long delta) {  // the owning thread's counter
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Blocks moved to or from the pool at a time: half a cache.
inline std::uint32_t batch_size(int c) { return cache_bound(c) / 2; }

// Whether chunks are advised as huge pages: yes unless KESTRUM_HUGE_PAGES is
// "0" (read once). A server holding a million live transactions spreads them
// over gigabytes, and a sweep visiting each of them every second then waits
// on a page walk per record with 4 KiB pages: a 2 MiB page per chunk keeps
// the whole heap within the TLB's reach (the sweep of 1.5 M scattered
// transactions about 2.3x faster here, a server at its plateau a third
// cheaper). The price is paid once per chunk, at its first touch, where the
// kernel zeroes (or, in fragmented memory, first compacts) 2 MiB: while the
// heap grows it cost a server here about a quarter more CPU. Caller holds g_lock.
bool huge_pages() {
    static const bool on = [] {
        const char *v = std::getenv("KESTRUM_HUGE_PAGES");
        return v == nullptr || std::strcmp(v, "0") != 0;
    }();
    return on;
}

// A fresh chunk of kChunkSize / kSlabSize slabs, aligned on its size; nullptr when no memory.
char *new_chunk() {
    const std::size_t span = kChunkSize * 2;
    void *mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kChunkSize - 1) & ~(kChunkSize - 1);
    const std::uintptr_t end = aligned + kChunkSize;
    if (aligned > start) munmap(mapped, aligned - start);
    if (start + span > end) munmap(reinterpret_cast<void *>(end), start + span - end);
    if ((end - 1) >> (kSlabShift + 2 * kLevelBits) != 0) {  // beyond 48 bits: not mappable here
        munmap(reinterpret_cast<void *>(aligned), kChunkSize);
        return nullptr;
    }
#if defined(MADV_HUGEPAGE)
    if (huge_pages()) madvise(reinterpret_cast<void *>(aligned), kChunkSize, MADV_HUGEPAGE);  // advice only
#endif
    return reinterpret_cast<char *>(aligned);
}

// A fresh slab for class c, its region map entry set; nullptr when no memory. Caller holds g_lock.
char *new_slab(int c) {
    if (g_blank_count != 0) {  // given back by com_trim: still mapped, its level-2 table made
        char *slab = g_blank_slabs[--g_blank_count];
        const auto address = reinterpret_cast<std::uintptr_t>(slab);
        level2(level1(address).load(std::memory_order_relaxed), address)
            .store(static_cast<std::uint8_t>(c + 1), std::memory_order_relaxed);
        return slab;
    }
    if (g_chunk_next == g_chunk_end) {
        char *chunk = new_chunk();
        if (chunk == nullptr) return nullptr;
        g_chunk_next = chunk;
        g_chunk_end = chunk + kChunkSize;
    }
    char *slab = g_chunk_next;
    const auto address = reinterpret_cast<std::uintptr_t>(slab);
    std::uint8_t *table = level1(address).load(std::memory_order_relaxed);
    if (table == nullptr) {
        void *mapped = mmap(nullptr, kLevelSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        table = static_cast<std::uint8_t *>(mapped);  // zero pages: every entry 0
        level1(address).store(table, std::memory_order_release);
    }
    level2(table, address).store(static_cast<std::uint8_t>(c + 1), std::memory_order_relaxed);
    g_chunk_next += kSlabSize;
    return slab;
}

// Links n blocks into a chain in one pass (block i on list i % kWays), the
// blocks ahead prefetched for writing.
chain make_chain(void *const *blocks, std::size_t n) {
    chain ch{};
    for (std::size_t i = n; i-- > 0;) {  // each list built from its end
        if (i >= 16) __builtin_prefetch(blocks[i - 16], 1);
        auto *b = static_cast<free_block *>(blocks[i]);
        b->next = ch.heads[i % kWays];
        ch.heads[i % kWays] = b;
        ++ch.counts[i % kWays];
    }
    return ch;
}

// Takes every block of a chain into out, which has room for them all; the
// number taken. The kWays lists are followed side by side.
std::uint32_t read_chain(const chain &ch, void **out) {
    free_block *p[kWays];
    std::uint32_t longest = 0, n = 0;
    for (int j = 0; j < kWays; ++j) {
        p[j] = ch.heads[j];
        if (ch.counts[j] > longest) longest = ch.counts[j];
    }
    for (std::uint32_t r = 0; r < longest; ++r)
        for (int j = 0; j < kWays; ++j)
            if (r < ch.counts[j]) {
                out[n++] = p[j];
                p[j] = p[j]->next;
            }
    return n;
}

// Takes one block of a non-empty chain.
free_block *chain_pop(chain &ch) {
    for (int j = 0;; ++j)
        if (ch.counts[j] != 0) {
            free_block *b = ch.heads[j];
            ch.heads[j] = b->next;
            --ch.counts[j];
            return b;
        }
}

bool chain_empty(const chain &ch) {
    for (int j = 0; j < kWays; ++j)
        if (ch.counts[j] != 0) return false;
    return true;
}

// Gives a linked batch of class c to the pool (its blocks moved to the loose
// list when the array of linked batches cannot grow). Caller holds g_lock.
void pool_put_chain(int c, chain ch) {
    pool_class &pool = g_pool[c];
    if (pool.chain_count == pool.chain_capacity) {
        const std::size_t capacity = pool.chain_capacity == 0 ? 64 : pool.chain_capacity * 2;
        void *grown = std::realloc(pool.chains, capacity * sizeof(chain));
        if (grown == nullptr) {
            while (!chain_empty(ch)) pool.loose.push(chain_pop(ch));
            return;
        }
        pool.chains = static_cast<chain *>(grown);
        pool.chain_capacity = capacity;
    }
    pool.chains[pool.chain_count++] = ch;
}

// Gives an address batch of class c to the pool; false when the pool's
// array cannot grow. Caller holds g_lock.
bool pool_put(int c, batch *b) {
    pool_class &pool = g_pool[c];
    const std::size_t count = pool.batch_count.load(std::memory_order_relaxed);
    if (count == pool.batch_capacity) {
        const std::size_t capacity = pool.batch_capacity == 0 ? 64 : pool.batch_capacity * 2;
        void *grown = std::realloc(pool.batches, capacity * sizeof(batch *));
        if (grown == nullptr) return false;
        pool.batches = static_cast<batch **>(grown);
        pool.batch_capacity = capacity;
    }
    pool.batches[count] = b;
    pool.batch_count.store(count + 1, std::memory_order_relaxed);
    return true;
}

// The most recent address batch of class c; nullptr when there is none. Caller holds g_lock.
batch *pool_take(int c) {
    pool_class &pool = g_pool[c];
    const std::size_t count = pool.batch_count.load(std::memory_order_relaxed);
    if (count == 0) return nullptr;
    pool.batch_count.store(count - 1, std::memory_order_relaxed);
    return pool.batches[count - 1];
}

// Gives n block addresses of class c to the pool as one batch: an address
// batch while the pool holds fewer than kArrayBatches of them (and memory
// allows), a linked batch otherwise (linked before the lock is taken).
void pool_give(int c, void *const *blocks, std::uint32_t n) {
    if (n == 0) return;
    batch *b = nullptr;
    if (g_pool[c].batch_count.load(std::memory_order_relaxed) < kArrayBatches) {
        b = new_batch(n);
        if (b != nullptr) std::memcpy(b->blocks(), blocks, sizeof(void *) * n);
    }
    if (b != nullptr) {
        std::lock_guard<std::mutex> guard(g_lock);
        if (pool_put(c, b)) return;
    }
    const chain ch = make_chain(blocks, n);
    std::lock_guard<std::mutex> guard(g_lock);
    if (b != nullptr) std::free(b);  // the pool's array could not grow
    pool_put_chain(c, ch);
}

// Gives n block addresses of class c to the pool, a batch at a time.
void pool_give_all(int c, void *const *blocks, std::size_t n) {
    for (std::size_t i = 0; i < n; i += batch_size(c))
        pool_give(c, blocks + i, static_cast<std::uint32_t>(std::min<std::size_t>(n - i, batch_size(c))));
}

// The untouched blocks between bump and end given to the pool in batches of
// at most max addresses (the blocks themselves are not touched).
void pool_give_rest(int c, char *bump, char *end, std::uint32_t max) {
    const std::size_t size = class_size(c);
    void *buffer[256];
    if (max > 256) max = 256;
    while (bump != nullptr && bump + size <= end) {
        std::uint32_t n = 0;
        for (; n < max && bump + size <= end; bump += size) buffer[n++] = bump;
        pool_give(c, buffer, n);
    }
}

void flush_pending();

// A thread ends: its blocks go back to the pool, its counts to the retired ones.
void cache_release(void *p) {
    flush_pending();
    auto *cache = static_cast<thread_cache *>(p);
    for (int c = 0; c < kClasses; ++c) {
        class_cache &cc = cache->classes[c];
        pool_give_all(c, cc.slots, cc.count);
        pool_give_rest(c, cc.bump, cc.bump_end, batch_size(c));
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_retired_blocks.fetch_add(cache->blocks.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_retired_bytes.fetch_add(cache->bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
        if (cache->prev != nullptr) cache->prev->next = cache->next;
        else g_caches = cache->next;
        if (cache->next != nullptr) cache->next->prev = cache->prev;
    }
    munmap(cache, cache->mapped);
    t_cache = kEnded;
}

// Bytes of a thread cache with its slot arrays (each class's bound of addresses).
constexpr std::size_t cache_bytes() {
    std::size_t n = (sizeof(thread_cache) + 63) & ~std::size_t{63};
    for (int c = 0; c < kClasses; ++c) n += sizeof(void *) * kTable.bound[c];
    return n;
}

// Makes this thread's cache on first use; nullptr once the thread is ending (or without memory).
// The cache is mapped: the slot arrays' pages are touched only as far as they are used.
__attribute__((noinline)) thread_cache *new_cache() {
    thread_cache *cache = t_cache;
    if (cache == kEnded) return nullptr;
    if (cache != nullptr) return cache;
    std::call_once(g_key_once, [] { pthread_key_create(&g_key, cache_release); });
    constexpr std::size_t bytes = cache_bytes();
    void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    cache = new (mapped) thread_cache;
    cache->mapped = bytes;
    auto *slots = reinterpret_cast<void **>(static_cast<char *>(mapped) +
                                            ((sizeof(thread_cache) + 63) & ~std::size_t{63}));
    for (int c = 0; c < kClasses; ++c) {
        cache->classes[c].slots = slots;
        cache->classes[c].bound = kTable.bound[c];
        slots += kTable.bound[c];
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        cache->next = g_caches;
        if (g_caches != nullptr) g_caches->prev = cache;
        g_caches = cache;
    }
    if (pthread_setspecific(g_key, cache) != 0) {
        cache_release(cache);
        t_cache = nullptr;
        return nullptr;
    }
    t_cache = cache;
    return cache;
}

// This thread's cache; nullptr once the thread is ending (or without memory).
inline thread_cache *my_cache() {
    thread_cache *cache = t_cache;
    if (__builtin_expect(reinterpret_cast<std::uintptr_t>(cache) > 1, 1)) return cache;
    return new_cache();
}

// A block of class c without a cache (a thread that is ending): straight from the pool or a slab.
void *allocate_uncached(int c) {
    std::lock_guard<std::mutex> guard(g_lock);
    pool_class &pool = g_pool[c];
    void *b = nullptr;
    if (pool.loose.count != 0) {
        b = pool.loose.pop();
    } else if (batch *last = pool_take(c); last != nullptr) {
        b = last->blocks()[--last->count];
        if (last->count != 0) pool_put(c, last);  // its slot was just freed: cannot fail
        else std::free(last);
    } else if (pool.chain_count != 0) {
        chain &last = pool.chains[pool.chain_count - 1];
        b = chain_pop(last);
        if (chain_empty(last)) --pool.chain_count;
    } else {
        char *slab = new_slab(c);
        if (slab == nullptr) return nullptr;
        // The rest of the slab goes to the loose list (this path is rare).
        const std::size_t size = class_size(c);
        for (char *p = slab + size; p + size <= slab + kSlabSize; p += size)
            pool.loose.push(reinterpret_cast<free_block *>(p));
        b = slab;
    }
    g_retired_blocks.fetch_add(1, std::memory_order_relaxed);
    g_retired_bytes.fetch_add(static_cast<long>(class_size(c)), std::memory_order_relaxed);
    return b;
}

// Refills an empty class cache: the untouched rest of its slab, an address
// batch of the pool (copied in, the batch freed), a linked batch (walked),
// loose blocks, or a new slab; false without memory.
__attribute__((noinline)) bool refill(class_cache &cc, int c) {
    const std::size_t size = kTable.size[c];
    const std::uint32_t want = batch_size(c);
    if (cc.bump == nullptr || cc.bump + size > cc.bump_end) {
        batch *b = nullptr;
        chain ch{};
        {
            std::lock_guard<std::mutex> guard(g_lock);
            pool_class &pool = g_pool[c];
            b = pool_take(c);
            if (b == nullptr) {
                if (pool.chain_count != 0) {
                    ch = pool.chains[--pool.chain_count];
                } else if (pool.loose.count != 0) {
                    std::uint32_t n = 0;
                    while (n < want && pool.loose.count != 0) cc.slots[n++] = pool.loose.pop();
                    cc.count = n;
                    return true;
                } else {
                    char *slab = new_slab(c);
                    if (slab == nullptr) return false;
                    cc.bump = slab;
                    cc.bump_end = slab + kSlabSize;
                }
            }
        }
        if (b != nullptr) {
            std::memcpy(cc.slots, b->blocks(), sizeof(void *) * b->count);
            cc.count = b->count;
            std::free(b);
            return true;
        }
        if (!chain_empty(ch)) {  // at most a cache's bound: made from a spill or an ended cache
            cc.count = read_chain(ch, cc.slots);
            return true;
        }
    }
    // Addresses from the slab's rest, the lowest last so that it is taken first.
    std::uint32_t n = 0;
    char *p = cc.bump;
    while (n < want && p + size <= cc.bump_end) {
        p += size;
        ++n;
    }
    cc.bump = p;
    for (std::uint32_t i = 0; i < n; ++i) cc.slots[i] = p - size * (i + 1);
    cc.count = n;
    return true;
}

// A full class cache gives its older half to the pool as one batch.
__attribute__((noinline)) void spill(class_cache &cc, int c) {
    const std::uint32_t half = batch_size(c);
    pool_give(c, cc.slots, half);
    std::memmove(cc.slots, cc.slots + half, sizeof(void *) * (cc.count - half));
    cc.count -= half;
}

// Takes the last block of a non-empty class cache (class c of cache).
inline void *take_cached(thread_cache *cache, class_cache &cc, int c) {
    void *block = cc.slots[--cc.count];
    // The block handed out next in this class was most likely freed long ago
    // and is cold: fetch its first line now for the caller's first write.
    if (cc.count != 0) __builtin_prefetch(cc.slots[cc.count - 1], 1);
    add(cache->blocks, 1);
    add(cache->bytes, static_cast<long>(kTable.size[c]));
    return block;
}

// Puts a block into a class cache that has room (class c of cache).
inline void put_cached(thread_cache *cache, class_cache &cc, void *block, int c) {
    add(cache->blocks, -1);
    add(cache->bytes, -static_cast<long>(kTable.size[c]));
    cc.slots[cc.count++] = block;
}

// A block of class c (a block class or an arena class); nullptr without memory.
inline void *allocate_class(int c) {
    thread_cache *cache = my_cache();
    if (cache == nullptr) return allocate_uncached(c);
    class_cache &cc = cache->classes[c];
    if (__builtin_expect(cc.count == 0, 0) && !refill(cc, c)) return nullptr;
    return take_cached(cache, cc, c);
}

// Gives a block of class c back.
inline void release_class(void *block, int c) {
    thread_cache *cache = my_cache();
    if (cache == nullptr) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_pool[c].loose.push(static_cast<free_block *>(block));
        g_retired_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_retired_bytes.fetch_sub(static_cast<long>(kTable.size[c]), std::memory_order_relaxed);
        return;
    }
    class_cache &cc = cache->classes[c];
    if (__builtin_expect(cc.count == cc.bound, 0)) spill(cc, c);
    put_cached(cache, cc, block, c);
}

// ---- arenas ----
//
// An arena is one block of an arena class: a header with the count of its
// live pieces, then the pieces, cut one after the other at their natural
// alignment. While a thread has an arena open, its com_alloc calls are
// served from it (those that no longer fit go to the classes as usual). A
// piece is released with com_free like any block: the region map says its
// slab holds arenas, the piece's offset in the slab gives its arena, and the
// arena goes back to its class when its last piece is released. So a parsed
// message is one block in memory, yet each of its pieces can still be
// replaced and released on its own, on any thread. An arena counts as one
// block in com_live_blocks and as its class size in com_live_bytes.
//
// While the arena is open its count carries kOpen, so that pieces released
// before it closes never bring it to zero; the pieces handed out are counted
// on the side and added when it closes.
struct arena_header {
    std::atomic<std::int64_t> pieces;
    std::int64_t spare;  // keeps the pieces 16-byte aligned
};
static_assert(sizeof(arena_header) == 16);
constexpr std::int64_t kOpen = std::int64_t{1} << 40;

struct arena_state {
    char *base = nullptr;  // nullptr: no arena open
    char *bump = nullptr;
    char *end = nullptr;
    std::int64_t pieces = 0;
    std::int32_t c = 0;
    std::uint32_t missed = 0;  // bytes of the pieces that did not fit
};
__thread arena_state t_arena __attribute__((tls_model("initial-exec")));
static_assert(sizeof(arena_state) <= sizeof(com_arena_t), "com_arena_t holds a saved arena state");

// A piece of size bytes from this thread's open arena; nullptr when none is
// open or the piece does not fit. Aligned on the largest power of two (at
// most 16) that divides its size, which is all an object of that size needs.
inline void *arena_take(std::size_t size) {
    arena_state &a = t_arena;
    if (__builtin_expect(a.base == nullptr, 1)) return nullptr;
    const std::size_t n = size == 0 ? 1 : size;
    const std::uintptr_t low = n & (~n + 1);
    const std::uintptr_t align = low < 16 ? low : 16;
    const std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(a.bump) + align - 1) & ~(align - 1);
    if (p + n > reinterpret_cast<std::uintptr_t>(a.end)) {
        if (a.missed < (1u << 30)) a.missed += static_cast<std::uint32_t>(n < 65536 ? n : 65536);
        return nullptr;
    }
    a.bump = reinterpret_cast<char *>(p + n);
    ++a.pieces;
    return reinterpret_cast<void *>(p);
}

// A thread's releases of pieces of one arena, not yet taken from its count.
// A record tree is released piece after piece on one thread: counting them
// here and taking them from the arena's count in one atomic step, when a
// piece of another arena comes (or the thread asks for the live counts, or
// ends), spares an atomic read-modify-write per piece. Until then the arena
// keeps its memory, which is at most one arena per thread.
struct pending_release {
    arena_header *arena = nullptr;
    std::int64_t count = 0;
    int c = 0;
};
__thread pending_release t_pending __attribute__((tls_model("initial-exec")));

void flush_pending() {
    pending_release &p = t_pending;
    if (p.arena == nullptr) return;
    arena_header *arena = p.arena;
    const std::int64_t n = p.count;
    const int c = p.c;
    p = pending_release{};
    if (arena->pieces.fetch_sub(n, std::memory_order_acq_rel) == n) release_class(arena, c);
}

// The arena of class c that piece (any address in it) lies in.
arena_header *arena_of(const void *piece, int c) {
    const auto address = reinterpret_cast<std::uintptr_t>(piece);
    const std::uintptr_t size = kTable.size[c];
    const std::uintptr_t slab = address & ~(kSlabSize - 1);
    return reinterpret_cast<arena_header *>(slab + (address - slab) / size * size);
}

// n releases of pieces of an arena of class c that is not the one whose
// releases are being counted: the count moves on to that arena.
void count_releases(arena_header *arena, int c, std::int64_t n) {
    flush_pending();
    // Only a thread with a cache defers: its end flushes what it holds.
    if (my_cache() == nullptr) {
        if (arena->pieces.fetch_sub(n, std::memory_order_acq_rel) == n) release_class(arena, c);
        return;
    }
    t_pending = pending_release{arena, n, c};
}

// Releases a piece of an arena of class c that is not of the arena whose
// releases are being counted (release has checked that).
__attribute__((noinline)) void release_other_piece(void *piece, int c) { count_releases(arena_of(piece, c), c, 1); }

// What allocate does past its fast path: a large block from malloc, or a
// class block when the cache is empty (or not made yet). The open arena, if
// any, has been tried.
__attribute__((noinline)) void *allocate_beyond_fast_path(std::size_t size) {
    if (size > kLargest) {
        void *block = std::malloc(size);
        if (block == nullptr) return nullptr;
        thread_cache *cache = my_cache();
        const auto bytes = static_cast<long>(KESTRUM_USABLE_SIZE(block));
        if (cache != nullptr) {
            add(cache->blocks, 1);
            add(cache->bytes, bytes);
        } else {
            g_retired_blocks.fetch_add(1, std::memory_order_relaxed);
            g_retired_bytes.fetch_add(bytes, std::memory_order_relaxed);
        }
        return block;
    }
    return allocate_class(class_of(size == 0 ? 1 : size));
}

__attribute__((noinline)) void release_class_beyond_fast_path(void *block, int c) { release_class(block, c); }

// A block of more than kLargest bytes (from malloc) given back.
__attribute__((noinline)) void release_large(void *block) {
    thread_cache *cache = my_cache();
    const auto bytes = static_cast<long>(KESTRUM_USABLE_SIZE(block));
    if (cache != nullptr) {
        add(cache->blocks, -1);
        add(cache->bytes, -bytes);
    } else {
        g_retired_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_retired_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
    std::free(block);
}

// The fast paths of allocate and release are a few dozen instructions that
// save no register and make no call: a record's fields are hundreds of small
// blocks per call, so a frame per block was a third of their cost. Every
// other case is one call away (the functions above).
inline void *allocate(std::size_t size) {
    if (t_arena.base != nullptr) {
        if (void *piece = arena_take(size); piece != nullptr) return piece;
        return allocate_beyond_fast_path(size);
    }
    thread_cache *cache = t_cache;
    if (size - 1 < kLargest && reinterpret_cast<std::uintptr_t>(cache) > 1) {
        const int c = class_of(size);
        if (class_cache &cc = cache->classes[c]; cc.count != 0) return take_cached(cache, cc, c);
    }
    return allocate_beyond_fast_path(size);
}

inline void release(void *block) {
    const int c = class_of_block(block);
    if (c >= kBlockClasses) {
        // Most pieces belong to the arena whose releases are being counted.
        const pending_release &p = t_pending;
        const auto offset = reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(p.arena);
        if (p.c == c && offset < kTable.size[c]) {
            ++t_pending.count;
            return;
        }
        release_other_piece(block, c);
        return;
    }
    if (c >= 0) {
        thread_cache *cache = t_cache;
        if (reinterpret_cast<std::uintptr_t>(cache) > 1) {
            if (class_cache &cc = cache->classes[c]; cc.count != cc.bound) {
                put_cached(cache, cc, block, c);
                return;
            }
        }
        release_class_beyond_fast_path(block, c);
        return;
    }
    release_large(block);
}

void arena_begin(com_arena_t *saved, std::size_t size) {
    std::memcpy(static_cast<void *>(saved), &t_arena, sizeof(arena_state));
    if (t_arena.base != nullptr) return;  // nested: the open arena goes on serving
    t_arena = arena_state{};
    const int k = arena_index(size + sizeof(arena_header));
    if (k < 0) return;  // larger than the largest arena: pieces come from the classes
    const int c = kBlockClasses + k;
    void *block = allocate_class(c);
    if (block == nullptr) return;
    auto *header = new (block) arena_header{};
    header->pieces.store(kOpen, std::memory_order_relaxed);
    char *base = static_cast<char *>(block);
    t_arena = arena_state{base, base + sizeof(arena_header), base + kTable.size[c], 0, c, 0};
}

std::size_t arena_end(const com_arena_t *saved) {
    arena_state outer;
    std::memcpy(&outer, static_cast<const void *>(saved), sizeof(arena_state));
    if (outer.base != nullptr) return 0;  // nested: the outer one stays open
    const arena_state a = t_arena;
    t_arena = arena_state{};
    if (a.base == nullptr) return 0;
    auto *header = reinterpret_cast<arena_header *>(a.base);
    const std::int64_t delta = a.pieces - kOpen;
    if (header->pieces.fetch_add(delta, std::memory_order_acq_rel) + delta == 0)
        release_class(a.base, a.c);
    return static_cast<std::size_t>(a.bump - a.base) - sizeof(arena_header) + a.missed;
}

// A run of bytes from this thread's open arena, 8-byte aligned, counted as
// pieces pieces; nullptr when none is open or the run does not fit.
void *arena_take_run(std::size_t bytes, std::size_t pieces) {
    arena_state &a = t_arena;
    if (a.base == nullptr || pieces == 0) return nullptr;
    const std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(a.bump) + 7) & ~std::uintptr_t{7};
    if (bytes > static_cast<std::uintptr_t>(a.end - a.base) || p + bytes > reinterpret_cast<std::uintptr_t>(a.end))
        return nullptr;
    a.bump = reinterpret_cast<char *>(p + bytes);
    a.pieces += static_cast<std::int64_t>(pieces);
    return reinterpret_cast<void *>(p);
}

bool arena_span(const void *piece, com_span_t *span) {
    const int c = class_of_block(piece);
    if (c < kBlockClasses) return false;
    span->begin = reinterpret_cast<std::uintptr_t>(arena_of(piece, c));
    span->end = span->begin + kTable.size[c];
    return true;
}

// As count releases of pieces of the arena, which are counted like release's.
void arena_release(const void *piece, std::size_t count) {
    if (count == 0) return;
    const int c = class_of_block(piece);
    if (c < kBlockClasses) return;
    arena_header *arena = arena_of(piece, c);
    if (t_pending.arena == arena) t_pending.count += static_cast<std::int64_t>(count);
    else count_releases(arena, c, static_cast<std::int64_t>(count));
}

// ---- giving memory back ----
//
// The pool's free blocks are taken out one class at a time (other threads
// meanwhile get fresh slabs for that class), sorted, and counted per slab: a
// slab all of whose blocks are there is blank again. Its pages go back to the
// system (MADV_DONTNEED keeps the range mapped, with zero pages at the next
// touch; neighbouring blank slabs go in one range, so that a chunk blank
// through gives its huge page back whole) and its address waits in
// g_blank_slabs for new_slab, of any class. The other blocks go back to the
// pool. Blocks in other threads' caches stay there, and so do their slabs.
std::mutex g_trim_lock;  // one trim at a time: each reserves its room in g_blank_slabs

// The free blocks the pool holds for one class. Caller holds g_lock.
std::size_t pooled_blocks(const pool_class &pool) {
    std::size_t n = pool.loose.count;
    const std::size_t batches = pool.batch_count.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < batches; ++i) n += pool.batches[i]->count;
    for (std::size_t i = 0; i < pool.chain_count; ++i)
        for (int j = 0; j < kWays; ++j) n += pool.chains[i].counts[j];
    return n;
}

// Every free block of class c in the pool, taken out of it, in a malloc'd
// array of *count; nullptr when the pool holds none or there is no memory for
// the array (the pool then stays as it was).
void **take_pool(int c, std::size_t *count) {
    batch **batches = nullptr;
    std::size_t batch_count = 0;
    chain *chains = nullptr;
    std::size_t chain_count = 0;
    block_list loose;
    void **all = nullptr;
    *count = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        pool_class &pool = g_pool[c];
        batch_count = pool.batch_count.load(std::memory_order_relaxed);
        const std::size_t n = pooled_blocks(pool);
        if (n == 0) return nullptr;
        all = static_cast<void **>(std::malloc(sizeof(void *) * n));
        if (all == nullptr) return nullptr;
        *count = n;
        batches = pool.batches;
        chains = pool.chains;
        chain_count = pool.chain_count;
        loose = pool.loose;
        pool.batches = nullptr;
        pool.batch_count.store(0, std::memory_order_relaxed);
        pool.batch_capacity = 0;
        pool.chains = nullptr;
        pool.chain_count = pool.chain_capacity = 0;
        pool.loose = block_list{};
    }
    // Outside the lock: the chains and the loose blocks are walked through the blocks (cold loads).
    std::size_t at = 0;
    for (std::size_t i = 0; i < batch_count; ++i) {
        std::memcpy(all + at, batches[i]->blocks(), sizeof(void *) * batches[i]->count);
        at += batches[i]->count;
        std::free(batches[i]);
    }
    std::free(batches);
    for (std::size_t i = 0; i < chain_count; ++i) at += read_chain(chains[i], all + at);
    std::free(chains);
    while (loose.count != 0) all[at++] = loose.pop();
    return all;
}

// Sorts the n free blocks of class c, moves the slabs they fill to blank
// (while it has room, up to capacity) and keeps the other blocks at the front
// of blocks; the number kept.
std::size_t sort_out_blank(int c, void **blocks, std::size_t n, char **blank, std::size_t &blank_count,
                           std::size_t capacity) {
    const std::size_t per_slab = kSlabSize / kTable.size[c];
    const auto address = [](const void *b) { return reinterpret_cast<std::uintptr_t>(b); };
    std::sort(blocks, blocks + n, [&](const void *a, const void *b) { return address(a) < address(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n;) {
        const std::uintptr_t slab = address(blocks[i]) & ~(kSlabSize - 1);
        std::size_t j = i + 1;
        bool distinct = true;
        for (; j < n && (address(blocks[j]) & ~(kSlabSize - 1)) == slab; ++j) distinct &= blocks[j] != blocks[j - 1];
        if (j - i == per_slab && distinct && blank_count < capacity) {
            blank[blank_count++] = reinterpret_cast<char *>(slab);
        } else {
            std::memmove(blocks + kept, blocks + i, sizeof(void *) * (j - i));
            kept += j - i;
        }
        i = j;
    }
    return kept;
}

// Room for n more addresses in g_blank_slabs; false without memory. Caller holds g_lock.
bool reserve_blank(std::size_t n) {
    if (g_blank_count + n <= g_blank_capacity) return true;
    const std::size_t capacity = std::max(g_blank_count + n, g_blank_capacity * 2);
    void *grown = std::realloc(g_blank_slabs, capacity * sizeof(char *));
    if (grown == nullptr) return false;
    g_blank_slabs = static_cast<char **>(grown);
    g_blank_capacity = capacity;
    return true;
}

std::size_t trim() {
    flush_pending();
    std::lock_guard<std::mutex> one_at_a_time(g_trim_lock);
    // This thread's cached blocks count too (the untouched rest of its slabs stays: giving it to
    // the pool could write links into pages never touched).
    if (thread_cache *cache = t_cache; reinterpret_cast<std::uintptr_t>(cache) > 1) {
        for (int c = 0; c < kClasses; ++c) {
            class_cache &cc = cache->classes[c];
            pool_give_all(c, cc.slots, cc.count);
            cc.count = 0;
        }
    }
    // Room for every slab there could be, so that no slab found blank is lost for want of it.
    std::size_t slabs = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (int c = 0; c < kClasses; ++c) slabs += pooled_blocks(g_pool[c]) / (kSlabSize / kTable.size[c]);
        if (slabs == 0 || !reserve_blank(slabs)) return 0;
    }
    auto *blank = static_cast<char **>(std::malloc(sizeof(char *) * slabs));
    if (blank == nullptr) return 0;
    std::size_t blank_count = 0;
    for (int c = 0; c < kClasses; ++c) {
        std::size_t n = 0;
        void **blocks = take_pool(c, &n);
        if (blocks == nullptr) continue;
        const std::size_t kept = sort_out_blank(c, blocks, n, blank, blank_count, slabs);
        pool_give_all(c, blocks, kept);
        std::free(blocks);
    }
    std::sort(blank, blank + blank_count);
    for (std::size_t i = 0; i < blank_count;) {
        std::size_t j = i + 1;
        while (j < blank_count && blank[j] == blank[j - 1] + kSlabSize) ++j;
        for (std::size_t k = i; k < j; ++k) {
            const auto address = reinterpret_cast<std::uintptr_t>(blank[k]);
            level2(level1(address).load(std::memory_order_relaxed), address).store(0, std::memory_order_relaxed);
        }
        madvise(blank[i], (j - i) * kSlabSize, MADV_DONTNEED);
        i = j;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);  // the room was reserved, and only trims add
        for (std::size_t i = 0; i < blank_count; ++i) g_blank_slabs[g_blank_count++] = blank[i];
    }
    std::free(blank);
    return blank_count * kSlabSize;
}

// Sums of the retired counts and every live thread's counts.
long live_sum(std::atomic<long> thread_cache::*field, std::atomic<long> &retired) {
    flush_pending();  // the caller's own releases are counted
    std::lock_guard<std::mutex> guard(g_lock);
    long total = retired.load(std::memory_order_relaxed);
    for (const thread_cache *cache = g_caches; cache != nullptr; cache = cache->next)
        total += (cache->*field).load(std::memory_order_relaxed);
    return total;
}

std::size_t live_blocks() { return static_cast<std::size_t>(live_sum(&thread_cache::blocks, g_retired_blocks)); }
std::size_t live_bytes() { return static_cast<std::size_t>(live_sum(&thread_cache::bytes, g_retired_bytes)); }

#endif

// com_alloc while the failure hook is armed.
__attribute__((noinline)) void *allocate_hooked(std::size_t size) { return should_fail() ? nullptr : allocate(size); }

}  // namespace

extern "C" {

void *com_alloc(int, int, size_t size) {
    if (__builtin_expect(g_fail_countdown.load(std::memory_order_relaxed) >= 0, 0)) return allocate_hooked(size);
    return allocate(size);
}

void com_free(void *block) {
    if (block != nullptr) release(block);
}

char *com_strdup(const char *text, int, int) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text);
    char *copy = static_cast<char *>(com_alloc(0, 0, n + 1));
    if (copy != nullptr) std::memcpy(copy, text, n + 1);
    return copy;
}

int com_atoi(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<std::int64_t>(INT_MAX) + 1) value = static_cast<std::int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

void *com_memset(void *buffer, int value, size_t length) {
    return buffer == nullptr ? nullptr : std::memset(buffer, value, length);
}

int com_start(void) { return 0; }

void com_arena_begin(com_arena_t *saved, size_t size) {
    if (saved != nullptr) arena_begin(saved, size);
}

size_t com_arena_end(const com_arena_t *saved) { return saved == nullptr ? 0 : arena_end(saved); }

// The estimate is read and written whole with relaxed atomics: threads sharing one only blur it.
void com_arena_begin_learnt(com_arena_t *saved, const com_arena_estimate_t *estimate) {
    if (saved == nullptr) return;
    const std::uint32_t bytes =
        estimate == nullptr ? 0 : std::atomic_ref(const_cast<std::uint32_t &>(estimate->bytes)).load(std::memory_order_relaxed);
    arena_begin(saved, bytes);
}

// A need above the estimate is taken at once; below it the estimate moves an eighth of the
// distance, rounded up, so that a steady need is reached exactly: a few bytes over it would cost
// the next arena class (16 bytes apart) for every tree.
size_t com_arena_end_learnt(const com_arena_t *saved, com_arena_estimate_t *estimate) {
    const std::size_t need = com_arena_end(saved);
    if (need == 0 || estimate == nullptr) return need;
    std::atomic_ref<std::uint32_t> bytes(estimate->bytes);
    const std::uint32_t b = bytes.load(std::memory_order_relaxed);
    const std::uint32_t n = need > 4096 ? 4096u : static_cast<std::uint32_t>(need);
    const std::uint32_t next = n > b ? n : b - (b - n + 7) / 8;
    bytes.store(next < 128 ? 128 : next > 4096 ? 4096 : next, std::memory_order_relaxed);
    return need;
}

int com_arena_span(const void *piece, com_span_t *span) {
    if (span == nullptr) return -1;
    span->begin = span->end = 0;
    return piece != nullptr && arena_span(piece, span) ? 0 : -1;
}

void com_arena_release(const void *piece, size_t count) {
    if (piece != nullptr) arena_release(piece, count);
}

// While the failure hook is armed no run is taken: the caller then makes its
// blocks one by one, each of which the hook may fail.
void *com_arena_take(size_t bytes, size_t pieces) {
    if (__builtin_expect(g_fail_countdown.load(std::memory_order_relaxed) >= 0, 0)) return nullptr;
    return arena_take_run(bytes, pieces);
}

size_t com_live_blocks(void) { return live_blocks(); }

size_t com_live_bytes(void) { return live_bytes(); }

void com_fail_after(long n) { g_fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

size_t com_trim(void) { return trim(); }

}  // extern "C"
