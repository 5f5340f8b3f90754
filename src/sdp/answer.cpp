// Answering a remote SDP offer (RFC 3264 section 6) from the configured
// payload lists: one answer line per offered line, in order, each carrying
// the payloads the configuration knows and the application approves.
#include <cctype>
#include <cstring>

#include "negotiation_internal.h"
#include "text.h"

namespace kestrum::negotiation {
namespace {

using base::present_and_equal;

// The two counters of one answer: at most one audio and one video payload in all.
struct Accepted {
    int audio = 0;
    int video = 0;
};

// Audio line: the first offered payload that is configured and approved.
bool answer_audio(negotiation_t *cfg, negotiation_ctx_t *ctx, const sdp_message_t *offer, int m,
                  sdp_message_t *answer, int line, Accepted &accepted) {
    if (accepted.audio != 0) return true;
    const char *port = sdp_media_port_get(offer, m);
    const char *nports = sdp_media_nports_get(offer, m);
    for (int p = 0;; ++p) {
        const char *payload = sdp_payload_get(offer, m, p);
        if (payload == nullptr) return true;
        const payload_t *entry = negotiation_find_audio_payload(payload);
        if (entry == nullptr || cfg->cb_accept_audio == nullptr) continue;
        if (cfg->cb_accept_audio(ctx, port, nports, accepted.audio, payload, offer->origin_addr) != 0) continue;
        if (!add_payload(answer, line, payload)) return false;
        if (entry->a_rtpmap != nullptr && !add_attribute(answer, line, "rtpmap", entry->a_rtpmap)) return false;
        if (!add_entry_connection(answer, line, entry)) return false;
        accepted.audio = 1;
        return true;
    }
}

// Video line: as audio, and the callback also sees the offer's fmtp value.
bool answer_video(negotiation_t *cfg, negotiation_ctx_t *ctx, sdp_message_t *offer, int m, sdp_message_t *answer,
                  int line, Accepted &accepted) {
    if (accepted.video != 0) return true;
    const char *port = sdp_media_port_get(offer, m);
    const char *nports = sdp_media_nports_get(offer, m);
    for (int p = 0;; ++p) {
        const char *payload = sdp_payload_get(offer, m, p);
        if (payload == nullptr) return true;
        const payload_t *entry = negotiation_find_video_payload(payload);
        if (entry == nullptr || cfg->cb_accept_video == nullptr) continue;
        const char *fmtp = negotiation_find_fmtp(offer, m, p);
        if (cfg->cb_accept_video(ctx, port, nports, accepted.video, payload, offer->origin_addr, fmtp) != 0)
            continue;
        if (!add_payload(answer, line, payload)) return false;
        if (entry->a_rtpmap != nullptr && !add_attribute(answer, line, "rtpmap", entry->a_rtpmap)) return false;
        if (entry->a_fmtp != nullptr && !add_attribute(answer, line, "fmtp", entry->a_fmtp)) return false;
        if (!add_entry_connection(answer, line, entry)) return false;
        accepted.video = 1;
        return true;
    }
}

// Any other media type: every configured and approved payload, no attribute.
bool answer_other(negotiation_t *cfg, negotiation_ctx_t *ctx, const sdp_message_t *offer, int m,
                  sdp_message_t *answer, int line) {
    const char *type = sdp_media_type_get(offer, m);
    const char *port = sdp_media_port_get(offer, m);
    const char *nports = sdp_media_nports_get(offer, m);
    for (int p = 0;; ++p) {
        const char *payload = sdp_payload_get(offer, m, p);
        if (payload == nullptr) return true;
        const payload_t *entry = negotiation_find_other_payload(payload);
        if (entry == nullptr || cfg->cb_accept_other == nullptr) continue;
        if (cfg->cb_accept_other(ctx, type, port, nports, payload) != 0) continue;
        if (!add_payload(answer, line, payload)) return false;
        if (!add_entry_connection(answer, line, entry)) return false;
    }
}

// The port text of an accepted answer line; nullptr only when a copy fails.
char *accepted_port(negotiation_t *cfg, negotiation_ctx_t *ctx, const char *type, int line) {
    bool ok = true;
    char *port = nullptr;
    if (present_and_equal(type, "audio"))
        port = copy(cfg->audio_port, ok);
    else if (present_and_equal(type, "video"))
        port = copy(cfg->video_port, ok);
    else if (cfg->cb_other_port != nullptr)
        port = cfg->cb_other_port(ctx, line);
    if (!ok) return nullptr;
    // No port configured (or none from the callback): the line still counts as accepted.
    return port != nullptr ? port : com_strdup("0", 0, 0);
}

// Rejects the lines that took no payload (port "0" and the offer's first
// format, RFC 3264 section 6), gives the accepted ones their ports. The number
// of accepted lines, or -1 on failure.
int finish_lines(negotiation_t *cfg, negotiation_ctx_t *ctx, const sdp_message_t *offer, sdp_message_t *answer) {
    int accepted = 0;
    for (int m = 0; !sdp_media_eol(answer, m); ++m) {
        sdp_media_t *media = media_at(answer, m);
        if (media == nullptr) return -1;
        if (sdp_payload_get(answer, m, 0) == nullptr) {
            const char *first = sdp_payload_get(offer, m, 0);
            if (first != nullptr && !add_payload(answer, m, first)) return -1;
            continue;
        }
        ++accepted;
        char *port = accepted_port(cfg, ctx, media->type, m);
        if (port == nullptr) return -1;
        com_free(media->port);
        media->port = port;
    }
    return accepted;
}

}  // namespace
}  // namespace kestrum::negotiation

using namespace kestrum::negotiation;

extern "C" {

KESTRUM_PROTO2_API int negotiation_answer(negotiation_ctx_t *ctx) {
    negotiation_t *cfg = config();
    if (cfg == nullptr || ctx == nullptr || ctx->remote_sdp == nullptr) return -1;
    sdp_message_t *offer = ctx->remote_sdp;
    if (offer->version == nullptr || offer->version[0] != '0') return 406;
    SdpGuard answer;
    if (sdp_init(&answer.sdp) != 0) return -1;
    if (negotiation_answer_session(ctx, offer, &answer.sdp) != 0) return -1;
    if (negotiation_answer_media(ctx, offer, &answer.sdp) != 0) return -1;
    if (media_count(answer.sdp) == 0) return 415;
    const int accepted = finish_lines(cfg, ctx, offer, answer.sdp);
    if (accepted < 0) return -1;
    if (accepted == 0) return 415;
    ctx->local_sdp = answer.release();
    return 200;
}

KESTRUM_PROTO2_API int negotiation_answer_session(negotiation_ctx_t *ctx, sdp_message_t *offer,
                                                  sdp_message_t **place) {
    negotiation_t *cfg = config();
    if (cfg == nullptr || offer == nullptr || place == nullptr || *place == nullptr) return -1;
    sdp_message_t *answer = *place;
    if (!set_version(answer, "0") || !set_origin(answer, cfg)) return -1;
    // s= is mandatory (RFC 4566 5.3); "-" stands in for an offer that lacks one.
    if (!set_session_name(answer, offer->session_name != nullptr ? offer->session_name : "-")) return -1;
    for (negotiation_cb_session_fill_t fill :
         {cfg->cb_session_fill_1, cfg->cb_session_fill_2, cfg->cb_session_fill_3, cfg->cb_session_fill_4})
        if (fill != nullptr) fill(ctx, answer);
    if (cfg->c_nettype != nullptr &&
        !add_connection(answer, -1, cfg->c_nettype, cfg->c_addrtype, cfg->c_addr, cfg->c_ttl, cfg->c_addr_count))
        return -1;
    const char *start = sdp_time_start_get(offer, 0);
    const char *stop = sdp_time_stop_get(offer, 0);
    if (start == nullptr || stop == nullptr || !add_time(answer, start, stop)) return -1;
    if (cfg->cb_session_attributes != nullptr) cfg->cb_session_attributes(ctx, answer, -1);
    return 0;
}

KESTRUM_PROTO2_API int negotiation_answer_media(negotiation_ctx_t *ctx, sdp_message_t *offer,
                                                sdp_message_t **place) {
    negotiation_t *cfg = config();
    if (cfg == nullptr || offer == nullptr || place == nullptr || *place == nullptr) return -1;
    sdp_message_t *answer = *place;
    Accepted accepted;
    for (int m = 0; !sdp_media_eol(offer, m); ++m) {
        const char *type = sdp_media_type_get(offer, m);
        if (type == nullptr) return -1;
        const int line = media_count(answer);
        if (!add_media(answer, type, "0", nullptr, sdp_media_proto_get(offer, m))) return -1;
        bool ok;
        if (std::strncmp(type, "audio", 5) == 0)
            ok = answer_audio(cfg, ctx, offer, m, answer, line, accepted);
        else if (std::strncmp(type, "video", 5) == 0)
            ok = answer_video(cfg, ctx, offer, m, answer, line, accepted);
        else
            ok = answer_other(cfg, ctx, offer, m, answer, line);
        if (!ok) return -1;
    }
    return 0;
}

KESTRUM_PROTO2_API char *negotiation_find_fmtp(sdp_message_t *sdp, int media_pos, int payload_pos) {
    if (sdp == nullptr) return nullptr;
    const char *payload = sdp_payload_get(sdp, media_pos, payload_pos);
    if (payload == nullptr) return nullptr;
    const std::size_t length = std::strlen(payload);
    // a=fmtp:<format> <parameters> (RFC 4566 6): the format token must be the whole payload text.
    for (int a = 0;; ++a) {
        const char *name = sdp_attr_field_get(sdp, media_pos, a);
        if (name == nullptr) return nullptr;
        if (std::strcmp(name, "fmtp") != 0) continue;
        char *value = sdp_attr_value_get(sdp, media_pos, a);
        if (value == nullptr || std::strncmp(value, payload, length) != 0) continue;
        const unsigned char next = static_cast<unsigned char>(value[length]);
        if (next == '\0' || std::isspace(next)) return value;
    }
}

}  // extern "C"
