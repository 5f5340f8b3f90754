/*
 * Hashes a byte stream under a key, using four 64-bit state words. The constructor mixes the key
 * into them, update compresses each full 8-byte word, and final adds the leftover bytes and the
 * length. How the input is cut into pieces does not change the result. Since final alters the
 * state, an object gives one hash and takes no update after it.
 */
#include "siphash.h"

namespace kua {

namespace {

// b must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

SipHash24::SipHash24(const std::uint8_t key[16]) {
    const std::uint64_t k0 = load64(key), k1 = load64(key + 8);
    v0_ = k0 ^ 0x736f6d6570736575ULL;
    v1_ = k1 ^ 0x646f72616e646f6dULL;
    v2_ = k0 ^ 0x6c7967656e657261ULL;
    v3_ = k1 ^ 0x7465646279746573ULL;
}

// One SipRound: the add-rotate-xor network over the four state words.
void SipHash24::sip_round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
}

void SipHash24::compress(std::uint64_t m) {
    v3_ ^= m;
    for (int round = 0; round < 2; ++round) sip_round();
    v0_ ^= m;
}

void SipHash24::update(const void *data, std::size_t length) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    total_ += length;
    while (length > 0) {
        tail_[tail_len_++] = *p++;
        --length;
        if (tail_len_ == 8) {
            compress(load64(tail_));
            tail_len_ = 0;
        }
    }
}

std::uint64_t SipHash24::final() {
    // The top byte carries the length modulo 256. After 11 bytes it is 11, with the 3 left over in
    // the lowest bytes; at most 7 are ever left, so they never reach it.
    std::uint64_t b = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < tail_len_; ++i) b |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
    compress(b);
    v2_ ^= 0xff;
    for (int round = 0; round < 4; ++round) sip_round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash24(const std::uint8_t key[16], const void *data, std::size_t length) {
    SipHash24 h(key);
    h.update(data, length);
    return h.final();
}

}  // namespace kua
