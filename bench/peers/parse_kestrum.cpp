// Our parser in the shared harness: full records, then the fields a
// transaction layer reads.
#include <kestrum/message.h>

#include <algorithm>

#include "harness.h"

// Builds, parses, queries and frees a fresh message on every call, so the measured time includes
// allocation and release.
const char *const harness::system_name = "kestrum";

bool harness::parse_one(const char *data, std::size_t length) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return false;
    bool ok = message_parse_buffer(msg, data, length) == 0;
    if (ok) {
        // Must start null: the result of message_get_via is ignored, and the checks below rely on
        // via alone.
        sip_via_t *via = nullptr;
        sip_param_t *branch = nullptr, *tag = nullptr;
        message_get_via(msg, 0, &via);
        if (via != nullptr) param_get_byname(&via->params, "branch", &branch);
        if (msg->from != nullptr) param_get_byname(&msg->from->params, "tag", &tag);
        if (msg->to != nullptr) param_get_byname(&msg->to->params, "tag", &tag);
        ok = via != nullptr && msg->call_id != nullptr && msg->cseq != nullptr;
    }
    // Runs after a failed parse as well, releasing whatever was filled in before the error.
    message_free(msg);
    com_free(msg);
    return ok;
}
