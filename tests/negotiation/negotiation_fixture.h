// Shared helpers of the negotiation tests: owned SDP objects, text copies
// for the setters that take texts over, and a configured fixture.
#pragma once

#include <string>
#include <vector>

#include <kestrum/negotiation.h>

#include "kestrum_test.h"
#include "negotiation_internal.h"

namespace kestrum::test {

using kestrum::negotiation::config;
using kestrum::negotiation::payload_list_find_number;
using kestrum::negotiation::payload_text_is_number;

// A com_strdup copy for the setters and adders that take their texts over.
inline char *dup(const char *text) { return text ? com_strdup(text, 0, 0) : nullptr; }

// An SDP object released at the end of the scope.
struct Sdp {
    sdp_message_t *sdp = nullptr;
    Sdp() = default;
    explicit Sdp(sdp_message_t *owned) : sdp(owned) {}
    Sdp(const Sdp &) = delete;
    Sdp &operator=(const Sdp &) = delete;
    ~Sdp() { reset(); }
    void reset(sdp_message_t *owned = nullptr) {
        if (sdp != nullptr) {
            sdp_free(sdp);
            com_free(sdp);
        }
        sdp = owned;
    }
    sdp_message_t *release() {
        sdp_message_t *out = sdp;
        sdp = nullptr;
        return out;
    }
};

// Parses SDP text into a new object (nullptr when it does not parse).
inline sdp_message_t *parse_sdp(const std::string &text) {
    sdp_message_t *sdp = nullptr;
    if (sdp_init(&sdp) != 0) return nullptr;
    if (sdp_parse(sdp, text.c_str()) != 0) {
        sdp_free(sdp);
        com_free(sdp);
        return nullptr;
    }
    return sdp;
}

// The printed text of an SDP object ("" when it does not print).
inline std::string print_sdp(const sdp_message_t *sdp) {
    char *text = nullptr;
    if (sdp_to_str(sdp, &text) != 0 || text == nullptr) return "";
    std::string out(text);
    com_free(text);
    return out;
}

// Takes over a text built by the library.
inline std::string take_text(char *text) {
    std::string out = text ? text : "";
    com_free(text);
    return out;
}

// "" for NULL, so getters can be compared in EXPECT_EQ.
inline std::string s(const char *text) { return text ? text : "(null)"; }

// The names of the attributes at media_pos, in order.
inline std::vector<std::string> attr_names(const sdp_message_t *sdp, int media_pos) {
    std::vector<std::string> out;
    for (int a = 0; const char *name = sdp_attr_field_get(sdp, media_pos, a); ++a) out.emplace_back(name);
    return out;
}

// The payloads of media line media_pos, in order.
inline std::vector<std::string> payloads(const sdp_message_t *sdp, int media_pos) {
    std::vector<std::string> out;
    for (int p = 0; const char *payload = sdp_payload_get(sdp, media_pos, p); ++p) out.emplace_back(payload);
    return out;
}

// Number of media lines.
inline int media_lines(const sdp_message_t *sdp) {
    int m = 0;
    while (!sdp_media_eol(sdp, m)) ++m;
    return m;
}

// The connection lines at media_pos (-1: session) as "nettype addrtype addr[/ttl][/count]".
inline std::vector<std::string> connections(const sdp_message_t *sdp, int media_pos) {
    const list_t *list = &sdp->connections;
    if (media_pos >= 0) list = &static_cast<sdp_media_t *>(list_get(&sdp->media, media_pos))->connections;
    std::vector<std::string> out;
    for (int i = 0; i < list_size(list); ++i) {
        auto *c = static_cast<sdp_connection_t *>(list_get(list, i));
        std::string line = s(c->nettype) + " " + s(c->addrtype) + " " + s(c->addr);
        if (c->ttl) line += std::string("/") + c->ttl;
        if (c->count) line += std::string("/") + c->count;
        out.push_back(line);
    }
    return out;
}

using Names = std::vector<std::string>;

// A fixture with a configuration; the derived tests fill it.
class NegotiationTest : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        ASSERT_EQ(negotiation_init(), 0);
    }
    void TearDown() override {
        negotiation_free();
        LeakChecked::TearDown();
    }

    // Origin and session-level connection of every SDP built below.
    static void set_origin_and_connection() {
        negotiation_set_o_username(dup("kestrum"));
        negotiation_set_o_session_id(dup("1001"));
        negotiation_set_o_session_version(dup("1"));
        negotiation_set_o_nettype(dup("IN"));
        negotiation_set_o_addrtype(dup("IP4"));
        negotiation_set_o_addr(dup("192.0.2.1"));
        negotiation_set_c_nettype(dup("IN"));
        negotiation_set_c_addrtype(dup("IP4"));
        negotiation_set_c_addr(dup("192.0.2.1"));
    }
    static int add_audio(const char *payload, const char *rtpmap, const char *c_addr = nullptr) {
        return negotiation_add_audio_payload(dup(payload), nullptr, dup("RTP/AVP"), dup(c_addr ? "IN" : nullptr),
                                             dup(c_addr ? "IP4" : nullptr), dup(c_addr), nullptr, nullptr,
                                             dup(rtpmap));
    }
    static int add_video(const char *payload, const char *rtpmap, const char *fmtp, const char *c_addr = nullptr) {
        return negotiation_add_video_payload(dup(payload), nullptr, dup("RTP/AVP"), dup(c_addr ? "IN" : nullptr),
                                             dup(c_addr ? "IP4" : nullptr), dup(c_addr), nullptr, nullptr,
                                             dup(rtpmap), dup(fmtp));
    }
    static int add_other(const char *payload, const char *proto, const char *c_addr = nullptr) {
        return negotiation_add_other_payload(dup(payload), nullptr, dup(proto), dup(c_addr ? "IN" : nullptr),
                                             dup(c_addr ? "IP4" : nullptr), dup(c_addr), nullptr, nullptr,
                                             nullptr);
    }
};

}  // namespace kestrum::test
