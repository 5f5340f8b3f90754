// Putting media on hold and taking it off hold.
#include "negotiation_fixture.h"

namespace kestrum::test {
namespace {

const std::string kHead = "v=0\r\no=peer 1 1 IN IP4 203.0.113.5\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\n";

// The direction-relevant state of an SDP: the attribute names of the session
// and of every media line, as "session | line 0 | line 1".
std::string directions(const sdp_message_t *sdp) {
    std::string out;
    for (int m = -1; m == -1 || !sdp_media_eol(sdp, m); ++m) {
        if (m >= 0) out += " |";
        for (const std::string &name : attr_names(sdp, m)) out += " " + name;
    }
    return out;
}

struct HoldCase {
    const char *body;  // after kHead
    const char *held;  // directions after negotiation_put_on_hold
    const char *resumed;  // directions after negotiation_take_off_hold on the held SDP
};

const HoldCase kCases[] = {
    // No direction at all: one session-level sendonly.
    {"m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", " sendonly | rtpmap", " sendrecv | rtpmap"},
    // A line's recvonly becomes sendonly; nothing added.
    {"m=audio 4000 RTP/AVP 0\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n", " | sendonly rtpmap",
     " | sendrecv rtpmap"},
    // A line's sendrecv would override a session-level sendonly: it becomes sendonly itself.
    {"m=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n", " | sendonly", " | sendrecv"},
    // Already on hold at session level: nothing added.
    {"a=sendonly\r\nm=audio 4000 RTP/AVP 0\r\n", " sendonly |", " sendrecv |"},
    {"a=sendrecv\r\nm=audio 4000 RTP/AVP 0\r\n", " sendonly |", " sendrecv |"},
    // One line with its own direction, one without: the session level covers the second.
    {"m=audio 4000 RTP/AVP 0\r\na=sendonly\r\nm=video 5000 RTP/AVP 31\r\n", " sendonly | sendonly |",
     " sendrecv | sendrecv |"},
    // Every line with its own: nothing added. Other attributes stay.
    {"a=tool:x\r\nm=audio 4000 RTP/AVP 0\r\na=recvonly\r\nm=video 5000 RTP/AVP 31\r\na=inactive\r\na=sendonly\r\n",
     " tool | sendonly | inactive sendonly", " tool | sendrecv | inactive sendrecv"},
    // No media line: the session level.
    {"", " sendonly", " sendrecv"},
    // An inactive stream stays inactive (RFC 3264 8.4) and is a direction of its own:
    // no sendonly beside a session-level inactive, none for a line that is inactive.
    {"a=inactive\r\nm=audio 4000 RTP/AVP 0\r\n", " inactive |", " inactive |"},
    {"m=audio 4000 RTP/AVP 0\r\na=inactive\r\n", " | inactive", " | inactive"},
    {"m=audio 4000 RTP/AVP 0\r\na=inactive\r\nm=video 5000 RTP/AVP 31\r\n", " sendonly | inactive |",
     " sendrecv | inactive |"},
};

TEST(NegotiationHold, PutOnHoldAndTakeOffHold) {
    const std::size_t blocks = com_live_blocks();
    for (const HoldCase &c : kCases) {
        Sdp sdp(parse_sdp(kHead + c.body));
        ASSERT_NE(sdp.sdp, nullptr) << c.body;
        const std::string rtpmap_before = s(sdp_attr_value_get(sdp.sdp, 0, 1));
        EXPECT_EQ(negotiation_put_on_hold(sdp.sdp), 0);
        EXPECT_EQ(directions(sdp.sdp), c.held) << c.body;
        // A second hold changes nothing.
        const std::string held_text = print_sdp(sdp.sdp);
        EXPECT_EQ(negotiation_put_on_hold(sdp.sdp), 0);
        EXPECT_EQ(print_sdp(sdp.sdp), held_text) << c.body;
        // The held SDP prints and parses back the same.
        Sdp back(parse_sdp(held_text));
        ASSERT_NE(back.sdp, nullptr) << held_text;
        EXPECT_EQ(directions(back.sdp), c.held);
        EXPECT_EQ(negotiation_take_off_hold(sdp.sdp), 0);
        EXPECT_EQ(directions(sdp.sdp), c.resumed) << c.body;
        EXPECT_EQ(s(sdp_attr_value_get(sdp.sdp, 0, 1)), rtpmap_before) << "values are never touched";
    }
    EXPECT_EQ(com_live_blocks(), blocks);
}

TEST(NegotiationHold, TakeOffHoldWithoutDirectionsChangesNothing) {
    Sdp sdp(parse_sdp(kHead + "a=recvonlyx:1\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=fmtp:0 sendonly\r\n"));
    ASSERT_NE(sdp.sdp, nullptr);
    const std::string before = print_sdp(sdp.sdp);
    EXPECT_EQ(negotiation_take_off_hold(sdp.sdp), 0);
    EXPECT_EQ(print_sdp(sdp.sdp), before);
    EXPECT_EQ(negotiation_take_off_hold(nullptr), 0);
    EXPECT_EQ(negotiation_put_on_hold(nullptr), 0);
}

TEST(NegotiationHold, AllocationFailureWhenAddingTheAttribute) {
    const std::size_t blocks = com_live_blocks();
    Sdp sdp(parse_sdp(kHead + "m=audio 4000 RTP/AVP 0\r\na=sendrecv\r\nm=audio 4002 RTP/AVP 0\r\n"));
    ASSERT_NE(sdp.sdp, nullptr);
    int n = 0;
    for (;; ++n) {
        com_fail_after(n);
        const int rc = negotiation_put_on_hold(sdp.sdp);
        com_fail_after(-1);
        if (rc == 0) break;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(directions(sdp.sdp), " | sendonly |") << "renamed, nothing added";
    }
    EXPECT_GE(n, 1);
    EXPECT_EQ(directions(sdp.sdp), " sendonly | sendonly |");
    sdp.reset();
    EXPECT_EQ(com_live_blocks(), blocks);
}

}  // namespace
}  // namespace kestrum::test
