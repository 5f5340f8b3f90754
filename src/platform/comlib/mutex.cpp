// Mutex handles, each in a block from com_alloc. With glibc the mutex is an adaptive one: a thread
// that finds it held spins a moment before it sleeps in the kernel. The stacks' table mutexes are
// shared by every stack of the process and held for a table lookup or an update, far shorter than
// a futex sleep and wake-up: with four threads at 24 000 calls/s the plain mutex's sleeps and
// wake-ups were a fifth of the threads' time. Elsewhere (Windows, musl) it is a std::mutex.
#include <kestrum/comlib.h>

// The adaptive kind is glibc's: its pthread.h defines the initializer of one (musl's does not).
#if !defined(_WIN32) && __has_include(<pthread.h>)
#include <pthread.h>
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#define KESTRUM_ADAPTIVE_MUTEX 1
#endif
#endif
#ifndef KESTRUM_ADAPTIVE_MUTEX
#include <mutex>
#include <new>
#endif

namespace {

#ifdef KESTRUM_ADAPTIVE_MUTEX
using mutex_type = pthread_mutex_t;

mutex_type *make(void *block) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return nullptr;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    auto *m = static_cast<mutex_type *>(block);
    const int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? m : nullptr;
}
void lock(mutex_type *m) { pthread_mutex_lock(m); }
void unlock(mutex_type *m) { pthread_mutex_unlock(m); }
void destroy(mutex_type *m) { pthread_mutex_destroy(m); }
#else
using mutex_type = std::mutex;

mutex_type *make(void *block) { return new (block) std::mutex; }
void lock(mutex_type *m) { m->lock(); }
void unlock(mutex_type *m) { m->unlock(); }
void destroy(mutex_type *m) { m->~mutex(); }
#endif

}  // namespace

extern "C" {

void *mutex_init(int, int) {
    void *block = com_alloc(0, 0, sizeof(mutex_type));
    if (block == nullptr) return nullptr;
    mutex_type *m = make(block);
    if (m == nullptr) com_free(block);
    return m;
}

int mutex_lock(void *mutex) {
    if (mutex == nullptr) return -1;
    lock(static_cast<mutex_type *>(mutex));
    return 0;
}

int mutex_unlock(void *mutex) {
    if (mutex == nullptr) return -1;
    unlock(static_cast<mutex_type *>(mutex));
    return 0;
}

void mutex_destroy(void *mutex) {
    if (mutex != nullptr) destroy(static_cast<mutex_type *>(mutex));
}

}  // extern "C"
