// Helpers over the message library's records shared by every subsystem of
// the stack: parameter lookup, where a response goes, and the release of a
// whole message.
#pragma once

#include <kestrum/comlib.h>
#include <kestrum/message.h>

namespace kestrum::base {

// The parameter called name (as param_get_byname finds it) of a
// From/To/Contact/Route header; nullptr for a NULL header or a missing parameter.
inline const sip_param_t *header_param(const sip_from_t *header, const char *name) {
    sip_param_t *param = nullptr;
    if (header == nullptr || param_get_byname(&header->params, name, &param) != 0) return nullptr;
    return param;
}

// The parameter called name of a Via; nullptr for a NULL Via or a missing parameter.
inline const sip_param_t *via_param(const sip_via_t *via, const char *name) {
    sip_param_t *param = nullptr;
    if (via == nullptr || param_get_byname(&via->params, name, &param) != 0) return nullptr;
    return param;
}

// The value of a header's "tag" parameter when it identifies something, or
// nullptr when the header is missing, has no tag, or carries a tag without
// value (RFC 3261 tags are tokens, so ";tag" and ";tag=" identify nothing).
inline const char *nonempty_tag(const sip_from_t *header) {
    const sip_param_t *tag = header_param(header, "tag");
    if (tag == nullptr || tag->value == nullptr || tag->value[0] == '\0') return nullptr;
    return tag->value;
}

// The host and port a server sends a response to (RFC 3261 18.2.2, RFC 3581),
// taken from its top Via: host from "maddr", else "received", else the Via
// host (a present parameter without a value gives NULL); port from "rport"
// with a value, else the Via port, else 5060. The host points into the
// response. 0, or -1 (host NULL, port 0) when the response is NULL or has no Via.
int response_destination(const sip_message_t *response, const char **host, int *port);

// message_free then com_free; NULL is harmless.
inline void release_message(sip_message_t *msg) {
    if (msg == nullptr) return;
    message_free(msg);
    com_free(msg);
}

}  // namespace kestrum::base
