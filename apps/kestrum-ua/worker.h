// A worker thread's sleep and wake-up. The worker sleeps in epoll_wait on the UDP socket (shared
// by every worker, registered with EPOLLEXCLUSIVE so one datagram wakes one sleeper, not all) and
// on its own eventfd. It sleeps only when nothing was posted since it last looked, and a post
// writes the eventfd only when it sleeps (a post to a busy worker costs two atomic operations, no
// system call), so a burst of posts costs one wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "com_allocator.h"
#include "transport.h"

namespace kua {

struct StackCtx;

// The sender's socket address bytes (family, port, address): the key of its share of an inbox.
struct SourceKey {
    std::uint8_t len = 0;
    char bytes[19] = {};
    bool operator<(const SourceKey &o) const {
        return std::string_view(bytes, len) < std::string_view(o.bytes, o.len);
    }
};

// A received message waiting in its stack's inbox for the stack's runner, which parses it. Its
// text is a com_alloc copy (packet.raw views it, packet.data is empty): the worker that queues it
// and the one that releases it are often not the same.
struct Inbound {
    Transport::Packet packet;
    ComText text;
    SourceKey source;
};

class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Also wakes on datagrams waiting on fd (EPOLLEXCLUSIVE). false when it cannot (then only posts
    // and the timeout wake it). Before the thread starts.
    bool watch(int fd);
    // Tells the worker there is work (a message in an inbox, an event queued, a task). Any thread.
    void wake();
    // Waits up to ms milliseconds unless something was posted since the last call, or until a
    // watched socket is readable. Worker only.
    void sleep(int ms);

    std::thread thread;
    std::vector<StackCtx *> stacks;  // the stacks this worker owns, fixed after start
    Transport::Batch batch;          // the datagrams this worker read last (worker only)
    // Until when a full batch goes to the inboxes: a second after the last full batch with more than
    // one sender in it that this worker read in a backlog (worker only).
    std::chrono::steady_clock::time_point mixed_until{};
    int full_reads = 0;  // the full batches this worker read in a row, up to the backlog's (worker only)
    // The last batch's datagrams handed over at once, in read order (index, stack); the stacks whose
    // run lock this worker took for them; the stacks it queued datagrams for (worker only).
    std::vector<std::pair<std::size_t, StackCtx *>> direct;
    std::vector<StackCtx *> claimed, queued;
    // Per stack index: the read (epoch) in which this worker last claimed it or queued for it.
    std::vector<std::uint64_t> claimed_in, queued_in;
    std::uint64_t epoch = 0;

private:
    int epoll_ = -1, event_ = -1;
    std::atomic<bool> asleep_{false};
    std::atomic<std::uint64_t> posted_{0};
    std::uint64_t seen_ = 0;
};

}  // namespace kua
