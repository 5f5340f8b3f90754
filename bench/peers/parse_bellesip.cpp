// belle-sip through its public parse call, then the fields a transaction
// layer reads. Used as a black-box benchmark peer.
#include <belle-sip/belle-sip.h>

#include "harness.h"

// Accepts a message only when belle-sip parses it and Via, From, To, Call-ID and CSeq are all
// present, then reads values out of them. The harness calls parse_one once per message to pick the
// accepted ones, then repeatedly against the clock.
const char *const harness::system_name = "belle-sip";

namespace {
// belle-sip wants an object pool per thread and logs warnings by default.
struct bellesip_setup {
    bellesip_setup() {
        belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
        pool = belle_sip_object_pool_push();
    }
    belle_sip_object_pool_t *pool;
};
}  // namespace

bool harness::parse_one(const char *data, std::size_t length) {
    // Constructed on the first call, which falls in the harness's untimed acceptance pass, so the
    // timed loop does not pay for it.
    static bellesip_setup setup;
    size_t read = 0;
    belle_sip_message_t *msg = belle_sip_message_parse_raw(data, length, &read);
    if (msg == nullptr) return false;
    auto *via = belle_sip_message_get_header_by_type(msg, belle_sip_header_via_t);
    auto *from = belle_sip_message_get_header_by_type(msg, belle_sip_header_from_t);
    auto *to = belle_sip_message_get_header_by_type(msg, belle_sip_header_to_t);
    auto *call_id = belle_sip_message_get_header_by_type(msg, belle_sip_header_call_id_t);
    auto *cseq = belle_sip_message_get_header_by_type(msg, belle_sip_header_cseq_t);
    auto *contact = belle_sip_message_get_header_by_type(msg, belle_sip_header_contact_t);
    // Contact is left out of the test: a message without one still counts as accepted.
    bool ok = via != nullptr && from != nullptr && to != nullptr && call_id != nullptr && cseq != nullptr;
    if (ok) {
        volatile const char *sink = belle_sip_header_via_get_branch(via);
        sink = belle_sip_header_from_get_tag(from);
        sink = belle_sip_header_to_get_tag(to);
        sink = belle_sip_header_call_id_get_call_id(call_id);
        volatile unsigned seq = belle_sip_header_cseq_get_seq_number(cseq);
        volatile const void *c = contact;
        (void)sink;
        (void)seq;
        (void)c;
    }
    // Also reached when a header is missing, so a parsed message that is then refused gets
    // released too.
    belle_sip_object_unref(msg);
    return ok;
}
