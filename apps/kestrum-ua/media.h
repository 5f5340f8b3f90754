// SDP offer/answer for the user agent (RFC 3264), on top of the library's
// process-wide negotiation configuration.
#pragma once

#include <string>

namespace kua {

// Creates and fills the process-wide configuration: origin and connection on addr, the audio
// port, payloads PCMU (0), PCMA (8) and telephone-event (101). false when it cannot be made.
bool media_setup(const std::string &addr, int audio_port);
// Releases the configuration.
void media_teardown();

// An offer of every configured payload, origin version `version`, on hold when hold.
// Empty when it cannot be built.
std::string make_offer(unsigned version, bool hold);

struct Answer {
    int code = 0;  // 200, or the status to reject the offer with (488, or 400 for an unreadable body)
    std::string sdp;
};
// Answers an offer body. The answer's direction mirrors the offer's (RFC 3264 6.1).
Answer answer_offer(const std::string &offer, unsigned version);

// The direction of an SDP body: "sendonly", "recvonly", "inactive" or "sendrecv".
std::string sdp_direction(const std::string &sdp);
// The payload formats of the first audio line, space separated ("0 8 101").
std::string sdp_audio_formats(const std::string &sdp);

}  // namespace kua
