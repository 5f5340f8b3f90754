// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit hash. The agent routes
// messages to stacks by the SipHash of their Call-ID under a per-process random key,
// so a sender cannot choose Call-IDs that all land on one stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kua {

// SipHash-2-4 of length bytes under a 16-byte key (little-endian words, as in the reference).
std::uint64_t siphash24(const std::uint8_t key[16], const void *data, std::size_t length);

// Incremental form, for hashing a text in pieces without joining them.
class SipHash24 {
public:
    explicit SipHash24(const std::uint8_t key[16]);
    void update(const void *data, std::size_t length);
    std::uint64_t final();

private:
    void sip_round();
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint8_t tail_[8]{};
    std::size_t tail_len_ = 0, total_ = 0;
};

}  // namespace kua
