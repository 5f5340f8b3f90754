// UDP and TCP transports of the user agent over IPv4 or IPv6: one UDP socket,
// one TCP listener on the same port, TCP connections accepted or opened on
// demand. The UDP socket is read by its users' own threads (read_udp, in
// batches); one receive thread polls the TCP listener and connections and
// hands every complete message to a sink. Nothing blocks on a peer: sockets are
// non-blocking, a connect completes on the receive thread, and what a
// connection cannot take at once waits in its bounded output queue, drained by
// the receive thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framer.h"
#include "net.h"
#include "pcap.h"

namespace kua {

class Transport {
public:
    // Open TCP connections at most, accepted and opened together. At the cap the connection idle
    // for longest (no partial message, no queued output) is closed to make room; when none is
    // idle a new one is refused (accepted: closed at once; outbound: connect fails).
    static constexpr std::size_t kMaxConnections = 128;
    // An idle connection (nothing buffered either way) is closed after this long without traffic.
    static constexpr int kIdleSeconds = 60;
    // A message's header must be complete within this long of its first byte.
    static constexpr int kHeaderSeconds = 5;
    // After its header, a message's body must arrive at this rate at least (bytes per second),
    // on top of kHeaderSeconds.
    static constexpr std::size_t kMinBodyRate = 8 * 1024;
    // Bytes queued for sending on one connection at most; a send beyond it closes the connection.
    static constexpr std::size_t kMaxQueued = 256 * 1024;
    // Queued output (or a connect in progress) that makes no progress for this long closes the connection.
    static constexpr int kDrainSeconds = 5;

    struct Packet {
        std::string data;
        // A datagram comes as a view of the receive buffer, valid during the sink's call only, with
        // data empty: the sink copies it only if it keeps it (a flood is dropped without copies).
        std::string_view raw;
        Addr from;
        Addr local;
        Proto proto = Proto::Udp;
        int conn = 0;  // TCP connection id, 0 for UDP
        // When it arrived (CLOCK_REALTIME, ns; 0 unknown): the kernel's receive timestamp of a
        // datagram with set_arrival_stamps (else, or when the kernel gave none, the read time), the
        // framing time of a TCP message.
        std::int64_t arrival_ns = 0;
    };
    // CLOCK_REALTIME in nanoseconds: the clock of Packet::arrival_ns.
    static std::int64_t now_ns();
    using Sink = std::function<void(Packet &&)>;

    // Datagrams read by one read_udp call: the buffers of one reading thread, reused call after call.
    class Batch {
    public:
        static constexpr std::size_t kSize = 32, kDatagram = 65536, kControl = 64;
        Batch();
        // Datagrams the last read_udp got.
        std::size_t size() const { return count_; }
        // Datagram i of the last read (0 <= i < size()): raw views the batch's buffer (valid until
        // the next read), data is empty.
        const Packet &at(std::size_t i) const { return packets_[i]; }

    private:
        friend class Transport;
        std::unique_ptr<char[]> buffer_;  // kSize slots of kDatagram bytes, touched only where written
        std::vector<mmsghdr> msgs_;
        std::vector<iovec> iov_;
        std::vector<sockaddr_storage> from_;
        std::unique_ptr<char[]> control_;  // kSize slots of kControl bytes: the receive timestamps
        std::vector<Packet> packets_;
        std::size_t count_ = 0;
    };
    // Told that a connection was closed by a failure that may strand the transactions bound to it:
    // a connect that failed or missed the drain deadline, a write that failed, overflowed the queue
    // or did not drain in time, a reset, or the peer's close while output was still queued. Not for
    // an orderly close with nothing queued, an idle or evicted connection, an inbound message that
    // missed its deadline or was not SIP (the next send reconnects, RFC 3261 18.2.2), nor at stop.
    // senders: the sender tags given to send_conn on this connection (each once): only they may
    // have transactions bound to it. Runs on the thread that saw the failure (the receive thread,
    // or a sender's) with no lock held. Ids are never reused, so a late notice names no other
    // connection.
    using Lost = std::function<void(int conn, int error, const std::vector<int> &senders)>;

    ~Transport() { stop(); }
    // Binds UDP (and, when tcp, a TCP listener) on host:port; port 0 picks a free port shared by both.
    // Every descriptor the transport keeps (the receive thread's wake-up pipe too) is open on return.
    bool open(const std::string &host, int port, bool tcp, std::string *error);
    // Whether datagrams carry the kernel's receive time (SO_TIMESTAMPNS), for whoever judges how late
    // a request is; off, arrival_ns is the read time and recvmmsg reads no control messages. Before open.
    void set_arrival_stamps(bool on) { stamps_ = on; }
    // The UDP receive buffer wanted, in the kernel's accounting (which counts each datagram at about
    // twice its length): set with SO_RCVBUFFORCE where the process may (CAP_NET_ADMIN), otherwise
    // with SO_RCVBUF, which net.core.rmem_max caps. Before open; kDefaultReceiveBuffer when unset.
    void set_receive_buffer(std::size_t bytes) { receive_buffer_ = bytes; }
    // The UDP receive buffer the kernel gave (0 before open).
    std::size_t receive_buffer() const { return receive_buffer_got_; }
    static constexpr std::size_t kDefaultReceiveBuffer = 8u << 20;
    int port() const { return local_.port(); }
    const Addr &local() const { return local_; }
    bool has_tcp() const { return listener_ >= 0; }
    void set_pcap(PcapWriter *pcap) { pcap_ = pcap; }

    // The UDP socket, for a reader's poll (-1 before open).
    int udp_fd() const { return udp_; }
    // Reads the datagrams waiting on the UDP socket, up to Batch::kSize, without waiting (recvmmsg):
    // how many (0 when none wait). Any thread; each thread reads into its own batch.
    std::size_t read_udp(Batch &batch);

    // Starts the receive thread; sink runs on it for every message received over TCP.
    void start(Sink sink);
    // Sets the notice of connections lost to a failure; before start.
    void set_on_lost(Lost lost) { lost_ = std::move(lost); }
    // Stops the thread and closes every socket.
    void stop();

    // Sends a datagram. 0, or an errno value.
    int send_udp(const Addr &to, std::string_view data);
    // Sends a whole message on a TCP connection without blocking: what the socket does not take
    // at once is queued. 0, or an errno value (ENOTCONN for an unknown or closed id, ENOBUFS when
    // the queue would exceed kMaxQueued: the connection is then closed). sender (>= 0) is noted
    // for the Lost notice.
    int send_conn(int conn, std::string_view data, int sender = -1);
    // A live connection to the address, or a new one whose non-blocking connect completes on the
    // receive thread (sends queue meanwhile). The id, assigned under the same lock, or -1.
    int connect(const Addr &to);
    // The addresses of a live connection.
    bool conn_addrs(int conn, Addr &local, Addr &peer);
    std::size_t connections();
    // Connections refused because the cap was reached, closed to make room, closed for a missed
    // deadline, closed with a Lost notice.
    std::size_t refused() const { return refused_; }
    std::size_t evicted() const { return evicted_; }
    std::size_t timed_out() const { return timed_out_; }
    std::size_t lost() const { return lost_count_; }

private:
    using Time = std::chrono::steady_clock::time_point;
    struct Conn {
        int fd = -1;
        Addr local, peer;
        StreamFramer framer;  // receive thread only
        Time msg_since{};     // first byte of the partial message in the framer (receive thread only)
        std::atomic<bool> partial{false};  // a partial message is buffered (read by make_room)
        std::mutex lock;      // guards the fields below
        bool connecting = false, dead = false;
        std::string out;          // queued output, from out_at on
        std::size_t out_at = 0;
        Time out_progress{};      // last time queued output moved (or the connect started)
        Time last_activity = std::chrono::steady_clock::now();
        std::vector<int> senders;  // tags of send_conn's callers, each once
        bool idle() const { return !connecting && out_at >= out.size(); }  // with lock held
        ~Conn();
    };
    void loop();
    // Registers a connection and returns its id; false from make_room means the cap is reached.
    int add_conn_locked(int fd, const Addr &peer, bool connecting);
    bool make_room_locked();
    // Closes the connection; error != 0 tells the Lost notice (after the close) with it.
    void close_conn(int id, int error = 0);
    void wake();
    // Writes queued output; false when the connection failed (lock of c held).
    bool flush_locked(Conn &c);
    void receive(int id, const std::shared_ptr<Conn> &c, std::vector<char> &buf);

    int udp_ = -1, listener_ = -1, wake_r_ = -1, wake_w_ = -1;
    bool stamps_ = false;
    std::size_t receive_buffer_ = kDefaultReceiveBuffer;
    std::size_t receive_buffer_got_ = 0;
    Addr local_;
    PcapWriter *pcap_ = nullptr;
    Sink sink_;
    Lost lost_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex conns_lock_;
    std::map<int, std::shared_ptr<Conn>> conns_;
    int next_conn_ = 1;
    std::atomic<std::size_t> refused_{0}, evicted_{0}, timed_out_{0}, lost_count_{0};
};

}  // namespace kua
