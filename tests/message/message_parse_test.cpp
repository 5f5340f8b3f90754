// Parsing and printing of valid messages: the RFC 4475 torture messages, the
// typical messages of a call, round trips and stream framing.
#include "kestrum_test.h"
#include "message_test_util.h"

#include <string>
#include <utility>
#include <vector>

using namespace kestrum::test;

namespace {

// The values expected from one test file. check_torture compares them with the message as first
// parsed and again after it was printed and parsed back, so a column must hold what survives both
// trips.
struct torture_case {
    const char *file;
    const char *method;  // or status code for a response
    // Null here and in uri_host marks a response, which has no request URI at all. N means
    // something else: the URI exists but has no user part.
    const char *uri_user;
    const char *uri_host;
    // The Call-ID is split at its "@": "lwsdisp.1234abcd" goes here and "funky.example.com" into
    // the host column. Without an "@" the whole text is the number and the host is N.
    const char *call_id_number;
    const char *call_id_host;
    const char *cseq_number;
    const char *cseq_method;
    const char *via_protocol;
    const char *via_host;
    const char *via_port;
    const char *via_branch;
    const char *from_tag;
    const char *to_tag;
    int via_count;
    size_t body_length;
};

// N is the text str gives for a null pointer, and NONE the one param gives when a parameter is
// missing. A parameter that is present without a value reads "<novalue>", so the three cases stay
// apart in a failure message.
constexpr const char *N = "<null>";
constexpr const char *NONE = "<none>";

// Expected texts are as written in the message, not decoded or normalised: "%3A" and
// "RE%47IST%45R" keep their escapes, and the CSeq number "0009" keeps its zeros.
const torture_case k_torture[] = {
    {"dblreq.dat", "REGISTER", N, "example.com", "dblreq.0ha0isndaksdj99sdfafnl3lk233412", N, "8", "REGISTER", "UDP",
     "192.0.2.125", N, "z9hG4bKkdjuw23492", "43251j3j324", NONE, 1, 0},
    {"esc01.dat", "INVITE", "sips%3Auser%40example.com", "example.net", "esc01.239409asdfakjkn23onasd0-3234", N,
     "234234", "INVITE", "UDP", "host5.example.net", N, "z9hG4bKkdjuw", "938", NONE, 1, 150},
    {"esc02.dat", "RE%47IST%45R", N, "registrar.example.com", "esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf", N, "29344",
     "RE%47IST%45R", "TCP", "host.example.com", N, "z9hG4bK209%fzsnel234", "f232jadfj23", NONE, 1, 0},
    {"escnull.dat", "REGISTER", N, "example.com", "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", N, "14398234",
     "REGISTER", "UDP", "host5.example.com", N, "z9hG4bKkdjuw", "839923423", NONE, 1, 0},
    {"intmeth.dat", "!interesting-Method0123456789_*+`.%indeed'~", "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*",
     "example.com", "intmeth.word%ZK-!.*_+'", "word`~)(><:\\/\"][?}{", "139122385",
     "!interesting-Method0123456789_*+`.%indeed'~", "TCP", "host1.example.com", N, "z9hG4bK-.!%66*_+`'~",
     "_token~1'+`*%!-.", NONE, 1, 0},
    {"longreq.dat", "INVITE", "user", "example.com",
     "longreq.onereallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreally"
     "reallyreallyreallyreallylongcallid",
     N, "3882340", "INVITE", "TCP", "sip33.example.com", N, NONE,
     "12982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982"
     "982982982982982982982982982982982982982982424",
     NONE, 34, 150},
    {"lwsdisp.dat", "OPTIONS", "user", "example.com", "lwsdisp.1234abcd", "funky.example.com", "60", "OPTIONS", "UDP",
     "funky.example.com", N, "z9hG4bKkdjuw", "323", NONE, 1, 0},
    {"mpart01.dat", "MESSAGE", "kumiko", "example.org", "3d9485ad0c49859b", "Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..", "1",
     "MESSAGE", "UDP", "127.0.0.1", "5070", "z9hG4bK-d87543-4dade06d0bdb11ee-1--d87543-", "2fb0dcc9", NONE, 1, 553},
    {"noreason.dat", "100", nullptr, nullptr, "noreason.asndj203insdf99223ndf", N, "35", "INVITE", "UDP",
     "192.0.2.105", N, "z9hG4bK2398ndaoe", "39ansfi3", "902jndnke3", 1, 0},
    {"semiuri.dat", "OPTIONS", "user;par=u%40example.net", "example.com", "semiuri.0ha0isndaksdj", N, "8", "OPTIONS",
     "UDP", "192.0.2.1", N, "z9hG4bKkdjuw", "33242", NONE, 1, 0},
    {"transports.dat", "OPTIONS", "user", "example.com", "transports.kijh4akdnaqjkwendsasfdj", N, "60", "OPTIONS",
     "UDP", "t1.example.com", N, "z9hG4bKkdjuw", "323", NONE, 5, 0},
    {"unreason.dat", "200", nullptr, nullptr, "unreason.1234ksdfak3j2erwedfsASdf", N, "35", "INVITE", "UDP",
     "192.0.2.198", N, "z9hG4bK1324923", "11141343", "2229", 1, 154},
    {"wsinv.dat", "INVITE", "vivekg", "chair-dnrc.example.com", "wsinv.ndaksdj", "192.0.2.1", "0009", "INVITE", "UDP",
     "192.0.2.2", N, "390skdjuw", "98asjd8", "1918181833n", 3, 150},
};

// Compares one message with one row. An ASSERT failing in here leaves this function but not the
// test that called it, so the caller goes on with its next step.
void check_torture(const torture_case &c, const sip_message_t *m) {
    bool request = m->sip_method != nullptr;
    EXPECT_EQ(str(request ? m->sip_method : m->status_code), c.method);
    // The host decides whether a URI is expected, since the user may be missing from a valid URI.
    // For a response, req_uri must be null.
    if (c.uri_host != nullptr) {
        ASSERT_NE(m->req_uri, nullptr);
        EXPECT_EQ(str(m->req_uri->user), c.uri_user);
        EXPECT_EQ(str(m->req_uri->host), c.uri_host);
    } else {
        EXPECT_EQ(m->req_uri, nullptr);
    }
    ASSERT_NE(m->call_id, nullptr);
    EXPECT_EQ(str(call_id_get_number(m->call_id)), c.call_id_number);
    EXPECT_EQ(str(call_id_get_host(m->call_id)), c.call_id_host);
    ASSERT_NE(m->cseq, nullptr);
    EXPECT_EQ(str(m->cseq->number), c.cseq_number);
    EXPECT_EQ(str(m->cseq->method), c.cseq_method);
    // Position 0 is the topmost Via, the one the row describes.
    sip_via_t *via = nullptr;
    ASSERT_EQ(message_get_via(m, 0, &via), 0);
    EXPECT_EQ(str(via_get_protocol(via)), c.via_protocol);
    EXPECT_EQ(str(via->host), c.via_host);
    EXPECT_EQ(str(via->port), c.via_port);
    EXPECT_EQ(param(&via->params, "branch"), c.via_branch);
    ASSERT_NE(m->from, nullptr);
    ASSERT_NE(m->to, nullptr);
    EXPECT_EQ(param(&m->from->params, "tag"), c.from_tag);
    EXPECT_EQ(param(&m->to->params, "tag"), c.to_tag);
    EXPECT_EQ(list_size(&m->vias), c.via_count);
    EXPECT_EQ(m->body_length, c.body_length);
}

class TortureMessages : public LeakChecked {};

TEST_F(TortureMessages, ParsePrintAndParseBack) {
    for (const torture_case &c : k_torture) {
        SCOPED_TRACE(c.file);
        std::string bytes = read_file(testdata_path(std::string("rfc4475/") + c.file));
        // Stops with a clear failure when the file could not be read, rather than with a puzzling
        // parse error.
        ASSERT_FALSE(bytes.empty());
        parsed first(bytes);
        ASSERT_EQ(first.rc, 0);
        check_torture(c, first.msg);
        // The printed text may differ from the file in blanks, folding and header order. The
        // second round is therefore compared with this text and not with the original bytes.
        std::string text = print(first.msg);
        parsed second(text);
        ASSERT_EQ(second.rc, 0) << text;
        // The same row must hold for the reparsed message, which shows that printing lost none of
        // the checked fields.
        check_torture(c, second.msg);
        EXPECT_EQ(print(second.msg), text);
        // The table has no columns for other headers and contacts, so the two parses are compared
        // with each other.
        EXPECT_EQ(list_size(&second.msg->headers), list_size(&first.msg->headers));
        EXPECT_EQ(list_size(&second.msg->contacts), list_size(&first.msg->contacts));
    }
}

// The content of a few torture messages beyond the table's columns.
TEST_F(TortureMessages, Details) {
    std::string ws = read_file(testdata_path("rfc4475/wsinv.dat"));
    parsed w(ws);
    ASSERT_EQ(w.rc, 0);
    // Once the C++ escapes are undone, the expected name still has its surrounding quotes and its
    // backslash pairs: a quoted display name is stored as written.
    EXPECT_EQ(str(w.msg->from->display_name), "\"J Rosenberg \\\\\\\"\"");
    sip_header_t *h = nullptr;
    ASSERT_EQ(message_get_header(w.msg, "NewFangledHeader", 0, &h), 0);
    // A value folded over several lines reads back as one line, with a single space where the
    // lines met.
    EXPECT_EQ(str(h->value), "newfangled value continued newfangled value");
    ASSERT_EQ(message_get_header(w.msg, "subject", 0, &h), 0);  // "s :" with an empty value
    EXPECT_EQ(str(h->value), "");
    ASSERT_EQ(message_get_header(w.msg, "UnknownHeaderWithUnusualValue", 0, &h), 0);
    EXPECT_EQ(str(h->value), ";;,,;;,;");
    sip_contact_t *contact = nullptr;
    ASSERT_EQ(message_get_contact(w.msg, 0, &contact), 0);
    EXPECT_EQ(str(contact->display_name), "\"Quoted string \\\"\\\"\"");
    EXPECT_EQ(param(&contact->params, "newparam"), "newvalue");
    EXPECT_EQ(param(&contact->params, "secondparam"), "<novalue>");
    EXPECT_EQ(param(&contact->params, "q"), "0.33");
    sip_route_t *route = nullptr;
    ASSERT_EQ(message_get_route(w.msg, 0, &route), 0);
    // Parameters inside the angle brackets belong to the URI, so they are looked up in
    // route->url->params, while the contact's parameters above were found on the contact itself.
    EXPECT_EQ(param(&route->url->params, "unknownwith"), "value");
    EXPECT_EQ(param(&route->url->params, "lr"), "<novalue>");
    sip_via_t *via = nullptr;
    ASSERT_EQ(message_get_via(w.msg, 2, &via), 0);
    EXPECT_EQ(str(via->host), "192.168.255.111");
    EXPECT_EQ(param(&via->params, "branch"), "z9hG4bK30239");

    std::string im = read_file(testdata_path("rfc4475/intmeth.dat"));
    parsed i(im);
    ASSERT_EQ(i.rc, 0);
    // The characters of the password come back just as the message has them, including those that
    // separate parts elsewhere, such as "&" and ",".
    EXPECT_EQ(str(i.msg->req_uri->password), "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
    // The quoted-pair holding a NUL cannot live in a C text and is dropped.
    EXPECT_EQ(str(i.msg->to->display_name), "\"BEL:\\\x07 NUL: DEL:\\\x7f\"");
    // A display name without quotes may consist of several tokens, and the blanks between them are
    // kept.
    EXPECT_EQ(str(i.msg->from->display_name), "token1~` token2'+_ token3*%!.-");

    std::string e2 = read_file(testdata_path("rfc4475/esc02.dat"));
    parsed e(e2);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(list_size(&e.msg->contacts), 2);  // "C%6Fntact" is another header
    // Escapes in a header name are not decoded, so the header is found under its literal name and
    // does not add to the two contacts.
    ASSERT_EQ(message_get_header(e.msg, "C%6Fntact", 0, &h), 0);

    std::string mp = read_file(testdata_path("rfc4475/mpart01.dat"));
    parsed m(mp);
    ASSERT_EQ(m.rc, 0);
    // The body is the last 553 bytes of the file. Building the string with an explicit length
    // keeps a zero byte inside the body from cutting the comparison short.
    EXPECT_EQ(std::string(m.msg->body, m.msg->body_length), mp.substr(mp.size() - 553));
}

class TypicalMessages : public LeakChecked {};

TEST_F(TypicalMessages, ParseAndRoundTrip) {
    // Three prints must agree: that of the first parse, that of the message parsed back from it,
    // and that of a clone.
    for (const char *text : k_typical) {
        SCOPED_TRACE(text);
        parsed first(text);
        ASSERT_EQ(first.rc, 0);
        ASSERT_NE(first.msg->cseq, nullptr);
        ASSERT_NE(first.msg->call_id, nullptr);
        ASSERT_GE(list_size(&first.msg->vias), 1);
        std::string printed = print(first.msg);
        parsed second(printed);
        ASSERT_EQ(second.rc, 0);
        EXPECT_EQ(print(second.msg), printed);
        sip_message_t *copy = nullptr;
        ASSERT_EQ(message_clone(first.msg, &copy), 0);
        EXPECT_EQ(print(copy), printed);
        // The clone is a plain pointer with no parsed object around it, so it must be released by
        // hand in the usual two steps.
        message_free(copy);
        com_free(copy);
    }
}

TEST_F(TypicalMessages, InviteFields) {
    // Tied to the position in k_typical, as is index 9 further down. New messages must be added
    // behind these or the indexes adjusted.
    parsed p(k_typical[0]);
    ASSERT_EQ(p.rc, 0);
    const sip_message_t *m = p.msg;
    EXPECT_EQ(str(m->sip_method), "INVITE");
    EXPECT_EQ(str(m->sip_version), "SIP/2.0");
    EXPECT_EQ(str(m->req_uri->scheme), "sip");
    EXPECT_EQ(str(m->req_uri->user), "bob");
    EXPECT_EQ(str(m->status_code), "<null>");
    sip_via_t *via = nullptr;
    ASSERT_EQ(message_get_via(m, 0, &via), 0);
    // A Via keeps the bare number "2.0", with the protocol name apart, whereas sip_version of the
    // message holds the whole "SIP/2.0".
    EXPECT_EQ(str(via->version), "2.0");
    EXPECT_EQ(str(via->port), "5060");
    EXPECT_EQ(param(&via->params, "rport"), "<novalue>");
    // Quotes are part of the stored name when the message has them, so Alice carries them and the
    // plain token Bob does not.
    EXPECT_EQ(str(m->from->display_name), "\"Alice\"");
    EXPECT_EQ(str(m->to->display_name), "Bob");
    EXPECT_EQ(str(m->call_id->host), "pc33.atlanta.example.com");
    EXPECT_EQ(list_size(&m->routes), 2);
    sip_route_t *r = nullptr;
    ASSERT_EQ(message_get_route(m, 1, &r), 0);
    EXPECT_EQ(str(r->url->host), "p2.example.com");
    // There are two routes, so position 2 is past the end. r still points at the second one from
    // the call before, and the check below proves that a failed lookup clears it.
    EXPECT_EQ(message_get_route(m, 2, &r), -1);
    EXPECT_EQ(r, nullptr);
    sip_contact_t *c = nullptr;
    ASSERT_EQ(message_get_contact(m, 0, &c), 0);
    EXPECT_EQ(param(&c->url->params, "transport"), "udp");
    sip_header_t *h = nullptr;
    ASSERT_EQ(message_get_header(m, "content-type", 0, &h), 0);
    EXPECT_EQ(str(h->name), "Content-Type");
    EXPECT_EQ(str(h->value), "application/sdp");
    EXPECT_EQ(message_get_header(m, "Content-Length", 0, &h), -1);  // never kept
    EXPECT_EQ(m->body_length, 149u);
    // Constructing a string from the pointer alone reads up to a zero byte, so this line relies on
    // the stored body being ended by one.
    EXPECT_EQ(std::string(m->body).substr(0, 5), "v=0\r\n");

    parsed compact(k_typical[9]);
    ASSERT_EQ(compact.rc, 0);
    EXPECT_EQ(str(compact.msg->call_id->number), "987asjd97y7atg");
    EXPECT_EQ(str(compact.msg->call_id->host), "<null>");
    ASSERT_EQ(message_get_header(compact.msg, "Content-Type", 0, &h), 0);
    // The lookup matches the compact form with the full name, but the header keeps the name it
    // arrived with.
    EXPECT_EQ(str(h->name), "c");
    ASSERT_EQ(message_get_header(compact.msg, "supported", 0, &h), 0);
    EXPECT_EQ(str(h->value), "100rel");
    // Position 1 asks for a second Supported header by its compact name "k"; the message has one,
    // at position 0.
    EXPECT_EQ(message_get_header(compact.msg, "k", 1, &h), -1);
}

// Every test input, fed whole and then one byte more at a time, gets the same
// frame length; shorter prefixes ask for more bytes.
TEST_F(TypicalMessages, FrameLengthWholeAndByteByByte) {
    std::vector<std::string> inputs(std::begin(k_typical), std::end(k_typical));
    for (const torture_case &c : k_torture) inputs.push_back(read_file(testdata_path(std::string("rfc4475/") + c.file)));
    for (const std::string &in : inputs) {
        ASSERT_FALSE(in.empty());
        SCOPED_TRACE(in.substr(0, 40));
        // The length may be smaller than the input when more bytes follow the first message. A
        // result of 0 would ask for more bytes and a negative one would refuse the input, so both
        // fail here.
        long whole = message_frame_length(in.data(), in.size());
        ASSERT_GT(whole, 0);
        long first = 0;
        size_t at = 0;
        // Stops at the first answer other than 0. An early -1 also ends the loop and then fails
        // the comparison with whole, so a valid message may not be refused at any shorter prefix.
        for (size_t n = 1; n <= in.size() && first == 0; ++n) {
            // Each prefix gets a copy of exactly n bytes, so the function cannot draw on the rest
            // of the input to reach its answer.
            const char *g = guarded_copy(std::string_view(in.data(), n));
            first = message_frame_length(g, n);
            guarded_free(g, n);
            at = n;
        }
        EXPECT_EQ(first, whole);
        EXPECT_EQ(static_cast<long>(at), whole);  // known exactly when its last byte arrives
        // The frame cut out at that length must be a complete message that the parser accepts.
        parsed framed(std::string_view(in.data(), static_cast<size_t>(whole)));
        EXPECT_EQ(framed.rc, 0);
    }
}

TEST_F(TypicalMessages, FrameLengthCases) {
    const std::string head = "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n";
    // An expected 0 means more bytes are needed, a positive number is the length of the first
    // frame, and -1 means that no frame can come of it. A leading line end is a frame by itself:
    // "\r\n" gives 2 even with a request behind it, while a lone "\r" gives 0 because "\n" may
    // still follow.
    const struct {
        std::string input;
        // Sums count from the end of head. "Content-Length: 3\r\n\r\n" is 21 bytes and the body 3,
        // so EXTRA stays outside the frame. The folded "l:\r\n 3\r\n\r\n" is 10 bytes. With no
        // length given, the frame ends at the blank line, hence the 2.
        long expected;
    } cases[] = {
        {"", 0},
        {"\r\n", 2},
        {"\n", 1},
        {"\r", 0},
        {"\rX", -1},
        {"\r\n\r\n" + head + "\r\n", 2},
        {"INVITE", 0},
        {"<html>", -1},
        {"OPTIONS sip:b@h SIP/2.0\r\n", 0},
        {"FOO BAR\r\n\r\n", -1},
        {"SIP/2.0 20 OK\r\n\r\n", -1},
        {"SIP/2.0 200 OK\r\n\r\n", 18},
        {head + "Content-Length: 3\r\n\r\nabcEXTRA", static_cast<long>(head.size()) + 21 + 3},
        {head + "l:\r\n 3\r\n\r\nabc", static_cast<long>(head.size()) + 10 + 3},
        {head + "Content-Length: 4\r\n\r\nabc", 0},
        {head + "\r\nbody without length", static_cast<long>(head.size()) + 2},
        {head + "Content-Length: x\r\n\r\n", -1},
        {head + "Content-Length: 99999999999999999999\r\n\r\n", -1},
        {head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", -1},
        {head + "\r\n" + head + "\r\n", static_cast<long>(head.size()) + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const char *g = guarded_copy(c.input);
        EXPECT_EQ(message_frame_length(g, c.input.size()), c.expected);
        guarded_free(g, c.input.size());
        // Feeds the same input in growing prefixes. The first answer must equal that for the whole
        // input, so refused inputs are covered as well as complete ones.
        auto [first, at] = frame_by_prefix(c.input);
        EXPECT_EQ(first, c.expected);
        // The number of bytes fed is compared for complete frames alone. For 0 there was no
        // answer, and for -1 the point of refusal may lie before the end.
        if (c.expected > 0) {
            EXPECT_EQ(static_cast<long>(at), c.expected);
        }
    }
    // A null pointer with a length that is not zero is refused, not taken as a request for more
    // bytes.
    EXPECT_EQ(message_frame_length(nullptr, 4), -1);
}

}  // namespace
