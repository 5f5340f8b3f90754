// Writes the agent's SIP traffic as a pcap file (raw IP link type) with
// synthetic IPv4/IPv6 and UDP/TCP headers, so that tshark and Wireshark
// decode each message as SIP.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "net.h"

namespace kua {

class PcapWriter {
public:
    ~PcapWriter() { close(); }
    // Creates the file and writes the global header. false with a reason on failure.
    bool open(const std::string &path, std::string *error);
    void close();
    bool is_open() const { return file_ != nullptr; }
    // One SIP message from src to dst. Safe from any thread.
    void record(const Addr &src, const Addr &dst, Proto proto, const char *data, std::size_t length);
    // Number of packets written.
    std::uint64_t packets() const { return packets_; }

private:
    std::mutex lock_;
    std::FILE *file_ = nullptr;
    std::uint64_t packets_ = 0;
    std::map<std::string, std::uint32_t> tcp_seq_;  // next sequence number per direction
};

// Internet checksum (RFC 1071) of data, starting from sum.
std::uint16_t inet_checksum(const unsigned char *data, std::size_t length, std::uint32_t sum = 0);

}  // namespace kua
