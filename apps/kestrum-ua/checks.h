// The UAS refusals of RFC 3261 8.2.2 made before the application sees a request (the stack's
// kit refuses a bad version or a CSeq method mismatch before that). The answer is the status
// code to send (0: the request passes) so the caller decides how to send it.
#pragma once

#include <string>

#include <kestrum/message.h>

namespace kua {

// A refusal of the UAS answered in the request's transaction: 416 for a Request-URI scheme other
// than sip/sips (8.2.2.1), 420 for a Require naming option tags we do not support (8.2.2.3; not
// for ACK and CANCEL), with *unsupported set to the list for the Unsupported header. 0 otherwise.
int uas_refusal(const sip_message_t *request, std::string *unsupported);

// The option tags this agent supports (none): the value of its Supported header.
constexpr const char *kSupported = "";
// What the agent's OPTIONS 200 and 405/501 list (RFC 3261 11.2, 20.5).
constexpr const char *kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER";
// Server and User-Agent value.
constexpr const char *kProduct = "kestrum-ua";

}  // namespace kua
