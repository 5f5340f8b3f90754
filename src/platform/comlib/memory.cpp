// Allocation with live-block accounting and a one-shot failure hook, plus the
// small text helpers of the common library.
#include <kestrum/comlib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <malloc.h>
#define KESTRUM_USABLE_SIZE(p) _msize(p)
#else
#include <malloc.h>
#define KESTRUM_USABLE_SIZE(p) malloc_usable_size(p)
#endif

namespace {

std::atomic<std::size_t> g_live_blocks{0};
std::atomic<std::size_t> g_live_bytes{0};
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

}  // namespace

extern "C" {

void *com_alloc(int, int, size_t size) {
    if (should_fail()) return nullptr;
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(KESTRUM_USABLE_SIZE(block), std::memory_order_relaxed);
    return block;
}

void com_free(void *block) {
    if (block == nullptr) return;
    g_live_bytes.fetch_sub(KESTRUM_USABLE_SIZE(block), std::memory_order_relaxed);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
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

size_t com_live_blocks(void) { return g_live_blocks.load(std::memory_order_relaxed); }

size_t com_live_bytes(void) { return g_live_bytes.load(std::memory_order_relaxed); }

void com_fail_after(long n) { g_fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

}  // extern "C"
