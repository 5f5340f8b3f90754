// A worker thread's sleep and wake-up: the thread sleeps only when nothing was posted since it
// last looked, and a post wakes it only when it sleeps (a post to a busy worker costs two atomic
// operations, no system call), so a burst of received messages costs one wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kua {

struct StackCtx;

class Worker {
public:
    // Tells the worker there is work (a message in an inbox, an event queued, a task). Any thread.
    void wake();
    // Waits up to ms milliseconds unless something was posted since the last call. Worker only.
    void sleep(int ms);

    std::thread thread;
    std::vector<StackCtx *> stacks;  // the stacks this worker serves, fixed after start

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::atomic<bool> asleep_{false};
    std::atomic<std::uint64_t> posted_{0};
    std::uint64_t seen_ = 0;
};

}  // namespace kua
