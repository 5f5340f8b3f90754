// UDP and TCP transports of the user agent over IPv4 or IPv6: one UDP socket,
// one TCP listener on the same port, TCP connections accepted or opened on
// demand, and one receive thread that polls them all and hands every complete
// message to a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framer.h"
#include "net.h"
#include "pcap.h"

namespace kua {

class Transport {
public:
    // Open TCP connections at most; a connection accepted beyond it is closed at once.
    static constexpr std::size_t kMaxConnections = 128;
    // A connection that receives nothing for this long is closed (peers that stall mid-message).
    static constexpr int kIdleSeconds = 60;

    struct Packet {
        std::string data;
        Addr from;
        Addr local;
        Proto proto = Proto::Udp;
        int conn = 0;  // TCP connection id, 0 for UDP
    };
    using Sink = std::function<void(Packet &&)>;

    ~Transport() { stop(); }
    // Binds UDP (and, when tcp, a TCP listener) on host:port; port 0 picks a free port shared by both.
    bool open(const std::string &host, int port, bool tcp, std::string *error);
    int port() const { return local_.port(); }
    const Addr &local() const { return local_; }
    bool has_tcp() const { return listener_ >= 0; }
    void set_pcap(PcapWriter *pcap) { pcap_ = pcap; }

    // Starts the receive thread; sink runs on it for every message received.
    void start(Sink sink);
    // Stops the thread and closes every socket.
    void stop();

    // Sends a datagram. 0, or an errno value.
    int send_udp(const Addr &to, const std::string &data);
    // Writes a whole message on a TCP connection. 0, or an errno value (ENOTCONN for an unknown id).
    int send_conn(int conn, const std::string &data);
    // A live connection to the address, opening one when there is none. The id, or -1.
    int connect(const Addr &to);
    // The addresses of a live connection.
    bool conn_addrs(int conn, Addr &local, Addr &peer);
    std::size_t connections();
    // Connections refused because the cap was reached.
    std::size_t refused() const { return refused_; }

private:
    struct Conn {
        int fd = -1;
        Addr local, peer;
        StreamFramer framer;
        std::mutex write_lock;
        std::chrono::steady_clock::time_point last_rx = std::chrono::steady_clock::now();
        ~Conn();
    };
    void loop();
    void add_conn(int fd, const Addr &peer);
    void close_conn(int id);
    void wake();

    int udp_ = -1, listener_ = -1, wake_r_ = -1, wake_w_ = -1;
    Addr local_;
    PcapWriter *pcap_ = nullptr;
    Sink sink_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex conns_lock_;
    std::map<int, std::shared_ptr<Conn>> conns_;
    int next_conn_ = 1;
    std::atomic<std::size_t> refused_{0};
};

}  // namespace kua
