/*
 * Turns SDP text into parsed messages and back, and builds the offers and answers of calls from
 * the library's process-wide negotiation configuration. media_setup fills that configuration and
 * has to succeed before make_offer or answer_offer is used; media_teardown ends its life. Bodies
 * come in as strings, live as sdp_message_t while they are inspected or changed, and leave as
 * strings again, so callers never own library memory. Failures show as an empty string, or as a
 * status code in Answer.
 */
#include "media.h"

#include <cstring>
#include <memory>

#include <kestrum/negotiation.h>
#include <kestrum/sdp.h>

#include "sipmsg.h"

namespace kua {

namespace {

// What the last answers' records took: the offer, the negotiation and the answer lie in one arena.
com_arena_estimate_t g_answer_bytes{2048};

// The copy comes from the library's allocator, so that com_free can release it later, as
// set_version does with the old version text. Null stays null.
char *dup(const char *text) { return text ? com_strdup(text, 0, 0) : nullptr; }

// sdp_free releases what the message holds and com_free the message block itself, so the order
// cannot be swapped.
struct SdpDeleter {
    void operator()(sdp_message_t *s) const {
        sdp_free(s);
        com_free(s);
    }
};
using SdpPtr = std::unique_ptr<sdp_message_t, SdpDeleter>;

// The message goes into its owner before parsing, so a body that fails halfway is released with
// all it had collected. Null stands for both a failed allocation and unreadable text.
SdpPtr parse_sdp(const std::string &text) {
    sdp_message_t *raw = nullptr;
    if (sdp_init(&raw) != 0) return nullptr;
    SdpPtr sdp(raw);
    if (sdp_parse(raw, text.c_str()) != 0) return nullptr;
    return sdp;
}

std::string print(const sdp_message_t *sdp) {
    char *text = nullptr;
    if (sdp_to_str(sdp, &text) != 0 || !text) return {};
    std::string out(text);
    com_free(text);
    return out;
}

// The old text is freed first, since the message owns the field and overwriting it would leak. A
// changed body needs a new origin version for the peer to notice the change.
void set_version(sdp_message_t *sdp, unsigned version) {
    com_free(sdp->origin_session_version);
    sdp->origin_session_version = dup(std::to_string(version).c_str());
}

int accept_any_audio(negotiation_ctx_t *, const char *, const char *, int, const char *, const char *) { return 0; }

// The direction attribute of one attribute list, or empty.
std::string direction_in(const sdp_message_t *sdp, int media) {
    // The list has no length to ask for: a null name marks its end. Index -1 for media selects the
    // session-level attributes.
    for (int a = 0;; ++a) {
        const char *name = sdp_attr_field_get(sdp, media, a);
        if (!name) return {};
        for (const char *d : {"sendonly", "recvonly", "inactive", "sendrecv"})
            if (std::strcmp(name, d) == 0) return d;
    }
}

// A body without any direction attribute counts as sendrecv, the default in SDP, so a readable
// body gives one of four words and never an empty string.
std::string direction(const sdp_message_t *sdp) {
    std::string d = direction_in(sdp, -1);
    for (int m = 0; d.empty() && !sdp_media_eol(sdp, m); ++m) d = direction_in(sdp, m);
    return d.empty() ? "sendrecv" : d;
}

}  // namespace

bool media_setup(const std::string &addr, int audio_port) {
    if (negotiation_init() != 0) return false;
    const bool v6 = addr.find(':') != std::string::npos;
    const char *ip = v6 ? "IP6" : "IP4";
    negotiation_set_o_username(dup("kestrum"));
    negotiation_set_o_session_id(dup("20240101"));
    negotiation_set_o_session_version(dup("1"));
    negotiation_set_o_nettype(dup("IN"));
    negotiation_set_o_addrtype(dup(ip));
    negotiation_set_o_addr(dup(addr.c_str()));
    negotiation_set_c_nettype(dup("IN"));
    negotiation_set_c_addrtype(dup(ip));
    negotiation_set_c_addr(dup(addr.c_str()));
    negotiation_set_audio_port(dup(std::to_string(audio_port).c_str()));
    negotiation_set_cb_accept_audio(accept_any_audio);
    struct {
        const char *pt, *rtpmap;
    } codecs[] = {{"0", "0 PCMU/8000"}, {"8", "8 PCMA/8000"}, {"101", "101 telephone-event/8000"}};
    for (auto &c : codecs)
        if (negotiation_add_audio_payload(dup(c.pt), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, dup(c.rtpmap)) != 0)
            return false;
    return true;
}

void media_teardown() { negotiation_free(); }

// The port text is the same 40000 that main.cpp hands to media_setup as audio port; change the two
// together.
std::string make_offer(unsigned version, bool hold) {
    sdp_message_t *raw = nullptr;
    const std::string port = "40000";
    int rc = negotiation_make_offer(nullptr, &raw, port.c_str(), port.c_str());
    // Ownership is taken before rc is looked at, so a partly built offer is freed on failure. raw
    // stays usable below because offer lives until the return.
    SdpPtr offer(raw);
    if (rc != 0 || !offer) return {};
    set_version(raw, version);
    if (hold) negotiation_put_on_hold(raw);
    return print(raw);
}

// The arena scope is declared first and therefore ends last, after the records made inside it are
// gone. Only the std::string in out leaves the function.
Answer answer_offer(const std::string &offer_text, unsigned version) {
    const ArenaScope arena(g_answer_bytes);
    Answer out;
    SdpPtr offer = parse_sdp(offer_text);
    if (!offer) {
        out.code = 400;
        return out;
    }
    // Read now, because the offer is handed to the negotiation context below and offer is empty
    // from then on.
    const std::string offered = direction(offer.get());
    negotiation_ctx_t *ctx = nullptr;
    if (negotiation_ctx_init(&ctx) != 0) {
        out.code = 500;
        return out;
    }
    negotiation_ctx_set_remote_sdp(ctx, offer.release());
    int code = negotiation_answer(ctx);
    sdp_message_t *answer = negotiation_ctx_get_local_sdp(ctx);
    if (code == 200 && answer) {
        set_version(answer, version);
        // RFC 3264 6.1: sendonly is answered recvonly, recvonly sendonly, inactive inactive.
        const char *mirror = offered == "sendonly"   ? "recvonly"
                             : offered == "recvonly" ? "sendonly"
                             : offered == "inactive" ? "inactive"
                                                     : nullptr;
        // Added at session level. A sendrecv offer leaves mirror null and adds nothing, as
        // sendrecv is what a missing attribute means.
        if (mirror) sdp_attr_add(answer, -1, dup(mirror), nullptr);
        out.code = 200;
        out.sdp = print(answer);
        if (out.sdp.empty()) out.code = 500;
    } else {
        // 406 and 415 say that the offer has nothing acceptable, which SIP reports as 488. Any
        // other outcome, even a 200 that came without an answer message, becomes 500.
        out.code = code == 406 || code == 415 ? 488 : 500;
    }
    // The answer belongs to the context, so it has to be printed before this point. As with a
    // message, the contents go first and the block second.
    negotiation_ctx_free(ctx);
    com_free(ctx);
    return out;
}

std::string sdp_direction(const std::string &text) {
    SdpPtr sdp = parse_sdp(text);
    return sdp ? direction(sdp.get()) : std::string();
}

// Only the first audio line counts, even if others follow: a video line and then an audio line
// with payloads 0 and 8 give "0 8". The result is empty for an unreadable body or one without
// audio.
std::string sdp_audio_formats(const std::string &text) {
    SdpPtr sdp = parse_sdp(text);
    if (!sdp) return {};
    for (int m = 0; !sdp_media_eol(sdp.get(), m); ++m) {
        const char *type = sdp_media_type_get(sdp.get(), m);
        if (!type || std::strcmp(type, "audio") != 0) continue;
        std::string out;
        for (int p = 0;; ++p) {
            const char *pt = sdp_payload_get(sdp.get(), m, p);
            if (!pt) break;
            if (!out.empty()) out += ' ';
            out += pt;
        }
        return out;
    }
    return {};
}

}  // namespace kua
