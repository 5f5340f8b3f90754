/*
 * Carries SIP messages over one UDP socket and a set of TCP connections kept in a map by id. UDP
 * is read by the callers' threads through read_udp and sent directly; TCP input goes from loop to
 * receive, through the connection's framer, to the sink. send_conn writes from the caller's thread
 * and leaves the rest in the queue for loop to flush. conns_lock_ guards the map and is taken
 * before a connection's own lock, never after it. Options are set first, then open, then start;
 * stop ends the thread before closing the descriptors.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kua {

// ---- addresses ---------------------------------------------------------------

// Every UDP send parses its destination: the text is copied to a buffer on the stack, not the heap.
bool Addr::parse(std::string_view host_in, int port, Addr &out) {
    std::string_view text = host_in;
    // Brackets as in a URI are dropped, so "[::1]" is parsed as "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (port < 0 || port > 65535) return false;
    char host[64];  // longer than any numeric address (INET6_ADDRSTRLEN is 46)
    // The size must leave room for the terminator, so 63 characters is the longest accepted. An
    // embedded NUL is refused because inet_pton would stop at it and accept the text before it as
    // the whole address.
    if (text.size() >= sizeof host || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(host, text.data(), text.size());
    host[text.size()] = '\0';
    out = Addr{};
    // Zero-initialised so that the padding bytes copied into out are the same for equal addresses:
    // operator== compares raw bytes.
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&out.ss, &v4, sizeof v4);
        out.len = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&out.ss, &v6, sizeof v6);
        out.len = sizeof v6;
        return true;
    }
    if (text == "localhost") return parse("127.0.0.1", port, out);
    return false;
}

// Dotted decimal by hand for IPv4 (every received datagram's source is printed for the stack):
// inet_ntop formats it through sprintf.
std::string Addr::host() const {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        unsigned char b[4];
        std::memcpy(b, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, 4);
        char *out = buf;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *out++ = '.';
            // Leading zeros are skipped but inner ones kept: 205 gives 2, then 205 / 10 % 10 = 0,
            // then 5, while 7 gives only its last digit. Four parts and three dots take at most 15
            // characters, well within buf.
            const unsigned v = b[i];
            if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
            if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
            *out++ = static_cast<char>('0' + v % 10);
        }
        return std::string(buf, static_cast<std::size_t>(out - buf));
    }
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, buf, sizeof buf);
    // Still the empty string when the family is neither IPv4 nor IPv6.
    return buf;
}

int Addr::port() const {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return 0;
}

std::string Addr::to_string() const { return uri_host(host()) + ":" + std::to_string(port()); }

// The length is compared first, so memcmp covers only the bytes both addresses use. Family and
// port are among those bytes: the same host on another port is a different address.
bool Addr::operator==(const Addr &o) const { return len == o.len && std::memcmp(&ss, &o.ss, len) == 0; }

// Brackets an IPv6 host so that its colons cannot be confused with the one before a port: "::1"
// becomes "[::1]", and text already bracketed is returned unchanged. front() is reached only after
// a colon was found, so an empty host is fine.
std::string uri_host(const std::string &host) {
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

const char *proto_name(Proto p) { return p == Proto::Udp ? "UDP" : "TCP"; }

// ---- sockets -----------------------------------------------------------------

Transport::Conn::~Conn() {
    // Runs when the last shared_ptr goes, not when the connection leaves the map. A sender in the
    // middle of send or the poll snapshot in loop keeps the descriptor open, so its number cannot
    // be reused for another connection under them.
    if (fd >= 0) ::close(fd);
}

bool Transport::open(const std::string &host, int port, bool tcp, std::string *error) {
    Addr addr;
    if (!Addr::parse(host, port, addr)) {
        if (error) *error = "not a numeric address: " + host;
        return false;
    }
    auto fail = [&](const char *what) {
        // The message is built before the closes below, which may overwrite errno.
        if (error) *error = std::string(what) + " " + addr.to_string() + ": " + std::strerror(errno);
        if (udp_ >= 0) ::close(udp_);
        if (listener_ >= 0) ::close(listener_);
        udp_ = listener_ = -1;
        return false;
    };
    // Every descriptor of the transport exists once open returns, the receive thread's wake-up pipe
    // included: what the process holds does not change when the threads start.
    auto opened = [&] {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("no wake-up pipe for");
        wake_r_ = p[0];
        wake_w_ = p[1];
        return true;
    };
    // With port 0 the UDP port is picked first and TCP takes the same; a clash is retried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The UDP socket itself stays in blocking mode; read_udp and send_udp pass MSG_DONTWAIT on
        // each call instead.
        udp_ = ::socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ < 0) return fail("socket");
        // The kernel doubles the size it is asked for (its accounting counts each datagram's
        // overhead), so half the wanted size is asked.
        const int ask = static_cast<int>(std::min<std::size_t>(receive_buffer_, std::size_t{1} << 30) / 2);
        if (setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
            setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
        int got = 0;
        socklen_t got_len = sizeof got;
        // Read back because the kernel may grant less than was asked without failing the call.
        // This is the kernel's own doubled figure, comparable with receive_buffer_ and not with
        // ask; 0 means it could not be read.
        receive_buffer_got_ = getsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &got, &got_len) == 0 && got > 0
                                  ? static_cast<std::size_t>(got)
                                  : 0;
        int big = 4 << 20;
        setsockopt(udp_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);  // sends never wait: room for bursts
        // The kernel stamps each datagram as it takes it: how long it then waited in the socket's
        // buffer and our queues is what tells a late request (read_udp, Packet::arrival_ns). The
        // kernel turns stamping on a moment later: the first datagrams may get their read time.
        int one = 1;
        if (stamps_) setsockopt(udp_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        if (::bind(udp_, reinterpret_cast<sockaddr *>(&addr.ss), addr.len) != 0) return fail("cannot bind UDP");
        // getsockname fills in the port the kernel chose when port is 0, and the TCP listener
        // below binds to this address. That is how both come to share one port.
        local_ = Addr{};
        local_.len = sizeof local_.ss;
        getsockname(udp_, reinterpret_cast<sockaddr *>(&local_.ss), &local_.len);
        if (!tcp) return opened();
        listener_ = ::socket(addr.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0) return fail("socket");
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&local_.ss), local_.len) == 0 &&
            ::listen(listener_, 128) == 0)
            return opened();
        // A fixed port has no alternative, so the clash is reported at once. With port 0, say UDP
        // got 40000 and TCP 40000 is taken: both sockets are closed and the next attempt gets a
        // new UDP port, for 20 attempts at most.
        if (port != 0) return fail("cannot bind TCP");
        ::close(listener_);
        ::close(udp_);
        listener_ = udp_ = -1;
    }
    return fail("no free port pair for");
}

void Transport::start(Sink sink) {
    // Sink and flag are set before the thread exists: loop reads sink_ without a lock and would
    // return at once if running_ were still false.
    sink_ = std::move(sink);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

// Makes poll in loop return early so that it rebuilds its descriptor list. The pipe is
// non-blocking, and a failed write on a full pipe can be ignored: the bytes already in it will
// wake the thread just the same.
void Transport::wake() {
    if (wake_w_ >= 0) {
        char c = 1;
        [[maybe_unused]] auto n = ::write(wake_w_, &c, 1);
    }
}

void Transport::stop() {
    // The exchange lets only one call do the join, so a stop by hand followed by the destructor's
    // is harmless. The thread is joined before the descriptors close because loop polls them.
    // Threads using the UDP socket must be done by then too, since udp_ has no lock.
    if (running_.exchange(false)) {
        wake();
        if (thread_.joinable()) thread_.join();
    }
    {
        std::lock_guard guard(conns_lock_);
        conns_.clear();
    }
    for (int *fd : {&udp_, &listener_, &wake_r_, &wake_w_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

int Transport::send_udp(const Addr &to, std::string_view data) {
    if (udp_ < 0) return ENOTCONN;
    // The socket has the one family it was opened with; a destination of the other is refused here
    // before the system call.
    if (to.ss.ss_family != local_.ss.ss_family) return EAFNOSUPPORT;
    // A full socket buffer drops the datagram (EAGAIN) rather than stall the worker.
    ssize_t n = ::sendto(udp_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&to.ss), to.len);
    if (n < 0) return errno;
    // Only datagrams the kernel accepted are recorded; one dropped for a full buffer does not show
    // up in the capture.
    if (pcap_) pcap_->record(local_, to, Proto::Udp, data.data(), data.size());
    return 0;
}

std::int64_t Transport::now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Plain new char[] leaves the bytes uninitialised, so the 32 * 65536 = 2 MiB of slots cost
// physical memory only as datagrams are written into them.
Transport::Batch::Batch()
    : buffer_(new char[kSize * kDatagram]), msgs_(kSize), iov_(kSize), from_(kSize),
      control_(new char[kSize * kControl]), packets_(kSize) {}

namespace {

// The kernel's receive timestamp (SCM_TIMESTAMPNS) among a datagram's control messages; 0 when none.
std::int64_t receive_stamp(msghdr &h) {
    // A truncated control area cannot be relied on to hold the whole stamp; returning 0 makes
    // read_udp use its read time.
    if (h.msg_flags & MSG_CTRUNC) return 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec ts;
        // Copied out rather than read through a cast pointer, as CMSG_DATA is not guaranteed to be
        // aligned for a timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    return 0;
}

}  // namespace

// Datagrams in batches of Batch::kSize per system call: under a flood the cost per datagram is
// what decides how much of it the kernel drops, legitimate requests included.
std::size_t Transport::read_udp(Batch &b) {
    b.count_ = 0;
    if (udp_ < 0) return 0;
    for (std::size_t k = 0; k < Batch::kSize; ++k) {
        b.iov_[k] = {b.buffer_.get() + k * Batch::kDatagram, Batch::kDatagram};
        // The headers are rebuilt on each call because recvmmsg overwrites them: the name and
        // control lengths come back as the sizes received and would limit the next read. Slot k
        // starts at k * 65536, so slot 3 is at byte 196608.
        b.msgs_[k] = {};
        b.msgs_[k].msg_hdr.msg_iov = &b.iov_[k];
        b.msgs_[k].msg_hdr.msg_iovlen = 1;
        b.msgs_[k].msg_hdr.msg_name = &b.from_[k];
        b.msgs_[k].msg_hdr.msg_namelen = sizeof b.from_[k];
        if (stamps_) {
            b.msgs_[k].msg_hdr.msg_control = b.control_.get() + k * Batch::kControl;
            b.msgs_[k].msg_hdr.msg_controllen = Batch::kControl;
        }
    }
    const int got = ::recvmmsg(udp_, b.msgs_.data(), Batch::kSize, MSG_DONTWAIT, nullptr);
    // An error counts as nothing waiting. count_ was zeroed on entry, so the batch then reads as
    // empty instead of showing the previous datagrams.
    if (got <= 0) return 0;
    const std::int64_t read_at = now_ns();
    for (std::size_t k = 0; k < static_cast<std::size_t>(got); ++k) {
        Packet &p = b.packets_[k];
        std::memcpy(&p.from.ss, &b.from_[k], sizeof p.from.ss);
        p.from.len = b.msgs_[k].msg_hdr.msg_namelen;
        p.raw = std::string_view(b.buffer_.get() + k * Batch::kDatagram, b.msgs_[k].msg_len);
        p.local = local_;
        p.proto = Proto::Udp;
        p.conn = 0;
        const std::int64_t stamp = stamps_ ? receive_stamp(b.msgs_[k].msg_hdr) : 0;
        p.arrival_ns = stamp != 0 ? stamp : read_at;
        if (pcap_) pcap_->record(p.from, local_, Proto::Udp, p.raw.data(), p.raw.size());
    }
    b.count_ = static_cast<std::size_t>(got);
    return b.count_;
}

// Sends from out_at until the queue is empty or the socket is full; what remains waits for POLLOUT
// in loop. On failure errno is left as send set it, and the callers read it as the cause.
bool Transport::flush_locked(Conn &c) {
    while (c.out_at < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        c.out_at += static_cast<std::size_t>(n);
        // Only bytes the socket really took move this time, so a peer that stops reading runs into
        // the drain deadline however often a flush is tried.
        c.out_progress = c.last_activity = std::chrono::steady_clock::now();
    }
    if (c.out_at >= c.out.size()) {
        c.out.clear();
        c.out_at = 0;
    } else if (c.out_at > 64 * 1024) {
        // Erasing moves all remaining bytes, so it is done only once more than 65536 sent bytes
        // have built up. With 200000 bytes in out and out_at at 70000, 130000 are moved to the
        // front and out_at returns to 0.
        c.out.erase(0, c.out_at);
        c.out_at = 0;
    }
    return true;
}

int Transport::send_conn(int id, std::string_view data, int sender) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard guard(conns_lock_);
        auto it = conns_.find(id);
        if (it == conns_.end()) return ENOTCONN;
        // The copied pointer keeps the connection alive after conns_lock_ is released, so a send
        // holds up only users of this connection and not the whole map.
        c = it->second;
    }
    int rc = 0;
    bool queued = false;
    {
        std::lock_guard guard(c->lock);
        if (c->dead) return ENOTCONN;
        if (sender >= 0 && std::find(c->senders.begin(), c->senders.end(), sender) == c->senders.end())
            c->senders.push_back(sender);  // before the send: a failure of this very send names it
        // Bytes before out_at are already sent and do not count. With 250000 unsent, a message of
        // 20000 would make 270000, over the limit of 262144, and none of it is queued.
        if (c->out.size() - c->out_at + data.size() > kMaxQueued) {
            rc = ENOBUFS;  // the peer does not read: give up on it
        } else {
            const bool was_empty = c->out_at >= c->out.size();
            // The drain deadline starts with the first byte put into an empty queue. Without this,
            // a connection quiet for 30 seconds would look stuck as soon as something was queued.
            if (was_empty) c->out_progress = std::chrono::steady_clock::now();
            // Appended before flushing, so a message goes out behind whatever is queued and
            // messages never interleave. While connecting it only waits here; loop flushes once
            // the connect completes.
            c->out.append(data);
            if (!c->connecting && !flush_locked(*c)) rc = errno ? errno : EPIPE;
            queued = c->out_at < c->out.size();
        }
        if (rc != 0) c->dead = true;
    }
    if (rc != 0) {
        // Called after the connection's lock is released: close_conn takes conns_lock_ and then
        // that same lock, so calling it from inside the block above would deadlock.
        close_conn(id, rc);
        return rc;
    }
    if (pcap_) {
        Addr local;
        {
            std::lock_guard guard(c->lock);
            local = c->local;
        }
        pcap_->record(local, c->peer, Proto::Tcp, data.data(), data.size());
    }
    if (queued) wake();  // the receive thread polls for room to write
    return 0;
}

// Needs conns_lock_ held by the caller, who keeps it until the new connection is added, so the
// freed place cannot be taken in between.
bool Transport::make_room_locked() {
    if (conns_.size() < kMaxConnections) return true;
    // 0 stands for none found, as ids start at 1.
    int oldest = 0;
    Time when{};
    for (auto &[id, c] : conns_) {
        if (c->partial) continue;
        std::lock_guard guard(c->lock);
        if (!c->idle() || c->dead) continue;
        if (oldest == 0 || c->last_activity < when) {
            oldest = id;
            when = c->last_activity;
        }
    }
    if (oldest == 0) return false;
    auto it = conns_.find(oldest);
    {
        std::lock_guard guard(it->second->lock);
        // A sender that fetched this connection before the erase sees the flag and gets ENOTCONN.
        // No Lost notice follows, since nothing was queued on it.
        it->second->dead = true;
    }
    ::shutdown(it->second->fd, SHUT_RDWR);
    conns_.erase(it);
    ++evicted_;
    return true;
}

int Transport::add_conn_locked(int fd, const Addr &peer, bool connecting) {
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->peer = peer;
    c->connecting = connecting;
    // Also starts the clock for a connect in progress: a connecting connection is not idle, so
    // loop applies the same drain deadline to it.
    c->out_progress = std::chrono::steady_clock::now();
    c->local.len = sizeof c->local.ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&c->local.ss), &c->local.len);
    int one = 1;
    // Turns off Nagle's algorithm, so a small message is not held back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int id = next_conn_++;
    conns_[id] = std::move(c);
    return id;
}

int Transport::connect(const Addr &to) {
    int id = -1;
    {
        // Held from the search to the insertion, so two threads asking for the same address cannot
        // open two connections to it. Accepted connections are searched too and are reused when
        // their peer address matches.
        std::lock_guard guard(conns_lock_);
        for (auto &[cid, c] : conns_) {
            std::lock_guard cg(c->lock);
            if (c->peer == to && !c->dead) return cid;
        }
        if (!make_room_locked()) {
            ++refused_;
            return -1;
        }
        int fd = ::socket(to.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&to.ss), to.len);
        // EINPROGRESS is the normal result on a non-blocking socket. It makes the connection start
        // as connecting, whereas a connect that succeeds at once may send immediately.
        if (rc != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        id = add_conn_locked(fd, to, rc != 0);
    }
    wake();  // the receive thread starts polling the new connection
    return id;
}
bool Transport::conn_addrs(int id, Addr &local, Addr &peer) {
    std::lock_guard guard(conns_lock_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return false;
    std::lock_guard cg(it->second->lock);  // local changes when a connect completes
    local = it->second->local;
    peer = it->second->peer;
    return true;
}

std::size_t Transport::connections() {
    std::lock_guard guard(conns_lock_);
    return conns_.size();
}

void Transport::close_conn(int id, int error) {
    std::vector<int> senders;
    {
        std::lock_guard guard(conns_lock_);
        auto it = conns_.find(id);
        if (it == conns_.end()) return;  // closed already: told once at most
        {
            std::lock_guard cg(it->second->lock);
            it->second->dead = true;
            // Taken out under the lock so that the notice below can run without one. Of several
            // threads that see the same failure, only the one that still finds the id in the map
            // gets here.
            senders.swap(it->second->senders);
        }
        ::shutdown(it->second->fd, SHUT_RDWR);
        conns_.erase(it);  // the socket closes when the last sender lets go of it
    }
    if (error != 0 && lost_ && !senders.empty()) {  // nothing of ours went on it: nobody to tell
        ++lost_count_;
        lost_(id, error, senders);
    }
}

void Transport::receive(int id, const std::shared_ptr<Conn> &c, std::vector<char> &buf) {
    // One read per poll round, up to the size of buf, so a busy peer cannot keep the others
    // waiting. Bytes left in the socket make the next poll return at once.
    ssize_t got = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
        close_conn(id, errno);  // reset: what was sent on it may never be answered on it
        return;
    }
    if (got == 0) {
        bool pending;
        {
            std::lock_guard guard(c->lock);
            pending = !c->idle();
        }
        close_conn(id, pending ? EPIPE : 0);  // an orderly close loses only what was still queued
        return;
    }
    if (got < 0) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(c->lock);
        c->last_activity = now;
    }
    c->framer.feed(buf.data(), static_cast<std::size_t>(got));
    const std::int64_t framed_at = now_ns();
    std::string msg;
    int r;
    while ((r = c->framer.next(msg)) == 1) {
        if (pcap_) pcap_->record(c->peer, c->local, Proto::Tcp, msg.data(), msg.size());
        Packet p;
        p.data = std::move(msg);
        p.from = c->peer;
        p.local = c->local;
        p.proto = Proto::Tcp;
        p.conn = id;
        p.arrival_ns = framed_at;
        sink_(std::move(p));
        msg.clear();
        // The message is complete, so its deadline ends; bytes after it belong to the next message
        // and get their own start time below.
        c->msg_since = Time{};
    }
    if (r < 0) {
        close_conn(id);  // not SIP or beyond the message limit: drop the connection (RFC 3261 18.3)
        return;
    }
    if (c->framer.buffered() == 0)
        c->msg_since = Time{};
    else if (c->msg_since == Time{})
        c->msg_since = now;
    // An atomic copy for make_room_locked, which may run on another thread and cannot read
    // msg_since.
    c->partial = c->msg_since != Time{};
}

void Transport::loop() {
    std::vector<char> buf(65536);
    std::vector<pollfd> fds;
    std::vector<std::pair<int, std::shared_ptr<Conn>>> polled;
    while (running_) {
        fds.clear();
        polled.clear();
        fds.push_back({wake_r_, POLLIN, 0});
        // Added even when there is no listener: poll ignores a negative descriptor. That keeps the
        // connections starting at index 2, so fds[i + 2] always belongs to polled[i].
        fds.push_back({listener_, POLLIN, 0});
        {
            std::lock_guard guard(conns_lock_);
            for (auto &[id, c] : conns_) {
                short events = POLLIN;
                {
                    std::lock_guard cg(c->lock);
                    if (c->connecting) events = POLLOUT;
                    else if (c->out_at < c->out.size()) events |= POLLOUT;
                }
                fds.push_back({c->fd, events, 0});
                // The shared pointer keeps the descriptor open during poll, which runs without a
                // lock, even if another thread closes the connection meanwhile.
                polled.emplace_back(id, c);
            }
        }
        // The 200 ms limit makes the deadlines below get checked even when no descriptor has an
        // event.
        int n = ::poll(fds.data(), fds.size(), 200);
        if (n < 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Emptied completely, since a byte left over would make every following poll return at
            // once. The pipe is non-blocking, so the last read fails instead of waiting.
            while (::read(wake_r_, drain, sizeof drain) > 0) {
            }
        }
        if (listener_ >= 0 && (fds[1].revents & POLLIN)) {
            // At most 16 per round, so a rush of new peers does not hold up existing connections;
            // the rest stay in the listen backlog for the next round.
            for (int burst = 0; burst < 16; ++burst) {
                Addr peer;
                peer.len = sizeof peer.ss;
                int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer.ss), &peer.len,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                std::lock_guard guard(conns_lock_);
                if (!make_room_locked()) {
                    ::close(fd);  // bounded memory: every connection is busy, refuse this one
                    ++refused_;
                } else {
                    add_conn_locked(fd, peer, false);
                }
            }
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const short rev = fds[i + 2].revents;
            if (!rev) continue;
            auto &[id, c] = polled[i];
            if (rev & (POLLOUT | POLLERR | POLLHUP)) {
                bool failed = false;
                int error = 0;
                {
                    std::lock_guard guard(c->lock);
                    if (c->connecting) {
                        int err = 0;
                        socklen_t len = sizeof err;
                        // A connect that fails also makes the socket ready, so readiness alone
                        // proves nothing; SO_ERROR holds the actual outcome.
                        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                            failed = true;
                            error = err != 0 ? err : ECONNREFUSED;
                        } else {
                            c->connecting = false;
                            c->local.len = sizeof c->local.ss;
                            // The local address is settled only once connected, so the one read in
                            // add_conn_locked is replaced.
                            getsockname(c->fd, reinterpret_cast<sockaddr *>(&c->local.ss), &c->local.len);
                            c->out_progress = c->last_activity = std::chrono::steady_clock::now();
                        }
                    }
                    if (!failed && !c->connecting && !flush_locked(*c)) {
                        failed = true;
                        error = errno != 0 ? errno : EPIPE;
                    }
                    if (failed) c->dead = true;
                }
                if (failed) {
                    close_conn(id, error);
                    continue;
                }
            }
            // Hang-up and error are read as well: data may still precede the end, and recv then
            // reports the close or the error itself.
            if (rev & (POLLIN | POLLHUP | POLLERR)) receive(id, c, buf);
        }
        // Deadlines: a message must complete in time, queued output must drain, idle connections end.
        const auto now = std::chrono::steady_clock::now();
        for (auto &[id, c] : polled) {
            bool late = false, stuck = false, idle = false;
            if (c->msg_since != Time{}) {
                auto allowed = std::chrono::seconds(kHeaderSeconds);
                if (c->framer.header_complete())
                    allowed += std::chrono::seconds(c->framer.expected_length() / kMinBodyRate);
                late = now - c->msg_since > allowed;
            }
            {
                std::lock_guard guard(c->lock);
                stuck = !c->idle() && now - c->out_progress > std::chrono::seconds(kDrainSeconds);
                idle = c->idle() && c->msg_since == Time{} &&
                       now - c->last_activity > std::chrono::seconds(kIdleSeconds);
            }
            if (late || stuck) ++timed_out_;
            // Output or a connect stuck past its deadline strands the transactions bound to it; a
            // late inbound message only loses itself.
            if (late || stuck || idle) close_conn(id, stuck ? ETIMEDOUT : 0);
        }
    }
}

}  // namespace kua
