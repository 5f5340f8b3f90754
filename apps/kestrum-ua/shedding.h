// Load shedding (RFC 3261 21.5.4, RFC 6357): a request that would open a new server transaction
// outside a dialog, handled too long after it arrived, is answered 503 statelessly instead. This
// is the test on the raw text that picks the candidates before anything is parsed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kua {

// Whether text looks like a request that starts a server transaction outside a dialog: a request
// line whose method is not ACK or CANCEL, and a To header (To or t) without a tag parameter. Reads
// the head only, never past the text; anything it cannot read plainly (no To, a folded To, a To
// given twice) counts as not such a request, which is then handled as any other.
bool opens_transaction(std::string_view text);

// Whether the intake's lateness stands or passes (the idea of CoDel, RFC 8289, applied to how long
// the oldest datagram of a read waited in the socket). Lateness over the bound that falls is a
// moment the core is catching up with (the machine stalled, a burst came): shedding then refuses
// calls the server is about to serve. Lateness that stays over the bound for an interval (the bound
// again) without falling is a core short of time, and new requests are shed until the intake has
// caught up (its lateness at or under the bound); over the bound again soon after, they are shed at
// once. Over twice the bound a request is shed however the lateness moves: at a bound of 200 ms,
// before the callers' first retransmission (T1, 500 ms) adds to the load.
class LatenessTrend {
public:
    explicit LatenessTrend(std::int64_t bound_ns) : bound_ns_(bound_ns) {}
    // Notes the intake's lateness at a read (0 when the read emptied the socket) and when it was
    // read; one caller at a time (the socket's reader, under its lock).
    void note(std::int64_t now_ns, std::int64_t lag_ns);
    // Whether lateness over the bound has lasted an interval without falling (or came back soon after
    // it last did), and the intake has not caught up since. Any thread.
    bool standing() const { return standing_.load(std::memory_order_relaxed); }
    // Whether a new request handled waited_ns after it arrived is shed. Any thread.
    bool sheds(std::int64_t waited_ns) const {
        return bound_ns_ > 0 && (waited_ns > 2 * bound_ns_ || (waited_ns > bound_ns_ && standing()));
    }

private:
    std::int64_t bound_ns_;
    // Since lateness went over the bound: when it was last judged, and how late the intake was then
    // (mark_ns_ < 0: not over the bound).
    std::int64_t mark_ns_ = -1, mark_lag_ns_ = 0;
    // When lateness last stopped standing (-1: never); over the bound again within this many
    // intervals of it, it stands at once.
    std::int64_t ended_ns_ = -1;
    static constexpr int kRecentIntervals = 8;
    std::atomic<bool> standing_{false};
};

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
