// Building local SDP offers from the configuration: an SDP object on the
// caller's ports, the offer text on the configured ports, and the offer text
// of an endpoint's codec choice.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "negotiation_internal.h"

namespace kestrum::negotiation {
namespace {

struct PayloadNumber {
    const char *text;
    int number;
};

// In the order texts are compared.
constexpr PayloadNumber kPayloadNumbers[] = {
    {"8", 8},     {"0", 0},     {"4", 4},     {"15", 15},   {"18", 18}, {"3", 3},   {"99", 99},
    {"100", 100}, {"130", 130}, {"102", 102}, {"31", 31},   {"34", 34}, {"98", 98}, {"101", 101},
};

bool has_entries(const list_t *list) { return list != nullptr && list_size(list) > 0; }

payload_t *entry_at(const list_t *list, int pos) { return static_cast<payload_t *>(list_get(list, pos)); }

// v=, o= and s= of every offer.
bool offer_head(sdp_message_t *sdp, const negotiation_t *cfg, const char *session_name) {
    return set_version(sdp, "0") && set_origin(sdp, cfg) && set_session_name(sdp, session_name);
}

// The session-level c= line of the text builders, with the given address.
// Without a configured network type there is no line to write (as in answers
// and negotiation_make_offer): a c= line with an empty word is no SDP.
bool session_connection(sdp_message_t *sdp, const negotiation_t *cfg, const char *addr) {
    if (cfg->c_nettype == nullptr) return true;
    return add_connection(sdp, -1, cfg->c_nettype, cfg->c_addrtype, addr, cfg->c_ttl, cfg->c_addr_count);
}

// One m= line of negotiation_make_offer: every entry of the list, with its rtpmap.
bool make_offer_line(sdp_message_t *sdp, const char *type, const char *port, const list_t *list) {
    const payload_t *first = entry_at(list, 0);
    const int line = media_count(sdp);
    if (!add_media(sdp, type, port, first->number_of_ports, first->proto)) return false;
    for (int i = 0; !list_eol(list, i); ++i) {
        const payload_t *entry = entry_at(list, i);
        if (!add_payload(sdp, line, entry->payload)) return false;
        if (entry->a_rtpmap != nullptr && !add_attribute(sdp, line, "rtpmap", entry->a_rtpmap)) return false;
    }
    return true;
}

// A payload on an offered line with its rtpmap, its c= line (when the line has
// none yet) and an fmtp value (the entry's, or the endpoint codec's).
bool offer_payload(sdp_message_t *sdp, int line, const payload_t *entry, const char *fmtp) {
    if (!add_payload(sdp, line, entry->payload)) return false;
    if (entry->a_rtpmap != nullptr && !add_attribute(sdp, line, "rtpmap", entry->a_rtpmap)) return false;
    if (!add_entry_connection(sdp, line, entry)) return false;
    return fmtp == nullptr || add_attribute(sdp, line, "fmtp", fmtp);
}

// One m= line of negotiation_offer_text: every entry of the list.
bool offer_text_line(sdp_message_t *sdp, const char *type, const char *port, const list_t *list) {
    const int line = media_count(sdp);
    if (!add_media(sdp, type, port, nullptr, entry_at(list, 0)->proto)) return false;
    for (int i = 0; !list_eol(list, i); ++i) {
        const payload_t *entry = entry_at(list, i);
        if (!offer_payload(sdp, line, entry, entry->a_fmtp)) return false;
    }
    return true;
}

// A NUL-terminated copy of a fixed text buffer that may lack a terminator.
template <std::size_t N>
struct FixedText {
    char text[N + 1];
    explicit FixedText(const char (&buffer)[N]) {
        std::size_t length = 0;
        while (length < N && buffer[length] != '\0') ++length;
        std::memcpy(text, buffer, length);
        text[length] = '\0';
    }
};

// One pass of negotiation_offer_text_for_endpoint over the endpoint's codecs
// with one payload list: the m= line opens at the first codec found.
bool endpoint_line(sdp_message_t *sdp, const char *type, int32_t port, const endpoint_media_t *endpoint,
                   uint32_t count, const list_t *list) {
    int line = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const endpoint_codec_t &codec = endpoint->codecs[i];
        payload_t *entry = nullptr;
        if (payload_list_find_number(codec.payload, list, &entry) == 0) continue;
        if (line < 0) {
            char port_text[16];
            std::snprintf(port_text, sizeof port_text, "%" PRId32, port);
            line = media_count(sdp);
            if (!add_media(sdp, type, port_text, nullptr, entry->proto)) return false;
        }
        const FixedText<ENDPOINT_FMTP_SIZE> fmtp(codec.fmtp);
        if (!offer_payload(sdp, line, entry, fmtp.text[0] != '\0' ? fmtp.text : nullptr)) return false;
    }
    return true;
}

// The text of a finished offer, or nullptr.
char *to_text(const sdp_message_t *sdp) {
    char *text = nullptr;
    if (sdp_to_str(sdp, &text) != 0) return nullptr;
    return text;
}

}  // namespace

int payload_text_is_number(const char *text, int number) {
    const int found = payload_number_from_text(text);
    return found != -1 && found == number ? 1 : 0;
}

int payload_list_find_number(int number, const list_t *list, payload_t **entry) {
    if (entry != nullptr) *entry = nullptr;
    if (list == nullptr) return 0;
    for (int i = 0; !list_eol(list, i); ++i) {
        payload_t *candidate = entry_at(list, i);
        if (candidate == nullptr || payload_text_is_number(candidate->payload, number) == 0) continue;
        if (entry != nullptr) *entry = candidate;
        return 1;
    }
    return 0;
}

}  // namespace kestrum::negotiation

using namespace kestrum::negotiation;

extern "C" {

KESTRUM_PROTO2_API int negotiation_make_offer(negotiation_ctx_t *ctx, sdp_message_t **offer,
                                              const char *audio_port, const char *video_port) {
    if (offer == nullptr) return -1;
    *offer = nullptr;
    const negotiation_t *cfg = config();
    if (cfg == nullptr) return -1;
    const bool audio = has_entries(cfg->audio_payloads);
    const bool video = has_entries(cfg->video_payloads);
    if ((audio && audio_port == nullptr) || (video && video_port == nullptr)) return -1;
    if (sdp_init(offer) != 0) {
        *offer = nullptr;
        return -1;
    }
    // From here on a failure leaves the partly built offer to the caller.
    sdp_message_t *sdp = *offer;
    if (!offer_head(sdp, cfg, "A call")) return -1;
    for (negotiation_cb_session_fill_t fill :
         {cfg->cb_session_fill_1, cfg->cb_session_fill_2, cfg->cb_session_fill_3, cfg->cb_session_fill_4})
        if (fill != nullptr) fill(ctx, sdp);
    if (cfg->c_nettype != nullptr &&
        !add_connection(sdp, -1, cfg->c_nettype, cfg->c_addrtype, cfg->c_addr, cfg->c_ttl, cfg->c_addr_count))
        return -1;
    // The clock's 32 bits read as unsigned keep the times positive past 2038.
    const uint32_t now = static_cast<uint32_t>(kestrum::base::now());
    char start[16];
    char stop[16];
    std::snprintf(start, sizeof start, "%" PRIu32, now);
    std::snprintf(stop, sizeof stop, "%" PRIu64, static_cast<uint64_t>(now) + 3600);
    if (!add_time(sdp, start, stop)) return -1;
    if (cfg->cb_session_attributes != nullptr) cfg->cb_session_attributes(ctx, sdp, -1);
    if (audio && !make_offer_line(sdp, "audio", audio_port, cfg->audio_payloads)) return -1;
    if (video && !make_offer_line(sdp, "video", video_port, cfg->video_payloads)) return -1;
    return 0;
}

KESTRUM_PROTO2_API char *negotiation_offer_text(void) {
    const negotiation_t *cfg = config();
    if (cfg == nullptr) return nullptr;
    const bool audio = has_entries(cfg->audio_payloads);
    const bool video = has_entries(cfg->video_payloads);
    if (!audio && !video) return nullptr;
    SdpGuard sdp;
    if (sdp_init(&sdp.sdp) != 0) return nullptr;
    if (!offer_head(sdp.sdp, cfg, "SIP CALL") ||
        !session_connection(sdp.sdp, cfg, cfg->c_addr) || !add_time(sdp.sdp, "0", "0"))
        return nullptr;
    if (audio && !offer_text_line(sdp.sdp, "audio", cfg->audio_port, cfg->audio_payloads)) return nullptr;
    if (video && !offer_text_line(sdp.sdp, "video", cfg->video_port, cfg->video_payloads)) return nullptr;
    return to_text(sdp.sdp);
}

KESTRUM_PROTO2_API char *negotiation_offer_text_for_endpoint(const endpoint_media_t *endpoint) {
    const negotiation_t *cfg = config();
    if (cfg == nullptr || endpoint == nullptr) return nullptr;
    if (!has_entries(cfg->audio_payloads) && !has_entries(cfg->video_payloads)) return nullptr;
    const uint32_t count = endpoint->codec_count < ENDPOINT_MAX_CODECS ? endpoint->codec_count : ENDPOINT_MAX_CODECS;
    const FixedText<ENDPOINT_ADDR_SIZE> addr(endpoint->addr);
    SdpGuard sdp;
    if (sdp_init(&sdp.sdp) != 0) return nullptr;
    if (!offer_head(sdp.sdp, cfg, "SIP CALL") ||
        !session_connection(sdp.sdp, cfg, addr.text) || !add_time(sdp.sdp, "0", "0"))
        return nullptr;
    if (!endpoint_line(sdp.sdp, "audio", endpoint->audio_port, endpoint, count, cfg->audio_payloads) ||
        !endpoint_line(sdp.sdp, "video", endpoint->video_port, endpoint, count, cfg->video_payloads))
        return nullptr;
    return to_text(sdp.sdp);
}

KESTRUM_PROTO2_API int payload_number_from_text(const char *text) {
    if (text == nullptr) return -1;
    for (const PayloadNumber &row : kPayloadNumbers)
        if (std::strcmp(row.text, text) == 0) return row.number;
    return -1;
}

}  // extern "C"
