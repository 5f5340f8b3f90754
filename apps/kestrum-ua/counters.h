// What the agent counts, printed on exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <kestrum/proto2.h>

namespace kua {

struct Counters {
    std::atomic<std::uint64_t> created[4]{}, ended[4]{};
    std::atomic<std::uint64_t> retransmitted{}, repeats_received{}, transport_errors{}, timeouts{};
    std::atomic<std::uint64_t> rejected_503{}, rejected_400{}, unparsable{}, stray_responses{}, sent{}, received{};
    std::atomic<std::uint64_t> dropped{}, rejected_505{}, rejected_uas{};  // intake full; bad version; 416/420
    std::atomic<std::uint64_t> lost_connections{};  // TCP connections closed by a failure (their transactions told)
    std::atomic<std::uint64_t> shed{};  // new requests answered 503 statelessly for being handled too late
    std::atomic<std::uint64_t> sweeps_held{};  // sweep ticks put off while the socket's intake was behind
    std::atomic<std::uint64_t> trims{}, trimmed_bytes{};  // free heap given back after the load fell (com_trim)

    // A stateless refusal of this status (400, 503, 505).
    void refused(int status);
    // A transaction ends: counted by kind, and as a timeout when it ends without its answer (timer
    // B or F: a client transaction without final response; timer H: an INVITE server transaction
    // whose 3xx-6xx got no ACK). failed: it ends on a transport error.
    void ended_transaction(const transaction_t *t, bool failed);
    void print(std::FILE *out, const std::string &name) const;
};

}  // namespace kua
