// When the agent gives free heap back to the system (com_trim).
#pragma once

#include <cstddef>

namespace kua {

// A trim is due once the heap in use has fallen to half of the most it held since the last trim
// (and that most was at least least_bytes): a steady load never trims, and after a peak the trims
// follow the fall, each finding at most half the memory of the one before to give back. Blocks
// freed meanwhile are reused as usual; a trim only returns slabs that no block uses.
class TrimPolicy {
public:
    explicit TrimPolicy(std::size_t least_bytes) : least_(least_bytes) {}
    // Notes the bytes in use now; true when a trim is due (the peak then restarts from them).
    bool due(std::size_t live_bytes) {
        if (live_bytes > peak_) peak_ = live_bytes;
        if (peak_ < least_ || live_bytes > peak_ / 2) return false;
        peak_ = live_bytes;
        return true;
    }

private:
    std::size_t least_;
    std::size_t peak_ = 0;
};

}  // namespace kua
