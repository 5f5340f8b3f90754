// The negotiation configuration, its payload lists and the context.
#include <cstring>

#include "negotiation_fixture.h"

namespace kestrum::test {
namespace {

using TextSetter = int (*)(char *);
// Entry i belongs to entry i of kTextFields, and the tests call setter i and then read field i. A
// new setter needs its field added at the same position of the other table.
constexpr TextSetter kTextSetters[] = {
    negotiation_set_o_username, negotiation_set_o_session_id, negotiation_set_o_session_version,
    negotiation_set_o_nettype,  negotiation_set_o_addrtype,   negotiation_set_o_addr,
    negotiation_set_c_nettype,  negotiation_set_c_addrtype,   negotiation_set_c_addr,
    negotiation_set_c_ttl,      negotiation_set_c_addr_count, negotiation_set_audio_port,
    negotiation_set_video_port,
};

// The field of the configuration each setter of kTextSetters fills.
char *negotiation_t::*const kTextFields[] = {
    &negotiation_t::o_username, &negotiation_t::o_session_id, &negotiation_t::o_session_version,
    &negotiation_t::o_nettype,  &negotiation_t::o_addrtype,   &negotiation_t::o_addr,
    &negotiation_t::c_nettype,  &negotiation_t::c_addrtype,   &negotiation_t::c_addr,
    &negotiation_t::c_ttl,      &negotiation_t::c_addr_count, &negotiation_t::audio_port,
    &negotiation_t::video_port,
};
// Only the lengths are compared here. A swapped pair compiles, and shows up when a test finds
// field i without the text that setter i was given.
static_assert(std::size(kTextSetters) == std::size(kTextFields));

// The callbacks from here to spare serve as distinct addresses with the right signatures. This
// file stores and compares them, so their results play no part in its checks.
int fill(negotiation_ctx_t *, sdp_message_t *) { return 0; }
int attributes(negotiation_ctx_t *, sdp_message_t *, int) { return 0; }
int accept_audio(negotiation_ctx_t *, const char *, const char *, int, const char *, const char *) { return 0; }
int accept_video(negotiation_ctx_t *, const char *, const char *, int, const char *, const char *, const char *) {
    return 0;
}
int accept_other(negotiation_ctx_t *, const char *, const char *, const char *, const char *) { return 0; }
char *other_port(negotiation_ctx_t *, int) { return nullptr; }
void spare() {}

// Calls every callback setter with a callback (or NULL) and checks each result.
void set_all_callbacks(bool clear, int expected) {
    // With clear set, NULL is the value to store, not an error: a configuration answers 0 for it
    // just as for a callback. Without a configuration the expected result is -1.
    EXPECT_EQ(negotiation_set_cb_session_fill_1(clear ? nullptr : fill), expected);
    EXPECT_EQ(negotiation_set_cb_session_fill_2(clear ? nullptr : fill), expected);
    EXPECT_EQ(negotiation_set_cb_session_fill_3(clear ? nullptr : fill), expected);
    EXPECT_EQ(negotiation_set_cb_session_fill_4(clear ? nullptr : fill), expected);
    EXPECT_EQ(negotiation_set_cb_session_attributes(clear ? nullptr : attributes), expected);
    EXPECT_EQ(negotiation_set_cb_accept_audio(clear ? nullptr : accept_audio), expected);
    EXPECT_EQ(negotiation_set_cb_accept_video(clear ? nullptr : accept_video), expected);
    EXPECT_EQ(negotiation_set_cb_accept_other(clear ? nullptr : accept_other), expected);
    EXPECT_EQ(negotiation_set_cb_spare_1(clear ? nullptr : spare), expected);
    EXPECT_EQ(negotiation_set_cb_spare_2(clear ? nullptr : spare), expected);
    EXPECT_EQ(negotiation_set_cb_other_port(clear ? nullptr : other_port), expected);
}

// Every operation that needs the configuration refuses to work without one.
void expect_all_refused() {
    for (std::size_t i = 0; i < std::size(kTextSetters); ++i) {
        // Each setter gets a block of its own. A refusing setter must neither keep nor free it,
        // since the com_free below releases it in any case.
        char *text = dup("x");
        EXPECT_EQ(kTextSetters[i](text), -1) << "setter " << i;
        com_free(text);  // not taken over
    }
    // Real callbacks are passed, so that the missing configuration is the reason for the -1.
    set_all_callbacks(false, -1);
    // One block is offered to three adders in turn, which works because a refused add leaves its
    // texts with the caller. It must not be NULL: a missing payload text is a reason for -1 of its
    // own and would hide the one meant here.
    char *payload = dup("0");
    EXPECT_EQ(negotiation_add_audio_payload(payload, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
              -1);
    EXPECT_EQ(negotiation_add_video_payload(payload, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr),
              -1);
    EXPECT_EQ(negotiation_add_other_payload(payload, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
              -1);
    com_free(payload);
    EXPECT_EQ(negotiation_remove_audio_payloads(), -1);
    EXPECT_EQ(negotiation_remove_video_payloads(), -1);
    EXPECT_EQ(negotiation_remove_other_payloads(), -1);
    negotiation_remove_all_payloads();
    EXPECT_EQ(negotiation_find_audio_payload("0"), nullptr);
    EXPECT_EQ(negotiation_find_video_payload("0"), nullptr);
    EXPECT_EQ(negotiation_find_other_payload("0"), nullptr);
    EXPECT_EQ(negotiation_offer_text(), nullptr);
    // A zeroed record is enough, but it has to be a real one, because a NULL endpoint gives NULL
    // even with a configuration.
    endpoint_media_t endpoint{};
    EXPECT_EQ(negotiation_offer_text_for_endpoint(&endpoint), nullptr);
    // The address is only a non-null marker and is not dereferenced. After the refused call the
    // pointer must be NULL, so that a caller who releases a partly built offer finds nothing to
    // release.
    sdp_message_t *offer = reinterpret_cast<sdp_message_t *>(&endpoint);  // must be overwritten
    // Both ports are given, which rules out a missing port as the cause of the refusal.
    EXPECT_EQ(negotiation_make_offer(nullptr, &offer, "4000", "5000"), -1);
    EXPECT_EQ(offer, nullptr);
    negotiation_ctx_t ctx{};
    // The guard owns the remote SDP and ctx merely points to it. Passing ctx to
    // negotiation_ctx_free here would release the SDP a second time when the guard goes out of
    // scope.
    Sdp remote(parse_sdp("v=0\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"));
    ctx.remote_sdp = remote.sdp;
    EXPECT_EQ(negotiation_answer(&ctx), -1);
    // The answer is initialised but empty, so the two calls below get valid objects and have only
    // the missing configuration to refuse for.
    Sdp answer;
    ASSERT_EQ(sdp_init(&answer.sdp), 0);
    EXPECT_EQ(negotiation_answer_session(&ctx, remote.sdp, &answer.sdp), -1);
    EXPECT_EQ(negotiation_answer_media(&ctx, remote.sdp, &answer.sdp), -1);
    negotiation_free();  // harmless without a configuration
}

// This is a plain TEST and not a TEST_F, because the fixture's SetUp already calls
// negotiation_init and the first half needs the state before that.
TEST(NegotiationConfig, LifeCycleAndSettersBeforeAndAfter) {
    const std::size_t blocks = com_live_blocks();
    // The configuration is shared by the whole process. A test that ended without negotiation_free
    // would make this check fail.
    ASSERT_EQ(config(), nullptr);
    expect_all_refused();

    ASSERT_EQ(negotiation_init(), 0);
    negotiation_t *cfg = config();
    ASSERT_NE(cfg, nullptr);
    // The second init must leave the first configuration in place, which is why config() is
    // compared with cfg next and not just with NULL.
    EXPECT_EQ(negotiation_init(), -1) << "a second configuration would lose the first";
    EXPECT_EQ(config(), cfg);
    EXPECT_EQ(list_size(cfg->audio_payloads), 0);
    EXPECT_EQ(list_size(cfg->video_payloads), 0);
    EXPECT_EQ(list_size(cfg->other_payloads), 0);
    for (std::size_t i = 0; i < std::size(kTextSetters); ++i) {
        // Checking for NULL on every turn also catches a setter that writes a neighbour's field:
        // had setter 3 filled field 5, turn 5 would find it occupied.
        EXPECT_EQ(cfg->*kTextFields[i], nullptr);
        char *text = dup("value");
        EXPECT_EQ(kTextSetters[i](text), 0) << "setter " << i;
        // EXPECT_EQ on two char pointers compares addresses. A setter that stored a copy would
        // fail here, and the block passed in would have no owner left.
        EXPECT_EQ(cfg->*kTextFields[i], text) << "setter " << i << " stores the text itself";
    }
    set_all_callbacks(false, 0);
    EXPECT_EQ(cfg->cb_session_fill_1, fill);
    EXPECT_EQ(cfg->cb_session_fill_4, fill);
    EXPECT_EQ(cfg->cb_session_attributes, attributes);
    EXPECT_EQ(cfg->cb_accept_audio, accept_audio);
    EXPECT_EQ(cfg->cb_accept_video, accept_video);
    EXPECT_EQ(cfg->cb_accept_other, accept_other);
    EXPECT_EQ(cfg->cb_spare_1, spare);
    EXPECT_EQ(cfg->cb_spare_2, spare);
    EXPECT_EQ(cfg->cb_other_port, other_port);
    // Every callback is set at this point, so a NULL afterwards can only come from this second
    // round.
    set_all_callbacks(true, 0);
    EXPECT_EQ(cfg->cb_accept_audio, nullptr);
    // The entry is left in its list on purpose, so that negotiation_free has list nodes, an entry
    // and its texts to release besides the thirteen setter texts.
    EXPECT_EQ(negotiation_add_audio_payload(dup("0"), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, dup("0 PCMU/8000")),
              0);

    negotiation_free();  // releases the texts and the payloads
    EXPECT_EQ(config(), nullptr);
    // The count equals the one taken before negotiation_init, so the configuration, its texts and
    // the payload entry are all accounted for.
    EXPECT_EQ(com_live_blocks(), blocks);
    // The same refusals as before the init must hold again. A configuration pointer left behind by
    // negotiation_free would let these calls reach released memory.
    expect_all_refused();
}

TEST_F(NegotiationTest, TextSettersReleaseTheTextTheyReplace) {
    negotiation_t *cfg = config();
    for (std::size_t i = 0; i < std::size(kTextSetters); ++i) {
        // The count is taken anew for each setter. Its field is NULL at the start of the turn and
        // NULL again at the end, so the turns do not affect one another.
        const std::size_t blocks = com_live_blocks();
        ASSERT_EQ(kTextSetters[i](dup("first")), 0);
        char *second = dup("second");
        // Two copies have been made by now, and storing the second must release the first: blocks
        // + 2 becomes blocks + 1.
        ASSERT_EQ(kTextSetters[i](second), 0);
        EXPECT_EQ(com_live_blocks(), blocks + 1) << "setter " << i << " keeps only the second text";
        EXPECT_STREQ(cfg->*kTextFields[i], "second");
        // A setter has to recognise the pointer it already holds. Releasing the old text before
        // storing the new one would leave the field pointing at a freed block, which the
        // comparison below would then read.
        ASSERT_EQ(kTextSetters[i](second), 0) << "setting the held text again keeps it";
        EXPECT_STREQ(cfg->*kTextFields[i], "second");
        // NULL clears the field and releases the held text, which brings the count from blocks + 1
        // back to blocks.
        ASSERT_EQ(kTextSetters[i](nullptr), 0);
        EXPECT_EQ(com_live_blocks(), blocks);
    }
}

TEST_F(NegotiationTest, PayloadLookupComparesWholeTexts) {
    // The text 101 is chosen for the cases below: 1 and 10 are prefixes of it, and 1010 starts
    // with it. A comparison cut to either length would accept one of them.
    ASSERT_EQ(add_audio("101", "101 telephone-event/8000"), 0);
    ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
    // A second entry with the same payload text is accepted. Its different rtpmap shows at the end
    // of the test which of the two a lookup returns.
    ASSERT_EQ(add_audio("8", "8 second/8000"), 0);
    ASSERT_EQ(add_video("99", "99 H264/90000", "99 profile-level-id=42e01f"), 0);
    ASSERT_EQ(add_other("t38", "udptl"), 0);
    struct {
        // The lookup is part of each case, so one table covers the three lists and can ask one
        // list for a text that only another holds.
        payload_t *(*find)(const char *);
        const char *text;
        bool found;
    } cases[] = {
        {negotiation_find_audio_payload, "101", true},
        {negotiation_find_audio_payload, "1", false},
        {negotiation_find_audio_payload, "10", false},
        {negotiation_find_audio_payload, "1010", false},
        {negotiation_find_audio_payload, "8", true},
        {negotiation_find_audio_payload, "08", false},
        {negotiation_find_audio_payload, "", false},
        {negotiation_find_audio_payload, nullptr, false},
        {negotiation_find_audio_payload, "99", false},  // each list on its own
        {negotiation_find_video_payload, "99", true},
        {negotiation_find_video_payload, "8", false},
        {negotiation_find_other_payload, "t38", true},
        {negotiation_find_other_payload, "T38", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        payload_t *entry = cases[i].find(cases[i].text);
        // The continue keeps the expected misses away from the entry->payload read below, which
        // needs an entry.
        if (!cases[i].found) {
            EXPECT_EQ(entry, nullptr) << "case " << i;
            continue;
        }
        ASSERT_NE(entry, nullptr) << "case " << i;
        EXPECT_STREQ(entry->payload, cases[i].text) << "case " << i;
    }
    // Of two entries with the same text, the one added first.
    EXPECT_STREQ(negotiation_find_audio_payload("8")->a_rtpmap, "8 PCMA/8000");
}

TEST_F(NegotiationTest, AddedEntriesHoldTheirTextsInOrder) {
    char *texts[10];
    // The ten texts differ from one another, so a mismatch printed on failure tells which argument
    // ended up in which field.
    const char *values[10] = {"99", "2", "RTP/AVP", "IN", "IP4", "198.51.100.7", "127", "3", "99 H264/90000",
                              "99 packetization-mode=1"};
    for (int i = 0; i < 10; ++i) texts[i] = dup(values[i]);
    ASSERT_EQ(negotiation_add_video_payload(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6],
                                            texts[7], texts[8], texts[9]),
              0);
    payload_t *entry = negotiation_find_video_payload("99");
    ASSERT_NE(entry, nullptr);
    // The fields are listed in the order of the adder's parameters, which makes fields[i] the
    // place where texts[i] must arrive. The addresses are compared, so a copy would not pass.
    char *fields[10] = {entry->payload, entry->number_of_ports, entry->proto,   entry->c_nettype, entry->c_addrtype,
                        entry->c_addr,  entry->c_ttl,           entry->c_addr_count, entry->a_rtpmap, entry->a_fmtp};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fields[i], texts[i]) << "field " << i + 1 << " takes the text over";

    // An empty fmtp text is not taken over: it stays the caller's.
    char *empty = dup("");
    // The add succeeds and takes the payload, protocol and rtpmap texts over, but not the empty
    // fmtp. Its field stays NULL and the caller has to release the block, as the com_free below
    // does.
    ASSERT_EQ(negotiation_add_video_payload(dup("31"), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, dup("31 H261/90000"), empty),
              0);
    entry = negotiation_find_video_payload("31");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->a_fmtp, nullptr);
    EXPECT_STREQ(entry->a_rtpmap, "31 H261/90000");
    com_free(empty);

    // The audio and other adders never set an fmtp value.
    ASSERT_EQ(add_audio("0", "0 PCMU/8000"), 0);
    EXPECT_EQ(negotiation_find_audio_payload("0")->a_fmtp, nullptr);

    // An entry without a payload number would never be found nor offered.
    char *proto = dup("RTP/AVP");
    // The refusal concerns the missing payload text, and proto is still the caller's afterwards.
    EXPECT_EQ(negotiation_add_audio_payload(nullptr, nullptr, proto, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
              -1);
    com_free(proto);
    // The one entry is the 0 added above: the refused add left no half-filled entry behind, and
    // the two video entries are in a list of their own.
    EXPECT_EQ(list_size(config()->audio_payloads), 1);
}

TEST_F(NegotiationTest, RemovingEmptiesOneListAndKeepsItUsable) {
    ASSERT_EQ(add_audio("0", "0 PCMU/8000"), 0);
    ASSERT_EQ(add_audio("8", "8 PCMA/8000"), 0);
    ASSERT_EQ(add_video("99", "99 H264/90000", nullptr), 0);
    ASSERT_EQ(add_other("t38", "udptl"), 0);
    // Counted with all four entries in place. The check below asks only for fewer blocks, since
    // how many blocks an entry takes is not the concern of this test.
    const std::size_t blocks = com_live_blocks();
    EXPECT_EQ(negotiation_remove_audio_payloads(), 0);
    EXPECT_LT(com_live_blocks(), blocks);
    EXPECT_EQ(list_size(config()->audio_payloads), 0);
    EXPECT_EQ(negotiation_find_audio_payload("0"), nullptr);
    EXPECT_NE(negotiation_find_video_payload("99"), nullptr);
    EXPECT_NE(negotiation_find_other_payload("t38"), nullptr);
    // A removed list must stay initialised: adding to it and finding the entry has to work without
    // another negotiation_init.
    ASSERT_EQ(add_audio("18", "18 G729/8000"), 0);
    EXPECT_NE(negotiation_find_audio_payload("18"), nullptr);

    EXPECT_EQ(negotiation_remove_video_payloads(), 0);
    EXPECT_EQ(negotiation_find_video_payload("99"), nullptr);
    EXPECT_NE(negotiation_find_other_payload("t38"), nullptr);
    EXPECT_EQ(negotiation_remove_other_payloads(), 0);
    EXPECT_EQ(negotiation_find_other_payload("t38"), nullptr);
    EXPECT_NE(negotiation_find_audio_payload("18"), nullptr);

    // Audio still holds 18, so with these two adds each of the three lists has an entry when
    // negotiation_remove_all_payloads runs.
    ASSERT_EQ(add_video("99", "99 H264/90000", nullptr), 0);
    ASSERT_EQ(add_other("t38", "udptl"), 0);
    negotiation_remove_all_payloads();
    EXPECT_EQ(list_size(config()->audio_payloads) + list_size(config()->video_payloads) +
                  list_size(config()->other_payloads),
              0);
    ASSERT_EQ(add_other("t38", "udptl"), 0);
    EXPECT_NE(negotiation_find_other_payload("t38"), nullptr);
}

TEST(NegotiationConfig, PayloadEntries) {
    const std::size_t blocks = com_live_blocks();
    payload_t *entry = nullptr;
    ASSERT_EQ(payload_init(&entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->payload, nullptr);
    EXPECT_EQ(entry->a_fmtp, nullptr);
    entry->payload = dup("0");
    entry->a_fmtp = dup("x");
    // payload_free releases the texts but not the entry itself, so the com_free below is needed
    // too. Leaving it out would show as one extra block at the end.
    payload_free(entry);
    payload_free(nullptr);
    com_free(entry);
    EXPECT_EQ(payload_init(nullptr), -1);
    // With 0 the very next allocation fails, and -1 switches the failures off again.
    com_fail_after(0);
    // The entry on the stack is only a non-null starting value for the pointer. A failed
    // payload_init has to overwrite it with NULL, and it must not be freed.
    payload_t stale{};
    entry = &stale;
    EXPECT_EQ(payload_init(&entry), -1);
    EXPECT_EQ(entry, nullptr);
    com_fail_after(-1);
    EXPECT_EQ(com_live_blocks(), blocks);
}

TEST(NegotiationConfig, Context) {
    const std::size_t blocks = com_live_blocks();
    negotiation_ctx_t *ctx = nullptr;
    ASSERT_EQ(negotiation_ctx_init(&ctx), 0);
    EXPECT_EQ(negotiation_ctx_get_app(ctx), nullptr);
    EXPECT_EQ(negotiation_ctx_get_remote_sdp(ctx), nullptr);
    EXPECT_EQ(negotiation_ctx_get_local_sdp(ctx), nullptr);

    // The application pointer is only stored. It points to a stack variable, which
    // negotiation_ctx_free must leave alone.
    int app = 0;
    EXPECT_EQ(negotiation_ctx_set_app(ctx, &app), 0);
    EXPECT_EQ(negotiation_ctx_get_app(ctx), &app);
    EXPECT_EQ(ctx->application, &app);
    // Plain pointers are used instead of Sdp guards, because the context takes both objects over
    // and negotiation_ctx_free releases them. A guard would release them again.
    sdp_message_t *remote = parse_sdp("v=0\r\ns=-\r\n");
    sdp_message_t *local = parse_sdp("v=0\r\ns=local\r\n");
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(negotiation_ctx_set_remote_sdp(ctx, remote), 0);
    EXPECT_EQ(negotiation_ctx_set_local_sdp(ctx, local), 0);
    EXPECT_EQ(negotiation_ctx_get_remote_sdp(ctx), remote);
    EXPECT_EQ(negotiation_ctx_get_local_sdp(ctx), local);
    negotiation_ctx_free(ctx);  // releases both objects
    // The context block is still allocated here, and its pointers must have been cleared. Only the
    // com_free below releases the context itself.
    EXPECT_EQ(negotiation_ctx_get_remote_sdp(ctx), nullptr);
    EXPECT_EQ(negotiation_ctx_get_local_sdp(ctx), nullptr);
    com_free(ctx);
    EXPECT_EQ(com_live_blocks(), blocks);

    EXPECT_EQ(negotiation_ctx_get_app(nullptr), nullptr);
    EXPECT_EQ(negotiation_ctx_get_remote_sdp(nullptr), nullptr);
    EXPECT_EQ(negotiation_ctx_get_local_sdp(nullptr), nullptr);
    EXPECT_EQ(negotiation_ctx_set_app(nullptr, &app), -1);
    EXPECT_EQ(negotiation_ctx_set_remote_sdp(nullptr, nullptr), -1);
    EXPECT_EQ(negotiation_ctx_set_local_sdp(nullptr, nullptr), -1);
    negotiation_ctx_free(nullptr);
    EXPECT_EQ(negotiation_ctx_init(nullptr), -1);
    // ctx still holds the address released above, so the NULL expected below proves that a failed
    // init writes the pointer.
    com_fail_after(0);
    EXPECT_EQ(negotiation_ctx_init(&ctx), -1);
    EXPECT_EQ(ctx, nullptr);
    com_fail_after(-1);
}

// Every allocation of negotiation_init and of an add fails in turn: -1,
// nothing stored, nothing leaked, and the texts stay the caller's.
TEST(NegotiationConfig, AllocationFailures) {
    const std::size_t blocks = com_live_blocks();
    int n = 0;
    for (;; ++n) {
        // Each turn lets one more allocation succeed than the turn before. The loop ends when n
        // covers all that negotiation_init needs, so n is then their number.
        com_fail_after(n);
        const int rc = negotiation_init();
        // Failures are switched off straight after the call, so that nothing but the call itself
        // meets them.
        com_fail_after(-1);
        if (rc == 0) break;
        EXPECT_EQ(config(), nullptr);
        EXPECT_EQ(com_live_blocks(), blocks) << "n=" << n;
    }
    // At least one turn must have failed, otherwise the checks inside the loop were not reached.
    EXPECT_GE(n, 1);
    for (n = 0;; ++n) {
        // The copies are made before the failures start, which leaves only the adder's own
        // allocations to fail. Each turn needs new ones, because a failed turn frees them and the
        // successful one hands them to the entry.
        char *payload = dup("0");
        char *rtpmap = dup("0 PCMU/8000");
        com_fail_after(n);
        const int rc =
            negotiation_add_audio_payload(payload, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, rtpmap);
        com_fail_after(-1);
        // The break comes before the two com_free calls, since after a successful add the texts
        // belong to the list.
        if (rc == 0) break;
        EXPECT_EQ(list_size(config()->audio_payloads), 0);
        com_free(payload);
        com_free(rtpmap);
    }
    EXPECT_EQ(list_size(config()->audio_payloads), 1);
    negotiation_free();
    EXPECT_EQ(com_live_blocks(), blocks);
}

}  // namespace
}  // namespace kestrum::test
