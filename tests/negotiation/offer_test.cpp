// The three offer builders and the payload number table.
#include <algorithm>
#include <cstring>
#include <memory>

#include <kestrum/stack.h>

#include "negotiation_fixture.h"

namespace kestrum::test {
namespace {

// The clock value is shared by the tests and not reset by SetUp, so a test that changes it has to
// put it back.
int32_t g_now = 1700000000;
int32_t fixed_clock() { return g_now; }

// The callbacks log here in the order they run. SetUp empties the log, so entries of an earlier
// test do not count.
std::vector<std::string> g_calls;
int fill1(negotiation_ctx_t *ctx, sdp_message_t *) {
    // The text tells whether a context was handed on: make_offer() in the fixture passes one,
    // MakeOfferFailures passes NULL.
    g_calls.push_back(ctx ? "fill1 ctx" : "fill1");
    return 0;
}
int fill4(negotiation_ctx_t *, sdp_message_t *sdp) {
    // The session name is read at the time of the call, so the log also proves that it was set
    // before this callback ran.
    g_calls.push_back("fill4 " + s(sdp->session_name));
    return 0;
}
int session_attributes(negotiation_ctx_t *, sdp_message_t *sdp, int pos) {
    // Logging the stop time shows that the time line is already there when this callback runs. The
    // position is -1 for the session itself.
    g_calls.push_back("attributes " + std::to_string(pos) + " " + s(sdp_time_stop_get(sdp, 0)));
    return 0;
}

class OfferTest : public NegotiationTest {
protected:
    void SetUp() override {
        // The base SetUp has to come first, because it creates the configuration. Without one the
        // setters below return -1 and do not take their copies over.
        NegotiationTest::SetUp();
        set_origin_and_connection();
        negotiation_set_audio_port(dup("4000"));
        // The configured video port 5000 differs from the 6000 that make_offer() passes, so a
        // builder that takes its port from the wrong source is noticed.
        negotiation_set_video_port(dup("5000"));
        global_set_clock(fixed_clock);
        g_calls.clear();
    }
    void TearDown() override {
        // The clock is process-wide, so the test's own clock must not stay in place for the tests
        // that follow.
        global_set_clock(nullptr);
        NegotiationTest::TearDown();
    }

    // negotiation_make_offer parsed back from its text.
    sdp_message_t *make_offer(const char *audio_port = "4000", const char *video_port = "6000") {
        // The guard releases the built object on every way out, including a failed call that
        // leaves a partly built offer.
        Sdp built;
        negotiation_ctx_t ctx{};
        EXPECT_EQ(negotiation_make_offer(&ctx, &built.sdp, audio_port, video_port), 0);
        if (built.sdp == nullptr) return nullptr;
        // The checks run on the text parsed back and not on the built object, so an error in
        // printing is caught as well. The caller owns the result and wraps it in an Sdp.
        const std::string text = print_sdp(built.sdp);
        sdp_message_t *back = parse_sdp(text);
        EXPECT_NE(back, nullptr) << text;
        return back;
    }
    // A text builder's result parsed back.
    static sdp_message_t *parse_text(char *text) {
        // EXPECT is used because ASSERT returns without a value and so only compiles in void
        // functions.
        EXPECT_NE(text, nullptr);
        // take_text releases the library's text, and the copy stays available for the failure
        // message.
        const std::string copy = take_text(text);
        sdp_message_t *back = parse_sdp(copy);
        EXPECT_NE(back, nullptr) << copy;
        return back;
    }
};

TEST_F(OfferTest, MakeOfferWithAudioEntries) {
    ASSERT_EQ(add_audio("0", "0 PCMU/8000"), 0);
    ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
    negotiation_set_cb_session_fill_1(fill1);
    negotiation_set_cb_session_fill_4(fill4);
    negotiation_set_cb_session_attributes(session_attributes);
    Sdp offer(make_offer());
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(s(offer.sdp->version), "0");
    EXPECT_EQ(s(offer.sdp->origin_username), "kestrum");
    EXPECT_EQ(s(offer.sdp->session_name), "A call");
    EXPECT_EQ(connections(offer.sdp, -1), Names{"IN IP4 192.0.2.1"});
    EXPECT_EQ(s(sdp_time_start_get(offer.sdp, 0)), "1700000000");
    // The stop time is one hour after the start: 1700000000 + 3600 = 1700003600.
    EXPECT_EQ(s(sdp_time_stop_get(offer.sdp, 0)), "1700003600");
    ASSERT_EQ(media_lines(offer.sdp), 1);
    EXPECT_EQ(s(sdp_media_type_get(offer.sdp, 0)), "audio");
    EXPECT_EQ(s(sdp_media_port_get(offer.sdp, 0)), "4000");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
    // and the comma in the list would split the macro's arguments.
    EXPECT_EQ(payloads(offer.sdp, 0), (Names{"0", "8"}));
    EXPECT_EQ(attr_names(offer.sdp, 0), (Names{"rtpmap", "rtpmap"}));
    EXPECT_EQ(s(sdp_attr_value_get(offer.sdp, 0, 1)), "8 PCMA/8000");
    // Fixes the order of the calls: fill1 with the context, fill4 once the name is set, then the
    // attributes after the time line exists. Slots without a callback are passed over.
    EXPECT_EQ(g_calls, (Names{"fill1 ctx", "fill4 A call", "attributes -1 1700003600"}));
}

TEST_F(OfferTest, MakeOfferLines) {
    // Video only: its line is line 0; no fmtp and no media-level c= line; the
    // first entry gives the port count and protocol; without a configured
    // network type no session-level c= line.
    ASSERT_EQ(negotiation_add_video_payload(dup("99"), dup("2"), dup("RTP/SAVP"), dup("IN"), dup("IP4"),
                                            dup("198.51.100.1"), nullptr, nullptr, dup("99 H264/90000"),
                                            dup("99 profile-level-id=42e01f")),
              0);
    // This entry has the protocol RTP/AVP and no rtpmap. It must join the line opened by 99
    // without changing that line's RTP/SAVP.
    ASSERT_EQ(add_video("31", nullptr, nullptr), 0);
    // The address type and address stay configured. The missing network type alone is enough to
    // drop the session's c= line.
    negotiation_set_c_nettype(nullptr);
    Sdp offer(make_offer(nullptr, "6000"));  // no audio port needed without audio entries
    ASSERT_NE(offer.sdp, nullptr);
    ASSERT_EQ(media_lines(offer.sdp), 1);
    EXPECT_EQ(s(sdp_media_type_get(offer.sdp, 0)), "video");
    EXPECT_EQ(s(sdp_media_port_get(offer.sdp, 0)), "6000");
    EXPECT_EQ(s(sdp_media_nports_get(offer.sdp, 0)), "2");
    EXPECT_EQ(s(sdp_media_proto_get(offer.sdp, 0)), "RTP/SAVP");
    EXPECT_EQ(payloads(offer.sdp, 0), (Names{"99", "31"}));
    // The single rtpmap is that of 99. Its fmtp is configured but not part of this builder's
    // offer, and 31 has neither.
    EXPECT_EQ(attr_names(offer.sdp, 0), Names{"rtpmap"});
    EXPECT_TRUE(connections(offer.sdp, 0).empty());
    EXPECT_TRUE(connections(offer.sdp, -1).empty());

    // Audio and video: video is line 1.
    ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
    // reset releases the previous offer before it takes the new one.
    offer.reset(make_offer());
    ASSERT_EQ(media_lines(offer.sdp), 2);
    EXPECT_EQ(s(sdp_media_type_get(offer.sdp, 1)), "video");
    EXPECT_EQ(payloads(offer.sdp, 1), (Names{"99", "31"}));

    // No entries: an offer without media lines, 0.
    negotiation_remove_all_payloads();
    // With no entries no line needs a port, so two NULL ports are accepted.
    offer.reset(make_offer(nullptr, nullptr));
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(media_lines(offer.sdp), 0);
}

TEST_F(OfferTest, MakeOfferFailures) {
    ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
    // The address of g_now is just a non-null value that the failed call must replace with NULL.
    // It is not dereferenced.
    sdp_message_t *offer = reinterpret_cast<sdp_message_t *>(&g_now);
    EXPECT_EQ(negotiation_make_offer(nullptr, &offer, nullptr, "6000"), -1) << "the audio line needs a port";
    EXPECT_EQ(offer, nullptr);
    EXPECT_EQ(negotiation_make_offer(nullptr, nullptr, "4000", "6000"), -1);

    // Every allocation fails in turn: -1, *offer NULL or the partly built offer for the caller.
    ASSERT_EQ(add_video("99", "99 H264/90000", "99 x=1"), 0);
    // The callback is set so that the failing rounds run through it too, this time with a NULL
    // context.
    negotiation_set_cb_session_fill_1(fill1);
    // Counted once the configuration is complete, so only blocks of the offer can make a
    // difference in the loop.
    const std::size_t blocks = com_live_blocks();
    int n = 0;
    for (;; ++n) {
        com_fail_after(n);
        const int rc = negotiation_make_offer(nullptr, &offer, "4000", "6000");
        com_fail_after(-1);
        if (rc == 0) break;
        ASSERT_EQ(rc, -1);
        // With n = 0 the first allocation fails, so there is no object to hand out. Later rounds
        // may return one that is partly built.
        if (n == 0) {
            EXPECT_EQ(offer, nullptr) << "nothing built";
        }
        // After a -1 the caller still owns whatever offer points to: sdp_free releases the
        // contents and com_free the object. Skipping either would break the block count below.
        if (offer != nullptr) {
            sdp_free(offer);
            com_free(offer);
        }
        ASSERT_EQ(com_live_blocks(), blocks) << "n=" << n;
    }
    // An offer with two media lines takes many allocations. A small n would mean that the loop
    // ended before the later building steps were tried.
    EXPECT_GT(n, 10);
    Sdp done(offer);
    EXPECT_EQ(media_lines(done.sdp), 2);
}

TEST_F(OfferTest, TimeLinePastTheYear2038) {
    // 0x90000000 is 2415919104, which an int32_t holds as -1879048192. The builder must read the
    // value as unsigned to print the start time expected below.
    g_now = static_cast<int32_t>(0x90000000u);  // 2046: the 32-bit clock has wrapped negative
    Sdp offer(make_offer());
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(s(sdp_time_start_get(offer.sdp, 0)), "2415919104");
    EXPECT_EQ(s(sdp_time_stop_get(offer.sdp, 0)), "2415922704");
    // As an unsigned value -1 is 4294967295, and adding 3600 gives 4294970895. That no longer fits
    // 32 bits, so the sum has to be made in a wider type.
    g_now = -1;  // the last second of the 32-bit clock
    offer.reset(make_offer());
    EXPECT_EQ(s(sdp_time_stop_get(offer.sdp, 0)), "4294970895");
    // Restores the value that MakeOfferWithAudioEntries expects, since SetUp does not.
    g_now = 1700000000;
}

TEST_F(OfferTest, OfferTextOnTheConfiguredPorts) {
    // This differs from negotiation_make_offer, which returns an offer without media lines when
    // there are no entries.
    EXPECT_EQ(negotiation_offer_text(), nullptr) << "no payloads, no offer";
    // The first audio entry supplies the connection line of the audio line. The second has another
    // address, to show that it is neither added nor put in its place.
    ASSERT_EQ(add_audio("0", "0 PCMU/8000", "198.51.100.1"), 0);
    ASSERT_EQ(add_audio("8", "8 PCMA/8000", "198.51.100.2"), 0);  // the line has its c= line already
    ASSERT_EQ(add_video("99", "99 H264/90000", "99 profile-level-id=42e01f"), 0);
    negotiation_set_c_ttl(dup("127"));
    negotiation_set_cb_session_fill_1(fill1);  // not called by the text builders
    Sdp offer(parse_text(negotiation_offer_text()));
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(s(offer.sdp->session_name), "SIP CALL");
    // The configured ttl follows the address after a slash.
    EXPECT_EQ(connections(offer.sdp, -1), Names{"IN IP4 192.0.2.1/127"});
    // Both times are 0, so the clock set by the fixture has no part in this text.
    EXPECT_EQ(s(sdp_time_start_get(offer.sdp, 0)), "0");
    EXPECT_EQ(s(sdp_time_stop_get(offer.sdp, 0)), "0");
    ASSERT_EQ(media_lines(offer.sdp), 2);
    EXPECT_EQ(s(sdp_media_port_get(offer.sdp, 0)), "4000");
    EXPECT_EQ(payloads(offer.sdp, 0), (Names{"0", "8"}));
    EXPECT_EQ(connections(offer.sdp, 0), Names{"IN IP4 198.51.100.1"});
    EXPECT_EQ(s(sdp_media_port_get(offer.sdp, 1)), "5000");
    // The configured fmtp is in this text, whereas negotiation_make_offer leaves it out.
    EXPECT_EQ(attr_names(offer.sdp, 1), (Names{"rtpmap", "fmtp"}));
    EXPECT_EQ(s(sdp_attr_value_get(offer.sdp, 1, 1)), "99 profile-level-id=42e01f");
    EXPECT_TRUE(g_calls.empty());

    // Video only: line 0. No configured network type: no session-level c= line.
    negotiation_remove_audio_payloads();
    negotiation_set_c_nettype(nullptr);
    offer.reset(parse_text(negotiation_offer_text()));
    ASSERT_EQ(media_lines(offer.sdp), 1);
    EXPECT_EQ(s(sdp_media_type_get(offer.sdp, 0)), "video");
    EXPECT_TRUE(connections(offer.sdp, -1).empty());
}

// An endpoint record on the heap at its exact size, so that a read past it is caught.
std::unique_ptr<endpoint_media_t> endpoint(const char *addr, std::vector<std::pair<int32_t, const char *>> codecs) {
    auto e = std::make_unique<endpoint_media_t>();
    std::memset(e.get(), 0, sizeof *e);
    // The copy is cut at the size of the field. A shorter address is ended by the zeros already in
    // the record, one that fills the field has no terminator.
    std::memcpy(e->addr, addr, std::min(std::strlen(addr), sizeof e->addr));
    e->audio_port = 4002;
    e->video_port = 5002;
    // The count is stored as given, while the loop below stops at ENDPOINT_MAX_CODECS so that it
    // does not write past the array.
    e->codec_count = static_cast<uint32_t>(codecs.size());
    for (std::size_t i = 0; i < codecs.size() && i < ENDPOINT_MAX_CODECS; ++i) {
        e->codecs[i].payload = codecs[i].first;
        // The expected offers must come out the same with a nonzero value here, so a builder that
        // let this field matter would be noticed.
        e->codecs[i].reserved = 0xdeadbeef;
        // A NULL fmtp leaves the zeros in place, so it produces the same record as an empty text.
        if (codecs[i].second)
            std::memcpy(e->codecs[i].fmtp, codecs[i].second,
                        std::min(std::strlen(codecs[i].second), sizeof e->codecs[i].fmtp));
    }
    return e;
}

TEST_F(OfferTest, OfferTextForEndpoint) {
    // The entries are added as 18, 97, 08, 8, an order unlike the endpoint's, so that the offered
    // order shows which of the two the builder follows.
    ASSERT_EQ(add_audio("18", "18 G729/8000"), 0);
    ASSERT_EQ(add_audio("97", "97 iLBC/8000"), 0);
    ASSERT_EQ(add_audio("08", "8 PCMA/8000"), 0);
    ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
    ASSERT_EQ(add_video("99", "99 H264/90000", "99 from-the-configuration"), 0);
    // 18 is now in both lists, and without an rtpmap here, so its attributes on the video line
    // differ from those on the audio line.
    ASSERT_EQ(add_video("18", nullptr, nullptr), 0);
    EXPECT_EQ(negotiation_offer_text_for_endpoint(nullptr), nullptr);

    // In the endpoint's order; 97 is outside the table and never offered, 8 finds
    // the entry "8" and not "08"; a codec in both lists is on both lines.
    auto e = endpoint("203.0.113.9", {{8, nullptr}, {97, nullptr}, {18, "annexb=no"}, {99, ""}});
    // 8 matches audio only, 97 nothing, 18 both lists and 99 video only. That gives 8 18 on the
    // audio line and 18 99 on the video line.
    Sdp offer(parse_text(negotiation_offer_text_for_endpoint(e.get())));
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(s(offer.sdp->session_name), "SIP CALL");
    // The address comes from the endpoint record, not from the configured 192.0.2.1.
    EXPECT_EQ(connections(offer.sdp, -1), Names{"IN IP4 203.0.113.9"});
    ASSERT_EQ(media_lines(offer.sdp), 2);
    EXPECT_EQ(s(sdp_media_port_get(offer.sdp, 0)), "4002");
    EXPECT_EQ(payloads(offer.sdp, 0), (Names{"8", "18"}));
    // The order is the rtpmap of 8, the rtpmap of 18, then the fmtp of 18, which is why the next
    // check reads attribute 2.
    EXPECT_EQ(attr_names(offer.sdp, 0), (Names{"rtpmap", "rtpmap", "fmtp"}));
    EXPECT_EQ(s(sdp_attr_value_get(offer.sdp, 0, 2)), "annexb=no") << "the codec's fmtp, not the entry's";
    EXPECT_EQ(s(sdp_media_type_get(offer.sdp, 1)), "video");
    EXPECT_EQ(s(sdp_media_port_get(offer.sdp, 1)), "5002");
    EXPECT_EQ(payloads(offer.sdp, 1), (Names{"18", "99"}));
    // 18 carries the codec's fmtp on video too; 99's empty codec fmtp adds none.
    EXPECT_EQ(attr_names(offer.sdp, 1), (Names{"fmtp", "rtpmap"}));

    // Only video codecs: video is line 0. A codec listed twice is offered twice.
    e = endpoint("203.0.113.9", {{99, nullptr}, {99, nullptr}});
    offer.reset(parse_text(negotiation_offer_text_for_endpoint(e.get())));
    ASSERT_EQ(media_lines(offer.sdp), 1);
    EXPECT_EQ(s(sdp_media_type_get(offer.sdp, 0)), "video");
    EXPECT_EQ(payloads(offer.sdp, 0), (Names{"99", "99"}));

    // Nothing matches: an offer without media lines.
    e = endpoint("203.0.113.9", {{0, nullptr}, {97, nullptr}});
    // 0 is in the number table but has no configured entry, and 97 has an entry but is not in the
    // table. Unlike negotiation_offer_text without payloads, the result is still a text.
    offer.reset(parse_text(negotiation_offer_text_for_endpoint(e.get())));
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(media_lines(offer.sdp), 0);
}

TEST_F(OfferTest, EndpointTextsAndCountAreReadWithinTheirBounds) {
    ASSERT_EQ(add_audio("0", "0 PCMU/8000"), 0);
    auto e = endpoint("", {});
    // The text has 20 characters and the offer must show all of them, without anything from the
    // fields behind.
    std::memcpy(e->addr, "host-name-of-20-char", ENDPOINT_ADDR_SIZE);  // no terminator
    e->codec_count = 0xffffffffu;                                       // more than the record carries
    // The payload numbers stay 0 from the zeroed record, so each codec matches the configured
    // entry 0. The number of payloads on the line therefore tells how many codecs were read.
    for (endpoint_codec_t &codec : e->codecs) std::memcpy(codec.fmtp, "mode=20;parameter=abcdef", ENDPOINT_FMTP_SIZE);
    Sdp offer(parse_text(negotiation_offer_text_for_endpoint(e.get())));
    ASSERT_NE(offer.sdp, nullptr);
    EXPECT_EQ(connections(offer.sdp, -1), Names{"IN IP4 host-name-of-20-char"});
    EXPECT_EQ(payloads(offer.sdp, 0).size(), std::size_t{ENDPOINT_MAX_CODECS});
    // Attribute 0 is the rtpmap of the first codec and attribute 1 its fmtp, complete with its 24
    // characters although no terminator was copied.
    EXPECT_EQ(s(sdp_attr_value_get(offer.sdp, 0, 1)), "mode=20;parameter=abcdef");
}

TEST_F(OfferTest, TextBuilderAllocationFailures) {
    ASSERT_EQ(add_audio("0", "0 PCMU/8000", "198.51.100.1"), 0);
    ASSERT_EQ(add_video("99", "99 H264/90000", "99 x=1"), 0);
    auto e = endpoint("203.0.113.9", {{0, "fmtp-0"}, {99, nullptr}});
    for (int builder = 0; builder < 2; ++builder) {
        // Counted for each builder separately. The text and the parsed offer of the first builder
        // are released by the end of its turn.
        const std::size_t blocks = com_live_blocks();
        int n = 0;
        char *text = nullptr;
        for (;; ++n) {
            com_fail_after(n);
            text = builder == 0 ? negotiation_offer_text() : negotiation_offer_text_for_endpoint(e.get());
            com_fail_after(-1);
            // NULL is the only sign of failure here. There is no partial result to release, so the
            // block count has to match at once.
            if (text != nullptr) break;
            ASSERT_EQ(com_live_blocks(), blocks) << "builder " << builder << " n=" << n;
        }
        EXPECT_GT(n, 10);
        Sdp offer(parse_text(text));
        ASSERT_NE(offer.sdp, nullptr);
        EXPECT_EQ(media_lines(offer.sdp), 2) << "a text is never a partial offer";
    }
}

TEST(PayloadNumbers, FixedTable) {
    const struct {
        const char *text;
        int number;
    } cases[] = {
        {"8", 8},     {"0", 0},     {"4", 4},     {"15", 15},   {"18", 18},   {"3", 3},   {"99", 99},
        {"100", 100}, {"130", 130}, {"102", 102}, {"31", 31},   {"34", 34},   {"98", 98}, {"101", 101},
        {"97", -1},   {" 8", -1},   {"08", -1},   {"8 ", -1},   {"", -1},     {"-1", -1}, {nullptr, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(payload_number_from_text(c.text), c.number) << s(c.text);
        // For the rejected texts c.number is -1, and the answer must still be 0: a text without a
        // number does not match -1.
        EXPECT_EQ(payload_text_is_number(c.text, c.number), c.number == -1 ? 0 : 1) << s(c.text);
    }
    EXPECT_EQ(payload_text_is_number("8", 0), 0);

    const std::size_t blocks = com_live_blocks();
    // The list, its entries and their texts are not heap blocks, so nothing below may free them.
    // Only the list's own nodes count as live blocks.
    list_t list;
    list_init(&list);
    payload_t a{}, b{}, c{};
    a.payload = const_cast<char *>("97");
    b.payload = const_cast<char *>("08");
    c.payload = const_cast<char *>("8");
    list_add(&list, &a, -1);
    list_add(&list, &b, -1);
    list_add(&list, &c, -1);
    // found starts out non-null, so the NULL expected after a failed search shows that the
    // function writes it.
    payload_t *found = &a;
    // The entry 08 comes before 8 in the list and must be passed over, since it is not the exact
    // text of a number in the table.
    EXPECT_EQ(payload_list_find_number(8, &list, &found), 1);
    EXPECT_EQ(found, &c);
    // The list does hold the text 97, but a number outside the table is not found even so.
    EXPECT_EQ(payload_list_find_number(97, &list, &found), 0);
    EXPECT_EQ(found, nullptr);
    // 97 and 08 both convert to -1. Searching for -1 must still not return either of them.
    EXPECT_EQ(payload_list_find_number(-1, &list, &found), 0);
    EXPECT_EQ(payload_list_find_number(8, nullptr, &found), 0);
    while (list_size(&list) > 0) list_remove(&list, 0);  // the entries are not blocks of the list
    // The list has been emptied above, so no entry is left that a release could be tried on.
    list_special_free(&list, nullptr);
    EXPECT_EQ(com_live_blocks(), blocks);
}

}  // namespace
}  // namespace kestrum::test
