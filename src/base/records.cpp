// Helpers over the message records that take more than a line.
#include "records.h"

namespace kestrum::base {

int response_destination(const sip_message_t *response, const char **host, int *port) {
    *host = nullptr;
    *port = 0;
    if (response == nullptr) return -1;
    auto *via = static_cast<const sip_via_t *>(list_get(&response->vias, 0));
    if (via == nullptr) return -1;

    // All three are looked up every time; a parameter is present whatever its value.
    const sip_param_t *maddr = via_param(via, "maddr");
    const sip_param_t *received = via_param(via, "received");
    const sip_param_t *rport = via_param(via, "rport");

    if (maddr != nullptr)
        *host = maddr->value;
    else if (received != nullptr)
        *host = received->value;
    else
        *host = via->host;

    // RFC 3581: an "rport" without a value is the client's request for symmetric routing, not a port.
    if (rport != nullptr && rport->value != nullptr)
        *port = com_atoi(rport->value);
    else if (via->port != nullptr)
        *port = com_atoi(via->port);
    else
        *port = 5060;
    return 0;
}

}  // namespace kestrum::base
