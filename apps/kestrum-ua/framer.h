// Framing of SIP messages on a stream transport (RFC 3261 18.3): bytes arrive
// in arbitrary pieces; message_frame_length says where each message ends.
#pragma once

#include <cstddef>
#include <string>

namespace kua {

class StreamFramer {
public:
    // Upper bound of buffered bytes for one message; a peer that exceeds it is cut off.
    static constexpr std::size_t kMaxMessage = 96 * 1024;

    // Appends received bytes.
    void feed(const char *data, std::size_t length) { buffer_.append(data, length); }
    // Takes the next complete message into out: 1 when one was taken, 0 when more bytes are
    // needed, -1 when the stream cannot be SIP (garbage or an oversized message): close it.
    int next(std::string &out);
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
};

}  // namespace kua
