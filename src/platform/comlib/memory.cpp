// Allocation with live-block accounting and a one-shot failure hook, plus the
// small text helpers of the common library.
//
// Small blocks (up to 1024 bytes) come from size-class slabs with a cache per
// thread: a block costs its class size (8-byte steps up to 128 bytes) and no
// header, and an allocation or release is a few loads and stores in the common
// case. A slab is a 64 KiB region aligned on 64 KiB; a two-level map from the
// region number to its class tells com_free whether a block is a slab block
// and of which class. Larger blocks go to malloc. Blocks freed on a thread go
// to that thread's cache; a cache that grows past its bound, or whose thread
// ends, gives blocks back to a shared pool under one mutex, as whole lists
// that are never walked.
//
// Under the address and memory sanitizers, on Windows, on 32-bit targets, or
// when built with KESTRUM_PLAIN_MALLOC, every block comes from malloc, so that
// heap checkers see each block on its own.
#include <kestrum/comlib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

#else  // size-class slabs

constexpr std::size_t kSlabShift = 16;
constexpr std::size_t kSlabSize = std::size_t{1} << kSlabShift;
constexpr std::size_t kChunkShift = 20;     // slabs are mapped 1 MiB at a time
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;
constexpr std::size_t kSlabsPerChunk = kChunkSize / kSlabSize;
constexpr std::size_t kLargest = 1024;      // larger blocks go to malloc
constexpr int kClasses = 40;

// Class sizes: 8-byte steps to 128, then 16, 32 and 64-byte steps to 1024.
// A block of a size that is a multiple of 16 sits at a multiple of 16 in its
// slab, so every block is aligned for any object that fits in it.
constexpr std::size_t class_size(int c) {
    return c < 16 ? 8u * static_cast<std::size_t>(c + 1)
           : c < 24 ? 128u + 16u * static_cast<std::size_t>(c - 15)
           : c < 32 ? 256u + 32u * static_cast<std::size_t>(c - 23)
                    : 512u + 64u * static_cast<std::size_t>(c - 31);
}
static_assert(class_size(kClasses - 1) == kLargest);

constexpr int class_of(std::size_t size) {  // size is 1..kLargest
    return size <= 128   ? static_cast<int>((size - 1) >> 3)
           : size <= 256 ? 16 + static_cast<int>((size - 129) >> 4)
           : size <= 512 ? 24 + static_cast<int>((size - 257) >> 5)
                         : 32 + static_cast<int>((size - 513) >> 6);
}
static_assert(class_of(1) == 0 && class_of(8) == 0 && class_of(9) == 1 && class_of(128) == 15 &&
              class_of(129) == 16 && class_of(256) == 23 && class_of(257) == 24 && class_of(512) == 31 &&
              class_of(513) == 32 && class_of(1024) == 39);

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

// A list of free blocks with its last block and length, so that it can be
// handed over whole without walking it: with millions of live blocks freed in
// random order every block of a list is cold, and a walk costs a cache miss
// per block.
struct block_list {
    free_block *head = nullptr;
    free_block *tail = nullptr;  // valid when count > 0
    std::uint32_t count = 0;

    void push(free_block *b) {
        b->next = head;
        if (count == 0) tail = b;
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

// A class cache: blocks are taken from and freed to `active`; a full active
// list becomes the spare, and a full spare goes to the pool as one batch.
struct class_cache {
    block_list active;
    block_list spare;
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
};

// The shared state, all under g_lock: the pool of free blocks per class (as
// whole batches, plus loose blocks freed outside any cache), the unused slabs
// of the last chunk, the caches of live threads, and the counts of blocks
// handled by threads that have ended (or outside any cache).
struct pool_class {
    block_list *batches = nullptr;  // malloc'd array
    std::size_t batch_count = 0;
    std::size_t batch_capacity = 0;
    block_list loose;
};
std::mutex g_lock;
pool_class g_pool[kClasses];
char *g_chunk_next = nullptr;
char *g_chunk_end = nullptr;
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

// Blocks a cache's active list holds before it becomes the spare.
inline std::uint32_t batch_size(int c) { return cache_bound(c) / 2; }

// A fresh chunk of kSlabsPerChunk slabs, aligned on its size; nullptr when no memory.
// The chunk is left to ordinary pages: advised as a huge page (MADV_HUGEPAGE)
// it made the million-block benchmark up to 4x slower here, the first touch
// of each 2 MiB page costing milliseconds in the kernel, for no measurable
// gain in the sweeps.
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
    return reinterpret_cast<char *>(aligned);
}

// A fresh slab for class c, its region map entry set; nullptr when no memory. Caller holds g_lock.
char *new_slab(int c) {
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

// Gives a list of class c to the pool, as one batch (or, when the batch array
// cannot grow, joined to the loose blocks). Caller holds g_lock.
void pool_put(int c, const block_list &list) {
    if (list.count == 0) return;
    pool_class &pool = g_pool[c];
    if (pool.batch_count == pool.batch_capacity) {
        const std::size_t capacity = pool.batch_capacity == 0 ? 64 : pool.batch_capacity * 2;
        void *grown = std::realloc(pool.batches, capacity * sizeof(block_list));
        if (grown == nullptr) {
            list.tail->next = pool.loose.head;
            if (pool.loose.count == 0) pool.loose.tail = list.tail;
            pool.loose.head = list.head;
            pool.loose.count += list.count;
            return;
        }
        pool.batches = static_cast<block_list *>(grown);
        pool.batch_capacity = capacity;
    }
    pool.batches[pool.batch_count++] = list;
}

// The most recently given batch of class c (or the loose blocks) as a whole;
// an empty list when the pool has none. Caller holds g_lock.
block_list pool_take(int c) {
    pool_class &pool = g_pool[c];
    block_list list;
    if (pool.loose.count != 0) {
        list = pool.loose;
        pool.loose = block_list{};
    } else if (pool.batch_count != 0) {
        list = pool.batches[--pool.batch_count];
    }
    return list;
}

// The untouched blocks between bump and end as a list.
block_list bump_rest(char *bump, char *end, std::size_t size) {
    block_list list;
    for (; bump != nullptr && bump + size <= end; bump += size) list.push(reinterpret_cast<free_block *>(bump));
    return list;
}

// A thread ends: its blocks go back to the pool, its counts to the retired ones.
void cache_release(void *p) {
    auto *cache = static_cast<thread_cache *>(p);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (int c = 0; c < kClasses; ++c) {
            class_cache &cc = cache->classes[c];
            pool_put(c, cc.active);
            pool_put(c, cc.spare);
            pool_put(c, bump_rest(cc.bump, cc.bump_end, class_size(c)));
        }
        g_retired_blocks.fetch_add(cache->blocks.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_retired_bytes.fetch_add(cache->bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
        if (cache->prev != nullptr) cache->prev->next = cache->next;
        else g_caches = cache->next;
        if (cache->next != nullptr) cache->next->prev = cache->prev;
    }
    std::free(cache);
    t_cache = kEnded;
}

// Makes this thread's cache on first use; nullptr once the thread is ending (or without memory).
__attribute__((noinline)) thread_cache *new_cache() {
    thread_cache *cache = t_cache;
    if (cache == kEnded) return nullptr;
    if (cache != nullptr) return cache;
    std::call_once(g_key_once, [] { pthread_key_create(&g_key, cache_release); });
    void *block = std::calloc(1, sizeof(thread_cache));
    if (block == nullptr) return nullptr;
    cache = new (block) thread_cache;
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
    free_block *b = nullptr;
    if (pool.loose.count != 0) {
        b = pool.loose.pop();
    } else if (pool.batch_count != 0) {
        block_list &last = pool.batches[pool.batch_count - 1];
        b = last.pop();
        if (last.count == 0) --pool.batch_count;
    } else {
        char *slab = new_slab(c);
        if (slab == nullptr) return nullptr;
        // The rest of the slab goes to the pool.
        const std::size_t size = class_size(c);
        pool_put(c, bump_rest(slab + size, slab + kSlabSize, size));
        b = reinterpret_cast<free_block *>(slab);
    }
    g_retired_blocks.fetch_add(1, std::memory_order_relaxed);
    g_retired_bytes.fetch_add(static_cast<long>(class_size(c)), std::memory_order_relaxed);
    return b;
}

// Refills an empty class cache from its spare, the pool or a new slab; false without memory.
bool refill(class_cache &cc, int c) {
    if (cc.spare.count != 0) {
        cc.active = cc.spare;
        cc.spare = block_list{};
        return true;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    cc.active = pool_take(c);
    if (cc.active.count != 0) return true;
    char *slab = new_slab(c);
    if (slab == nullptr) return false;
    cc.bump = slab;
    cc.bump_end = slab + kSlabSize;
    return true;
}

void *allocate(std::size_t size) {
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
    const int c = class_of(size == 0 ? 1 : size);
    thread_cache *cache = my_cache();
    if (cache == nullptr) return allocate_uncached(c);
    class_cache &cc = cache->classes[c];
    const std::size_t bytes = kTable.size[c];
    if (cc.active.count == 0 && (cc.bump == nullptr || cc.bump + bytes > cc.bump_end)) {
        cc.bump = cc.bump_end = nullptr;
        if (!refill(cc, c)) return nullptr;
    }
    void *block;
    if (cc.active.count != 0) {
        block = cc.active.pop();
        // The next block's link is read by the next allocation of this class;
        // blocks freed long ago are out of the cache, so fetch it now.
        if (cc.active.count != 0) __builtin_prefetch(cc.active.head);
    } else {
        block = cc.bump;
        cc.bump += bytes;
    }
    add(cache->blocks, 1);
    add(cache->bytes, static_cast<long>(bytes));
    return block;
}

void release(void *block) {
    const int c = class_of_block(block);
    thread_cache *cache = my_cache();
    if (c < 0) {
        const auto bytes = static_cast<long>(KESTRUM_USABLE_SIZE(block));
        if (cache != nullptr) {
            add(cache->blocks, -1);
            add(cache->bytes, -bytes);
        } else {
            g_retired_blocks.fetch_sub(1, std::memory_order_relaxed);
            g_retired_bytes.fetch_sub(bytes, std::memory_order_relaxed);
        }
        std::free(block);
        return;
    }
    auto *b = static_cast<free_block *>(block);
    const auto bytes = static_cast<long>(kTable.size[c]);
    if (cache == nullptr) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_pool[c].loose.push(b);
        g_retired_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_retired_bytes.fetch_sub(bytes, std::memory_order_relaxed);
        return;
    }
    class_cache &cc = cache->classes[c];
    add(cache->blocks, -1);
    add(cache->bytes, -bytes);
    if (cc.active.count >= batch_size(c)) {
        // The full active list becomes the spare; a spare already there goes to the pool whole.
        if (cc.spare.count != 0) {
            std::lock_guard<std::mutex> guard(g_lock);
            pool_put(c, cc.spare);
        }
        cc.spare = cc.active;
        cc.active = block_list{};
    }
    cc.active.push(b);
}

// Sums of the retired counts and every live thread's counts.
long live_sum(std::atomic<long> thread_cache::*field, std::atomic<long> &retired) {
    std::lock_guard<std::mutex> guard(g_lock);
    long total = retired.load(std::memory_order_relaxed);
    for (const thread_cache *cache = g_caches; cache != nullptr; cache = cache->next)
        total += (cache->*field).load(std::memory_order_relaxed);
    return total;
}

std::size_t live_blocks() { return static_cast<std::size_t>(live_sum(&thread_cache::blocks, g_retired_blocks)); }
std::size_t live_bytes() { return static_cast<std::size_t>(live_sum(&thread_cache::bytes, g_retired_bytes)); }

#endif

}  // namespace

extern "C" {

void *com_alloc(int, int, size_t size) {
    if (should_fail()) return nullptr;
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

size_t com_live_blocks(void) { return live_blocks(); }

size_t com_live_bytes(void) { return live_bytes(); }

void com_fail_after(long n) { g_fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

}  // extern "C"
