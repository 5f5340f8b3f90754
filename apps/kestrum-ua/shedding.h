// Load shedding (RFC 3261 21.5.4, RFC 6357): a request that would open a new server transaction
// outside a dialog, handled too long after it arrived, is answered 503 statelessly instead. This
// is the test on the raw text that picks the candidates before anything is parsed.
#pragma once

#include <cstdint>
#include <string_view>

namespace kua {

// Whether text looks like a request that starts a server transaction outside a dialog: a request
// line whose method is not ACK or CANCEL, and a To header (To or t) without a tag parameter. Reads
// the head only, never past the text; anything it cannot read plainly (no To, a folded To, a To
// given twice) counts as not such a request, which is then handled as any other.
bool opens_transaction(std::string_view text);

// The pace of the sweeper's ticks under overload. While datagrams have waited in the socket longer
// than hold_lag_ns, ticks are held back (no slice swept), at most max_held ticks in all; once the
// intake has caught up, each tick sweeps two slices until the held ones are made up. What waits is
// mostly ACKs and responses for transactions the sweep would act on first: a 2xx retransmitted
// because its ACK is still in our own socket is work added when the core is shortest of it. No
// timer fires more than max_held ticks late, and no slice is ever skipped.
class SweepPacer {
public:
    SweepPacer(std::int64_t hold_lag_ns, int max_held) : hold_lag_ns_(hold_lag_ns), max_held_(max_held) {}
    // The slices to sweep at this tick (0, 1 or 2), given how long the oldest datagram of the last
    // full read had waited.
    int slices(std::int64_t intake_lag_ns);
    // Ticks held and not made up yet.
    int held() const { return held_; }

private:
    std::int64_t hold_lag_ns_;
    int max_held_;
    int held_ = 0;
};

}  // namespace kua
