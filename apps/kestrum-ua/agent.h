// The user agent's engine on the library's kit: N stacks served by a fixed pool of worker threads
// (about one per core). Every worker reads the shared UDP socket itself, in batches, and routes
// each datagram by a keyed hash of its Call-ID to its stack. A stack is run by whichever thread
// holds its run lock: the worker that read a datagram for it normally runs it at once
// (stack_receive, then stack_run), whichever worker owns the stack; a stack busy elsewhere gets
// the datagram in its bounded inbox, which its runner drains before it lets go. Each stack also
// has an owner among the workers, which runs what is posted to it, its timers and what its sweep
// queued. A receive thread (the transport) reads TCP and routes the same way to the inboxes; a
// sweep thread sweeps every stack once a second (stack_sweep_all). Every execution and release of
// a stack's transactions happens under its run lock.
// The parts live in: ladder.cpp (demo diagram), callbacks.cpp (the library's notices),
// stacks.cpp (lifecycle, worker pool, sweeper), worker.cpp (sleep and wake-up), intake.cpp
// (routing, bounds, receive), rejects.cpp (stateless refusals), sender.cpp (requests,
// responses, the wire), counters.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kestrum/proto2.h>

#include "counters.h"
#include "ladder.h"
#include "net.h"
#include "pcap.h"
#include "shedding.h"
#include "transport.h"
#include "worker.h"

namespace kua {

class Agent;
struct StackCtx;

// What the application does with the library's notices. Runs under the stack's run lock.
class Role {
public:
    virtual ~Role() = default;
    // A new server transaction's request (INVITE or any other method).
    virtual void on_request(StackCtx &, transaction_t *, sip_message_t *) {}
    // An ACK taken by an INVITE server transaction (first one only).
    virtual void on_ack(StackCtx &, transaction_t *, sip_message_t *) {}
    // An ACK that matched no transaction (an ACK for a 2xx after its transaction ended).
    virtual void on_stray_ack(StackCtx &, sip_message_t *) {}
    // A response taken by a client transaction (2xx repeats included).
    virtual void on_response(StackCtx &, transaction_t *, sip_message_t *) {}
    // The transaction ended; it is released right after.
    virtual void on_end(StackCtx &, transaction_t *) {}
    // A send of the transaction failed.
    virtual void on_transport_error(StackCtx &, transaction_t *, int) {}
    // After the threads stopped: release what the role holds for this stack.
    virtual void on_shutdown(StackCtx &) {}
};

struct StackCtx {
    Agent *agent = nullptr;
    int index = 0;
    sip_stack_t *stack = nullptr;
    Worker *worker = nullptr;  // the owner: runs its posts, timers and swept events
    // Held by the thread that runs the stack (its library calls, the role's state, timers).
    std::mutex run_lock;
    std::atomic<bool> pending{false};  // work for the owner: a post, swept events, work left over
    std::mutex tasks_lock;
    std::vector<std::function<void()>> tasks;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;  // runner only
    // When the first of timers is due (steady clock, nanoseconds), for the owner's idle check.
    std::atomic<std::int64_t> next_timer{INT64_MAX};
    LadderWatch watch;  // the demo's ladder only
    // Received messages not yet taken by the stack's runner, bounded (Agent::kMaxQueued...). The
    // containers use com_alloc: a reader queues, the runner (often another thread) releases.
    std::mutex inbox_lock;
    std::deque<Inbound, ComAllocator<Inbound>> inbox;
    std::size_t inbox_bytes = 0;
    struct Share {
        int count = 0;
        std::size_t bytes = 0;
    };
    std::map<SourceKey, Share, std::less<>, ComAllocator<std::pair<const SourceKey, Share>>> inbox_by_source;
    std::vector<Inbound, ComAllocator<Inbound>> draining;  // the runner's batch of the inbox (runner only)
};

struct AgentConfig {
    std::string name = "ua";
    std::string host = "127.0.0.1";
    int port = 5060;
    bool tcp = true;
    int stacks = 1;
    int workers = 0;  // worker threads serving the stacks; 0: one per core, at most one per stack
    bool trace = false;
    Ladder *ladder = nullptr;
    std::string ladder_peer;  // name of the other agent in the ladder
    PcapWriter *pcap = nullptr;
    // A request that would open a server transaction outside a dialog, handled more than this many
    // milliseconds after it arrived while the lateness lasts, or more than twice as many, is
    // answered 503 statelessly (shedding.cpp, LatenessTrend); 0: never.
    int shed_after_ms = 0;
    // The UDP receive buffer wanted, in the kernel's accounting (Transport::set_receive_buffer).
    std::size_t udp_receive_buffer = Transport::kDefaultReceiveBuffer;
};

class Agent {
public:
    // Bound of the received messages queued per stack: count and bytes. New requests are
    // dropped at the soft bounds; responses, ACK and CANCEL (which belong to transactions
    // already held) until twice them. One sender (address and port) may hold at most
    // kMaxQueuedPerSource messages and kMaxQueuedBytesPerSource bytes of the queue with new
    // requests, so a flood from one socket cannot starve the others.
    static constexpr std::size_t kMaxQueued = 2048;
    static constexpr std::size_t kMaxQueuedBytes = 8u << 20;
    static constexpr int kMaxQueuedPerSource = 256;
    static constexpr std::size_t kMaxQueuedBytesPerSource = 1u << 20;
    // Retry-After (seconds) of a shed request's 503: short, the lateness that caused it passes soon.
    static constexpr const char *kShedRetryAfter = "1";

    Agent(AgentConfig config, Role *role);
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Creates the stacks, opens the transports and starts the threads. false with a reason.
    bool start(std::string *error);
    // Stops the threads and releases every transaction, queued event and stack.
    void stop();

    const AgentConfig &config() const { return config_; }
    int port() const { return transport_.port(); }
    // The UDP receive buffer the kernel gave, in its accounting (0 before start).
    std::size_t receive_buffer() const { return transport_.receive_buffer(); }
    bool running() const { return running_; }
    const std::string &host() const { return config_.host; }
    Counters &counters() { return counters_; }
    std::size_t stack_count() const { return stacks_.size(); }
    StackCtx &stack(int i) { return *stacks_[static_cast<std::size_t>(i)]; }
    // The stack the message's Call-ID routes to.
    StackCtx &stack_for(const sip_message_t *msg);
    // Live transactions of one kind over all stacks (an approximation while running).
    std::uint64_t live(int kind) const { return counters_.created[kind] - counters_.ended[kind]; }

    // Runs fn under the stack's run lock, on its owner. Safe from any thread.
    void post(StackCtx &sc, std::function<void()> fn);
    // Runs fn under the stack's run lock after ms milliseconds. Under the run lock only.
    void after(StackCtx &sc, int ms, std::function<void()> fn);

    // Creates a client transaction for the request (the agent takes the message) and queues it.
    // conn: TCP connection to use, 0 to choose. The transaction id, or -1 (message released).
    int32_t send_request(StackCtx &sc, sip_message_t *request, void *application = nullptr, int conn = 0);
    // The response to the server transaction's request (transaction_build_response: To tag as
    // given, else the request's or the last response's, else fresh; Record-Route of a
    // dialog-forming response) with our Server and Supported. NULL when it cannot be built.
    sip_message_t *build_response(const transaction_t *txn, int code, const std::string &to_tag = {});
    // Hands a response to the server transaction (the agent takes the message). Under the run lock.
    bool respond(StackCtx &sc, transaction_t *txn, sip_message_t *response);
    // As respond, for a transaction known by id only (it may have ended): false then.
    bool respond_to(StackCtx &sc, int32_t txn_id, sip_message_t *response);
    // Sends a message outside any transaction (ACK for a 2xx, stateless responses); the caller keeps it.
    int send_direct(const sip_message_t *msg, const char *host, int port, int conn);

    // Via value for a new request of this agent.
    std::string via(Proto proto, const std::string &branch) const;
    // Contact URI of this agent.
    std::string contact(const std::string &user, Proto proto) const;
    // Open TCP connections of the transport.
    std::size_t connections() { return transport_.connections(); }
    Proto default_proto() const { return default_proto_; }
    void set_default_proto(Proto p) { default_proto_ = p; }

    // Tests: added to the clock that judges lateness, so every message looks ns later than it is. Any thread.
    void skew_lateness(std::int64_t ns) { lateness_skew_ns_.store(ns, std::memory_order_relaxed); }

    // Prints the counters (on exit).
    void print_counters(std::FILE *out) const { counters_.print(out, config_.name); }

    // Library callbacks land here.
    int on_send(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket);
    void on_kill(StackCtx &sc, transaction_t *t);
    // A send of the transaction failed (before its kill notice).
    void on_transport_error(StackCtx &sc, transaction_t *t, int error);
    // A new server transaction's request: the UAS refusals first (416, 420), then the role.
    void on_request(StackCtx &sc, transaction_t *t, sip_message_t *m);
    Role *role() { return role_; }

private:
    void worker_loop(Worker &w);
    // One turn on a stack, under its run lock: due tasks and timers, then the received messages,
    // then the events. true when work was left for the next turn.
    bool serve(StackCtx &sc);
    // Runs the stack here if its run lock is free, else leaves it to its owner.
    void run_here(StackCtx &sc);
    // A turn on the stack whose run lock guard holds, then lets go; work left is left to the owner.
    // true when work was left.
    bool run_locked(StackCtx &sc, std::unique_lock<std::mutex> guard);
    // Milliseconds until the first timer of the worker's stacks is due (0..100).
    int idle_ms(const Worker &w) const;
    // Runs what the stack's FIFO holds; true when it stopped at its budget.
    bool run_events(StackCtx &sc);
    void sweep_loop();
    // A message from the TCP receive thread: routed, queued within the bounds, its stack's owner woken.
    void on_packet(Transport::Packet &&p);
    // Reads one batch of datagrams on the worker and runs their stacks: a datagram for a stack whose
    // run lock is free and whose inbox is empty is handed to it at once, the others wait in their
    // stack's inbox. true when the batch was full (more may wait). Unless wait, a worker finding
    // another one reading does not wait for it (*skipped is then set) and serves its stacks meanwhile.
    bool read_datagrams(Worker &w, bool wait, bool *skipped);
    // Queues a message for the stack within the bounds. -1: dropped; 1: queued into an empty
    // inbox (its owner needs a wake-up unless the caller runs it); 0: queued.
    int enqueue(StackCtx &sc, const Transport::Packet &p, bool existing);
    // A connection lost to a failure (Transport::Lost): the owner of each stack that sent on it
    // ends the transactions bound to it (stack_connection_failed: a scan of the stack's tables up
    // to their highest used slot). A transaction is bound to a connection only by a send on it.
    void on_lost(int conn, int error, const std::vector<int> &senders);
    void take_packet(StackCtx &sc, const Transport::Packet &p);
    // What take_packet does with the stack's verdict on the packet.
    void settle(StackCtx &sc, const Transport::Packet &p, stack_receive_result_t result, stack_receipt_t &r);
    // A late candidate (opens_transaction) for shedding: answered 503 without a transaction, or
    // handed to the stack when the parse shows it belongs to one or is not new after all. false
    // when it did neither (the text does not parse: the caller goes the usual way).
    bool shed(StackCtx &sc, const Transport::Packet &p, std::string_view text);
    // Whether the packet is handled late enough to be shed (LatenessTrend::sheds). (Dropping, unparsed
    // and unanswered, what waited four times the bound was measured too: the callers' retransmissions
    // then cost more than the 503s saved, at 10000 calls/s on one core; it is not done.)
    bool late(const Transport::Packet &p) const;
    // How long the packet has waited since the kernel received it (0 when it carries no stamp).
    std::int64_t waited_ns(const Transport::Packet &p) const;
    // Hands up to budget waiting messages to the stack; true when more wait.
    bool drain_inbox(StackCtx &sc, int budget);
    void reply_stateless(const sip_message_t *req, int code, int conn, const char *reason = nullptr);
    void reject_broken(const Transport::Packet &p);
    // A 400 written from the request's text alone (its Via, From, To, Call-ID and CSeq lines), sent
    // back to where it came from: for a request the parser refuses as a whole (an IPv6 scope id in
    // a Via or the Request-URI, for one). false when those lines are not all there.
    bool reject_unparsable(const Transport::Packet &p);
    // Sends text straight back to the packet's sender (its connection, or its UDP address).
    bool answer_source(const Transport::Packet &p, const std::string &text);
    void log_message(bool outgoing, std::string_view text, const std::string &peer, Proto proto);
    void wake(StackCtx &sc);
    void release_stack(StackCtx &sc);
    // sender: the index of the stack sending (noted on the connection for on_lost), -1 for none.
    int transmit(std::string_view text, bool request, const sip_message_t *m, const char *host, int port,
                 int conn, Proto proto, int *used_conn, int sender);

    AgentConfig config_;
    Role *role_;
    Transport transport_;
    Counters counters_;
    std::vector<std::unique_ptr<StackCtx>> stacks_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::thread sweeper_;
    std::atomic<bool> running_{false};
    std::mutex sweep_lock_;
    std::condition_variable sweep_cv_;
    Proto default_proto_ = Proto::Udp;
    // The transaction whose send just failed, per thread (its kill notice follows on the same one).
    static thread_local int32_t failed_id_;
    std::mutex log_lock_;
    // One reader of the UDP socket at a time: datagrams reach their stacks (handed over or queued)
    // in the socket's order.
    std::mutex udp_read_lock_;
    std::atomic<std::int64_t> lateness_skew_ns_{0};
    // How long the oldest datagram of the last full read had waited (0 after a read that emptied the
    // socket); with arrival stamps off it stays near 0. The sweeper holds back while it is high.
    std::atomic<std::int64_t> intake_lag_ns_{0};
    // Whether that lateness stands (noted at every read, under udp_read_lock_) or passes.
    LatenessTrend lateness_;
};

// A free message (message_free + com_free); NULL is harmless.
void release_message(sip_message_t *m);

}  // namespace kua
