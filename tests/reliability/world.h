// A world for the reliability tests: one stack, an application that answers
// every request it receives, a "network" that answers the requests the stack
// sends (or loses them), a send callback that can fail at random, and a
// record per transaction of every notice it got. Transactions of all four
// kinds are started by index; the world can be driven from one thread or from
// several (producers, a sweeper, executors).
#pragma once

#include <kestrum/proto2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "notices.h"

namespace kestrum::reliability {

// The library's clock, moved by the tests.
extern std::atomic<int32_t> world_clock;
int32_t read_world_clock();

// What the application keeps per transaction; it outlives the transaction.
struct Record {
    int index = 0;
    txn_kind_t kind = 0;
    std::atomic<int32_t> id{0};
    std::atomic<bool> busy{false};                 // an executor is running one of its events
    std::atomic<uint8_t> notices[STACK_CALLBACK_COUNT] = {};
    std::atomic<int> sends{0}, failed_sends{0}, errors{0}, kills{0};
    std::atomic<bool> started{false};              // the transaction exists (creation succeeded)
    std::atomic<bool> answered{false};             // the network answered it already
};

class World final : public Notices {
public:
    // count: records 0..count-1; index i runs kind i % 4.
    explicit World(int count);
    ~World() override;
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    sip_stack_t *stack() { return stack_; }
    int count() const { return count_; }
    Record &record(int i) { return records_[static_cast<std::size_t>(i)]; }

    // Sends fail with this probability (0 to 1000 per mille); the error value handed back is 111.
    void set_fail_per_mille(int value) { fail_per_mille_ = value; }

    // Starts transaction i: a received INVITE or OPTIONS for a server kind, a sent INVITE or REGISTER
    // for a client kind (every fifth over TCP). 1 when it started, 0 when the library refused to create it
    // (a full table: nothing else fails here), -1 when the event could not be queued.
    int start(int i);
    // Executes one queued event if there is one; false when the FIFO is empty. With claim, the event's
    // transaction is first claimed so that no two threads run its events at once (an event of a busy
    // transaction goes back to the FIFO).
    bool step(bool claim, int wait_ms = 0);
    // Executes events until the FIFO is empty (single thread).
    void drain();
    // Runs the four sweeps.
    void sweep();
    // Transactions that got their kill notice.
    int ended() const { return ended_.load(); }
    // Releases every transaction still registered and every queued event.
    void release_all();
    // Checks for record i: exactly one kill notice (on its kind's slot), one transport-error notice per
    // failed send and none otherwise, the kind's first notice once. "" when all holds, else what failed.
    std::string verify(int i) const;

    int send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) override;
    void kill(int slot, transaction_t *t) override;
    void message(int slot, transaction_t *t, sip_message_t *msg) override;
    void transport_error(int slot, transaction_t *t, int error) override;

private:
    void deliver(const std::string &text);  // a message received from the network
    void answer(transaction_t *t, Record &r);
    bool fail_now(Record &r);

    sip_stack_t *stack_ = nullptr;
    int count_;
    std::unique_ptr<Record[]> records_;
    std::atomic<int> ended_{0};
    int fail_per_mille_ = 0;
};

}  // namespace kestrum::reliability
