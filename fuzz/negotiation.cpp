// libFuzzer target: negotiation_answer on fuzzed offers, against a
// configuration with several audio, video and other payloads. The first input
// byte steers the callbacks (which payloads they refuse, which port the
// other-media callback gives); the rest is the offer text. Every answer must
// print and parse back, hold and unhold must keep it printable, and nothing
// may leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kestrum/comlib.h>
#include <kestrum/negotiation.h>
#include <kestrum/sdp.h>

namespace {

// Rewritten from the first input byte on each run and read by the callbacks: bits 0 to 4 refuse
// payloads, bit 6 withholds the other-media port and bit 7 adds an attribute.
uint8_t g_flags = 0;

// Null passes through uncopied, so the missing last entry of audio payload 18 reaches the library
// as null.
char *dup(const char *text) { return text ? com_strdup(text, 0, 0) : nullptr; }

// Refuses a payload when the flag bit chosen by its first character is set.
int refuse(const char *payload) {
    // A missing or empty payload is refused whatever the flags say.
    if (payload == nullptr || payload[0] == '\0') return 1;
    // "0" is character 48, and 48 % 5 is 3, so flag 0x08 refuses it. Payloads with the same first
    // character share a bit: "18" and "101" both depend on bit 4.
    return (g_flags >> (static_cast<unsigned char>(payload[0]) % 5)) & 1;
}

// Reports failure only when there is no description to fill; it serves both session fill slots.
int fill(negotiation_ctx_t *, sdp_message_t *sdp) { return sdp == nullptr; }
int attributes(negotiation_ctx_t *, sdp_message_t *sdp, int) {
    if (g_flags & 0x80) sdp_attr_add(sdp, -1, dup("tool"), dup("fuzz"));
    return 0;
}
int accept_audio(negotiation_ctx_t *, const char *port, const char *, int accepted, const char *payload,
                 const char *) {
    // The library must offer a payload with the accepted value still 0 and a port present;
    // anything else aborts.
    if (accepted != 0 || port == nullptr) std::abort();
    return refuse(payload);
}
int accept_video(negotiation_ctx_t *, const char *port, const char *, int accepted, const char *payload,
                 const char *, const char *fmtp) {
    if (accepted != 0 || port == nullptr) std::abort();
    // A format line must begin with the payload it was matched to: "99 profile-level-id=42e01f"
    // fits payload "99". Only the prefix is compared.
    if (fmtp != nullptr && std::strncmp(fmtp, payload, std::strlen(payload)) != 0) std::abort();
    return refuse(payload);
}
int accept_other(negotiation_ctx_t *, const char *type, const char *port, const char *, const char *payload) {
    if (type == nullptr || port == nullptr) std::abort();
    return refuse(payload);
}
// Returns a newly allocated port that differs by position, such as "9002" for position 2, or null
// when bit 6 is set.
char *other_port(negotiation_ctx_t *, int position) {
    if (g_flags & 0x40) return nullptr;
    return dup(std::to_string(9000 + position).c_str());
}

// Fills the library's global configuration, which every later run shares. negotiation_init comes
// before the setters and the payload lists.
void configure() {
    negotiation_init();
    negotiation_set_o_username(dup("kestrum"));
    negotiation_set_o_session_id(dup("1"));
    negotiation_set_o_session_version(dup("1"));
    negotiation_set_o_nettype(dup("IN"));
    negotiation_set_o_addrtype(dup("IP4"));
    negotiation_set_o_addr(dup("192.0.2.1"));
    negotiation_set_c_nettype(dup("IN"));
    negotiation_set_c_addrtype(dup("IP4"));
    negotiation_set_c_addr(dup("192.0.2.1"));
    negotiation_set_audio_port(dup("4000"));
    negotiation_set_video_port(dup("5000"));
    const char *audio[][2] = {{"0", "0 PCMU/8000"}, {"8", "8 PCMA/8000"}, {"18", nullptr},
                              {"101", "101 telephone-event/8000"}};
    for (auto &a : audio)
        negotiation_add_audio_payload(dup(a[0]), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      dup(a[1]));
    // Unlike the payloads in the table above, this one carries its own network type, address type
    // and address, so answers are also built from per-payload connection data.
    negotiation_add_audio_payload(dup("9"), nullptr, dup("RTP/AVP"), dup("IN"), dup("IP4"), dup("198.51.100.1"),
                                  dup("127"), dup("2"), dup("9 G722/8000"));
    negotiation_add_video_payload(dup("99"), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  dup("99 H264/90000"), dup("99 profile-level-id=42e01f"));
    negotiation_add_video_payload(dup("31"), nullptr, dup("RTP/AVP"), dup("IN"), dup("IP4"), dup("198.51.100.2"),
                                  nullptr, nullptr, nullptr, nullptr);
    negotiation_add_video_payload(dup("96"), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  dup("96 VP8/90000"), nullptr);
    negotiation_add_other_payload(dup("t38"), nullptr, dup("udptl"), dup("IN"), dup("IP4"), dup("198.51.100.3"),
                                  nullptr, nullptr, nullptr);
    negotiation_add_other_payload(dup("1"), nullptr, dup("TCP/MRCPv2"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
    negotiation_add_other_payload(dup("*"), nullptr, dup("TCP/MSRP"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
    negotiation_set_cb_session_fill_1(fill);
    negotiation_set_cb_session_fill_3(fill);
    negotiation_set_cb_session_attributes(attributes);
    negotiation_set_cb_accept_audio(accept_audio);
    negotiation_set_cb_accept_video(accept_video);
    negotiation_set_cb_accept_other(accept_other);
    negotiation_set_cb_other_port(other_port);
}

// Prints sdp and parses the text back; aborts when a built SDP does not.
void round_trip(const sdp_message_t *sdp) {
    // Success means only that the printed text parses again; the two descriptions are not
    // compared.
    char *text = nullptr;
    if (sdp_to_str(sdp, &text) != 0) std::abort();
    sdp_message_t *back = nullptr;
    if (sdp_init(&back) != 0) std::abort();
    if (sdp_parse(back, text) != 0) std::abort();
    sdp_free(back);
    com_free(back);
    com_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static initialiser runs configure once, on the first call. It must precede the block
    // count below, or the lasting configuration would look like a leak.
    static const bool configured = (configure(), true);
    (void)configured;
    if (size < 1) return 0;
    g_flags = data[0];
    // sdp_parse receives no length, so the bytes are copied into a string that supplies the
    // terminating NUL.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t blocks = com_live_blocks();
    {
        sdp_message_t *offer = nullptr;
        if (sdp_init(&offer) != 0) return 0;
        if (sdp_parse(offer, text.c_str()) != 0) {
            sdp_free(offer);
            com_free(offer);
            // A refused offer must leave no blocks behind either, including anything stored before
            // the parse failed.
            if (com_live_blocks() != blocks) std::abort();
            return 0;
        }
        // Looks up the format line of each payload in the raw offer, discarding the result. The
        // caps of 64 media lines and 64 payloads per line bound the work on large offers.
        for (int m = 0; !sdp_media_eol(offer, m) && m < 64; ++m)
            for (int p = 0; sdp_payload_get(offer, m, p) != nullptr && p < 64; ++p) negotiation_find_fmtp(offer, m, p);
        negotiation_ctx_t *ctx = nullptr;
        if (negotiation_ctx_init(&ctx) != 0) std::abort();
        // From here the offer belongs to the context and is not freed separately.
        negotiation_ctx_set_remote_sdp(ctx, offer);
        const int code = negotiation_answer(ctx);
        if (code != 200 && code != 406 && code != 415 && code != -1) std::abort();
        // A local description must exist exactly when the code is 200; a leftover one after a
        // refusal aborts just as a missing one does.
        if ((code == 200) != (ctx->local_sdp != nullptr)) std::abort();
        if (code == 200) {
            round_trip(ctx->local_sdp);
            if (negotiation_put_on_hold(ctx->local_sdp) != 0) std::abort();
            round_trip(ctx->local_sdp);
            // The result is ignored here, unlike that of putting on hold; what counts is that the
            // description still prints and parses.
            negotiation_take_off_hold(ctx->local_sdp);
            round_trip(ctx->local_sdp);
        }
        // Hold on whatever the peer sent must not break it either.
        if (negotiation_put_on_hold(offer) != 0) std::abort();
        negotiation_take_off_hold(offer);
        // Releases the offer and any answer along with the context, so it has to come after the
        // last use of either.
        negotiation_ctx_free(ctx);
        com_free(ctx);
    }
    if (com_live_blocks() != blocks) std::abort();
    return 0;
}
