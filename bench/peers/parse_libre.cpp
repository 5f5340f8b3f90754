// libre through its public decoder (sip_msg_decode), then the fields a
// transaction layer reads, Contact decoded too. Used as a black-box benchmark peer.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <re.h>

#include "harness.h"

const char *const harness::system_name = "libre";

bool harness::parse_one(const char *data, std::size_t length) {
    struct mbuf *mb = mbuf_alloc(length);
    if (mb == nullptr) return false;
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(data), length);
    mb->pos = 0;
    struct sip_msg *msg = nullptr;
    bool ok = sip_msg_decode(&msg, mb) == 0;
    if (ok) {
        volatile size_t sink = msg->via.branch.l + msg->from.tag.l + msg->to.tag.l + msg->callid.l + msg->cseq.num;
        const struct sip_hdr *contact = sip_msg_hdr(msg, SIP_HDR_CONTACT);
        if (contact != nullptr) {
            struct sip_addr addr;
            if (sip_addr_decode(&addr, &contact->val) == 0) sink = sink + addr.auri.l;
        }
        (void)sink;
    }
    mem_deref(msg);
    mem_deref(mb);
    return ok;
}
