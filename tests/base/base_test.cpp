// The base layer's helpers, each tested once here: text equality by its NULL
// rule, prefixes, case-insensitive tokens, cut fixed buffers, the wrap-safe
// elapsed time, the parameter and tag lookups over parsed headers and where
// a response goes.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <kestrum/message.h>

#include "clock.h"
#include "kestrum_test.h"
#include "records.h"
#include "text.h"

namespace kestrum::test {
namespace {

// Each test calls the helpers with literals or a table of inputs and compares what comes back,
// including null and cut input. Tests of header lookups first build a real record with the
// library's init and parse calls, then query it and release it. Release takes two steps, the
// contents and then the record itself. No test depends on another, and failure messages carry the
// case number or the input text where a loop runs.
class BaseTest : public LeakChecked {};

TEST_F(BaseTest, TextEqualityByItsNullRule) {
    struct {
        const char *a, *b;
        // The two rules part only in the last row, where both texts are null; one null beside an
        // empty text is unequal under both.
        bool present_and_equal, equal_or_both_null;
    } cases[] = {
        {"abc", "abc", true, true},   {"abc", "abd", false, false}, {"abc", "ABC", false, false},
        {"abc", "ab", false, false},  {"", "", true, true},         {"", nullptr, false, false},
        {nullptr, "x", false, false}, {nullptr, nullptr, false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        EXPECT_EQ(base::present_and_equal(c.a, c.b), c.present_and_equal) << "case " << i;
        EXPECT_EQ(base::equal_or_both_null(c.a, c.b), c.equal_or_both_null) << "case " << i;
        // The table puts the null on one side per row, so the swap covers the other operand order.
        EXPECT_EQ(base::equal_or_both_null(c.b, c.a), c.equal_or_both_null) << "case " << i << " swapped";
    }
}

TEST_F(BaseTest, PrefixesAndCaseInsensitiveTokens) {
    EXPECT_TRUE(base::present_and_starts_with("ACK", "ACK"));
    EXPECT_TRUE(base::present_and_starts_with("ACKNOWLEDGE", "ACK"));
    EXPECT_FALSE(base::present_and_starts_with("AC", "ACK"));
    EXPECT_FALSE(base::present_and_starts_with("ack", "ACK"));
    EXPECT_FALSE(base::present_and_starts_with(nullptr, "ACK"));
    EXPECT_TRUE(base::present_and_starts_with("200", "2"));

    EXPECT_TRUE(base::equal_ignoring_case("tcp", "TCP"));
    EXPECT_TRUE(base::equal_ignoring_case("TcP", "tCp"));
    // A match over the shorter length alone is not enough: the extra X must make the texts differ.
    EXPECT_FALSE(base::equal_ignoring_case("TCPX", "TCP"));
    EXPECT_FALSE(base::equal_ignoring_case("TLS", "TCP"));
    // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' and stay apart.
    EXPECT_FALSE(base::equal_ignoring_case("@", "`"));
}

TEST_F(BaseTest, CutBuffersAreZeroPaddedSoEqualTextsGiveEqualBuffers) {
    char a[8];
    char b[8];
    // Different fillers make any byte left unwritten after the text show up in the memcmp below,
    // which a string comparison would miss.
    std::memset(a, 'x', sizeof a);
    std::memset(b, 'y', sizeof b);
    base::copy_cut(a, "abc");
    base::copy_cut(b, "abc");
    EXPECT_STREQ(a, "abc");
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "the bytes after the text are zeroed";

    base::copy_cut(a, "abcdefgh-and-more");  // cut at Size - 1 characters
    EXPECT_STREQ(a, "abcdefg");
    base::copy_cut(b, "abcdefgXYZ");  // differs only past the cut: same key
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);

    base::copy_cut(a, nullptr);
    EXPECT_STREQ(a, "");
    // With a size of 1 there is room for zero characters, so only the terminator is stored.
    char one[1] = {'z'};
    base::copy_cut(one, "abc");
    EXPECT_EQ(one[0], '\0');
}

TEST_F(BaseTest, ElapsedMillisecondsWrapAroundAndNeverOverflow) {
    EXPECT_EQ(base::elapsed_ms(10, 4), 6000);
    EXPECT_EQ(base::elapsed_ms(4, 10), -6000);
    // The difference is taken modulo 2^32: 5 steps up to INT32_MAX, 1 across to INT32_MIN and 5
    // more make 11 seconds, hence 11000.
    EXPECT_EQ(base::elapsed_ms(INT32_MIN + 5, INT32_MAX - 5), 11000);
    // INT32_MAX - INT32_MIN is 2^32 - 1, which wraps to -1 second.
    EXPECT_EQ(base::elapsed_ms(INT32_MAX, INT32_MIN), -1000);
    // The product exceeds 32 bits, so the seconds must be widened before they are multiplied.
    EXPECT_EQ(base::elapsed_ms(INT32_MAX, 0), static_cast<int64_t>(INT32_MAX) * 1000);
}

// A From header parsed from text, released at the end of the test.
struct from_header {
    sip_from_t *h = nullptr;
    explicit from_header(const char *text) {
        // A text that fails to parse leaves h null, which the tests assert against before using
        // the header.
        if (from_init(&h) == 0 && from_parse(h, text) != 0) reset();
    }
    ~from_header() { reset(); }
    // The contents go before the record that points to them. Clearing h keeps the destructor from
    // freeing the same record again after a failed parse.
    void reset() {
        from_free(h);
        com_free(h);
        h = nullptr;
    }
    // A copy would hold the same pointer and release the record twice.
    from_header(const from_header &) = delete;
    from_header &operator=(const from_header &) = delete;
};

TEST_F(BaseTest, TagsIdentifyOnlyWithAValue) {
    struct {
        const char *text;
        const char *tag;  // nonempty_tag, nullptr for none
        bool has_param;   // header_param finds "tag"
    } cases[] = {
        {"<sip:a@b.c>;tag=1928", "1928", true},
        {"<sip:a@b.c>;tag", nullptr, true},
        {"<sip:a@b.c>;other=1", nullptr, false},
        {"<sip:a@b.c>", nullptr, false},
    };
    for (const auto &c : cases) {
        from_header f(c.text);
        ASSERT_NE(f.h, nullptr) << c.text;
        const char *tag = base::nonempty_tag(f.h);
        // A null tag becomes a visible word, so both sides compare by content and a missing tag
        // can be printed on failure.
        EXPECT_EQ(tag == nullptr ? std::string("<none>") : std::string(tag),
                  c.tag == nullptr ? std::string("<none>") : std::string(c.tag))
            << c.text;
        EXPECT_EQ(base::header_param(f.h, "tag") != nullptr, c.has_param) << c.text;
    }
    // The parser refuses ";tag=", but a record built by hand may hold an empty value.
    from_header emptied("<sip:a@b.c>;tag=x");
    ASSERT_NE(emptied.h, nullptr);
    // Writing the terminator over the "x" empties the value in place; the parameter itself stays
    // in the list.
    const_cast<sip_param_t *>(base::header_param(emptied.h, "tag"))->value[0] = '\0';
    EXPECT_EQ(base::nonempty_tag(emptied.h), nullptr);
    EXPECT_EQ(base::nonempty_tag(nullptr), nullptr);
    EXPECT_EQ(base::header_param(nullptr, "tag"), nullptr);
}

TEST_F(BaseTest, ViaParametersPresentWithOrWithoutValue) {
    sip_via_t *via = nullptr;
    ASSERT_EQ(via_init(&via), 0);
    ASSERT_EQ(via_parse(via, "SIP/2.0/UDP h.example.com:5070;branch=z9hG4bK1;rport;received=10.0.0.1"), 0);
    const sip_param_t *branch = base::via_param(via, "branch");
    ASSERT_NE(branch, nullptr);
    EXPECT_STREQ(branch->value, "z9hG4bK1");
    const sip_param_t *rport = base::via_param(via, "rport");
    ASSERT_NE(rport, nullptr);
    // A parameter without a value is found but has a null value, whereas for an absent one the
    // lookup itself returns null.
    EXPECT_EQ(rport->value, nullptr);
    EXPECT_EQ(base::via_param(via, "maddr"), nullptr);
    EXPECT_EQ(base::via_param(nullptr, "branch"), nullptr);
    via_free(via);
    com_free(via);
}

// Where responses go: maddr, then received, then the Via host; rport with a value, the Via port, 5060.
TEST_F(BaseTest, ResponseDestinationByViaRules) {
    // A bare "received" still takes precedence over the Via host and yields a null host, while a
    // bare "rport" falls back to the Via port.
    const struct {
        const char *via;
        const char *host;  // nullptr: a null host
        int port;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.1:5070;received=192.0.2.1;rport=6000", "192.0.2.1", 6000},
        {"SIP/2.0/UDP 10.0.0.1:5070;received=192.0.2.1;rport", "192.0.2.1", 5070},
        {"SIP/2.0/UDP 10.0.0.1;received=192.0.2.1", "192.0.2.1", 5060},
        {"SIP/2.0/UDP 10.0.0.1:5070;maddr=239.1.1.1;received=192.0.2.1", "239.1.1.1", 5070},
        {"SIP/2.0/UDP 10.0.0.1:5070;received", nullptr, 5070},
        {"SIP/2.0/UDP host.example.com", "host.example.com", 5060},
        {"SIP/2.0/TCP [2001:db8::9]:5071;rport=7", "[2001:db8::9]", 7},
    };
    for (const auto &c : cases) {
        sip_message_t *m = nullptr;
        ASSERT_EQ(message_init(&m), 0);
        ASSERT_EQ(message_append_via(m, c.via), 0) << c.via;
        // Neither starting value is an expected result, so an output left unwritten fails the
        // case.
        const char *host = "unset";
        int port = 0;
        EXPECT_EQ(base::response_destination(m, &host, &port), 0);
        if (c.host == nullptr)
            EXPECT_EQ(host, nullptr) << c.via;
        else
            EXPECT_STREQ(host, c.host) << c.via;
        EXPECT_EQ(port, c.port) << c.via;
        // Released only after the host is compared, so the test does not rely on that text
        // outliving the message.
        base::release_message(m);
    }
    // A message without a Via has no destination, and the call reports -1.
    sip_message_t *m = nullptr;
    ASSERT_EQ(message_init(&m), 0);
    const char *host = nullptr;
    int port = 0;
    EXPECT_EQ(base::response_destination(m, &host, &port), -1);
    base::release_message(m);
}

}  // namespace
}  // namespace kestrum::test
