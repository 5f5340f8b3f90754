// Media direction and hold: rewrites the "sendonly", "recvonly" and
// "sendrecv" property attributes (RFC 4566 6, RFC 3264 8.4) of an SDP object
// in place.
#include <cstring>

#include "negotiation_internal.h"
#include "text.h"

namespace kestrum::negotiation {
namespace {

using base::present_and_equal;

// The three names have the same length, so a name is rewritten in its own block.
constexpr std::size_t kDirectionLength = 8;
static_assert(sizeof("sendonly") == kDirectionLength + 1 && sizeof("recvonly") == kDirectionLength + 1 &&
              sizeof("sendrecv") == kDirectionLength + 1);

void rename(char *name, const char *word) { std::memcpy(name, word, kDirectionLength + 1); }

// Applies change to every attribute name of one level (-1: session);
// true when the level carries a direction attribute afterwards ("inactive"
// included: an inactive stream stays inactive on hold, RFC 3264 8.4, and
// needs no "sendonly" beside it).
template <typename Change>
bool walk_level(sdp_message_t *sdp, int media_pos, Change change) {
    bool direction = false;
    for (int a = 0;; ++a) {
        char *name = sdp_attr_field_get(sdp, media_pos, a);
        if (name == nullptr) return direction;
        change(name);
        if (present_and_equal(name, "sendonly") || present_and_equal(name, "recvonly") ||
            present_and_equal(name, "sendrecv") || present_and_equal(name, "inactive"))
            direction = true;
    }
}

}  // namespace
}  // namespace kestrum::negotiation

using namespace kestrum::negotiation;

extern "C" {

KESTRUM_PROTO2_API int negotiation_put_on_hold(sdp_message_t *sdp) {
    if (sdp == nullptr) return 0;
    auto hold = [](char *name) {
        if (present_and_equal(name, "recvonly") || present_and_equal(name, "sendrecv")) rename(name, "sendonly");
    };
    const bool session = walk_level(sdp, -1, hold);
    // A line without its own direction follows the session level, so the
    // session level needs a "sendonly" when such a line exists (or no line does).
    bool uncovered = sdp_media_eol(sdp, 0) != 0;
    for (int m = 0; !sdp_media_eol(sdp, m); ++m)
        if (!walk_level(sdp, m, hold)) uncovered = true;
    if (!session && uncovered) {
        char *name = com_strdup("sendonly", 0, 0);
        if (name == nullptr || sdp_attr_add(sdp, -1, name, nullptr) != 0) return -1;
    }
    return 0;
}

KESTRUM_PROTO2_API int negotiation_take_off_hold(sdp_message_t *sdp) {
    if (sdp == nullptr) return 0;
    auto unhold = [](char *name) {
        if (present_and_equal(name, "sendonly") || present_and_equal(name, "recvonly")) rename(name, "sendrecv");
    };
    walk_level(sdp, -1, unhold);
    for (int m = 0; !sdp_media_eol(sdp, m); ++m) walk_level(sdp, m, unhold);
    return 0;
}

}  // extern "C"
