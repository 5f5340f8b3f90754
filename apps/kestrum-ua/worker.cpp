#include "worker.h"

#include <chrono>

namespace kua {

// The post is counted before the sleeper is looked at, and the sleeper says it sleeps before it
// reads the count (both sequentially consistent): either the worker sees the post and does not
// sleep, or the poster sees the sleeper and notifies it under the lock it waits with.
void Worker::wake() {
    posted_.fetch_add(1);
    if (asleep_.load()) {
        std::lock_guard guard(lock_);
        cv_.notify_one();
    }
}

void Worker::sleep(int ms) {
    std::unique_lock lk(lock_);
    asleep_.store(true);
    if (posted_.load() == seen_ && ms > 0) cv_.wait_for(lk, std::chrono::milliseconds(ms));
    asleep_.store(false);
    seen_ = posted_.load();
}

}  // namespace kua
