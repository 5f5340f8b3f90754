#include "agent.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "checks.h"
#include "sipmsg.h"
#include "util.h"

namespace kua {

using Clock = std::chrono::steady_clock;

void release_message(sip_message_t *m) {
    if (!m) return;
    message_free(m);
    com_free(m);
}

void release_event(sip_event_t *ev) {
    if (!ev) return;
    release_message(ev->message);
    com_free(ev);
}

const char *state_name(state_t s) {
    static const char *const names[] = {"IC_IDLE",       "IC_CALLING",    "IC_PROCEEDING", "IC_COMPLETED",
                                        "IC_TERMINATED", "IS_IDLE",       "IS_PROCEEDING", "IS_COMPLETED",
                                        "IS_CONFIRMED",  "IS_TERMINATED", "NC_IDLE",       "NC_TRYING",
                                        "NC_PROCEEDING", "NC_COMPLETED",  "NC_TERMINATED", "NS_IDLE",
                                        "NS_TRYING",     "NS_PROCEEDING", "NS_COMPLETED",  "NS_TERMINATED"};
    return s >= 0 && s < 20 ? names[s] : "?";
}

static const char *kind_name(int kind) {
    static const char *const names[] = {"IC", "IS", "NC", "NS"};
    return kind >= 0 && kind < 4 ? names[kind] : "??";
}

// ---- ladder --------------------------------------------------------------------

namespace {
constexpr int kArrow = 58;
}

Ladder::Ladder(std::string left, std::string right) : left_(std::move(left)), right_(std::move(right)) {}

double Ladder::now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

void Ladder::header(const std::string &left_addr, const std::string &right_addr) {
    std::lock_guard guard(lock_);
    std::string l = left_ + " " + left_addr, r = right_ + " " + right_addr;
    int pad = kArrow + 2 - static_cast<int>(l.size()) - static_cast<int>(r.size());
    std::printf("  time   %s%*s%s\n", l.c_str(), pad > 1 ? pad : 1, "", r.c_str());
    std::fflush(stdout);
}

void Ladder::message(const std::string &from, const std::string &to, const std::string &line) {
    std::lock_guard guard(lock_);
    std::string label = line.size() > kArrow - 8 ? line.substr(0, kArrow - 11) + "..." : line;
    const bool right = from == left_ || to == right_;
    std::string arrow(kArrow, '-');
    std::size_t at = (kArrow - label.size()) / 2;
    arrow.replace(at - 1, label.size() + 2, " " + label + " ");
    if (right)
        arrow.back() = '>';
    else
        arrow.front() = '<';
    std::printf("%6.3f  |%s|\n", now(), arrow.c_str());
    std::fflush(stdout);
}

void Ladder::state(const std::string &agent, const char *kind, int32_t id, state_t before, state_t after) {
    std::lock_guard guard(lock_);
    char text[128];
    std::snprintf(text, sizeof text, "%s#%d %s -> %s", kind, id, state_name(before), state_name(after));
    if (agent == left_)
        std::printf("        | %s\n", text);
    else
        std::printf("        %*s |\n", kArrow, text);
    std::fflush(stdout);
}

void Ladder::note(const std::string &text) {
    std::lock_guard guard(lock_);
    std::printf("        : %s\n", text.c_str());
    std::fflush(stdout);
}

// ---- library callbacks -------------------------------------------------------------

namespace {

StackCtx &ctx_of(transaction_t *t) { return *static_cast<StackCtx *>(stack_get_application(t->stack)); }

int cb_send(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket) {
    return ctx_of(t).agent->on_send(t, m, host, port, out_socket);
}
void cb_kill(transaction_t *t) {
    auto &sc = ctx_of(t);
    sc.agent->on_kill(sc, t);
}
void cb_request(transaction_t *t, sip_message_t *m) {
    auto &sc = ctx_of(t);
    sc.agent->on_request(sc, t, m);
}
void cb_ack(transaction_t *t, sip_message_t *m) {
    auto &sc = ctx_of(t);
    sc.agent->role()->on_ack(sc, t, m);
}
void cb_response(transaction_t *t, sip_message_t *m) {
    auto &sc = ctx_of(t);
    sc.agent->role()->on_response(sc, t, m);
}
void cb_resent(transaction_t *t, sip_message_t *) { ++ctx_of(t).agent->counters().retransmitted; }
void cb_repeated(transaction_t *t, sip_message_t *) { ++ctx_of(t).agent->counters().repeats_received; }
void cb_noop(transaction_t *, sip_message_t *) {}
void cb_error(transaction_t *t, int error) {
    auto &sc = ctx_of(t);
    ++sc.agent->counters().transport_errors;
    sc.agent->role()->on_transport_error(sc, t, error);
}

void set_callbacks(sip_stack_t *s) {
    stack_set_cb_send_message(s, cb_send);
    // INVITE client
    stack_set_cb_ic_kill_transaction(s, cb_kill);
    stack_set_cb_ic_invite_resent(s, cb_resent);
    stack_set_cb_ic_ack_sent(s, cb_noop);
    stack_set_cb_ic_ack_resent(s, cb_resent);
    stack_set_cb_ic_1xx_received(s, cb_response);
    stack_set_cb_ic_2xx_received(s, cb_response);
    stack_set_cb_ic_3xx_received(s, cb_response);
    stack_set_cb_ic_4xx_received(s, cb_response);
    stack_set_cb_ic_5xx_received(s, cb_response);
    stack_set_cb_ic_6xx_received(s, cb_response);
    stack_set_cb_ic_3456xx_repeated(s, cb_repeated);
    stack_set_cb_ic_transport_error(s, cb_error);
    // INVITE server
    stack_set_cb_is_kill_transaction(s, cb_kill);
    stack_set_cb_is_invite_received(s, cb_request);
    stack_set_cb_is_invite_repeated(s, cb_repeated);
    stack_set_cb_is_ack_received(s, cb_ack);
    stack_set_cb_is_ack_repeated(s, cb_repeated);
    stack_set_cb_is_1xx_sent(s, cb_noop);
    stack_set_cb_is_2xx_sent(s, cb_noop);
    stack_set_cb_is_2xx_resent(s, cb_resent);
    stack_set_cb_is_3xx_sent(s, cb_noop);
    stack_set_cb_is_4xx_sent(s, cb_noop);
    stack_set_cb_is_5xx_sent(s, cb_noop);
    stack_set_cb_is_6xx_sent(s, cb_noop);
    stack_set_cb_is_3456xx_resent(s, cb_resent);
    stack_set_cb_is_transport_error(s, cb_error);
    // non-INVITE client
    stack_set_cb_nc_kill_transaction(s, cb_kill);
    stack_set_cb_nc_request_resent(s, cb_resent);
    stack_set_cb_nc_1xx_received(s, cb_response);
    stack_set_cb_nc_2xx_received(s, cb_response);
    stack_set_cb_nc_3xx_received(s, cb_response);
    stack_set_cb_nc_4xx_received(s, cb_response);
    stack_set_cb_nc_5xx_received(s, cb_response);
    stack_set_cb_nc_6xx_received(s, cb_response);
    stack_set_cb_nc_transport_error(s, cb_error);
    // non-INVITE server
    stack_set_cb_ns_kill_transaction(s, cb_kill);
    stack_set_cb_ns_register_received(s, cb_request);
    stack_set_cb_ns_bye_received(s, cb_request);
    stack_set_cb_ns_options_received(s, cb_request);
    stack_set_cb_ns_info_received(s, cb_request);
    stack_set_cb_ns_cancel_received(s, cb_request);
    stack_set_cb_ns_notify_received(s, cb_request);
    stack_set_cb_ns_subscribe_received(s, cb_request);
    stack_set_cb_ns_other_request_received(s, cb_request);
    stack_set_cb_ns_request_repeated(s, cb_repeated);
    stack_set_cb_ns_1xx_sent(s, cb_noop);
    stack_set_cb_ns_2xx_sent(s, cb_noop);
    stack_set_cb_ns_2xx_resent(s, cb_resent);
    stack_set_cb_ns_3xx_sent(s, cb_noop);
    stack_set_cb_ns_4xx_sent(s, cb_noop);
    stack_set_cb_ns_5xx_sent(s, cb_noop);
    stack_set_cb_ns_6xx_sent(s, cb_noop);
    stack_set_cb_ns_3456xx_resent(s, cb_resent);
    stack_set_cb_ns_transport_error(s, cb_error);
}

// Where a response goes (RFC 3261 18.2.2 with RFC 3581): maddr, received, Via host; rport, Via port, 5060.
void via_destination(const sip_message_t *m, std::string &host, int &port) {
    auto *v = static_cast<sip_via_t *>(list_get(&m->vias, 0));
    if (!v) return;
    const char *maddr = param_value(&v->params, "maddr");
    const char *received = param_value(&v->params, "received");
    const char *rport = param_value(&v->params, "rport");
    host = maddr ? maddr : received ? received : v->host ? v->host : "";
    port = rport ? com_atoi(rport) : v->port ? com_atoi(v->port) : 5060;
}

Proto via_proto(const sip_message_t *m) {
    auto *v = static_cast<sip_via_t *>(list_get(&m->vias, 0));
    return v && v->protocol && iequals(v->protocol, "TCP") ? Proto::Tcp : Proto::Udp;
}

void set_param(list_t *params, const char *name, const char *value) {
    sip_param_t *p = nullptr;
    if (param_get_byname(params, name, &p) == 0 && p) {
        char *copy = com_strdup(value, 0, 0);
        if (!copy) return;
        com_free(p->value);
        p->value = copy;
    } else {
        param_add(params, name, value);
    }
}

// RFC 3261 18.2.1 and RFC 3581 4: note where the request really came from in its top Via.
void mark_source(sip_message_t *m, const Addr &from) {
    auto *v = static_cast<sip_via_t *>(list_get(&m->vias, 0));
    if (!v) return;
    const bool rport = param_present(&v->params, "rport");
    const std::string src = from.host();
    if (rport || !v->host || (uri_host(src) != v->host && src != v->host)) set_param(&v->params, "received", src.c_str());
    if (rport) set_param(&v->params, "rport", std::to_string(from.port()).c_str());
}

}  // namespace

thread_local int32_t Agent::exec_id_ = 0;
thread_local state_t Agent::exec_before_ = 0;
thread_local event_type_t Agent::exec_type_ = 0;

// ---- agent -------------------------------------------------------------------------

Agent::Agent(AgentConfig config, Role *role) : config_(std::move(config)), role_(role) {
    if (config_.stacks < 1) config_.stacks = 1;
}

Agent::~Agent() { stop(); }

bool Agent::start(std::string *error) {
    if (!transport_.open(config_.host, config_.port, config_.tcp, error)) return false;
    transport_.set_pcap(config_.pcap);
    for (int i = 0; i < config_.stacks; ++i) {
        auto sc = std::make_unique<StackCtx>();
        sc->agent = this;
        sc->index = i;
        if (stack_init(&sc->stack) != 0) {
            if (error) *error = "cannot create a stack";
            for (auto &made : stacks_) release_stack(*made);
            stacks_.clear();
            transport_.stop();
            return false;
        }
        stack_set_application(sc->stack, sc.get());
        set_callbacks(sc->stack);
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

void Agent::release_stack(StackCtx &sc) {
    while (void *e = fifo_tryget(&sc.stack->events)) release_event(static_cast<sip_event_t *>(e));
    sc.inbox.clear();
    sc.inbox_by_source.clear();
    sc.inbox_bytes = 0;
    for (int kind = 0; kind < TXN_KIND_COUNT; ++kind) {
        for (int slot = 0; slot <= sc.stack->highest[kind] && slot < TXN_TABLE_SIZE; ++slot) {
            transaction_t *t = sc.stack->tables[kind][slot];
            if (!t) continue;
            role_->on_end(sc, t);
            ++counters_.ended[kind];
            transaction_free(t);
            com_free(t);
        }
    }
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
    if (sip_event_t *ev = event_new_timer(EVT_IGNORED, 0)) {
        if (fifo_add(&sc.stack->events, ev) != 0) com_free(ev);
    }
}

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
        void *e = fifo_timed_get(&sc.stack->events, timeout);
        for (int budget = 256; e; --budget) {
            dispatch(sc, static_cast<sip_event_t *>(e));
            if (budget == 1 || !running_) break;
            e = fifo_tryget(&sc.stack->events);
        }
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
        for (auto &sc : stacks_) {
            stack_sweep_invite_client(sc->stack);
            stack_sweep_invite_server(sc->stack);
            stack_sweep_noninvite_client(sc->stack);
            stack_sweep_noninvite_server(sc->stack);
        }
    }
}

namespace {

// A short key of the sender (family, port, address): 7 bytes for IPv4, within the string's own buffer.
std::string source_key(const Addr &a) {
    std::string key(1, static_cast<char>(a.ss.ss_family));
    if (a.ss.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a.ss);
        key.append(reinterpret_cast<const char *>(&v4.sin_port), 2);
        key.append(reinterpret_cast<const char *>(&v4.sin_addr), 4);
    } else if (a.ss.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a.ss);
        key.append(reinterpret_cast<const char *>(&v6.sin6_port), 2);
        key.append(reinterpret_cast<const char *>(&v6.sin6_addr), 16);
    }
    return key;
}

}  // namespace

// The receive thread only routes, by the Call-ID's text, and bounds what waits: the worker parses.
void Agent::on_packet(Transport::Packet &&p) {
    ++counters_.received;
    const std::string_view text = p.data.empty() ? p.raw : std::string_view(p.data);
    if (config_.trace) log_message(false, std::string(text), p.from.to_string(), p.proto);
    StackCtx &sc = *stacks_[static_cast<std::size_t>(stack_for_text(text, static_cast<int>(stacks_.size())))];
    // Responses, ACKs and CANCELs belong to transactions we hold: they may use the reserve.
    const bool existing = text.substr(0, 4) == "SIP/" || text.substr(0, 4) == "ACK " || text.substr(0, 7) == "CANCEL ";
    const std::size_t bytes = text.size();
    std::string source = source_key(p.from);
    bool wake_worker = false, queued = false;
    {
        std::lock_guard guard(sc.inbox_lock);
        const std::size_t factor = existing ? 2 : 1;
        if (sc.inbox.size() < kMaxQueued * factor && sc.inbox_bytes + bytes <= kMaxQueuedBytes * factor) {
            auto &share = sc.inbox_by_source[source];
            if (existing || (share.count < kMaxQueuedPerSource && share.bytes + bytes <= kMaxQueuedBytesPerSource)) {
                ++share.count;
                share.bytes += bytes;
                sc.inbox_bytes += bytes;
                wake_worker = sc.inbox.empty();
                if (p.data.empty()) p.data.assign(p.raw);
                p.raw = {};
                sc.inbox.push_back(Inbound{std::move(p), std::move(source)});
                queued = true;
            } else if (share.count == 0) {
                sc.inbox_by_source.erase(source);
            }
        }
    }
    if (!queued) {
        ++counters_.dropped;  // a flood: the sender retransmits, or gives up
        return;
    }
    if (wake_worker) wake(sc);
}

void Agent::take_packet(StackCtx &sc, Transport::Packet &p) {
    sip_event_t *ev = event_parse(p.data.c_str());
    if (!ev) {
        ++counters_.unparsable;
        reject_broken(p);
        return;
    }
    sip_message_t *m = ev->message;
    if (m->sip_method) mark_source(m, p.from);
    if (ev->type >= EVT_RCV_INVITE && ev->type <= EVT_RCV_3456XX)
        inbound(sc, ev, p.conn);
    else
        release_event(ev);
}

void Agent::drain_inbox(StackCtx &sc, int budget) {
    // A batch under one lock: the receive thread then rarely waits for the worker.
    std::vector<Inbound> batch;
    {
        std::lock_guard guard(sc.inbox_lock);
        const std::size_t n = std::min(sc.inbox.size(), static_cast<std::size_t>(budget));
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            Inbound &in = sc.inbox.front();
            const std::size_t bytes = in.packet.data.size();
            sc.inbox_bytes -= bytes;
            auto it = sc.inbox_by_source.find(in.source);
            if (it != sc.inbox_by_source.end()) {
                it->second.bytes -= std::min(it->second.bytes, bytes);
                if (--it->second.count <= 0) sc.inbox_by_source.erase(it);
            }
            batch.push_back(std::move(in));
            sc.inbox.pop_front();
        }
    }
    for (auto &in : batch) {
        if (!running_) break;
        take_packet(sc, in.packet);
    }
}

void Agent::dispatch(StackCtx &sc, sip_event_t *ev) {
    if (ev->type == EVT_IGNORED) {  // a wake-up
        release_event(ev);
        return;
    }
    if (ev->table_kind < 0) {  // not stamped: nothing of ours (received messages come through the inbox)
        release_event(ev);
        return;
    }
    // An event the library stamped (a timer from a sweep or a message queued for a transaction).
    transaction_t *t = nullptr;
    const int kind = ev->table_kind, slot = ev->slot;
    if (kind < TXN_KIND_COUNT && slot >= 0 && slot < TXN_TABLE_SIZE) {
        table_lock(kind);
        t = sc.stack->tables[kind][slot];
        table_unlock(kind);
    }
    if (!t || t->id != ev->transaction_id) {  // the transaction ended meanwhile
        release_event(ev);
        return;
    }
    execute(sc, t, ev);
}

void Agent::inbound(StackCtx &sc, sip_event_t *ev, int conn) {
    sip_message_t *m = ev->message;
    if (!m->cseq || !m->call_id || !m->from || !m->to || list_size(&m->vias) == 0) {
        if (m->sip_method && ev->type != EVT_RCV_ACK && list_size(&m->vias) > 0) {
            ++counters_.rejected_400;
            reply_stateless(m, 400, conn);
        }
        ++counters_.unparsable;
        release_event(ev);
        return;
    }
    // No transaction for a request of another SIP version, or whose CSeq names another method:
    // refused statelessly (an ACK is never answered).
    if (const int refusal = stateless_refusal(m)) {
        if (ev->type != EVT_RCV_ACK) {
            ++(refusal == 505 ? counters_.rejected_505 : counters_.rejected_400);
            reply_stateless(m, refusal, conn, refusal == 505 ? nullptr : "Bad Request (CSeq method differs from the method)");
        }
        release_event(ev);
        return;
    }
    if (transaction_t *t = stack_find_transaction(sc.stack, ev)) {
        execute(sc, t, ev);
        return;
    }
    if (!m->sip_method) {  // a response for no transaction of ours (RFC 3261 17.1.3): dropped
        ++counters_.stray_responses;
        release_event(ev);
        return;
    }
    if (ev->type == EVT_RCV_ACK) {  // ACK for a 2xx whose transaction ended: the TU's business
        role_->on_stray_ack(sc, m);
        release_event(ev);
        return;
    }
    transaction_t *t = stack_create_transaction(sc.stack, ev);
    if (!t) {  // the table is full (or the request is unusable): refuse it statelessly
        ++counters_.rejected_503;
        reply_stateless(m, 503, conn);
        release_event(ev);
        return;
    }
    ++counters_.created[t->kind];
    transaction_set_in_socket(t, conn);
    transaction_set_out_socket(t, conn);
    execute(sc, t, ev);
}

void Agent::execute(StackCtx &sc, transaction_t *t, sip_event_t *ev) {
    const int32_t id = t->id;
    const state_t before = t->state;
    const int kind = t->kind;
    sc.killed_id = 0;
    exec_id_ = id;
    exec_before_ = before;
    exec_type_ = ev->type;
    if (transaction_execute(t, ev) == 0) release_event(ev);
    exec_id_ = 0;
    if (config_.ladder && sc.killed_id != id && t->state != before)
        config_.ladder->state(config_.name, kind_name(kind), id, before, t->state);
}

void Agent::on_kill(StackCtx &sc, transaction_t *t) {
    ++counters_.ended[t->kind];
    if (t->id == exec_id_ && (exec_type_ == EVT_TIMER_B || exec_type_ == EVT_TIMER_F || exec_type_ == EVT_TIMER_H))
        ++counters_.timeouts;
    role_->on_end(sc, t);
    if (config_.ladder && t->id == exec_id_)
        config_.ladder->state(config_.name, kind_name(t->kind), t->id, exec_before_, t->state);
    sc.killed_id = t->id;
    transaction_free(t);
    com_free(t);
}

void Agent::on_request(StackCtx &sc, transaction_t *t, sip_message_t *m) {
    std::string unsupported;
    if (const int code = uas_refusal(m, &unsupported)) {
        ++counters_.rejected_uas;
        sip_message_t *r = make_response(m, code, random_token(10));
        if (!r) return;
        if (code == 420) message_append_header(r, "Unsupported", unsupported.c_str());
        respond(sc, t, r);
        return;
    }
    role_->on_request(sc, t, m);
}

int32_t Agent::send_request(StackCtx &sc, sip_message_t *request, void *application, int conn) {
    if (!running_) {  // stopping: no new transaction (a role's on_end may ask while the stacks are released)
        release_message(request);
        return -1;
    }
    sip_event_t *ev = event_new_outgoing(request);
    if (!ev) {
        release_message(request);
        return -1;
    }
    transaction_t *t = stack_create_transaction(sc.stack, ev);
    if (!t) {
        release_event(ev);
        return -1;
    }
    ++counters_.created[t->kind];
    transaction_set_application(t, application);
    transaction_set_out_socket(t, conn);
    const int32_t id = t->id;
    transaction_add_event(t, ev);
    return id;
}

bool Agent::respond(StackCtx &, transaction_t *txn, sip_message_t *response) {
    sip_event_t *ev = event_new_outgoing(response);
    if (!ev) {
        release_message(response);
        return false;
    }
    ev->transaction_id = txn->id;
    transaction_add_event(txn, ev);
    return true;
}

bool Agent::respond_to(StackCtx &sc, int32_t txn_id, sip_message_t *response) {
    sip_event_t *ev = event_new_outgoing(response);
    if (!ev) {
        release_message(response);
        return false;
    }
    ev->transaction_id = txn_id;
    if (stack_add_event(sc.stack, ev) != 0) {
        release_event(ev);
        return false;
    }
    return true;
}

int Agent::on_send(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket) {
    const std::string text = to_text(m);
    if (text.empty()) return EINVAL;
    int used = 0;
    const Proto proto = via_proto(m);
    int rc = transmit(text, m->sip_method != nullptr, m, host, port, out_socket, proto, &used);
    if (rc == 0 && proto == Proto::Tcp && used != out_socket) transaction_set_out_socket(t, used);
    return rc;
}

int Agent::send_direct(const sip_message_t *msg, const char *host, int port, int conn) {
    const std::string text = to_text(msg);
    if (text.empty()) return EINVAL;
    int used = 0;
    return transmit(text, msg->sip_method != nullptr, msg, host, port, conn, via_proto(msg), &used);
}

int Agent::transmit(const std::string &text, bool request, const sip_message_t *m, const char *host, int port,
                    int conn, Proto proto, int *used_conn) {
    std::string h = host ? host : "";
    int p = port;
    if (h.empty()) {
        if (request && m->req_uri && m->req_uri->host) {
            // No Route: the next hop is the Request-URI (RFC 3261 8.1.2).
            h = m->req_uri->host;
            p = m->req_uri->port ? com_atoi(m->req_uri->port) : 5060;
        } else if (!request) {
            via_destination(m, h, p);
        }
    }
    int rc = ENOTCONN;
    std::string peer;
    // A response to a request that came on a connection goes back on it (RFC 3261 18.2.2), whatever
    // its Via says; so does a request the transaction already sent on one.
    if (conn > 0) {
        rc = transport_.send_conn(conn, text);
        Addr local, remote;
        if (rc == 0 && transport_.conn_addrs(conn, local, remote)) peer = remote.to_string();
        if (rc == 0) *used_conn = conn;
    }
    if (rc != 0) {
        Addr to;
        if (!Addr::parse(h, p, to)) return EHOSTUNREACH;
        peer = to.to_string();
        if (proto == Proto::Tcp) {
            int c = transport_.connect(to);
            if (c < 0) return ECONNREFUSED;
            rc = transport_.send_conn(c, text);
            *used_conn = c;
        } else {
            rc = transport_.send_udp(to, text);
        }
    }
    if (rc == 0) {
        ++counters_.sent;
        log_message(true, text, peer, proto);
    }
    return rc;
}

// A request that does not parse as a whole, most often a body shorter than its Content-Length
// (RFC 3261 18.3: SHOULD be answered 400 over UDP), is answered 400 when its head alone parses
// into a request with the headers a response needs. Anything else is dropped.
void Agent::reject_broken(const Transport::Packet &p) {
    const std::size_t end = p.data.find("\r\n\r\n");
    if (end == std::string::npos || p.data.compare(0, 4, "SIP/") == 0) return;
    std::string head;
    std::size_t at = 0;
    while (at < end + 2) {  // every header line but Content-Length
        std::size_t eol = p.data.find("\r\n", at);
        std::string line = p.data.substr(at, eol - at);
        at = eol + 2;
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (auto &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "content-length" || name == "l") continue;
        head += line + "\r\n";
    }
    head += "\r\n";
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) return;
    if (message_parse_buffer(m, head.data(), head.size()) == 0 && m->sip_method &&
        std::strcmp(m->sip_method, "ACK") != 0 && m->cseq && m->call_id && m->from && m->to &&
        list_size(&m->vias) > 0) {
        mark_source(m, p.from);
        ++counters_.rejected_400;
        reply_stateless(m, 400, p.conn);
    } else if (reject_unparsable(p)) {
        ++counters_.rejected_400;
    }
    release_message(m);
}

bool Agent::reject_unparsable(const Transport::Packet &p) {
    const std::size_t end = p.data.find("\r\n\r\n");
    const std::size_t first = p.data.find("\r\n");
    if (end == std::string::npos || first == std::string::npos) return false;
    const std::string_view start(p.data.data(), first);
    const std::size_t sp = start.find(' ');
    const std::size_t ver = start.rfind(" SIP/");
    if (sp == std::string_view::npos || sp == 0 || start.substr(0, sp) == "ACK" || ver == std::string_view::npos ||
        ver <= sp)
        return false;
    const bool v2 = start.substr(ver) == " SIP/2.0";
    for (char c : start.substr(0, sp))
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    std::string vias, from, to, call_id, cseq;
    std::size_t at = first + 2;
    while (at < end + 2) {
        const std::size_t eol = p.data.find("\r\n", at);
        const std::string line = p.data.substr(at, eol - at);
        at = eol + 2;
        if (line.find_first_of(std::string("\0", 1)) != std::string::npos) return false;
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (auto &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "via" || name == "v") vias += line + "\r\n";
        else if ((name == "from" || name == "f") && from.empty()) from = line;
        else if ((name == "to" || name == "t") && to.empty()) to = line;
        else if ((name == "call-id" || name == "i") && call_id.empty()) call_id = line;
        else if (name == "cseq" && cseq.empty()) cseq = line;
    }
    if (vias.empty() || from.empty() || to.empty() || call_id.empty() || cseq.empty()) return false;
    if (to.find(";tag=") == std::string::npos) to += ";tag=" + random_token(10);
    const std::string status = v2 ? "400 Bad Request (unusable header or Request-URI)" : "505 Version Not Supported";
    const std::string text = "SIP/2.0 " + status + "\r\n" + vias + from + "\r\n" +
                             to + "\r\n" + call_id + "\r\n" + cseq + "\r\nServer: " + kProduct +
                             "\r\nContent-Length: 0\r\n\r\n";
    const int rc = p.proto == Proto::Tcp ? transport_.send_conn(p.conn, text) : transport_.send_udp(p.from, text);
    if (rc == 0) {
        ++counters_.sent;
        log_message(true, text, p.from.to_string(), p.proto);
    }
    return rc == 0;
}

void Agent::reply_stateless(const sip_message_t *req, int code, int conn, const char *reason) {
    sip_message_t *r = make_response(req, code, random_token(10));
    if (!r) return;
    if (reason) message_set_reason_phrase(r, reason);
    if (code == 503) message_append_header(r, "Retry-After", "5");
    std::string h;
    int p = 5060;
    via_destination(r, h, p);
    send_direct(r, h.c_str(), p, conn);
    release_message(r);
}

void Agent::log_message(bool outgoing, const std::string &text, const std::string &peer, Proto proto) {
    if (config_.trace) {
        std::lock_guard guard(log_lock_);
        std::printf("----- %s %s %s/%s (%zu bytes) -----\n%s", config_.name.c_str(),
                    outgoing ? "sent to" : "received from", peer.c_str(), proto_name(proto), text.size(),
                    text.c_str());
        if (text.empty() || text.back() != '\n') std::printf("\n");
        std::fflush(stdout);
    }
    if (outgoing && config_.ladder)
        config_.ladder->message(config_.name, config_.ladder_peer, std::string(first_line(text)));
}

std::string Agent::via(Proto proto, const std::string &branch) const {
    return std::string("SIP/2.0/") + proto_name(proto) + " " + uri_host(config_.host) + ":" + std::to_string(port()) +
           ";branch=" + branch + ";rport";
}

std::string Agent::contact(const std::string &user, Proto proto) const {
    return "<sip:" + user + "@" + uri_host(config_.host) + ":" + std::to_string(port()) +
           (proto == Proto::Tcp ? ";transport=tcp" : "") + ">";
}

void Agent::print_counters(std::FILE *out) const {
    auto &c = counters_;
    std::fprintf(out,
                 "%s: transactions IC %" PRIu64 " IS %" PRIu64 " NC %" PRIu64 " NS %" PRIu64
                 "; messages sent %" PRIu64 " received %" PRIu64 "; retransmissions sent %" PRIu64
                 " received %" PRIu64 "; failures: timeouts %" PRIu64 " transport %" PRIu64 " rejected-503 %" PRIu64
                 " unparsable %" PRIu64 " rejected-400 %" PRIu64 " stray-responses %" PRIu64
                 " dropped %" PRIu64 " rejected-505 %" PRIu64 " rejected-416/420 %" PRIu64 "\n",
                 config_.name.c_str(), c.created[0].load(), c.created[1].load(), c.created[2].load(),
                 c.created[3].load(), c.sent.load(), c.received.load(), c.retransmitted.load(),
                 c.repeats_received.load(), c.timeouts.load(), c.transport_errors.load(), c.rejected_503.load(),
                 c.unparsable.load(), c.rejected_400.load(), c.stray_responses.load(),
                 c.dropped.load(), c.rejected_505.load(), c.rejected_uas.load());
}

}  // namespace kua
