// Checks of a received request made before the stack sees it, and the UAS refusals of
// RFC 3261 8.2.2 made before the application does. Each answers the status code to send
// (0: the request passes) so the caller decides how to send it.
#pragma once

#include <string>

#include <kestrum/message.h>

namespace kua {

// A request no transaction may be created for, answered statelessly: 505 for a SIP version
// other than 2.0 (RFC 3261 21.5.6), 400 when the CSeq method differs from the request
// method (8.1.1.7; an ACK and a CANCEL carry their own method too). 0 otherwise.
int stateless_refusal(const sip_message_t *request);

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
