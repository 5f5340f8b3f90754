// Internal helpers of the SDP negotiation shared by its sources and tests.
#pragma once

#include <initializer_list>

#include <kestrum/negotiation.h>

namespace kestrum::negotiation {

// The process-wide configuration, or nullptr while there is none.
negotiation_t *config();

// A copy of text made with com_strdup. A NULL text gives NULL with ok left
// alone; a failed copy of a present text gives NULL and clears ok.
char *copy(const char *text, bool &ok);

// 1 when text is in the payload number table and its number equals number, else 0.
int payload_text_is_number(const char *text, int number);
// Stores in *entry the first entry of list whose payload number text satisfies
// payload_text_is_number for number and answers 1; 0 (and *entry NULL) when
// there is none or the list is absent.
int payload_list_find_number(int number, const list_t *list, payload_t **entry);

// Additions to an SDP object from borrowed texts: each copies its texts with
// com_strdup (NULL stays NULL) and hands the copies to the object. true on
// success; false when a copy or the addition fails (nothing then leaks).
bool set_version(sdp_message_t *sdp, const char *version);
bool set_origin(sdp_message_t *sdp, const negotiation_t *cfg);
bool set_session_name(sdp_message_t *sdp, const char *name);
bool add_connection(sdp_message_t *sdp, int media_pos, const char *nettype, const char *addrtype,
                    const char *addr, const char *ttl, const char *count);
bool add_time(sdp_message_t *sdp, const char *start, const char *stop);
bool add_media(sdp_message_t *sdp, const char *type, const char *port, const char *nports, const char *proto);
bool add_payload(sdp_message_t *sdp, int media_pos, const char *text);
bool add_attribute(sdp_message_t *sdp, int media_pos, const char *name, const char *value);

// The media line at media_pos, or nullptr.
sdp_media_t *media_at(const sdp_message_t *sdp, int media_pos);
// Adds to line media_pos the media-level c= line of entry when the entry has a
// connection network type and the line has no c= line yet. false on failure.
bool add_entry_connection(sdp_message_t *sdp, int media_pos, const payload_t *entry);
// Number of media lines of sdp.
int media_count(const sdp_message_t *sdp);

// Releases an SDP object (contents and record) unless released first.
struct SdpGuard {
    sdp_message_t *sdp = nullptr;
    SdpGuard() = default;
    SdpGuard(const SdpGuard &) = delete;
    SdpGuard &operator=(const SdpGuard &) = delete;
    ~SdpGuard() { reset(); }
    void reset() {
        if (sdp == nullptr) return;
        sdp_free(sdp);
        com_free(sdp);
        sdp = nullptr;
    }
    sdp_message_t *release() {
        sdp_message_t *out = sdp;
        sdp = nullptr;
        return out;
    }
};

}  // namespace kestrum::negotiation
