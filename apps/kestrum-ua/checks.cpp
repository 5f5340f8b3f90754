/*
 * Judges a request by its URI scheme and then its Require headers, and returns the refusal's
 * status code, or 0, without sending anything.
 */
#include "checks.h"

#include <cstring>

#include "util.h"

namespace kua {

int uas_refusal(const sip_message_t *m, std::string *unsupported) {
    if (!m || !m->sip_method) return 0;
    if (m->req_uri && (!m->req_uri->scheme || (!iequals(m->req_uri->scheme, "sip") && !iequals(m->req_uri->scheme, "sips"))))
        return 416;
    // Placed after the scheme test, so ACK and CANCEL skip only the Require check.
    if (std::strcmp(m->sip_method, "ACK") == 0 || std::strcmp(m->sip_method, "CANCEL") == 0) return 0;
    std::string tags;
    sip_header_t *h = nullptr;
    for (int i = 0; message_get_header(m, "Require", i, &h) == 0 && h; ++i) {
        std::string_view v = sv(h->value);
        while (!v.empty()) {
            const std::size_t comma = v.find(',');
            // Without a comma, npos takes the rest of the value; "a,, b" yields a and b, the empty
            // piece being dropped below.
            std::string_view tag = v.substr(0, comma);
            while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
            while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
            // The size is tested before appending, so the last tag may carry the list past 512.
            if (!tag.empty() && tags.size() < 512) {  // no extension is supported: every tag is refused
                if (!tags.empty()) tags += ", ";
                tags += tag;
            }
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    if (tags.empty()) return 0;
    if (unsupported) *unsupported = tags;
    return 420;
}

}  // namespace kua
