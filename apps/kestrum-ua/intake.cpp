// The receive path: each worker reads datagrams and routes them to their stacks by the Call-ID,
// handing them over at once where it can and queueing the others within bounds, then runs those
// stacks; the transport's thread queues TCP messages the same way. A stack's runner hands the
// waiting messages to the stack (stack_receive) and answers what the stack refuses.
#include <algorithm>
#include <cstring>
#include <new>

#include "agent.h"
#include "shedding.h"
#include "util.h"

namespace kua {

namespace {

// A short key of the sender (family, port, address): 7 bytes for IPv4, 19 for IPv6.
SourceKey source_key(const Addr &a) {
    SourceKey key;
    auto put = [&key](const void *p, std::size_t n) {
        std::memcpy(key.bytes + key.len, p, n);
        key.len = static_cast<std::uint8_t>(key.len + n);
    };
    key.bytes[0] = static_cast<char>(a.ss.ss_family);
    key.len = 1;
    if (a.ss.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a.ss);
        put(&v4.sin_port, 2);
        put(&v4.sin_addr, 4);
    } else if (a.ss.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a.ss);
        put(&v6.sin6_port, 2);
        put(&v6.sin6_addr, 16);
    }
    return key;
}

}  // namespace

namespace {

// Responses, ACKs and CANCELs belong to transactions we hold: they may use the inbox's reserve.
bool for_existing(std::string_view text) {
    return text.substr(0, 4) == "SIP/" || text.substr(0, 4) == "ACK " || text.substr(0, 7) == "CANCEL ";
}

std::string_view text_of(const Transport::Packet &p) { return p.data.empty() ? p.raw : std::string_view(p.data); }


}  // namespace

// Routing looks only at the Call-ID's text and the bounds at the first line: the worker parses.
int Agent::enqueue(StackCtx &sc, const Transport::Packet &p, bool existing) {
    const std::string_view text = text_of(p);
    const std::size_t bytes = text.size();
    const SourceKey source = source_key(p.from);
    int queued = -1;
    {
        std::lock_guard guard(sc.inbox_lock);
        const std::size_t factor = existing ? 2 : 1;
        if (sc.inbox.size() < kMaxQueued * factor && sc.inbox_bytes + bytes <= kMaxQueuedBytes * factor) {
            // The containers' room comes from com_alloc, which may have none: the message is then
            // dropped like one over its bounds, and nothing is left half counted.
            try {
                auto &share = sc.inbox_by_source[source];
                ComText copy;  // the datagram's buffer is reused by the next read
                if (existing || (share.count < kMaxQueuedPerSource && share.bytes + bytes <= kMaxQueuedBytesPerSource))
                    copy = ComText(text);
                if (copy.ok()) {
                    const bool was_empty = sc.inbox.empty();
                    Inbound &in = sc.inbox.emplace_back();
                    in.packet.raw = copy.view();
                    in.packet.from = p.from;
                    in.packet.local = p.local;
                    in.packet.proto = p.proto;
                    in.packet.conn = p.conn;
                    in.packet.arrival_ns = p.arrival_ns;
                    in.text = std::move(copy);
                    in.source = source;
                    ++share.count;
                    share.bytes += bytes;
                    sc.inbox_bytes += bytes;
                    queued = was_empty ? 1 : 0;
                } else if (share.count == 0) {
                    sc.inbox_by_source.erase(source);
                }
            } catch (const std::bad_alloc &) {
                auto it = sc.inbox_by_source.find(source);
                if (it != sc.inbox_by_source.end() && it->second.count == 0) sc.inbox_by_source.erase(it);
            }
        }
    }
    if (queued < 0) ++counters_.dropped;  // a flood: the sender retransmits, or gives up
    return queued;
}

void Agent::on_packet(Transport::Packet &&p) {
    ++counters_.received;
    const std::string_view text = text_of(p);
    if (config_.trace) log_message(false, text, p.from.to_string(), p.proto);
    StackCtx &sc = *stacks_[static_cast<std::size_t>(stack_for_text(text, static_cast<int>(stacks_.size())))];
    if (enqueue(sc, p, for_existing(text)) == 1) wake(sc);
}

// Datagrams are read and routed under one lock, so every stack receives them in the socket's order
// whichever worker read them. Normally a datagram is handed to its stack at once, without a copy,
// when the stack's run lock is free (the reader takes it and keeps it until it has run the stack)
// and its inbox is empty; otherwise it waits in the inbox, which the stack's runner drains before
// it lets go, so that the messages of one call reach their stack in the order they were read. The
// reader then runs every stack it gave datagrams to, its own or not: no hand-off between threads.
// A backlog (kBacklogAfter full batches in a row) within a second of such a full batch from more than
// one sender changes that:
// this batch and the following ones (up to kBacklogBatches, until the socket is empty) all go to
// their stacks' inboxes, where each sender's share bounds what waits, and the stacks' owners run
// them, a turn per stack and read, so that the reads keep up with the socket. Reading and routing
// cost far less than parsing, so a flood is read off the socket and dropped at its share unparsed,
// and the other senders' datagrams are not left to overflow the kernel's buffer. A sender alone in
// a backlog starves nobody: its datagrams are still handed over at once, the cheaper way.
bool Agent::read_datagrams(Worker &w, bool wait, bool *skipped) {
    constexpr int kBacklogBatches = 256;
    // Full reads in a row that make a backlog: a single full batch is a moment's delay (a
    // millisecond at 30 000 datagrams a second), which the direct hand-over absorbs at its lower
    // cost; a socket that stays full that long is one a sender is filling faster than we serve.
    constexpr int kBacklogAfter = 8;
    const std::uint64_t epoch = ++w.epoch;
    if (w.claimed_in.size() < stacks_.size()) {
        w.claimed_in.resize(stacks_.size(), 0);
        w.queued_in.resize(stacks_.size(), 0);
    }
    // Takes the stack's run lock for this read, unless it is held or the inbox holds earlier
    // messages (only readers, under the socket's lock, and the TCP thread fill inboxes).
    auto claim = [&](StackCtx &sc) {
        if (w.claimed_in[static_cast<std::size_t>(sc.index)] == epoch) return true;
        if (!sc.run_lock.try_lock()) return false;
        bool empty;
        {
            std::lock_guard guard(sc.inbox_lock);
            empty = sc.inbox.empty();
        }
        if (!empty) {
            sc.run_lock.unlock();
            return false;
        }
        w.claimed_in[static_cast<std::size_t>(sc.index)] = epoch;
        w.claimed.push_back(&sc);
        return true;
    };
    w.direct.clear();
    w.claimed.clear();
    w.queued.clear();
    bool full = false, backlog = false;
    if (skipped) *skipped = false;
    for (int round = 0; round < kBacklogBatches && running_; ++round) {
        std::unique_lock guard(udp_read_lock_, std::defer_lock);
        if (wait || round > 0) {
            guard.lock();
        } else if (!guard.try_lock()) {  // another worker is reading: serve the stacks meanwhile
            if (skipped) *skipped = true;
            return false;
        }
        const std::size_t n = transport_.read_udp(w.batch);
        counters_.received += n;
        full = n == Transport::Batch::kSize;
        if (n > 0) {
            const std::int64_t lag = full ? waited_ns(w.batch.at(0)) : 0;
            intake_lag_ns_.store(lag, std::memory_order_relaxed);
            if (config_.shed_after_ms > 0) lateness_.note(Transport::now_ns(), lag);
        }
        w.full_reads = full ? std::min(w.full_reads + 1, kBacklogAfter) : 0;  // capped: no flood overflows it
        bool to_inboxes = false;
        if (full) {
            const auto now = std::chrono::steady_clock::now();
            if (w.full_reads >= kBacklogAfter) {
                const Addr &first = w.batch.at(0).from;
                bool mixed = false;
                for (std::size_t k = 1; k < n && !mixed; ++k) mixed = !(w.batch.at(k).from == first);
                if (mixed) w.mixed_until = now + std::chrono::seconds(1);
            }
            to_inboxes = now < w.mixed_until;
        }
        backlog = backlog || to_inboxes;
        const bool hand_over = round == 0 && !to_inboxes;
        for (std::size_t k = 0; k < n; ++k) {
            const Transport::Packet &p = w.batch.at(k);
            if (config_.trace) log_message(false, p.raw, p.from.to_string(), p.proto);
            StackCtx &sc = *stacks_[static_cast<std::size_t>(stack_for_text(p.raw, static_cast<int>(stacks_.size())))];
            if (hand_over && claim(sc)) {
                w.direct.emplace_back(k, &sc);
                continue;
            }
            if (enqueue(sc, p, for_existing(p.raw)) < 0) continue;
            if (w.queued_in[static_cast<std::size_t>(sc.index)] != epoch) {
                w.queued_in[static_cast<std::size_t>(sc.index)] = epoch;
                w.queued.push_back(&sc);
            }
        }
        if (!full || hand_over) break;
    }
    for (auto [k, sc] : w.direct)
        if (running_) take_packet(*sc, w.batch.at(k));
    for (StackCtx *sc : w.claimed) run_locked(*sc, std::unique_lock(sc->run_lock, std::adopt_lock));
    for (StackCtx *sc : w.queued) {
        if (w.claimed_in[static_cast<std::size_t>(sc->index)] == epoch) continue;  // served above
        if (backlog) wake(*sc);  // a backlog is left to the owners: one turn each per read
        else run_here(*sc);
    }
    return full;
}

void Agent::run_here(StackCtx &sc) {
    std::unique_lock guard(sc.run_lock, std::try_to_lock);
    // Busy elsewhere: its runner may have drained the inbox already, so the owner looks again.
    if (!guard.owns_lock()) wake(sc);
    else run_locked(sc, std::move(guard));
}

bool Agent::run_locked(StackCtx &sc, std::unique_lock<std::mutex> guard) {
    const bool more = running_ && serve(sc);
    guard.unlock();
    if (more) wake(sc);
    return more;
}

void Agent::take_packet(StackCtx &sc, const Transport::Packet &p) {
    const std::string host = p.from.host();
    const stack_source_t source{host.c_str(), p.from.port(), p.conn};
    const std::string_view text = text_of(p);
    if (late(p) && opens_transaction(text) && shed(sc, p, text)) return;
    stack_receipt_t r;
    settle(sc, p, stack_receive(sc.stack, text.data(), text.size(), &source, &r), r);
}

std::int64_t Agent::waited_ns(const Transport::Packet &p) const {
    if (p.arrival_ns == 0) return 0;  // no stamp came with it
    return Transport::now_ns() + lateness_skew_ns_.load(std::memory_order_relaxed) - p.arrival_ns;
}

bool Agent::late(const Transport::Packet &p) const {
    return config_.shed_after_ms > 0 && lateness_.sheds(waited_ns(p));
}

void Agent::settle(StackCtx &sc, const Transport::Packet &p, stack_receive_result_t result, stack_receipt_t &r) {
    switch (result) {
    case STACK_RECEIVE_NEW_INVITE_SERVER:
    case STACK_RECEIVE_NEW_NONINVITE_SERVER: ++counters_.created[r.kind]; break;
    case STACK_RECEIVE_NOT_SIP:
        ++counters_.unparsable;
        if (p.data.empty()) {  // a datagram still in the batch's buffer: the refusal reads a copy
            Transport::Packet copy = p;
            copy.data.assign(p.raw);
            reject_broken(copy);
        } else {
            reject_broken(p);
        }
        break;
    case STACK_RECEIVE_REFUSED:  // 400 (the reason says why), 505, 503 (table full)
        counters_.refused(r.status);
        reply_stateless(r.event->message, r.status, p.conn, r.reason);
        event_release(r.event);
        break;
    case STACK_RECEIVE_ACK_NO_TRANSACTION:  // ACK for a 2xx whose transaction ended: the TU's business
        role_->on_stray_ack(sc, r.event->message);
        event_release(r.event);
        break;
    case STACK_RECEIVE_RESPONSE_NO_TRANSACTION: ++counters_.stray_responses; break;  // RFC 3261 17.1.3
    case STACK_RECEIVE_DISCARDED: ++counters_.unparsable; break;  // no Via, or a refused ACK
    default: break;                                              // queued for its transaction
    }
}

bool Agent::drain_inbox(StackCtx &sc, int budget) {
    constexpr std::size_t kKeptDrainRoom = 16;
    // A batch under one lock: the readers then rarely wait for the runner.
    auto &batch = sc.draining;
    bool more;
    {
        std::lock_guard guard(sc.inbox_lock);
        std::size_t n = std::min(sc.inbox.size(), static_cast<std::size_t>(budget));
        try {
            batch.reserve(n);
        } catch (const std::bad_alloc &) {
            n = std::min(n, batch.capacity());  // what room there is; the rest waits for the next turn
        }
        for (std::size_t i = 0; i < n; ++i) {
            Inbound &in = sc.inbox.front();
            const std::size_t bytes = in.packet.raw.size();
            sc.inbox_bytes -= bytes;
            auto it = sc.inbox_by_source.find(in.source);
            if (it != sc.inbox_by_source.end()) {
                it->second.bytes -= std::min(it->second.bytes, bytes);
                if (--it->second.count <= 0) sc.inbox_by_source.erase(it);
            }
            batch.push_back(std::move(in));
            sc.inbox.pop_front();
        }
        more = !sc.inbox.empty();
    }
    for (auto &in : batch) {
        if (!running_) break;
        take_packet(sc, in.packet);
    }
    // The room of a usual turn's few messages is kept for the next; a backlog's (up to the budget,
    // a few hundred bytes a message) is given back, for every stack would otherwise keep it.
    batch.clear();
    if (batch.capacity() > kKeptDrainRoom) decltype(sc.draining)().swap(batch);
    return more;
}

}  // namespace kua
