// The stacks' lifecycle and threads: a fixed pool of workers (about one per core), each reading
// the UDP socket and running the stacks of what it read, and owning a share of the stacks (their
// posts, timers and swept events), and one sweeper for all.
#include <sched.h>

#include <algorithm>

#include "agent.h"
#include "callbacks.h"
#include "shedding.h"
#include "trim.h"
#include "util.h"

namespace kua {

using Clock = std::chrono::steady_clock;

namespace {
int usable_cores();
}

bool Agent::start(std::string *error) {
    transport_.set_arrival_stamps(config_.shed_after_ms > 0);  // only shedding asks how late a datagram is
    transport_.set_receive_buffer(config_.udp_receive_buffer);
    if (!transport_.open(config_.host, config_.port, config_.tcp, error)) return false;
    transport_.set_pcap(config_.pcap);
    for (int i = 0; i < config_.stacks; ++i) {
        auto sc = std::make_unique<StackCtx>();
        sc->agent = this;
        sc->index = i;
        if (stack_init(&sc->stack) == 0) stack_set_application(sc->stack, sc.get());
        else sc->stack = nullptr;
        // The agent reads a server transaction's request and last response only up to its final
        // response, its ACK only in the ACK notice, and never its copies of From and To: a completed
        // transaction lets the request, the ACK, From and To go and keeps its final response printed.
        // It never writes a state or a timer field itself: the sweeps read only the slots that are due.
        if (sc->stack) {
            stack_set_option(sc->stack, STACK_OPTION_RELEASE_REQUEST, 1);
            stack_set_option(sc->stack, STACK_OPTION_RELEASE_ACK, 1);
            stack_set_option(sc->stack, STACK_OPTION_PRINT_RESPONSE, 1);
            stack_set_option(sc->stack, STACK_OPTION_RELEASE_FROM_TO, 1);
            stack_set_option(sc->stack, STACK_OPTION_SWEEP_DUE, 1);
        }
        if (!sc->stack || install_callbacks(sc->stack) != 0) {
            if (error) *error = "cannot create a stack";
            if (sc->stack) stacks_.push_back(std::move(sc));
            for (auto &made : stacks_) release_stack(*made);
            stacks_.clear();
            transport_.stop();
            return false;
        }
        stacks_.push_back(std::move(sc));
    }
    const int cores = usable_cores();
    const int workers = std::min(config_.stacks, config_.workers > 0 ? config_.workers : cores);
    for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto &sc : stacks_) {
        Worker &w = *workers_[static_cast<std::size_t>(sc->index % workers)];
        sc->worker = &w;
        w.stacks.push_back(sc.get());
    }
    for (auto &w : workers_) w->watch(transport_.udp_fd());
    running_ = true;
    for (auto &w : workers_) w->thread = std::thread([this, p = w.get()] { worker_loop(*p); });
    sweeper_ = std::thread([this] { sweep_loop(); });
    transport_.set_on_lost(
        [this](int conn, int error, const std::vector<int> &senders) { on_lost(conn, error, senders); });
    transport_.start([this](Transport::Packet &&p) { on_packet(std::move(p)); });
    return true;
}

void Agent::stop() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard guard(sweep_lock_);
        sweep_cv_.notify_all();
    }
    if (sweeper_.joinable()) sweeper_.join();
    for (auto &w : workers_) {
        w->wake();
        if (w->thread.joinable()) w->thread.join();
    }
    transport_.stop();
    for (auto &sc : stacks_) release_stack(*sc);
    stacks_.clear();
    workers_.clear();
}

namespace {

// The cores this process may run on (taskset, cgroups), at least 1.
int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Shut-down: what ends with the stack is told to the role and counted as ended.
void before_release(transaction_t *t) {
    auto &sc = *static_cast<StackCtx *>(stack_get_application(t->stack));
    sc.agent->role()->on_end(sc, t);
    sc.agent->counters().ended_transaction(t, true);
}

}  // namespace

void Agent::release_stack(StackCtx &sc) {
    sc.inbox.clear();
    sc.inbox_by_source.clear();
    sc.inbox_bytes = 0;
    stack_release_all(sc.stack, before_release);
    role_->on_shutdown(sc);
    sc.tasks.clear();
    sc.timers.clear();
    stack_free(sc.stack);
    com_free(sc.stack);
    sc.stack = nullptr;
}

StackCtx &Agent::stack_for(const sip_message_t *msg) {
    return *stacks_[static_cast<std::size_t>(stack_for_message(msg, static_cast<int>(stacks_.size())))];
}

void Agent::wake(StackCtx &sc) {
    sc.pending = true;  // before the wake-up: the worker that sees the wake-up sees the flag
    if (sc.worker) sc.worker->wake();
}

void Agent::post(StackCtx &sc, std::function<void()> fn) {
    {
        std::lock_guard guard(sc.tasks_lock);
        sc.tasks.push_back(std::move(fn));
    }
    wake(sc);
}

void Agent::on_lost(int conn, int error, const std::vector<int> &senders) {
    ++counters_.lost_connections;
    for (int i : senders) {
        if (i < 0 || static_cast<std::size_t>(i) >= stacks_.size()) continue;
        StackCtx *p = stacks_[static_cast<std::size_t>(i)].get();
        post(*p, [p, conn, error] { stack_connection_failed(p->stack, conn, error); });
    }
}

namespace {

// A heap that never held this much is left as it is: giving back a few slabs is not worth a trim.
constexpr std::size_t kTrimFrom = std::size_t{64} << 20;

std::int64_t ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void note_next_timer(StackCtx &sc) {
    sc.next_timer.store(sc.timers.empty() ? INT64_MAX : ticks(sc.timers.begin()->first), std::memory_order_relaxed);
}

}  // namespace

void Agent::after(StackCtx &sc, int ms, std::function<void()> fn) {
    sc.timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    note_next_timer(sc);
}

bool Agent::run_events(StackCtx &sc) {
    constexpr int kBudget = 256;
    if (!config_.ladder) return stack_run(sc.stack, kBudget, 0) == kBudget;
    // The demo's ladder prints each event's state changes right after it: one event at a time.
    for (int budget = kBudget; budget > 0 && running_; --budget) {
        if (stack_run(sc.stack, 1, 0) < 1) return false;
        sc.watch.scan(*config_.ladder, config_.name, sc.stack);
    }
    return true;
}

bool Agent::serve(StackCtx &sc) {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard guard(sc.tasks_lock);
        tasks.swap(sc.tasks);
    }
    for (auto &fn : tasks)
        if (running_) fn();
    const auto now = Clock::now();
    while (running_ && !sc.timers.empty() && sc.timers.begin()->first <= now) {
        auto fn = std::move(sc.timers.begin()->second);
        sc.timers.erase(sc.timers.begin());
        fn();
    }
    const bool more = drain_inbox(sc, 256);
    const bool events_left = run_events(sc);
    note_next_timer(sc);
    return events_left || more;
}

int Agent::idle_ms(const Worker &w) const {
    std::int64_t first = INT64_MAX;
    for (const StackCtx *sc : w.stacks) first = std::min(first, sc->next_timer.load(std::memory_order_relaxed));
    if (first == INT64_MAX) return 100;
    const std::int64_t ms = (first - ticks(Clock::now())) / 1000000;
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 100));
}

// A round: one batch of datagrams and their stacks (unless another worker is reading them), then a
// turn for every stack of its own that has something (a post, a due timer, swept events, work left
// from a turn); the worker sleeps only after a round that left nothing. The owner waits for a
// stack's run lock: whoever holds it is running the stack and lets go soon.
void Agent::worker_loop(Worker &w) {
    bool wait_reader = false;
    while (running_) {
        bool skipped = false;
        bool busy = read_datagrams(w, wait_reader, &skipped);
        const std::int64_t now = ticks(Clock::now());
        for (StackCtx *sc : w.stacks) {
            const bool due = sc->next_timer.load(std::memory_order_relaxed) <= now;
            const bool posted = sc->pending.load(std::memory_order_relaxed) && sc->pending.exchange(false);
            if (!posted && !due) continue;
            busy = run_locked(*sc, std::unique_lock(sc->run_lock)) || busy;
        }
        // Another worker was reading and nothing else was left: wait for the socket's lock next
        // round rather than sleep (the socket stays readable, the sleep would end at once).
        wait_reader = skipped && !busy;
        if (!busy && !skipped && running_) w.sleep(idle_ms(w));
    }
}

// Each stack is swept once a second, but not all at the same instant: the second is cut into
// kSweepSlices ticks and each tick sweeps its slice of the stacks and wakes only their workers.
// Sweeping every stack at once queued a second's worth of expired-timer events on every stack
// together: every worker then spent a long round running them while the datagrams waited, and
// answered the backlog in one burst from every core, larger than a peer's receive buffer holds.
//
// Under overload (arrival stamps on: shedding) the SweepPacer holds ticks back while datagrams
// wait in the socket more than 100 ms, at most a second's worth, and makes them up afterwards.
//
// Once a second the heap in use is read: after the load has fallen (TrimPolicy), the slabs no
// block uses any more go back to the system (com_trim). The heap otherwise stays at its peak.
void Agent::sweep_loop() {
    constexpr int kSweepSlices = 100;
    const std::size_t n = stacks_.size();
    std::vector<Worker *> to_wake;
    auto next = Clock::now();
    int slice = 0;
    SweepPacer pacer(100 * 1000000LL, kSweepSlices);
    TrimPolicy trim(kTrimFrom);
    std::unique_lock lk(sweep_lock_);
    while (running_) {
        next += std::chrono::milliseconds(1000 / kSweepSlices);
        sweep_cv_.wait_until(lk, next, [this] { return !running_; });
        if (!running_) break;
        const int slices = pacer.slices(intake_lag_ns_.load(std::memory_order_relaxed));
        if (slices == 0) {
            ++counters_.sweeps_held;
            continue;
        }
        to_wake.clear();
        for (int k = 0; k < slices; ++k) {
            slice = (slice + 1) % kSweepSlices;
            const std::size_t from = n * static_cast<std::size_t>(slice) / kSweepSlices;
            const std::size_t to = n * static_cast<std::size_t>(slice + 1) / kSweepSlices;
            for (std::size_t i = from; i < to; ++i) {
                StackCtx &sc = *stacks_[i];
                stack_sweep_all(sc.stack);
                sc.pending = true;  // the timer events the sweep queued
                if (std::find(to_wake.begin(), to_wake.end(), sc.worker) == to_wake.end()) to_wake.push_back(sc.worker);
            }
        }
        for (Worker *w : to_wake) w->wake();
        if (slice < slices && trim.due(com_live_bytes())) {  // the first tick of a second
            ++counters_.trims;
            counters_.trimmed_bytes += com_trim();
        }
        // Fallen behind (a stalled machine): start the next second afresh rather than catch up at once.
        if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
    }
}

}  // namespace kua
