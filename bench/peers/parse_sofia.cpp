// sofia-sip through its public parse call (msg_make with the SIP class), then
// the fields a transaction layer reads. Used as a black-box benchmark peer.
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>

#include "harness.h"

const char *const harness::system_name = "sofia-sip";

bool harness::parse_one(const char *data, std::size_t length) {
    msg_t *msg = msg_make(sip_default_mclass(), 0, data, static_cast<isize_t>(length));
    if (msg == nullptr) return false;
    sip_t *sip = sip_object(msg);
    bool ok = sip != nullptr && sip->sip_via != nullptr && sip->sip_from != nullptr && sip->sip_to != nullptr &&
              sip->sip_call_id != nullptr && sip->sip_cseq != nullptr;
    if (ok) {
        volatile const char *sink = sip->sip_via->v_branch;
        sink = sip->sip_from->a_tag;
        sink = sip->sip_to->a_tag;
        sink = sip->sip_call_id->i_id;
        volatile unsigned seq = sip->sip_cseq->cs_seq;
        if (sip->sip_contact != nullptr) sink = sip->sip_contact->m_url->url_host;
        (void)sink;
        (void)seq;
    }
    msg_destroy(msg);
    return ok;
}
