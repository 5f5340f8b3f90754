// The receive path: the transport's thread routes each message to its stack by the Call-ID and
// bounds what waits for the worker; the worker hands the waiting messages to the stack
// (stack_receive) and answers what the stack refuses.
#include <algorithm>

#include "agent.h"
#include "util.h"

namespace kua {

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
    const std::string host = p.from.host();
    const stack_source_t source{host.c_str(), p.from.port(), p.conn};
    stack_receipt_t r;
    switch (stack_receive(sc.stack, p.data.data(), p.data.size(), &source, &r)) {
    case STACK_RECEIVE_NEW_INVITE_SERVER:
    case STACK_RECEIVE_NEW_NONINVITE_SERVER: ++counters_.created[r.kind]; break;
    case STACK_RECEIVE_NOT_SIP:
        ++counters_.unparsable;
        reject_broken(p);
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
    // A batch under one lock: the receive thread then rarely waits for the worker.
    std::vector<Inbound> batch;
    bool more = false;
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
        more = !sc.inbox.empty();
    }
    for (auto &in : batch) {
        if (!running_) break;
        take_packet(sc, in.packet);
    }
    return more;
}

}  // namespace kua
