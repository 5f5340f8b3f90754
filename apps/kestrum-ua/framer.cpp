#include "framer.h"

#include <kestrum/message.h>

namespace kua {

int StreamFramer::next(std::string &out) {
    // RFC 3261 7.5: CRLFs between messages (keep-alives) are skipped.
    std::size_t skip = 0;
    while (skip < buffer_.size() && (buffer_[skip] == '\r' || buffer_[skip] == '\n')) ++skip;
    if (skip) buffer_.erase(0, skip);
    if (buffer_.empty()) return 0;
    long n = message_frame_length(buffer_.data(), buffer_.size());
    if (n < 0) return -1;
    if (n == 0) return buffer_.size() > kMaxMessage ? -1 : 0;
    auto length = static_cast<std::size_t>(n);
    if (length > buffer_.size()) return -1;  // a framer that overstates would be a library fault
    out.assign(buffer_, 0, length);
    buffer_.erase(0, length);
    return 1;
}

}  // namespace kua
