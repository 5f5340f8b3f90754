/*
 * Wraps each SIP message in a made-up IP and UDP or TCP header and appends it to a capture file.
 * open writes the file header, record builds one packet in memory and writes it behind a record
 * header, and close ends the file. One lock guards the file, the packet count and the TCP sequence
 * numbers, so records of several threads do not mix. Headers are filled field by field in network
 * byte order, and each checksum comes after the fields and data it covers.
 */
#include "pcap.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstring>
#include <vector>

namespace kua {

namespace {

// Writes the high byte first, as network headers need on any host: 0x1234 becomes 12 34.
void put16(std::vector<unsigned char> &b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v & 0xff);
}
void put32(std::vector<unsigned char> &b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v & 0xffff));
}
// Adds big-endian 16-bit words without folding the carries, so a result can be passed on as the
// start of the next sum. An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102
// + 0x0300 = 0x0402. Earlier pieces of a chained sum need an even length. 65535 bytes add less
// than 2^31, so 32 bits suffice for one packet.
std::uint32_t sum_bytes(const unsigned char *data, std::size_t length, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (length & 1) sum += std::uint32_t(data[length - 1]) << 8;
    return sum;
}

}  // namespace

// Carries above 16 bits are added back in until none is left, then the bits are inverted: 0x1fffe
// folds to 0xfffe + 1 = 0xffff and gives 0.
std::uint16_t inet_checksum(const unsigned char *data, std::size_t length, std::uint32_t sum) {
    sum = sum_bytes(data, length, sum);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

bool PcapWriter::open(const std::string &path, std::string *error) {
    std::lock_guard guard(lock_);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Global header: magic, version 2.4, zone 0, sigfigs 0, snaplen, link type 101 (raw IP).
    std::uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 262144u, 101u};
    // The fields go out in the host's byte order; a reader learns that order from the magic
    // number.
    std::fwrite(header, sizeof header, 1, file_);
    std::fflush(file_);
    return true;
}

// Clearing the pointer makes a second close, such as the destructor's, do nothing, and lets a late
// record return early.
void PcapWriter::close() {
    std::lock_guard guard(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void PcapWriter::record(const Addr &src, const Addr &dst, Proto proto, const char *data, std::size_t length) {
    std::lock_guard guard(lock_);
    // Both addresses share one IP header, so a mixed IPv4 and IPv6 pair cannot be written and is
    // dropped.
    if (!file_ || src.ss.ss_family != dst.ss.ss_family) return;
    const bool v6 = src.is_v6();
    const std::size_t ip_len = v6 ? 40 : 20;
    const std::size_t l4_len = proto == Proto::Udp ? 8 : 20;
    const std::size_t total = ip_len + l4_len + length;
    // The length fields hold 16 bits. IPv4 counts its own header in them and IPv6 does not, hence
    // the extra 40: an IPv6 packet may reach 65575 bytes, an IPv4 one 65535. Longer messages are
    // left out of the capture.
    if (total > 65535 + (v6 ? 40u : 0u)) return;
    std::vector<unsigned char> pkt(total, 0);
    std::uint32_t pseudo = 0;  // pseudo-header sum for the transport checksum
    if (v6) {
        auto &s = reinterpret_cast<const sockaddr_in6 &>(src.ss);
        auto &d = reinterpret_cast<const sockaddr_in6 &>(dst.ss);
        pkt[0] = 0x60;
        put16(pkt, 4, static_cast<std::uint16_t>(l4_len + length));
        pkt[6] = proto == Proto::Udp ? 17 : 6;
        pkt[7] = 64;
        std::memcpy(&pkt[8], &s.sin6_addr, 16);
        std::memcpy(&pkt[24], &d.sin6_addr, 16);
        // Source and destination lie side by side from byte 8, so one sum over 32 bytes covers
        // both.
        pseudo = sum_bytes(&pkt[8], 32, 0);
    } else {
        auto &s = reinterpret_cast<const sockaddr_in &>(src.ss);
        auto &d = reinterpret_cast<const sockaddr_in &>(dst.ss);
        pkt[0] = 0x45;
        put16(pkt, 2, static_cast<std::uint16_t>(total));
        put16(pkt, 4, static_cast<std::uint16_t>(packets_ & 0xffff));
        pkt[6] = 0x40;  // don't fragment
        pkt[8] = 64;
        pkt[9] = proto == Proto::Udp ? 17 : 6;
        std::memcpy(&pkt[12], &s.sin_addr, 4);
        std::memcpy(&pkt[16], &d.sin_addr, 4);
        // The checksum field is still zero here from the vector's initial fill, as the calculation
        // requires, and all other header fields are already set.
        put16(pkt, 10, inet_checksum(pkt.data(), 20));
        pseudo = sum_bytes(&pkt[12], 8, 0);
    }
    // Protocol number and transport length complete the pseudo-header: 500 bytes over UDP add 17 +
    // 508 = 525.
    pseudo += (proto == Proto::Udp ? 17u : 6u) + static_cast<std::uint32_t>(l4_len + length);
    const std::size_t l4 = ip_len;
    put16(pkt, l4, static_cast<std::uint16_t>(src.port()));
    put16(pkt, l4 + 2, static_cast<std::uint16_t>(dst.port()));
    std::memcpy(&pkt[l4 + l4_len], data, length);
    if (proto == Proto::Udp) {
        put16(pkt, l4 + 4, static_cast<std::uint16_t>(l4_len + length));
        std::uint16_t c = inet_checksum(&pkt[l4], l4_len + length, pseudo);
        // In UDP a zero checksum means that none was computed, so a computed zero is sent as
        // 0xffff, its equal in one's complement.
        put16(pkt, l4 + 6, c == 0 ? 0xffff : c);
    } else {
        // One segment per message, sequence numbers continuous per direction so that
        // the TCP reassembly of the reader joins them into a stream.
        const std::string key = src.to_string() + ">" + dst.to_string();
        const std::string back = dst.to_string() + ">" + src.to_string();
        // The reference survives the insertion on the next line because std::map does not move its
        // elements. Both directions start at 1000.
        auto &seq = tcp_seq_.try_emplace(key, 1000u).first->second;
        auto ack = tcp_seq_.try_emplace(back, 1000u).first->second;
        put32(pkt, l4 + 4, seq);
        put32(pkt, l4 + 8, ack);
        pkt[l4 + 12] = 0x50;  // header length 20
        pkt[l4 + 13] = 0x18;  // PSH, ACK
        put16(pkt, l4 + 14, 65535);
        // The next segment in this direction starts where this one ends: 1000 and 500 bytes give
        // 1500. The peer's next packet acknowledges that value.
        seq += static_cast<std::uint32_t>(length);
        put16(pkt, l4 + 16, inet_checksum(&pkt[l4], l4_len + length, pseudo));
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Captured and original length are equal, as packets are never cut short.
    std::uint32_t rec[4] = {static_cast<std::uint32_t>(tv.tv_sec), static_cast<std::uint32_t>(tv.tv_usec),
                            static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(total)};
    std::fwrite(rec, sizeof rec, 1, file_);
    std::fwrite(pkt.data(), pkt.size(), 1, file_);
    // Flushing each record keeps the file readable up to the last message if the process dies.
    std::fflush(file_);
    ++packets_;
}

}  // namespace kua
