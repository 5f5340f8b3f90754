// The stacks' lifecycle and threads: one worker per stack (received messages, events, tasks and
// timers), one sweeper for all.
#include <algorithm>

#include "agent.h"
#include "callbacks.h"
#include "util.h"

namespace kua {

using Clock = std::chrono::steady_clock;

bool Agent::start(std::string *error) {
    if (!transport_.open(config_.host, config_.port, config_.tcp, error)) return false;
    transport_.set_pcap(config_.pcap);
    for (int i = 0; i < config_.stacks; ++i) {
        auto sc = std::make_unique<StackCtx>();
        sc->agent = this;
        sc->index = i;
        if (stack_init(&sc->stack) == 0) stack_set_application(sc->stack, sc.get());
        else sc->stack = nullptr;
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
    running_ = true;
    for (auto &sc : stacks_) sc->worker = std::thread([this, p = sc.get()] { worker_loop(*p); });
    sweeper_ = std::thread([this] { sweep_loop(); });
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
    for (auto &sc : stacks_) {
        wake(*sc);
        if (sc->worker.joinable()) sc->worker.join();
    }
    transport_.stop();
    for (auto &sc : stacks_) release_stack(*sc);
    stacks_.clear();
}

namespace {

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

void Agent::wake(StackCtx &sc) { stack_wake(sc.stack); }

void Agent::post(StackCtx &sc, std::function<void()> fn) {
    {
        std::lock_guard guard(sc.tasks_lock);
        sc.tasks.push_back(std::move(fn));
    }
    wake(sc);
}

void Agent::after(StackCtx &sc, int ms, std::function<void()> fn) {
    sc.timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

void Agent::run_events(StackCtx &sc, int timeout_ms) {
    if (!config_.ladder) {
        stack_run(sc.stack, 256, timeout_ms);
        return;
    }
    // The demo's ladder prints each event's state changes right after it: one event at a time.
    for (int budget = 256; budget > 0 && running_; --budget) {
        if (stack_run(sc.stack, 1, budget == 256 ? timeout_ms : 0) < 1) break;
        sc.watch.scan(*config_.ladder, config_.name, sc.stack);
    }
}

void Agent::worker_loop(StackCtx &sc) {
    while (running_) {
        int timeout = 100;
        {
            std::lock_guard guard(sc.inbox_lock);
            if (!sc.inbox.empty()) timeout = 0;
        }
        if (timeout && !sc.timers.empty()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sc.timers.begin()->first - Clock::now())
                          .count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 100));
        }
        run_events(sc, timeout);
        drain_inbox(sc, 256);
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard guard(sc.tasks_lock);
            tasks.swap(sc.tasks);
        }
        for (auto &fn : tasks)
            if (running_) fn();
        auto now = Clock::now();
        while (running_ && !sc.timers.empty() && sc.timers.begin()->first <= now) {
            auto fn = std::move(sc.timers.begin()->second);
            sc.timers.erase(sc.timers.begin());
            fn();
        }
    }
}

void Agent::sweep_loop() {
    std::unique_lock lk(sweep_lock_);
    while (running_) {
        sweep_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return !running_; });
        if (!running_) break;
        for (auto &sc : stacks_) stack_sweep_all(sc->stack);
    }
}

}  // namespace kua
