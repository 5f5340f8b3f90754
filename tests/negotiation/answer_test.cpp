// Answers to remote offers: codes, the payload chosen per line, ports,
// attributes and connection lines, callbacks, and allocation failures.
#include <set>

#include "negotiation_fixture.h"

namespace kestrum::test {
namespace {

// What the callbacks saw; reached through the context's application pointer.
struct Recorder {
    // Kept in call order, so tests can check the sequence as well as the arguments; answer()
    // empties it before each run.
    std::vector<std::string> calls;
    std::set<std::string> refused;       // payloads the accept callbacks refuse
    const char *other_port = "7000";     // returned by cb_other_port (copied); nullptr: NULL
    // The cast is unchecked: the application pointer must hold a Recorder before any callback
    // runs, which SetUp takes care of.
    static Recorder &of(negotiation_ctx_t *ctx) { return *static_cast<Recorder *>(ctx->application); }
};

int fill(negotiation_ctx_t *ctx, sdp_message_t *sdp, int n) {
    Recorder::of(ctx).calls.push_back("fill" + std::to_string(n) + (sdp ? "" : " without sdp"));
    return 1;  // the result is ignored
}
// The callback signature carries no slot number, so each slot gets its own function, and the
// recorded name shows which slot ran and when.
int fill1(negotiation_ctx_t *ctx, sdp_message_t *sdp) { return fill(ctx, sdp, 1); }
int fill2(negotiation_ctx_t *ctx, sdp_message_t *sdp) { return fill(ctx, sdp, 2); }
int fill3(negotiation_ctx_t *ctx, sdp_message_t *sdp) { return fill(ctx, sdp, 3); }
int fill4(negotiation_ctx_t *ctx, sdp_message_t *sdp) { return fill(ctx, sdp, 4); }
// Recording the start time read from the answer proves the order: the entry could not contain the
// offer's 2873397496 if the t= line were added later. A media_position of -1 stands for the
// session level.
int session_attributes(negotiation_ctx_t *ctx, sdp_message_t *sdp, int media_position) {
    // The t= line is already there.
    Recorder::of(ctx).calls.push_back("attributes " + std::to_string(media_position) + " after t=" +
                                      s(sdp_time_start_get(sdp, 0)));
    return 1;
}
// Records the arguments before deciding, so a refused payload shows up in calls as well. Zero
// approves and 1 refuses.
int accept_audio(negotiation_ctx_t *ctx, const char *port, const char *nports, int accepted, const char *payload,
                 const char *origin_addr) {
    Recorder &r = Recorder::of(ctx);
    r.calls.push_back("audio " + s(port) + " " + s(nports) + " " + std::to_string(accepted) + " " + s(payload) +
                      " " + s(origin_addr));
    return r.refused.count(payload) ? 1 : 0;
}
int accept_video(negotiation_ctx_t *ctx, const char *port, const char *nports, int accepted, const char *payload,
                 const char *origin_addr, const char *fmtp) {
    Recorder &r = Recorder::of(ctx);
    r.calls.push_back("video " + s(port) + " " + s(nports) + " " + std::to_string(accepted) + " " + s(payload) +
                      " " + s(origin_addr) + " fmtp=" + s(fmtp));
    // Refuses with a negative value where the audio callback uses 1, so both signs are exercised
    // as a refusal.
    return r.refused.count(payload) ? -5 : 0;
}
int accept_other(negotiation_ctx_t *ctx, const char *type, const char *port, const char *nports,
                 const char *payload) {
    Recorder &r = Recorder::of(ctx);
    r.calls.push_back("other " + s(type) + " " + s(port) + " " + s(nports) + " " + s(payload));
    return r.refused.count(payload) ? 1 : 0;
}
char *other_port(negotiation_ctx_t *ctx, int media_position) {
    Recorder &r = Recorder::of(ctx);
    r.calls.push_back("port " + std::to_string(media_position));
    // Hands out a new copy on every call, so the recorder's own text is never given away.
    return dup(r.other_port);
}

// The session part of every offer below.
std::string offer(const std::string &media, const std::string &version = "0") {
    return "v=" + version +
           "\r\no=peer 2890844526 2890842807 IN IP4 203.0.113.5\r\ns=Talk\r\nc=IN IP4 203.0.113.5\r\n"
           "t=2873397496 2873404696\r\n" +
           media;
}

// Runs offers against one fixed configuration: three audio payloads, one video payload and one
// other payload, with all callbacks recording. Tests change the configuration or recorder_ first
// and then call answer(), which leaves the reparsed result in answer_ and the callback trace in
// recorder_.calls.
class AnswerTest : public NegotiationTest {
protected:
    void SetUp() override {
        NegotiationTest::SetUp();
        set_origin_and_connection();
        // This and the setters below take no context: the configuration stands apart from ctx_,
        // and a test can change it between two answers without a new context.
        negotiation_set_audio_port(dup("4000"));
        negotiation_set_video_port(dup("5000"));
        ASSERT_EQ(add_audio("0", "0 PCMU/8000"), 0);
        ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
        ASSERT_EQ(add_audio("101", "101 telephone-event/8000"), 0);
        ASSERT_EQ(add_video("99", "99 H264/90000", "99 profile-level-id=42e01f"), 0);
        ASSERT_EQ(add_other("t38", "udptl"), 0);
        negotiation_set_cb_session_fill_1(fill1);
        negotiation_set_cb_session_fill_2(fill2);
        negotiation_set_cb_session_fill_3(fill3);
        negotiation_set_cb_session_fill_4(fill4);
        negotiation_set_cb_session_attributes(session_attributes);
        negotiation_set_cb_accept_audio(accept_audio);
        negotiation_set_cb_accept_video(accept_video);
        negotiation_set_cb_accept_other(accept_other);
        negotiation_set_cb_other_port(other_port);
        ASSERT_EQ(negotiation_ctx_init(&ctx_), 0);
        // Set once here, although answer() clears the context before each run; the callbacks
        // depend on the pointer surviving that.
        negotiation_ctx_set_app(ctx_, &recorder_);
    }
    void TearDown() override {
        answer_.reset();
        // Frees what the context holds; the struct itself takes the separate com_free that
        // follows. Both come before the base class TearDown.
        negotiation_ctx_free(ctx_);
        com_free(ctx_);
        NegotiationTest::TearDown();
    }

    // Answers the offer text; on 200 the answer's printed text is parsed back into answer_.
    int answer(const std::string &text) {
        // Drops the offer and answer of the previous run but leaves the struct usable, so one test
        // can answer many offers. The refused set and other_port are not reset here and carry over
        // to the next call.
        negotiation_ctx_free(ctx_);
        answer_.reset();
        recorder_.calls.clear();
        sdp_message_t *remote = parse_sdp(text);
        EXPECT_NE(remote, nullptr) << text;
        // The context holds the offer from here on, so the tests do not free it themselves.
        negotiation_ctx_set_remote_sdp(ctx_, remote);
        const int code = negotiation_answer(ctx_);
        if (code == 200) {
            EXPECT_NE(ctx_->local_sdp, nullptr);
            // Checks go through print and parse, so a test sees what a peer would read and not
            // just the in-memory object. The text is kept as a member to be shown when it does not
            // parse.
            answer_text_ = print_sdp(ctx_->local_sdp);
            answer_.reset(parse_sdp(answer_text_));
            EXPECT_NE(answer_.sdp, nullptr) << "the answer must parse back:\n" << answer_text_;
        } else {
            // Any code but 200 must leave no half-built answer behind in the context.
            EXPECT_EQ(ctx_->local_sdp, nullptr);
        }
        return code;
    }

    Recorder recorder_;
    negotiation_ctx_t *ctx_ = nullptr;
    // Owns the reparsed copy, which is a different object from ctx_->local_sdp and lasts until the
    // next answer() or TearDown.
    Sdp answer_;
    std::string answer_text_;
};

// The offer's list is walked from the left and the first payload passing both tests wins. In the
// last case 97 and 3 are not configured, 101 is, and 0 is never reached even though it is
// configured as well.
TEST_F(AnswerTest, AudioLineTakesTheFirstOfferedPayloadThatIsConfiguredAndApproved) {
    struct {
        const char *media;
        std::set<std::string> refused;
        const char *payload;  // the answer line's one payload
        const char *rtpmap;
    } cases[] = {
        {"m=audio 49170 RTP/AVP 0 8\r\n", {}, "0", "0 PCMU/8000"},
        {"m=audio 49170 RTP/AVP 8 0\r\n", {}, "8", "8 PCMA/8000"},  // the offer's order decides
        {"m=audio 49170 RTP/AVP 0 8\r\n", {"0"}, "8", "8 PCMA/8000"},
        {"m=audio 49170 RTP/AVP 97 3 101 0\r\n", {}, "101", "101 telephone-event/8000"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Assigned in every round, also when empty, because answer() keeps the set: the "0"
        // refused in the third case would otherwise still apply in the fourth.
        recorder_.refused = cases[i].refused;
        ASSERT_EQ(answer(offer(cases[i].media)), 200) << "case " << i;
        ASSERT_EQ(media_lines(answer_.sdp), 1);
        EXPECT_EQ(s(sdp_media_type_get(answer_.sdp, 0)), "audio");
        EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "4000") << "the configured audio port";
        EXPECT_EQ(s(sdp_media_proto_get(answer_.sdp, 0)), "RTP/AVP");
        EXPECT_EQ(payloads(answer_.sdp, 0), Names{cases[i].payload}) << "case " << i;
        EXPECT_EQ(attr_names(answer_.sdp, 0), Names{"rtpmap"});
        EXPECT_EQ(s(sdp_attr_value_get(answer_.sdp, 0, 0)), cases[i].rtpmap);
    }
    // Every callback call of the last case: the count argument stays 0, the
    // origin address is the offer's, unknown payloads are never offered to it.
    EXPECT_EQ(recorder_.calls, (Names{"fill1", "fill2", "fill3", "fill4", "attributes -1 after t=2873397496",
                                      "audio 49170 (null) 0 101 203.0.113.5"}));
}

TEST_F(AnswerTest, SessionLinesComeFromTheConfigurationAndTheOffer) {
    // The "/2" is there to show that a port count reaches the callback but is not copied into the
    // answer.
    ASSERT_EQ(answer(offer("m=audio 49170/2 RTP/AVP 0\r\n")), 200);
    const sdp_message_t *a = answer_.sdp;
    EXPECT_EQ(s(a->version), "0");
    // User name, session id and address are the configured ones, while the session name and both
    // times below repeat the offer.
    EXPECT_EQ(s(a->origin_username), "kestrum");
    EXPECT_EQ(s(a->origin_session_id), "1001");
    EXPECT_EQ(s(a->origin_addr), "192.0.2.1");
    EXPECT_EQ(s(a->session_name), "Talk");
    EXPECT_EQ(connections(a, -1), Names{"IN IP4 192.0.2.1"});
    EXPECT_EQ(s(sdp_time_start_get(a, 0)), "2873397496");
    EXPECT_EQ(s(sdp_time_stop_get(a, 0)), "2873404696");
    EXPECT_EQ(s(sdp_media_nports_get(a, 0)), "(null)") << "the answer line has no port count";
    // Read as port 49170, port count 2, accepted count 0, payload 0, then the offer's origin
    // address.
    EXPECT_EQ(recorder_.calls.back(), "audio 49170 2 0 0 203.0.113.5");
    EXPECT_EQ(s(sdp_media_type_get(ctx_->remote_sdp, 0)), "audio") << "the offer stays in the context";

    // Without a configured connection network type there is no session-level c= line;
    // an offer without s= line is answered with "s=-" (the line is mandatory).
    negotiation_set_c_nettype(nullptr);
    // Written out by hand because offer() always adds the o=, s= and c= lines, and this case needs
    // an offer without them.
    ASSERT_EQ(answer("v=0\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0\r\n"), 200);
    EXPECT_TRUE(connections(answer_.sdp, -1).empty());
    EXPECT_EQ(s(answer_.sdp->session_name), "-");
    EXPECT_EQ(s(sdp_time_start_get(answer_.sdp, 0)), "0");
}

// A second line of the same type is rejected but keeps its place, so line i of the answer still
// belongs to line i of the offer. That is why four lines are expected although two are accepted.
TEST_F(AnswerTest, OnlyOneAudioAndOneVideoPayloadInAll) {
    ASSERT_EQ(answer(offer("m=audio 49170 RTP/AVP 0 8\r\nm=audio 49180 RTP/AVP 8 0\r\n"
                           "m=video 51372 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n"
                           "m=video 51382 RTP/AVP 99\r\n")),
              200);
    ASSERT_EQ(media_lines(answer_.sdp), 4);
    EXPECT_EQ(payloads(answer_.sdp, 0), Names{"0"});
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "4000");
    // Second audio line: rejected with port 0, naming the offer's first format of that line.
    EXPECT_EQ(payloads(answer_.sdp, 1), Names{"8"});
    // The line offers 8 and 0, both configured, so port 0 can only come from the audio line
    // accepted before it.
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 1)), "0");
    EXPECT_TRUE(attr_names(answer_.sdp, 1).empty());
    EXPECT_EQ(payloads(answer_.sdp, 2), Names{"99"});
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 2)), "5000");
    EXPECT_EQ(payloads(answer_.sdp, 3), Names{"99"});
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 3)), "0");
    // The second lines are not offered to the callbacks at all.
    int audio_calls = 0;
    // rfind with position 0 matches only at the start, so this adds 1 for each call beginning with
    // "audio". The "attributes" entry shares just the first letter and is not counted.
    for (const std::string &call : recorder_.calls) audio_calls += call.rfind("audio", 0) == 0;
    EXPECT_EQ(audio_calls, 1);
}

TEST_F(AnswerTest, Codes) {
    // The codes fall into three groups: 406 for a version that does not begin with 0, 415 when no
    // media line can be accepted, and -1 for an offer that cannot be answered at all. "10" begins
    // with 1 and gives 406, while "01" begins with 0 and passes.
    struct {
        std::string offer;
        int code;
    } cases[] = {
        {offer("m=audio 49170 RTP/AVP 0\r\n", "1"), 406},
        {offer("m=audio 49170 RTP/AVP 0\r\n", "10"), 406},
        {offer("m=audio 49170 RTP/AVP 0\r\n", "01"), 200},  // only the first character counts
        {offer(""), 415},                                    // no media line
        {offer("m=application 9 TCP/MRCPv2 1\r\n"), 415},    // a type without configured payloads
        {offer("m=audio 49170 RTP/AVP 3 97\r\n"), 415},      // nothing configured
        {"v=0\r\no=peer 1 1 IN IP4 203.0.113.5\r\ns=-\r\nm=audio 49170 RTP/AVP 0\r\n", -1},  // no t= line
    };
    // The checks are not fatal, so one wrong code does not hide the cases after it. For each code
    // other than 200, answer() also checks that no local SDP was left.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answer(cases[i].offer), cases[i].code) << "case " << i;

    // A refusing callback or none at all: 415.
    recorder_.refused = {"0", "8"};
    EXPECT_EQ(answer(offer("m=audio 49170 RTP/AVP 0 8\r\n")), 415);
    recorder_.refused.clear();
    // The refused set is cleared first, so the missing callback is the only reason left for the
    // 415.
    negotiation_set_cb_accept_audio(nullptr);
    EXPECT_EQ(answer(offer("m=audio 49170 RTP/AVP 0 8\r\nm=audio 49172 RTP/AVP 0\r\n")), 415);

    // No context, no remote SDP.
    EXPECT_EQ(negotiation_answer(nullptr), -1);
    // Clearing the context removes its remote SDP, so the next call has a context but no offer.
    // TearDown clears it again, so a second negotiation_ctx_free has to be harmless.
    negotiation_ctx_free(ctx_);
    EXPECT_EQ(negotiation_answer(ctx_), -1);
}

TEST_F(AnswerTest, MediaLineWithoutTypeFails) {
    sdp_message_t *remote = parse_sdp(offer("m=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 99\r\n"));
    ASSERT_NE(remote, nullptr);
    // Position 1 is the video line. The audio line before it is acceptable, which shows that one
    // broken line fails the whole answer instead of being skipped.
    auto *video = static_cast<sdp_media_t *>(list_get(&remote->media, 1));
    // The text is released before the pointer is cleared, otherwise the block would leak.
    com_free(video->type);
    video->type = nullptr;
    // Goes to the context directly, since answer() takes text and a line without a type has to be
    // made by hand.
    negotiation_ctx_set_remote_sdp(ctx_, remote);
    EXPECT_EQ(negotiation_answer(ctx_), -1);
    EXPECT_EQ(ctx_->local_sdp, nullptr);
}

TEST_F(AnswerTest, OtherMediaTypes) {
    // Every configured and approved payload, no attribute, the port from cb_other_port.
    ASSERT_EQ(add_other("t140", "RTP/AVP"), 0);
    // Unlike audio and video, such a line keeps all accepted payloads: t38 and t140 are configured
    // and stay, x is not and drops out.
    ASSERT_EQ(answer(offer("m=image 6000 udptl t38 t140 x\r\n")), 200);
    EXPECT_EQ(payloads(answer_.sdp, 0), (Names{"t38", "t140"}));
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "7000");
    EXPECT_TRUE(attr_names(answer_.sdp, 0).empty());
    // Entries 0 to 3 are the fill callbacks and entry 4 the attributes call, so index 5 is the
    // first media callback. t140 follows at 6 and the port request comes last, after the payloads
    // are settled.
    EXPECT_EQ(recorder_.calls[5], "other image 6000 (null) t38");
    EXPECT_EQ(recorder_.calls.back(), "port 0");

    // The callback is asked with the line's position in the answer.
    ASSERT_EQ(answer(offer("m=audio 49170 RTP/AVP 0\r\nm=image 6000 udptl t38\r\n")), 200);
    // The audio line holds position 0 and takes its port from the configuration, so the callback
    // is asked for the image line alone.
    EXPECT_EQ(recorder_.calls.back(), "port 1");
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 1)), "7000");

    // "audio2" is matched against the audio list but is not exactly "audio".
    ASSERT_EQ(answer(offer("m=audio2 49170 RTP/AVP 8\r\n")), 200);
    // Choosing the payload and choosing the port treat the type differently: 8 comes from the
    // audio entries, yet the port is the callback's 7000 and not the audio port 4000.
    EXPECT_EQ(payloads(answer_.sdp, 0), Names{"8"});
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "7000");

    // A NULL port from the callback, or no callback: port "0", the line still counts.
    recorder_.other_port = nullptr;
    ASSERT_EQ(answer(offer("m=image 6000 udptl t38\r\n")), 200);
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "0");
    negotiation_set_cb_other_port(nullptr);
    ASSERT_EQ(answer(offer("m=image 6000 udptl t38\r\n")), 200);
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "0");
    EXPECT_EQ(payloads(answer_.sdp, 0), Names{"t38"});

    // Refused or without callback: rejected.
    recorder_.refused = {"t38"};
    // The refused payload was the offer's only one, so no line is left and the whole answer turns
    // into 415.
    EXPECT_EQ(answer(offer("m=image 6000 udptl t38\r\n")), 415);
    negotiation_set_cb_accept_other(nullptr);
    // Cleared so that the 415 below is due to the missing callback and not to the refusal.
    recorder_.refused.clear();
    EXPECT_EQ(answer(offer("m=image 6000 udptl t38\r\n")), 415);
}

TEST_F(AnswerTest, VideoFmtpHandling) {
    // The null third argument configures a payload without fmtp, needed for the second part of
    // this test.
    ASSERT_EQ(add_video("31", "31 H261/90000", nullptr), 0);
    // The callback sees the offer's fmtp of the payload; the answer carries the configured attributes.
    ASSERT_EQ(answer(offer("m=video 51372 RTP/AVP 98 99\r\na=rtpmap:98 VP8/90000\r\na=rtpmap:99 H264/90000\r\n"
                           "a=fmtp:98 max-fr=30\r\na=fmtp:99 profile-level-id=42801e\r\n")),
              200);
    // 98 is not configured, so the callback is asked about 99 alone, and with the fmtp of 99
    // although that of 98 comes first in the offer.
    EXPECT_EQ(recorder_.calls.back(), "video 51372 (null) 0 99 203.0.113.5 fmtp=99 profile-level-id=42801e");
    EXPECT_EQ(payloads(answer_.sdp, 0), Names{"99"});
    EXPECT_EQ(s(sdp_media_port_get(answer_.sdp, 0)), "5000");
    EXPECT_EQ(attr_names(answer_.sdp, 0), (Names{"rtpmap", "fmtp"}));
    EXPECT_EQ(s(sdp_attr_value_get(answer_.sdp, 0, 0)), "99 H264/90000");
    // The configured 42e01f is sent, not the 42801e from the offer: the offered value serves the
    // callback's decision and is not echoed.
    EXPECT_EQ(s(sdp_attr_value_get(answer_.sdp, 0, 1)), "99 profile-level-id=42e01f");

    // No fmtp for the payload: NULL; an entry without fmtp value adds none.
    ASSERT_EQ(answer(offer("m=video 51372 RTP/AVP 31\r\na=rtpmap:31 H261/90000\r\n")), 200);
    EXPECT_EQ(recorder_.calls.back(), "video 51372 (null) 0 31 203.0.113.5 fmtp=(null)");
    EXPECT_EQ(attr_names(answer_.sdp, 0), Names{"rtpmap"});

    // A refused video payload leaves the next one to be examined.
    recorder_.refused = {"99"};
    // The offer has no rtpmap lines here, so the payload number alone is enough to find the
    // configured entry.
    ASSERT_EQ(answer(offer("m=video 51372 RTP/AVP 99 31\r\n")), 200);
    EXPECT_EQ(payloads(answer_.sdp, 0), Names{"31"});
}

// The search goes from a position in the m= line to the payload there, and then to the fmtp whose
// first token equals it. Position 2 is payload 97, whose fmtp is attribute 5 counting all a= lines
// from 0, so payload order and attribute order are independent.
TEST(NegotiationFindFmtp, FormatTokenMustBeThePayload) {
    // Taken before parsing because this test runs without the fixture and does its own leak check
    // at the end.
    const std::size_t blocks = com_live_blocks();
    Sdp sdp(parse_sdp(
        "v=0\r\ns=-\r\nm=video 5000 RTP/AVP 1 101 97 96 34\r\n"
        "a=rtpmap:101 X/90000\r\na=fmtp:101 for-101\r\n"      // 1 must not take 101's
        "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n"  // rtpmap and fmtp lines apart
        "a=fmtp:96 for-96\r\na=fmtp:97 for-97\r\na=fmtp:34\r\n"));
    ASSERT_NE(sdp.sdp, nullptr);
    struct {
        // Five payloads take positions 0 to 4, so 5 is past the end and yields NULL. Position 0 is
        // payload 1, which has no fmtp and must not match the line of 101. Position 4 has an fmtp
        // without parameters, so its value is just "34".
        int payload_pos;
        const char *fmtp;
    } cases[] = {{0, nullptr}, {1, "101 for-101"}, {2, "97 for-97"}, {3, "96 for-96"}, {4, "34"}, {5, nullptr}};
    // s() turns NULL into a printable text, so missing and present results are compared as strings
    // in the same way.
    for (const auto &c : cases)
        EXPECT_EQ(s(negotiation_find_fmtp(sdp.sdp, 0, c.payload_pos)), s(c.fmtp)) << "position " << c.payload_pos;
    // The SDP has a single media line, so index 1 is out of range.
    EXPECT_EQ(negotiation_find_fmtp(sdp.sdp, 1, 0), nullptr);
    EXPECT_EQ(negotiation_find_fmtp(nullptr, 0, 0), nullptr);
    // The text belongs to the SDP object.
    EXPECT_EQ(negotiation_find_fmtp(sdp.sdp, 0, 2), sdp_attr_value_get(sdp.sdp, 0, 5));
    // Must come before the count, as the parsed SDP still holds blocks until then.
    sdp.reset();
    EXPECT_EQ(com_live_blocks(), blocks);
}

TEST_F(AnswerTest, MediaLevelConnectionLinesFromTheEntries) {
    // The entries from SetUp have no address of their own, so they make way for entries that do.
    negotiation_remove_all_payloads();
    ASSERT_EQ(add_audio("0", nullptr, "198.51.100.10"), 0);  // static payload, no rtpmap
    ASSERT_EQ(add_audio("8", "8 PCMA/8000", "198.51.100.11"), 0);
    ASSERT_EQ(add_video("31", nullptr, nullptr, "198.51.100.12"), 0);
    ASSERT_EQ(add_other("t38", "udptl", "198.51.100.13"), 0);
    ASSERT_EQ(add_other("t140", "udptl", "198.51.100.14"), 0);
    ASSERT_EQ(add_other("x", "udptl"), 0);
    struct {
        const char *media;
        Names payloads;
        Names attributes;
        Names connections;
    } cases[] = {
        {"m=audio 49170 RTP/AVP 0\r\n", {"0"}, {}, {"IN IP4 198.51.100.10"}},
        {"m=audio 49170 RTP/AVP 8\r\n", {"8"}, {"rtpmap"}, {"IN IP4 198.51.100.11"}},
        {"m=video 49170 RTP/AVP 31\r\n", {"31"}, {}, {"IN IP4 198.51.100.12"}},
        {"m=image 6000 udptl x t140 t38\r\n", {"x", "t140", "t38"}, {}, {"IN IP4 198.51.100.14"}},  // one per line
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(answer(offer(cases[i].media)), 200) << "case " << i;
        EXPECT_EQ(payloads(answer_.sdp, 0), cases[i].payloads) << "case " << i;
        EXPECT_EQ(attr_names(answer_.sdp, 0), cases[i].attributes) << "case " << i;
        EXPECT_EQ(connections(answer_.sdp, 0), cases[i].connections) << "case " << i;
        // The session-level line stays in place beside the media-level one.
        EXPECT_EQ(connections(answer_.sdp, -1), Names{"IN IP4 192.0.2.1"});
    }
}

TEST_F(AnswerTest, PartsOnTheirOwn) {
    Sdp remote(parse_sdp(offer("m=audio 49170 RTP/AVP 8\r\nm=image 6000 udptl t38\r\n")));
    ASSERT_NE(remote.sdp, nullptr);
    // This local hides the fixture's answer() in this test, which calls the two halves itself.
    Sdp answer;
    ASSERT_EQ(sdp_init(&answer.sdp), 0);
    // The media half runs before the session half here, while the callback trace of a full answer
    // shows session callbacks first; the halves must work in either order.
    ASSERT_EQ(negotiation_answer_media(ctx_, remote.sdp, &answer.sdp), 0);
    // Lines with port 0 and the accepted payloads; ports are given by negotiation_answer only.
    ASSERT_EQ(media_lines(answer.sdp), 2);
    EXPECT_EQ(s(sdp_media_port_get(answer.sdp, 0)), "0");
    EXPECT_EQ(payloads(answer.sdp, 0), Names{"8"});
    EXPECT_EQ(payloads(answer.sdp, 1), Names{"t38"});
    // Fills the same object that already holds the media lines, so it must add to it and not start
    // over.
    ASSERT_EQ(negotiation_answer_session(ctx_, remote.sdp, &answer.sdp), 0);
    EXPECT_EQ(s(answer.sdp->session_name), "Talk");
    Sdp back(parse_sdp(print_sdp(answer.sdp)));
    EXPECT_NE(back.sdp, nullptr);

    // Two kinds of missing target are tried: a valid pointer to a null SDP, and a null pointer in
    // its place. Both must give -1.
    sdp_message_t *none = nullptr;
    EXPECT_EQ(negotiation_answer_session(ctx_, remote.sdp, &none), -1);
    EXPECT_EQ(negotiation_answer_media(ctx_, remote.sdp, &none), -1);
    EXPECT_EQ(negotiation_answer_session(ctx_, remote.sdp, nullptr), -1);
    EXPECT_EQ(negotiation_answer_media(ctx_, nullptr, &answer.sdp), -1);
}

// Every allocation of an answer fails in turn: -1, the context unchanged, nothing leaked.
TEST_F(AnswerTest, AllocationFailures) {
    // The offer mixes an accepted audio line, a rejected second one, a video line with attributes
    // and an image line, so that failures strike in all of these paths.
    sdp_message_t *remote = parse_sdp(offer("m=audio 49170 RTP/AVP 0 8\r\nm=audio 49180 RTP/AVP 8\r\n"
                                            "m=video 51372 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n"
                                            "m=image 6000 udptl t38\r\n"));
    ASSERT_NE(remote, nullptr);
    negotiation_ctx_set_remote_sdp(ctx_, remote);
    // Counted after the context has taken the offer, so it is the level to which every failed
    // attempt must return.
    const std::size_t blocks = com_live_blocks();
    int n = 0;
    for (;; ++n) {
        // Each round lets the failure strike one allocation later than the round before, until an
        // answer needs no more than n and succeeds.
        com_fail_after(n);
        const int code = negotiation_answer(ctx_);
        // Switched off before anything is checked, so that later allocations, such as those for
        // printing and parsing, are not hit.
        com_fail_after(-1);
        if (code == 200) break;
        ASSERT_EQ(code, -1) << "n=" << n;
        EXPECT_EQ(ctx_->local_sdp, nullptr) << "n=" << n;
        // Fatal, because a leak in one round would shift the count for all the rounds after it.
        ASSERT_EQ(com_live_blocks(), blocks) << "n=" << n;
    }
    // Guards against an empty pass: if the injected failures had no effect, the loop would end at
    // n = 0 with nothing tested.
    EXPECT_GT(n, 20);
    // The same context went through all the failed attempts, so a complete answer here shows that
    // none of them damaged the stored offer.
    Sdp back(parse_sdp(print_sdp(ctx_->local_sdp)));
    ASSERT_NE(back.sdp, nullptr);
    EXPECT_EQ(media_lines(back.sdp), 4);
    EXPECT_EQ(payloads(back.sdp, 2), Names{"99"});
}

}  // namespace
}  // namespace kestrum::test
