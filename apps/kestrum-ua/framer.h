// Framing of SIP messages on a stream transport (RFC 3261 18.3): bytes arrive
// in arbitrary pieces; the framer finds the blank line that ends a header by
// scanning each byte once, reads the Content-Length from the header, and asks
// message_frame_length to confirm the frame once all of its bytes are there.
#pragma once

#include <cstddef>
#include <string>

namespace kua {

class StreamFramer {
public:
    // Upper bound of one message (header, blank line and body); a longer one cuts the stream off.
    static constexpr std::size_t kMaxMessage = 96 * 1024;

    // Appends received bytes.
    void feed(const char *data, std::size_t length) { buffer_.append(data, length); }
    // Takes the next complete message into out: 1 when one was taken, 0 when more bytes are
    // needed, -1 when the stream cannot be SIP (garbage, a message beyond kMaxMessage): close it.
    int next(std::string &out);
    std::size_t buffered() const { return buffer_.size(); }
    // The partial message's header is complete; its whole length is then expected_length().
    bool header_complete() const { return header_end_ != 0; }
    std::size_t expected_length() const { return expected_; }
    // Bytes examined by the header scan so far (each byte once); for tests.
    std::size_t scanned() const { return scanned_total_; }

private:
    void reset();
    std::string buffer_;
    std::size_t scan_ = 0;        // the header scan resumes here
    std::size_t header_end_ = 0;  // end of the blank line, 0 while unknown
    std::size_t expected_ = 0;    // header + Content-Length, once header_end_ is known
    bool start_checked_ = false;  // the start line was checked
    std::size_t scanned_total_ = 0;
};

}  // namespace kua
