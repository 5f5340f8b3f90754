// Inputs that broke other SIP stacks, malformed messages and allocation
// failures: every one is answered 0 or -1 without over-read, crash or leak.
#include "kestrum_test.h"
#include "message_test_util.h"

#include <functional>
#include <string>

using namespace kestrum::test;

namespace {

// One of each header that the cases replace or remove. There is no Content-Length, so a body runs
// to the end of the input unless a case adds one.
const std::string k_base_lines[] = {
    "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bK1",
    "From: <sip:a@example.com>;tag=1",
    "To: <sip:b@example.com>",
    "Call-ID: abc@example.com",
    "CSeq: 1 OPTIONS",
};

// An OPTIONS request whose header named like prefix is replaced by line
// (removed when line is empty), with extra lines appended and a body.
std::string request(const std::string &prefix = "", const std::string &line = "", const std::string &extra = "",
                    const std::string &body = "") {
    std::string out = "OPTIONS sip:b@example.com SIP/2.0\r\n";
    // Tells a replacement in place from an addition. request("CSeq") drops the CSeq line,
    // request("CSeq", "CSeq: 1") puts the new line where the old one stood, and a line whose
    // prefix matches no base header is added after the others.
    bool replaced = false;
    for (const std::string &l : k_base_lines) {
        // The test for an empty prefix is needed: comparing zero characters matches any line, so
        // request() would otherwise lose all of its base headers.
        if (!prefix.empty() && l.compare(0, prefix.size(), prefix) == 0) {
            replaced = true;
            if (!line.empty()) out += line + "\r\n";
        } else {
            out += l + "\r\n";
        }
    }
    if (!replaced && !line.empty()) out += line + "\r\n";
    // extra goes in unchanged and has to bring its own CRLF after each header, unlike line, which
    // gets one here. This lets a case build broken or folded header lines.
    out += extra;
    out += "\r\n" + body;
    return out;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

using check_fn = std::function<void(const sip_message_t *)>;

// One row of the table. rc is the expected parse result, and check looks at the parsed message
// only when the parse gave 0. A null check leaves just the result, the memory bound, the round
// trip and the framing to be tested.
struct hostile_case {
    const char *what;
    std::string input;
    int rc;
    check_fn check;
};

// Limits come in pairs, the last good value and the first bad one: CSeq 4294967295 and 4294967296,
// Via port 65535 and 65536. The larger numbers are chosen to look harmless after a wraparound:
// 18446744073709551617 is 1 modulo 2^64, the port 184467440737095516170 is 10 modulo 2^64, and the
// URI port 4294967297 is 1 modulo 2^32. A parser that checks the range only after adding up the
// digits would accept them.
std::vector<hostile_case> hostile_cases() {
    using std::string;
    // A string of length one, so that joining it keeps the NUL. Written inside a literal, the NUL
    // would end the text when the literal is converted to std::string.
    const string nul(1, '\0');
    return {
        {"base request", request(), 0, nullptr},
        // numbers beyond 2^32
        {"CSeq 2^32-1", request("CSeq", "CSeq: 4294967295 OPTIONS"), 0, nullptr},
        {"CSeq 2^32", request("CSeq", "CSeq: 4294967296 OPTIONS"), -1, nullptr},
        {"CSeq 20 digits", request("CSeq", "CSeq: 99999999999999999999 OPTIONS"), -1, nullptr},
        {"Content-Length 2^32", request("", "", "Content-Length: 4294967296\r\n"), -1, nullptr},
        {"Content-Length 2^64+1", request("", "", "Content-Length: 18446744073709551617\r\n"), -1, nullptr},
        {"Content-Length negative", request("", "", "Content-Length: -1\r\n", "x"), -1, nullptr},
        {"Content-Length not a number", request("", "", "Content-Length: ten\r\n"), -1, nullptr},
        {"Content-Length empty", request("", "", "Content-Length: \r\n"), -1, nullptr},
        {"Content-Length beyond the data", request("", "", "Content-Length: 5\r\n", "abcd"), -1, nullptr},
        {"Content-Length shorter: body cut", request("", "", "Content-Length: 2\r\n", "abcd"), 0,
         [](const sip_message_t *m) {
             // The declared length of 2 wins over the four bytes present, so "cd" is not part of
             // the body. The opposite case, 5 declared with four present, is an error.
             EXPECT_EQ(m->body_length, 2u);
             EXPECT_EQ(str(m->body), "ab");
         }},
        {"no Content-Length: rest is body", request("", "", "", "abcd"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(m->body_length, 4u); }},
        {"two equal Content-Length", request("", "", "l: 1\r\nContent-Length: 1\r\n", "a"), 0, nullptr},
        {"two different Content-Length", request("", "", "l: 1\r\nContent-Length: 0\r\n", "a"), -1, nullptr},
        {"Via port 65535", request("Via", "Via: SIP/2.0/UDP h:65535;branch=z9hG4bK1"), 0, nullptr},
        {"Via port 65536", request("Via", "Via: SIP/2.0/UDP h:65536;branch=z9hG4bK1"), -1, nullptr},
        {"Via port beyond 2^64", request("Via", "Via: SIP/2.0/UDP h:184467440737095516170"), -1, nullptr},
        {"Via empty port", request("Via", "Via: SIP/2.0/UDP h:;branch=z9hG4bK1"), -1, nullptr},
        {"Via port with letters", request("Via", "Via: SIP/2.0/UDP h:50a0"), -1, nullptr},
        {"URI port huge", request("To", "To: <sip:b@h:4294967297>"), -1, nullptr},
        {"URI empty port", request("To", "To: <sip:b@h:>"), -1, nullptr},
        // NUL bytes
        {"NUL in a header value", request("", "", "Subject: a" + nul + "b\r\n"), -1, nullptr},
        {"NUL in a quoted string", request("", "", "Subject: \"a" + nul + "b\"\r\n"), -1, nullptr},
        {"NUL in a display name", request("From", "From: \"a" + nul + "\" <sip:a@h>;tag=1"), -1, nullptr},
        {"escaped NUL in a display name", request("From", "From: \"a\\" + nul + "b\" <sip:a@h>;tag=1"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(str(m->from->display_name), "\"ab\""); }},
        {"NUL in the start line", "OPTIONS sip:b@h" + nul + " SIP/2.0\r\n\r\n", -1, nullptr},
        {"NUL in a header name", request("", "", "X-A" + nul + "b: v\r\n"), -1, nullptr},
        {"NUL in a Call-ID", request("Call-ID", "Call-ID: ab" + nul + "c"), -1, nullptr},
        {"NUL in the body", request("", "", "Content-Length: 3\r\n", "a" + nul + "b"), 0,
         [](const sip_message_t *m) {
             // The body is counted by body_length and not by its first NUL: "a", NUL, "b" is three
             // bytes. Code that treats a body as a C string would see only one.
             EXPECT_EQ(m->body_length, 3u);
             EXPECT_EQ(m->body[1], '\0');
         }},
        // backslash at the end of a quoted string
        {"backslash ends a display name", request("From", "From: \"abc\\"), -1, nullptr},
        {"escaped quote leaves it open", request("From", "From: \"abc\\\" <sip:a@h>;tag=1"), -1, nullptr},
        {"backslash ends a parameter", request("To", "To: <sip:b@h>;p=\"x\\"), -1, nullptr},
        {"backslash ends a text header", request("", "", "Subject: \"abc\\\r\n"), 0, nullptr},
        {"backslash ends a Via comment", request("Via", "Via: SIP/2.0/UDP h (c\\"), -1, nullptr},
        // empty, non-SIP and truncated URIs
        {"To <", request("To", "To: <"), -1, nullptr},
        {"To </", request("To", "To: </"), -1, nullptr},
        {"To <>", request("To", "To: <>"), -1, nullptr},
        {"To <sip:>", request("To", "To: <sip:>"), -1, nullptr},
        {"To sip:@", request("To", "To: sip:@"), -1, nullptr},
        {"To host with empty user", request("To", "To: <sip:@h>"), -1, nullptr},
        {"To user with no host", request("To", "To: <sip:b@>"), -1, nullptr},
        {"To without scheme", request("To", "To: <b@h>"), -1, nullptr},
        {"To unterminated", request("To", "To: <sip:b@h"), -1, nullptr},
        {"To host only", request("To", "To: <sip:h>"), 0, [](const sip_message_t *m) {
             // An address without user part has a null user, not an empty one. The empty user of
             // <sip:@h> is rejected, so the two forms cannot be confused after a parse.
             EXPECT_EQ(m->to->url->user, nullptr);
             EXPECT_EQ(str(m->to->url->host), "h");
         }},
        {"To tel URI", request("To", "To: <tel:+1-201-555-0123>"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(str(m->to->url->opaque), "tel:+1-201-555-0123"); }},
        {"To bad escape", request("To", "To: <sip:b%4@h>"), -1, nullptr},
        {"To IPv6 host", request("To", "To: <sip:b@[2001:db8::1]:5060>"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(str(m->to->url->host), "[2001:db8::1]"); }},
        {"To IPv6 unterminated", request("To", "To: <sip:b@[2001:db8::1>"), -1, nullptr},
        {"Request-URI sip:", "OPTIONS sip: SIP/2.0\r\n\r\n", -1, nullptr},
        {"Request-URI empty", "OPTIONS  SIP/2.0\r\n\r\n", -1, nullptr},
        // one From, To, Call-ID and CSeq (RFC 3261 7.3.1)
        {"two From", request("", "", "From: <sip:c@h>;tag=2\r\n"), -1, nullptr},
        {"two To, one with an empty tag", request("", "", "To: <sip:b@example.com>;tag=\r\n"), -1, nullptr},
        {"empty tag", request("To", "To: <sip:b@example.com>;tag="), -1, nullptr},
        {"two Call-ID", request("", "", "i: other\r\n"), -1, nullptr},
        {"two CSeq", request("", "", "CSeq: 2 OPTIONS\r\n"), -1, nullptr},
        {"CSeq missing", request("CSeq"), 0, [](const sip_message_t *m) { EXPECT_EQ(m->cseq, nullptr); }},
        {"CSeq without method", request("CSeq", "CSeq: 1"), -1, nullptr},
        {"CSeq without number", request("CSeq", "CSeq: OPTIONS"), -1, nullptr},
        {"CSeq with trailing text", request("CSeq", "CSeq: 1 OPTIONS x"), -1, nullptr},
        {"Call-ID empty", request("Call-ID", "Call-ID: "), -1, nullptr},
        {"Call-ID with two @", request("Call-ID", "Call-ID: a@b@c"), -1, nullptr},
        {"Call-ID with a space", request("Call-ID", "Call-ID: a b"), -1, nullptr},
        // Via
        {"Via without branch", request("Via", "Via: SIP/2.0/UDP h"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(list_size(&static_cast<sip_via_t *>(list_get(&m->vias, 0))->params), 0); }},
        {"Via without host", request("Via", "Via: SIP/2.0/UDP"), -1, nullptr},
        {"Via without host, with params", request("Via", "Via: SIP/2.0/UDP ;branch=z9hG4bK1"), -1, nullptr},
        {"Via without transport", request("Via", "Via: SIP/2.0 h"), -1, nullptr},
        {"Via of another protocol", request("Via", "Via: HTTP/1.1/TCP h"), -1, nullptr},
        {"Via empty element", request("Via", "Via: SIP/2.0/UDP a,,SIP/2.0/UDP b"), -1, nullptr},
        {"Via trailing comma", request("Via", "Via: SIP/2.0/UDP a,"), -1, nullptr},
        {"Via comment", request("Via", "Via: SIP/2.0/UDP h;branch=z9hG4bK1 (a, (nested) comment)"), 0,
         [](const sip_message_t *m) {
             // The comma and the inner parentheses belong to the comment. Splitting the value at
             // the comma before looking at parentheses would give two elements, the second of them
             // broken.
             EXPECT_EQ(list_size(&m->vias), 1);
             // The outer pair of parentheses is removed and the nested pair stays.
             EXPECT_EQ(str(static_cast<sip_via_t *>(list_get(&m->vias, 0))->comment), "a, (nested) comment");
         }},
        {"Via deeply nested comment", request("Via", "Via: SIP/2.0/UDP h (" + repeat("(", 20000) + repeat(")", 20001)), 0,
         nullptr},
        {"Via unbalanced comment", request("Via", "Via: SIP/2.0/UDP h (" + repeat("(", 20000)), -1, nullptr},
        // start lines and header lines
        {"empty input", "", -1, nullptr},
        {"only CRLFs", "\r\n\r\n", -1, nullptr},
        {"not SIP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", -1, nullptr},
        {"HTTP response", "HTTP/1.1 200 OK\r\n\r\n", -1, nullptr},
        {"extra field in start line", "OPTIONS sip:b@h SIP/2.0 x\r\n\r\n", -1, nullptr},
        {"double space in start line", "OPTIONS  sip:b@h SIP/2.0\r\n\r\n", -1, nullptr},
        {"bad version", "OPTIONS sip:b@h SIP/two\r\n\r\n", -1, nullptr},
        {"two-digit status", "SIP/2.0 20 OK\r\n\r\n", -1, nullptr},
        {"four-digit status", "SIP/2.0 2000 OK\r\n\r\n", -1, nullptr},
        {"status without reason", "SIP/2.0 200\r\n\r\n", 0,
         [](const sip_message_t *m) { EXPECT_EQ(str(m->reason_phrase), ""); }},
        {"no blank line", "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n", -1, nullptr},
        {"truncated header line", "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h", -1, nullptr},
        {"leading CRLF ignored", "\r\n\r\n" + request(), 0, nullptr},
        {"bare LF line ends", "OPTIONS sip:b@h SIP/2.0\nCSeq: 1 OPTIONS\n\n", 0, nullptr},
        {"header without colon", request("", "", "NoColonHere\r\n"), -1, nullptr},
        {"header without name", request("", "", ": value\r\n"), -1, nullptr},
        {"first header folded", "OPTIONS sip:b@h SIP/2.0\r\n Via: SIP/2.0/UDP h\r\n\r\n", -1, nullptr},
        {"bare CR in a header", request("", "", "Subject: a\rb\r\n"), -1, nullptr},
        {"folded text header", request("", "", "Subject: a\r\n \t b\r\n"), 0, [](const sip_message_t *m) {
             // The line was sent as Subject and is looked up by its compact form s, so the lookup
             // has to treat both names as the same header.
             sip_header_t *h = nullptr;
             ASSERT_EQ(message_get_header(m, "s", 0, &h), 0);
             // The line end and the white space around it, here CRLF, space, tab and space, become
             // a single space.
             EXPECT_EQ(str(h->value), "a b");
         }},
        {"odd text header kept", request("", "", "X-Odd: ;;,,<<\"\r\n"), 0, nullptr},
        // Contact and Route lists
        {"Contact star", request("", "", "Contact: *\r\n"), 0, [](const sip_message_t *m) {
             // A star is kept as an ordinary list element with a null url and "*" as display name,
             // so code walking the contacts has to test url before using it.
             auto *c = static_cast<sip_contact_t *>(list_get(&m->contacts, 0));
             EXPECT_EQ(c->url, nullptr);
             EXPECT_EQ(str(c->display_name), "*");
         }},
        {"Contact star with an address", request("", "", "Contact: *, <sip:a@h>\r\n"), -1, nullptr},
        {"Contact star in a second line", request("", "", "Contact: <sip:a@h>\r\nContact: *\r\n"), -1, nullptr},
        {"From star", request("From", "From: *"), -1, nullptr},
        {"Contact comma in quotes and brackets", request("", "", "m: \"a, b\" <sip:x,y@h>, <sip:c@h>\r\n"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(list_size(&m->contacts), 2); }},
        {"Route empty", request("", "", "Route:\r\n"), -1, nullptr},
        {"Route empty element", request("", "", "Route: <sip:a@h>,,<sip:b@h>\r\n"), -1, nullptr},
        {"Route garbage", request("", "", "Route: <sip:a@h> junk\r\n"), -1, nullptr},
        {"Record-Route list", request("", "", "Record-Route: <sip:a@h;lr>,<sip:b@h;lr>\r\n"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(list_size(&m->record_routes), 2); }},
        // sizes
        {"thousands of headers", request("", "", repeat("X-Header: value\r\n", 5000)), 0,
         [](const sip_message_t *m) { EXPECT_EQ(list_size(&m->headers), 5000); }},
        {"thousands of Via parameters", request("Via", "Via: SIP/2.0/UDP h" + repeat(";p", 5000)), 0,
         [](const sip_message_t *m) {
             // Parameters of the same name are neither merged nor rejected here: 5000 times ";p"
             // gives 5000 list entries.
             EXPECT_EQ(list_size(&static_cast<sip_via_t *>(list_get(&m->vias, 0))->params), 5000);
         }},
        {"thousands of URI parameters", request("To", "To: <sip:b@h" + repeat(";p=1", 5000) + ">"), 0, nullptr},
        {"thousands of Via values", request("Via", "Via: " + repeat("SIP/2.0/UDP h,", 3000) + "SIP/2.0/UDP h"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(list_size(&m->vias), 3001); }},
        {"Call-ID of 8 KiB", request("Call-ID", "Call-ID: " + repeat("a", 8192) + "@h"), 0,
         [](const sip_message_t *m) { EXPECT_EQ(std::string(m->call_id->number).size(), 8192u); }},
        {"64 KiB header value", request("", "", "X-Big: " + repeat("b", 65536) + "\r\n"), 0, nullptr},
        {"broken multipart body",
         request("", "", "Content-Type: multipart/mixed;boundary=xyz\r\n", "--xyz\r\nContent-Type: text/plain\r\n\r\nhi"),
         0, [](const sip_message_t *m) { EXPECT_EQ(m->body_length, 37u); }},
        // shapes of the invalid and odd RFC 4475 messages
        {"Request-URI in angle brackets", "INVITE <sip:user@example.com> SIP/2.0\r\n\r\n", -1, nullptr},
        {"LWS inside the Request-URI", "INVITE sip:user@example.com; lr SIP/2.0\r\n\r\n", -1, nullptr},
        {"trailing white space after the version", "OPTIONS sip:b@h SIP/2.0  \r\n\r\n", -1, nullptr},
        {"unbalanced quotes", request("To", "To: \"Mr. J. User <sip:j.user@example.com>"), -1, nullptr},
        {"status code beyond 2^32", "SIP/2.0 4294967301 better not break the receiver\r\n\r\n", -1, nullptr},
        {"empty Via and From parameters", request("Via", "Via: SIP/2.0/UDP 192.0.2.15;;,;,,"), -1, nullptr},
        {"unknown Request-URI scheme", "OPTIONS nobodyknowsthisscheme:totallyopaquecontent SIP/2.0\r\n\r\n", 0,
         [](const sip_message_t *m) { EXPECT_EQ(str(m->req_uri->scheme), "nobodyknowsthisscheme"); }},
        {"novel scheme", "OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0\r\n\r\n", 0, nullptr},
        {"other SIP version", "OPTIONS sip:t.watson@example.org SIP/7.0\r\n\r\n", 0,
         [](const sip_message_t *m) { EXPECT_EQ(str(m->sip_version), "SIP/7.0"); }},
        {"multipart without boundary", request("", "", "Content-Type: multipart/mixed\r\n", "--\r\n--"), 0, nullptr},
    };
}

class Hostile : public LeakChecked {};

// Takes each row through parsing, the memory bound, the round trip and framing. The results are
// checked with EXPECT so that one bad row still frees its memory and the rows after it run, while
// a failed ASSERT on the setup ends the whole table.
TEST_F(Hostile, Table) {
    for (const hostile_case &c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        // The parser reads a guarded copy that is passed with its exact length. It must not count
        // on a terminating NUL, and the copy has to be given back with the same size.
        const char *g = guarded_copy(c.input);
        ASSERT_NE(g, nullptr);
        // Taken after the guarded copy is made and before message_init, so the difference below
        // covers the message struct and what the parse adds, but not the input.
        size_t before = com_live_bytes();
        sip_message_t *m = nullptr;
        ASSERT_EQ(message_init(&m), 0);
        int rc = message_parse_buffer(m, g, c.input.size());
        EXPECT_EQ(rc, c.rc);
        // What a parse holds stays within a small multiple of its input.
        EXPECT_LE(com_live_bytes() - before, 64 * c.input.size() + 4096);
        if (rc == 0) {
            if (c.check) c.check(m);
            std::string text = print(m);
            // The printed text has to parse again and print to the same text. It is compared with
            // the first print and not with the input, because printing may normalize, as with the
            // folded Subject that becomes "a b".
            parsed again(text);
            EXPECT_EQ(again.rc, 0);
            EXPECT_EQ(print(again.msg), text);
        }
        // A failed parse leaves the message with the caller, so it is freed in both cases.
        message_free(m);
        com_free(m);
        // Framing is tested on rejected inputs as well, since it runs on raw bytes and has its own
        // limits: the result must be -1, 0 or a length within the input.
        long frame = message_frame_length(g, c.input.size());
        EXPECT_GE(frame, -1);
        // The size is cast to long to keep the comparison signed. Compared as size_t, a result of
        // -1 would turn into a huge number and fail.
        EXPECT_LE(frame, static_cast<long>(c.input.size()));
        guarded_free(g, c.input.size());
        // Larger inputs, such as the 64 KiB header value and the lists of thousands of elements,
        // skip this second framing test.
        if (c.input.size() <= 4096) {
            auto [first, at] = frame_by_prefix(c.input);
            // Framing by prefix has to reach the same answer as framing the whole input at once.
            // When there is a frame, it must be found at exactly its own length, neither earlier
            // nor later.
            EXPECT_EQ(first, frame);
            if (frame > 0) {
                EXPECT_EQ(static_cast<long>(at), frame);
            }
        }
    }
}

// message_parse on NUL-terminated text stops at the first NUL.
TEST_F(Hostile, ParseStopsAtNul) {
    // The NUL directly follows the blank line. Parsed by length, the body is the NUL and the eight
    // letters of "trailing", nine bytes in all. Parsed as a C string, the text ends before them
    // and the body is empty.
    std::string text = request() + std::string(1, '\0') + "trailing";
    parsed whole(text);
    EXPECT_EQ(whole.rc, 0);
    EXPECT_EQ(whole.msg->body_length, 9u);
    sip_message_t *m = nullptr;
    ASSERT_EQ(message_init(&m), 0);
    EXPECT_EQ(message_parse(m, text.c_str()), 0);
    EXPECT_EQ(m->body_length, 0u);
    EXPECT_EQ(message_parse(nullptr, text.c_str()), -1);
    message_free(m);
    com_free(m);
}

class AllocationFailure : public LeakChecked {};

// Fails each allocation of a parse of text in turn until the parse succeeds;
// every failure must leave nothing allocated. The number of failure points,
// or -1 (with a test failure) when the parse never succeeded within the bound.
int parse_failure_sweep(const std::string &text) {
    // Counts the failed rounds. If rounds 0 to 24 fail and round 25 succeeds, the result is 25,
    // the number of allocations that could be made to fail.
    int points = 0;
    for (long n = 0; n < k_failure_sweep_limit; ++n) {
        size_t before = com_live_blocks();
        // Armed only after the block count is taken and before message_init, so creating the
        // message is part of the sweep. With n = 0 the very first allocation fails.
        com_fail_after(n);
        sip_message_t *m = nullptr;
        int rc = message_init(&m);
        // When message_init itself fails there is nothing to parse into, but the cleanup below
        // still runs on m.
        if (rc == 0) rc = message_parse_buffer(m, text.data(), text.size());
        // Failures are switched off before the cleanup and before any return, so no later
        // allocation of the test is hit by a count left over from this round.
        com_fail_after(-1);
        message_free(m);
        com_free(m);
        EXPECT_EQ(com_live_blocks(), before) << "leak when allocation " << n << " fails";
        if (rc == 0) return points;
        // EXPECT_EQ above only records a leak. Returning here stops at the first one, as further
        // rounds would mostly repeat the same report.
        if (com_live_blocks() != before) return -1;
        ++points;
    }
    ADD_FAILURE() << "the parse did not succeed after " << k_failure_sweep_limit << " failure points";
    return -1;
}

// Fails each allocation of a typical INVITE's parse, print and clone in turn.
TEST_F(AllocationFailure, ParsePrintCloneSweep) {
    const std::string text = k_typical[0];
    // The lower bound shows that failures really were injected. A sweep that succeeded at once
    // would return 0, and one that leaked or never succeeded returns -1, so both fail here.
    EXPECT_GT(parse_failure_sweep(text), 20);

    // Parsed once without failures and then used as the source of all rounds below. Because the
    // results are compared with expected, a failed print or clone that damaged its source would
    // show up in a later round.
    parsed p(text);
    ASSERT_EQ(p.rc, 0);
    const std::string expected = print(p.msg);
    bool printed = false;
    // The flag ends the loop at the first success. If the limit ends it instead, the flag is still
    // false and the check after the loop reports that.
    for (long n = 0; n < k_failure_sweep_limit && !printed; ++n) {
        size_t before = com_live_blocks();
        char *out = nullptr;
        size_t length = 0;
        com_fail_after(n);
        int rc = message_to_str(p.msg, &out, &length);
        com_fail_after(-1);
        if (rc == 0) {
            EXPECT_EQ(std::string(out, length), expected);
            com_free(out);
            printed = true;
            continue;
        }
        // After a failure the caller must have nothing to free: out stays null and the block count
        // is back at its start value. The count is an ASSERT, so the sweep ends at the first leak.
        EXPECT_EQ(out, nullptr);
        ASSERT_EQ(com_live_blocks(), before);
    }
    EXPECT_TRUE(printed) << "message_to_str never succeeded";
    bool cloned = false;
    for (long n = 0; n < k_failure_sweep_limit && !cloned; ++n) {
        size_t before = com_live_blocks();
        sip_message_t *copy = nullptr;
        com_fail_after(n);
        // A clone has many parts, and a failure in the middle must release those already copied.
        // The rounds move the failure one allocation further each time, so the points up to the
        // first success are covered in order.
        int rc = message_clone(p.msg, &copy);
        com_fail_after(-1);
        if (rc == 0) {
            // Equality is judged by the printed text, which was taken from the source before any
            // failure was injected. The clone is the caller's and is freed in the same two steps
            // as a parsed message.
            EXPECT_EQ(print(copy), expected);
            message_free(copy);
            com_free(copy);
            cloned = true;
            continue;
        }
        EXPECT_EQ(copy, nullptr);
        ASSERT_EQ(com_live_blocks(), before) << "leak when clone allocation " << n << " fails";
    }
    EXPECT_TRUE(cloned) << "message_clone never succeeded";
}

// Folded headers take the unfolding path, which has an allocation of its own.
TEST_F(AllocationFailure, FoldedMessageSweep) {
    const std::string text = read_file(testdata_path("rfc4475/wsinv.dat"));
    // An unreadable or empty file has to stop the test here. Empty input never parses, as the
    // table shows, so the sweep would run through all its rounds and then report a misleading
    // failure.
    ASSERT_FALSE(text.empty());
    EXPECT_GT(parse_failure_sweep(text), 20);
}

}  // namespace
