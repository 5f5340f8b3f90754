// Additions to SDP objects from borrowed texts, shared by the answer and the
// offer builders.
#include <cstddef>
#include <initializer_list>

#include "negotiation_internal.h"

namespace kestrum::negotiation {
namespace {

// Copies up to seven texts into out; on a failed copy releases the copies made.
template <std::size_t N>
bool copy_all(const char *const (&in)[N], char *(&out)[N]) {
    // Every slot of out is written even after a copy has failed, so the release loop below never
    // reads an uninitialised pointer. A nullptr input stays nullptr and does not clear ok, which
    // lets callers pass optional fields that are absent.
    bool ok = true;
    for (std::size_t i = 0; i < N; ++i) out[i] = copy(in[i], ok);
    if (ok) return true;
    for (char *text : out) com_free(text);
    return false;
}

}  // namespace

bool set_version(sdp_message_t *sdp, const char *version) {
    const char *in[1] = {version};
    char *out[1];
    return copy_all(in, out) && sdp_version_set(sdp, out[0]) == 0;
}

// The order of the array is the order of the words in the o= line. With only o_username set to
// "user", the six words become user followed by five dashes.
bool set_origin(sdp_message_t *sdp, const negotiation_t *cfg) {
    // A field not configured is written as "-", so the o= line keeps its six words.
    auto field = [](const char *text) { return text != nullptr ? text : "-"; };
    const char *in[6] = {field(cfg->o_username), field(cfg->o_session_id), field(cfg->o_session_version),
                         field(cfg->o_nettype),  field(cfg->o_addrtype),   field(cfg->o_addr)};
    char *out[6];
    return copy_all(in, out) && sdp_origin_set(sdp, out[0], out[1], out[2], out[3], out[4], out[5]) == 0;
}

bool set_session_name(sdp_message_t *sdp, const char *name) {
    const char *in[1] = {name};
    char *out[1];
    return copy_all(in, out) && sdp_session_name_set(sdp, out[0]) == 0;
}

// A media_pos of -1 puts the connection at session level, as negotiation_answer_session does; 0
// and up picks a media line. A nullptr ttl or count is passed on as absent.
bool add_connection(sdp_message_t *sdp, int media_pos, const char *nettype, const char *addrtype,
                    const char *addr, const char *ttl, const char *count) {
    const char *in[5] = {nettype, addrtype, addr, ttl, count};
    char *out[5];
    return copy_all(in, out) && sdp_connection_add(sdp, media_pos, out[0], out[1], out[2], out[3], out[4]) == 0;
}

bool add_time(sdp_message_t *sdp, const char *start, const char *stop) {
    const char *in[2] = {start, stop};
    char *out[2];
    return copy_all(in, out) && sdp_time_add(sdp, out[0], out[1]) == 0;
}

// The answer builder passes "0" as port for each line it adds; finish_lines later replaces it on
// the lines that took a payload.
bool add_media(sdp_message_t *sdp, const char *type, const char *port, const char *nports, const char *proto) {
    const char *in[4] = {type, port, nports, proto};
    char *out[4];
    return copy_all(in, out) && sdp_media_add(sdp, out[0], out[1], out[2], out[3]) == 0;
}

bool add_payload(sdp_message_t *sdp, int media_pos, const char *text) {
    const char *in[1] = {text};
    char *out[1];
    return copy_all(in, out) && sdp_payload_add(sdp, media_pos, out[0]) == 0;
}

bool add_attribute(sdp_message_t *sdp, int media_pos, const char *name, const char *value) {
    const char *in[2] = {name, value};
    char *out[2];
    return copy_all(in, out) && sdp_attr_add(sdp, media_pos, out[0], out[1]) == 0;
}

sdp_media_t *media_at(const sdp_message_t *sdp, int media_pos) {
    return static_cast<sdp_media_t *>(list_get(&sdp->media, media_pos));
}

int media_count(const sdp_message_t *sdp) { return list_size(&sdp->media); }

// True means "nothing went wrong", not "a connection was added": an entry without c_nettype needs
// none.
bool add_entry_connection(sdp_message_t *sdp, int media_pos, const payload_t *entry) {
    if (entry->c_nettype == nullptr) return true;
    const sdp_media_t *media = media_at(sdp, media_pos);
    if (media == nullptr) return false;
    // One connection per line is enough. When answer_other accepts several payloads for a line,
    // the first entry that has a connection decides it and later ones are ignored.
    if (list_size(&media->connections) > 0) return true;
    return add_connection(sdp, media_pos, entry->c_nettype, entry->c_addrtype, entry->c_addr, entry->c_ttl,
                          entry->c_addr_count);
}

}  // namespace kestrum::negotiation
