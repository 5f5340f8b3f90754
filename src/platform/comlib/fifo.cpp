// The FIFO: a ring buffer of pointers behind one mutex and a condition
// variable, safe for any number of producer and consumer threads.
#include <kestrum/comlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// The elements start at head and wrap round the end of ring: with capacity 64, head 62 and count 4
// they sit at 62, 63, 0 and 1. The ring stays null until the first add.
struct fifo_impl {
    std::mutex lock;
    std::condition_variable not_empty;
    void **ring = nullptr;
    int capacity = 0;
    int head = 0;  // index of the oldest element
    int count = 0;
};

fifo_impl *impl_of(fifo_t *fifo) { return fifo == nullptr ? nullptr : static_cast<fifo_impl *>(fifo->impl); }

// Doubles the ring; false when the allocation fails. Caller holds the lock.
bool grow(fifo_impl *q) {
    int capacity = q->capacity == 0 ? 64 : q->capacity * 2;
    auto *ring = static_cast<void **>(com_alloc(0, 0, sizeof(void *) * static_cast<std::size_t>(capacity)));
    if (ring == nullptr) return false;
    // Unrolls the old ring so that the oldest element lands at index 0, which is why head restarts
    // there. On the first growth count is 0, so the modulo by a zero capacity is not reached.
    for (int i = 0; i < q->count; ++i) ring[i] = q->ring[(q->head + i) % q->capacity];
    com_free(q->ring);
    q->ring = ring;
    q->capacity = capacity;
    q->head = 0;
    return true;
}

// Takes the oldest element. Caller holds the lock and knows count > 0.
void *pop(fifo_impl *q) {
    void *element = q->ring[q->head];
    q->head = (q->head + 1) % q->capacity;
    --q->count;
    return element;
}

}  // namespace

extern "C" {

int fifo_init(fifo_t *fifo) {
    if (fifo == nullptr) return -1;
    void *block = com_alloc(0, 0, sizeof(fifo_impl));
    // Built in place so that the mutex and condition variable are constructed; fifo_free runs the
    // matching destructor by hand.
    fifo->impl = block == nullptr ? nullptr : new (block) fifo_impl;
    return block == nullptr ? -1 : 0;
}

int fifo_add(fifo_t *fifo, void *element) {
    fifo_impl *q = impl_of(fifo);
    // Null is refused because fifo_tryget and fifo_timed_get return it for an empty queue.
    if (q == nullptr || element == nullptr) return -1;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (q->count == q->capacity && !grow(q)) return -1;
        q->ring[(q->head + q->count) % q->capacity] = element;
        ++q->count;
    }
    // Notified after unlocking, so the woken consumer does not run straight into a held mutex.
    q->not_empty.notify_one();
    return 0;
}

void *fifo_get(fifo_t *fifo) {
    fifo_impl *q = impl_of(fifo);
    if (q == nullptr) return nullptr;
    std::unique_lock<std::mutex> guard(q->lock);
    // The predicate is tested again after each wake-up, since another consumer may have taken the
    // element first.
    q->not_empty.wait(guard, [q] { return q->count > 0; });
    return pop(q);
}

void *fifo_tryget(fifo_t *fifo) {
    fifo_impl *q = impl_of(fifo);
    if (q == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(q->lock);
    return q->count > 0 ? pop(q) : nullptr;
}

void *fifo_timed_get(fifo_t *fifo, int milliseconds) {
    fifo_impl *q = impl_of(fifo);
    if (q == nullptr) return nullptr;
    std::unique_lock<std::mutex> guard(q->lock);
    if (!q->not_empty.wait_for(guard, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                               [q] { return q->count > 0; }))
        return nullptr;
    return pop(q);
}

int fifo_size(fifo_t *fifo) {
    fifo_impl *q = impl_of(fifo);
    if (q == nullptr) return 0;
    std::lock_guard<std::mutex> guard(q->lock);
    return q->count;
}

// Frees the ring but not the elements still queued. No other thread may be using the queue or
// waiting on it.
void fifo_free(fifo_t *fifo) {
    fifo_impl *q = impl_of(fifo);
    if (q == nullptr) return;
    com_free(q->ring);
    q->~fifo_impl();
    com_free(q);
    fifo->impl = nullptr;
}

}  // extern "C"
