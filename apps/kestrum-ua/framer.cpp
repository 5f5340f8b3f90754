/*
 * Cuts a byte stream into SIP messages, one per call of next(). The buffer moves through three
 * stages: skip line breaks between messages, scan for the blank line that ends the header, then
 * wait for as many body bytes as Content-Length announces. The members remember the stage, so a
 * call that returns 0 is resumed by a later one after feed(). Several messages may be buffered at
 * once, so a caller repeats next() until it stops returning 1; after -1 the position in the stream
 * is lost.
 */
#include "framer.h"

#include <cctype>
#include <cstring>

#include <kestrum/message.h>

namespace kua {

namespace {

// Folds the case of p alone, so name must be given in lower case.
bool name_is(const char *p, std::size_t n, const char *name) {
    if (std::strlen(name) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(p[i])) != name[i]) return false;
    return true;
}

// The Content-Length of a header block (full or compact form "l"), 0 when absent; -1 when unusable.
long content_length(const std::string &b, std::size_t end) {
    // Starting at the first newline skips the start line, whose colons (as in "sip:") are no
    // header names.
    std::size_t at = b.find('\n');
    while (at != std::string::npos && at + 1 < end) {
        const std::size_t line = at + 1;
        std::size_t eol = b.find('\n', line);
        if (eol == std::string::npos || eol > end) eol = end;
        std::size_t colon = b.find(':', line);
        // A colon beyond eol belongs to a later line; this one has no name and is passed over.
        if (colon != std::string::npos && colon < eol) {
            std::size_t name_end = colon;
            while (name_end > line && (b[name_end - 1] == ' ' || b[name_end - 1] == '\t')) --name_end;
            if (name_is(b.data() + line, name_end - line, "content-length") ||
                name_is(b.data() + line, name_end - line, "l")) {
                std::size_t v = colon + 1;
                while (v < eol && (b[v] == ' ' || b[v] == '\t')) ++v;
                long n = 0;
                std::size_t digits = 0;
                for (; v < eol && std::isdigit(static_cast<unsigned char>(b[v])); ++v, ++digits) {
                    n = n * 10 + (b[v] - '0');
                    // Stopping here keeps n from overflowing however many digits follow:
                    // 9999999999 stops at 99999, above the limit of 98304. The 98305 returned
                    // makes next() refuse the message.
                    if (n > static_cast<long>(StreamFramer::kMaxMessage)) return static_cast<long>(StreamFramer::kMaxMessage) + 1;
                }
                return digits ? n : -1;
            }
        }
        at = eol;
    }
    return 0;
}

}  // namespace

// Leaves buffer_ alone, as it may already hold the start of the next message.
void StreamFramer::reset() {
    scan_ = header_end_ = expected_ = 0;
    start_checked_ = false;
}

int StreamFramer::next(std::string &out) {
    if (scan_ == 0 && header_end_ == 0) {
        // RFC 3261 7.5: CRLFs between messages (keep-alives) are skipped.
        std::size_t skip = 0;
        while (skip < buffer_.size() && (buffer_[skip] == '\r' || buffer_[skip] == '\n')) ++skip;
        if (skip) buffer_.erase(0, skip);
        if (buffer_.empty()) return 0;
    }
    if (header_end_ == 0) {
        // Resume the scan for the blank line ("\n\n" or "\n\r\n") two bytes before where it stopped.
        std::size_t i = scan_ > 2 ? scan_ - 2 : 0;
        const std::size_t limit = buffer_.size() < kMaxMessage ? buffer_.size() : kMaxMessage;
        for (; i < limit; ++i) {
            if (buffer_[i] != '\n') continue;
            if (!start_checked_) {
                // The start line is complete: a stream that cannot be SIP is refused now.
                if (message_frame_length(buffer_.data(), i + 1) < 0) return -1;
                // Checked once per message: later newlines end header lines, and a resumed scan
                // may meet this one again.
                start_checked_ = true;
            }
            if (i + 1 < buffer_.size() && buffer_[i + 1] == '\n') {
                header_end_ = i + 2;
                break;
            }
            if (i + 2 < buffer_.size() && buffer_[i + 1] == '\r' && buffer_[i + 2] == '\n') {
                header_end_ = i + 3;
                break;
            }
        }
        scanned_total_ += i > scan_ ? i - scan_ : 0;
        if (header_end_ == 0) {
            // If 100 bytes end in "\n\r", scan_ becomes 100 and the next call starts at 98, so a
            // "\n" arriving at 100 completes the blank line.
            scan_ = i;
            return buffer_.size() >= kMaxMessage ? -1 : 0;
        }
        const long body = content_length(buffer_, header_end_);
        if (body < 0) return -1;
        expected_ = header_end_ + static_cast<std::size_t>(body);
    }
    // Refuses an oversized message as soon as its header is known, without buffering the body
    // first.
    if (expected_ > kMaxMessage) return -1;
    if (buffer_.size() < expected_) return 0;
    const long n = message_frame_length(buffer_.data(), expected_);
    if (n <= 0 || static_cast<std::size_t>(n) != expected_) return -1;  // the library reads the frame otherwise
    out.assign(buffer_, 0, expected_);
    buffer_.erase(0, expected_);
    reset();
    return 1;
}

}  // namespace kua
