// Header operations (parse, print, clone), parameters, from_compare and the
// builders an application writes messages with.
#include "kestrum_test.h"
#include "message_test_util.h"

#include <string>
#include <vector>

using namespace kestrum::test;

namespace {

// Picks the header functions that roundtrip runs on a text. The from, contact and route kinds
// share one branch there, because all three are parsed into a sip_from_t; the others have a branch
// of their own.
enum class kind { url, from, contact, route, via, call_id, cseq };

// Parses text as a header of the kind, prints it and returns the text
// ("-1" when the parse fails); the clone must print the same.
std::string roundtrip(kind k, const char *text) {
    // Both texts stay null until a printer fills them. The two com_free calls at the end run on
    // every path, so after a refused text they are passed null.
    char *out = nullptr;
    char *cloned = nullptr;
    int rc = -1;
    switch (k) {
    case kind::url: {
        sip_url_t *u = nullptr, *c = nullptr;
        url_init(&u);
        rc = url_parse(u, text);
        // The && chain makes each step depend on the one before: nothing is printed after a failed
        // parse, and no clone is made after a failed print. If the clone fails, cloned stays null
        // and the comparison below reports "clone differs: <null>".
        if (rc == 0 && url_to_str(u, &out) == 0 && url_clone(u, &c) == 0) url_to_str(c, &cloned);
        // Releasing takes two steps: url_free for the content, then com_free for the block itself.
        // When the text was refused, c was never set and is passed as null.
        url_free(u), com_free(u), url_free(c), com_free(c);
        break;
    }
    case kind::from:
    case kind::contact:
    case kind::route: {
        sip_from_t *f = nullptr, *c = nullptr;
        from_init(&f);
        // The parser decides what is accepted, although the structure is the same: "*" is refused
        // as a from and accepted as a contact, as the table in ParsePrintClone shows.
        rc = k == kind::from ? from_parse(f, text) : k == kind::contact ? contact_parse(f, text) : route_parse(f, text);
        // The original is printed with from_to_str and the copy with contact_to_str, so equal
        // texts also show that the two printers agree on the shared structure.
        if (rc == 0 && from_to_str(f, &out) == 0 && from_clone(f, &c) == 0) contact_to_str(c, &cloned);
        from_free(f), com_free(f), to_free(c), com_free(c);
        break;
    }
    case kind::via: {
        sip_via_t *v = nullptr, *c = nullptr;
        via_init(&v);
        rc = via_parse(v, text);
        if (rc == 0 && via_to_str(v, &out) == 0 && via_clone(v, &c) == 0) via_to_str(c, &cloned);
        via_free(v), com_free(v), via_free(c), com_free(c);
        break;
    }
    case kind::call_id: {
        sip_call_id_t *v = nullptr, *c = nullptr;
        call_id_init(&v);
        rc = call_id_parse(v, text);
        if (rc == 0 && call_id_to_str(v, &out) == 0 && call_id_clone(v, &c) == 0) call_id_to_str(c, &cloned);
        call_id_free(v), com_free(v), call_id_free(c), com_free(c);
        break;
    }
    case kind::cseq: {
        sip_cseq_t *v = nullptr, *c = nullptr;
        cseq_init(&v);
        rc = cseq_parse(v, text);
        if (rc == 0 && cseq_to_str(v, &out) == 0 && cseq_clone(v, &c) == 0) cseq_to_str(c, &cloned);
        cseq_free(v), com_free(v), cseq_free(c), com_free(c);
        break;
    }
    }
    // A failed parse gives "-1" whatever the buffers hold. After a successful one, the clone's
    // text can turn a correct print into a "clone differs" result, which matches no expected value
    // in the table.
    std::string result = rc != 0 ? "-1" : str(out);
    if (rc == 0 && str(cloned) != result) result = "clone differs: " + str(cloned);
    com_free(out);
    com_free(cloned);
    return result;
}

class HeaderOps : public LeakChecked {};

// Runs each row through roundtrip. Where input and printed differ, the row fixes the printed form:
// "sip:... ; tag = 88sja8x" gains angle brackets and loses its blanks, and "  4711   INVITE "
// becomes "4711 INVITE". Where they are equal, the text must survive unchanged, such as "SIPS" in
// capitals or the escape "%20".
TEST_F(HeaderOps, ParsePrintClone) {
    const struct {
        kind k;
        const char *input;
        // The exact text expected back, or "-1" where the parser must refuse the input.
        const char *printed;
    } cases[] = {
        {kind::url, "sip:alice@atlanta.example.com", "sip:alice@atlanta.example.com"},
        {kind::url, "SIPS:alice:secret@[::1]:5061;transport=tls;lr?subject=project%20x&priority=urgent",
         "SIPS:alice:secret@[::1]:5061;transport=tls;lr?subject=project%20x&priority=urgent"},
        {kind::url, "sip:+1-212-555-1212:1234@gateway.com;user=phone", "sip:+1-212-555-1212:1234@gateway.com;user=phone"},
        {kind::url, "tel:+358-555-1234567;postd=pp22", "tel:+358-555-1234567;postd=pp22"},
        {kind::url, "sip:a@b c", "-1"},
        {kind::url, "sip:a@b;=x", "-1"},
        {kind::url, "sip:a@b;x=", "-1"},
        {kind::url, "sip:a@b?", "-1"},
        {kind::url, "1sip:a@b", "-1"},
        {kind::from, "Alice <sip:alice@atlanta.example.com>;tag=1928301774",
         "Alice <sip:alice@atlanta.example.com>;tag=1928301774"},
        {kind::from, "sip:alice@atlanta.example.com ; tag = 88sja8x", "<sip:alice@atlanta.example.com>;tag=88sja8x"},
        {kind::from, "\"A \\\"B\\\"\"<sip:a@h>", "\"A \\\"B\\\"\" <sip:a@h>"},
        {kind::from, "<sip:a@h;transport=tcp>;p=\"quoted;value\"", "<sip:a@h;transport=tcp>;p=\"quoted;value\""},
        {kind::from, "<sip:a@h>;received=[2001:db8::9]", "<sip:a@h>;received=[2001:db8::9]"},
        {kind::from, "<sip:a@h> ;", "-1"},
        {kind::from, "*", "-1"},
        {kind::contact, "*", "*"},
        {kind::contact, "<sip:a@h>;expires=60;q=0.5", "<sip:a@h>;expires=60;q=0.5"},
        {kind::route, "<sip:p1.example.com;lr>", "<sip:p1.example.com;lr>"},
        {kind::via, "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds",
         "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds"},
        {kind::via, "SIP / 2.0 / TCP [2001:db8::1] : 5060 ;rport;received=2001:db8::2 (proxy)",
         "SIP/2.0/TCP [2001:db8::1]:5060;rport;received=2001:db8::2 (proxy)"},
        {kind::via, "SIP/2.0/UDP h;branch=\"quoted\"", "SIP/2.0/UDP h;branch=\"quoted\""},
        {kind::via, "SIP/2.0/UDP h extra", "-1"},
        {kind::via, "SIP/2.0/UDP h, SIP/2.0/UDP g", "-1"},  // one value only
        {kind::call_id, "a84b4c76e66710@pc33.atlanta.example.com", "a84b4c76e66710@pc33.atlanta.example.com"},
        {kind::call_id, "f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "f81d4fae-7dec-11d0-a765-00a0c91e6bf6"},
        {kind::call_id, "@host", "-1"},
        {kind::call_id, "number@", "-1"},
        {kind::cseq, "  4711   INVITE ", "4711 INVITE"},
        {kind::cseq, "-1 INVITE", "-1"},
        {kind::cseq, "1 IN VITE", "-1"},
    };
    for (const auto &c : cases) EXPECT_EQ(roundtrip(c.k, c.input), c.printed) << c.input;
}

TEST_F(HeaderOps, Parameters) {
    list_t params;
    list_init(&params);
    // Names are stored as given but found whatever their case: "Branch" answers to "bRANCH" below.
    // Values keep their case.
    ASSERT_EQ(param_add(&params, "Branch", "z9hG4bK1"), 0);
    // A null value stands for a parameter written without "=", like lr in a route. It is stored as
    // null, not as an empty text, which the lookup of "LR" confirms.
    ASSERT_EQ(param_add(&params, "lr", nullptr), 0);
    EXPECT_EQ(param_add(&params, nullptr, "x"), -1);
    sip_param_t *p = nullptr;
    ASSERT_EQ(param_get_byname(&params, "bRANCH", &p), 0);
    EXPECT_EQ(str(p->value), "z9hG4bK1");
    ASSERT_EQ(param_get_byname(&params, "LR", &p), 0);
    EXPECT_EQ(p->value, nullptr);
    // "branc" is a mere prefix of a stored name and must not match. p still points at the lr entry
    // from the lookup before, so the null check that follows proves that a failed lookup clears
    // the result.
    EXPECT_EQ(param_get_byname(&params, "branc", &p), -1);
    EXPECT_EQ(p, nullptr);
    // The list lives on the stack and its elements are what must be released. The lambda turns the
    // list's untyped element back into the sip_param_t that param_free takes.
    list_special_free(&params, [](void *e) { param_free(static_cast<sip_param_t *>(e)); });
}

// from_compare: same user (exact), host (ignoring case) and port text, and
// equal tags where both have one.
TEST_F(HeaderOps, FromCompare) {
    // The rows vary one part at a time. A tag on one side alone still gives 0, while two tags must
    // match to the letter, so "abc" and "ABC" differ. The port is compared as written: a missing
    // port is not equal to 5060. Display name and transport parameter play no part.
    const struct {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {"<sip:alice@atlanta.com>;tag=1", "\"Other name\" <sip:alice@ATLANTA.com>;tag=1", 0},
        {"<sip:alice@atlanta.com>;tag=1", "<sip:alice@atlanta.com>", 0},
        {"<sip:alice@atlanta.com>", "<sip:alice@atlanta.com>;TAG=2", 0},
        {"<sip:alice@atlanta.com>;tag=1", "<sip:alice@atlanta.com>;tag=2", -1},
        {"<sip:alice@atlanta.com>;tag=abc", "<sip:alice@atlanta.com>;tag=ABC", -1},
        {"<sip:alice@atlanta.com>", "<sip:Alice@atlanta.com>", -1},
        {"<sip:alice@atlanta.com>", "<sip:alice@atlanta.com:5060>", -1},
        {"<sip:alice@atlanta.com:5060>", "<sip:alice@atlanta.com:5060;transport=udp>", 0},
        {"<sip:atlanta.com>", "<sip:alice@atlanta.com>", -1},
        {"<tel:+1234>", "<tel:+1234>;tag=1", 0},
        {"<tel:+1234>", "<tel:+1235>", -1},
    };
    for (const auto &c : cases) {
        sip_from_t *a = nullptr, *b = nullptr;
        from_init(&a);
        to_init(&b);
        ASSERT_EQ(from_parse(a, c.a), 0) << c.a;
        ASSERT_EQ(to_parse(b, c.b), 0) << c.b;
        EXPECT_EQ(from_compare(a, b), c.expected) << c.a << " vs " << c.b;
        // The comparison must give the same answer with its arguments swapped, so the rows need to
        // list each pair in one direction only.
        EXPECT_EQ(from_compare(b, a), c.expected) << c.b << " vs " << c.a;
        from_free(a), com_free(a), to_free(b), com_free(b);
    }
    // Two null headers count as not equal, so a caller cannot take two missing headers for a
    // match.
    EXPECT_EQ(from_compare(nullptr, nullptr), -1);
}

class Builders : public LeakChecked {};

// Builds a request, tries values that must be refused, and compares the printed text once at the
// end. That single comparison therefore checks both that the accepted values arrived and that the
// refused ones left no trace.
TEST_F(Builders, RequestFromScratch) {
    sip_message_t *m = nullptr;
    ASSERT_EQ(message_init(&m), 0);
    EXPECT_EQ(message_set_method(m, "INVITE"), 0);
    EXPECT_EQ(message_set_version(m, "SIP/2.0"), 0);
    EXPECT_EQ(message_set_uri(m, "sip:bob@biloxi.example.com"), 0);
    // One comma-separated value holds two Via entries. They are stored separately and in order,
    // which is why the expected text has two Via lines. The Route value further down is split in
    // the same way.
    EXPECT_EQ(message_append_via(m, "SIP/2.0/UDP pc33.example.com;branch=z9hG4bK1, SIP/2.0/TCP p1;branch=z9hG4bK0"), 0);
    EXPECT_EQ(message_set_from(m, "Alice <sip:alice@atlanta.example.com>;tag=9"), 0);
    EXPECT_EQ(message_set_to(m, "<sip:bob@biloxi.example.com>"), 0);
    EXPECT_EQ(message_set_to(m, "Bob <sip:bob@biloxi.example.com>"), 0);  // replaces
    EXPECT_EQ(message_set_call_id(m, "abc@pc33"), 0);
    EXPECT_EQ(message_set_cseq(m, "1 INVITE"), 0);
    EXPECT_EQ(message_append_contact(m, "<sip:alice@pc33.example.com>"), 0);
    EXPECT_EQ(message_append_route(m, "<sip:p1;lr>,<sip:p2;lr>"), 0);
    EXPECT_EQ(message_append_record_route(m, "<sip:p0;lr>"), 0);
    EXPECT_EQ(message_append_header(m, "Max-Forwards", "70"), 0);
    EXPECT_EQ(message_append_header(m, "Content-Type", "application/sdp"), 0);
    // The length is passed explicitly: the 5 bytes of "v=0\r\n" give the "Content-Length: 5" line
    // in the printed text.
    EXPECT_EQ(message_set_body(m, "v=0\r\n", 5), 0);
    // Refused values leave the message as it was.
    EXPECT_EQ(message_set_uri(m, "not a uri"), -1);
    EXPECT_EQ(message_set_from(m, "<sip:"), -1);
    EXPECT_EQ(message_set_cseq(m, "x INVITE"), -1);
    // The first entry is valid and the second is not. The append must be all or nothing: keeping
    // "SIP/2.0/UDP ok" would add a third Via line to the expected text.
    EXPECT_EQ(message_append_via(m, "SIP/2.0/UDP ok, broken"), -1);
    EXPECT_EQ(message_append_contact(m, "*"), -1);  // not beside an address
    EXPECT_EQ(message_append_header(m, "Bad Name", "v"), -1);
    // A line break inside a value would end the header early and make the rest print as a Via line
    // of its own.
    EXPECT_EQ(message_append_header(m, "X-Injected", "a\r\nVia: SIP/2.0/UDP evil"), -1);
    // The printer works out this header from the body length, so a caller may not supply one that
    // could contradict it.
    EXPECT_EQ(message_append_header(m, "Content-Length", "7"), -1);
    EXPECT_EQ(message_set_method(m, "IN VITE"), -1);

    // The order of the lines is the printer's, not that of the calls: Contact was appended before
    // Route, yet it prints after CSeq.
    const std::string expected =
        "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK1\r\n"
        "Via: SIP/2.0/TCP p1;branch=z9hG4bK0\r\n"
        "Route: <sip:p1;lr>\r\n"
        "Route: <sip:p2;lr>\r\n"
        "Record-Route: <sip:p0;lr>\r\n"
        "From: Alice <sip:alice@atlanta.example.com>;tag=9\r\n"
        "To: Bob <sip:bob@biloxi.example.com>\r\n"
        "Call-ID: abc@pc33\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:alice@pc33.example.com>\r\n"
        "Max-Forwards: 70\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "v=0\r\n";
    EXPECT_EQ(print(m), expected);
    // Reading the text back and printing it again must change nothing, so the printer's output is
    // a form that the parser fully preserves.
    parsed back(expected);
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(print(back.msg), expected);
    EXPECT_EQ(from_compare(back.msg->from, m->from), 0);

    // Interpreted names given to message_append_header reach their fields.
    EXPECT_EQ(message_append_header(m, "v", "SIP/2.0/UDP third"), 0);
    // The compact name "v" means Via, so the entry joins the two already in vias and makes three
    // instead of landing among the other headers.
    EXPECT_EQ(list_size(&m->vias), 3);
    // Call-ID may occur once. One was set above, so a second is refused, whereas message_set_to
    // replaces the value it finds.
    EXPECT_EQ(message_append_header(m, "Call-ID", "second"), -1);
    // A null body of length 0 removes the body set earlier.
    EXPECT_EQ(message_set_body(m, nullptr, 0), 0);
    EXPECT_EQ(m->body, nullptr);
    message_free(m);
    com_free(m);
}

// Each allocation of a run of builders fails in turn: the builder reports it,
// the message stays printable and nothing leaks.
TEST_F(Builders, AllocationFailureSweep) {
    bool completed = false;
    // n is the number of the allocation that fails. It grows until a run gets through without
    // meeting a failure; the limit ends the loop if that never happens.
    for (long n = 0; n < k_failure_sweep_limit && !completed; ++n) {
        size_t before = com_live_blocks();
        sip_message_t *m = nullptr;
        com_fail_after(n);
        int rc = message_init(&m);
        if (rc == 0) {
            // The results are joined with | and not ||, so later builders still run on a message
            // where an earlier one failed, and a single -1 makes rc nonzero. C++ leaves the order
            // of the operands open, so no builder here may depend on another having run first.
            rc = message_set_method(m, "INVITE") | message_set_uri(m, "sip:bob@h;transport=tcp") |
                 message_append_via(m, "SIP/2.0/TCP a;branch=z9hG4bK1, SIP/2.0/TCP b;branch=z9hG4bK2") |
                 message_set_from(m, "A <sip:a@h>;tag=1") | message_set_to(m, "<sip:b@h>") |
                 message_set_call_id(m, "x@y") | message_set_cseq(m, "1 INVITE") |
                 message_append_route(m, "<sip:p1;lr>, <sip:p2;lr>") | message_append_contact(m, "<sip:a@c>") |
                 message_append_header(m, "Max-Forwards", "70") | message_set_body(m, "v=0\r\n", 5);
        }
        // Must come before the printing and parsing below, which would otherwise run with the
        // failure still armed and could fail for the wrong reason.
        com_fail_after(-1);
        // Without a method and a URI there is no start line to print, so such runs check just for
        // leaks. back is declared inside this block so that it is destroyed before the live blocks
        // are counted.
        if (m != nullptr && m->sip_method != nullptr && m->req_uri != nullptr) {
            std::string text = print(m);
            EXPECT_NE(text, "<print failed>");
            parsed back(text);
            EXPECT_EQ(back.rc, 0) << text;
        }
        message_free(m);
        com_free(m);
        ASSERT_EQ(com_live_blocks(), before) << "leak when allocation " << n << " fails";
        // rc is 0 when no builder failed, which means the run ended before allocation n was
        // reached. Larger values of n would repeat the same run.
        completed = rc == 0;
    }
    EXPECT_TRUE(completed) << "the builders never all succeeded";
}

// Follows one message from having no start line, through a request, to a response, and checks that
// it is never both kinds at once.
TEST_F(Builders, ResponseAndStartLineSwitch) {
    sip_message_t *m = nullptr;
    ASSERT_EQ(message_init(&m), 0);
    EXPECT_EQ(message_to_str(m, nullptr, nullptr), -1);
    char *text = nullptr;
    EXPECT_EQ(message_to_str(m, &text, nullptr), -1);  // no start line yet
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(message_set_method(m, "OPTIONS"), 0);
    EXPECT_EQ(message_set_uri(m, "sip:h"), 0);
    EXPECT_EQ(message_set_status_code(m, "486"), 0);  // makes it a response
    // A method that is not null is how check_torture in the parse tests tells a request from a
    // response, so both request fields must be gone after the switch.
    EXPECT_EQ(m->sip_method, nullptr);
    EXPECT_EQ(m->req_uri, nullptr);
    EXPECT_EQ(message_set_reason_phrase(m, "Busy Here"), 0);
    EXPECT_EQ(message_set_reason_phrase(m, "Busy\r\nX: y"), -1);
    EXPECT_EQ(message_set_status_code(m, "48"), -1);
    // The refused phrase and the two-digit code have left "486 Busy Here" in place. The version
    // prints as SIP/2.0 although it was not set, and an empty body still gets a Content-Length
    // line.
    EXPECT_EQ(print(m), "SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n");
    message_free(m);
    com_free(m);
}

// The printer writes into a fixed buffer first and writes again into the block
// when the text outgrows it: every length around that buffer's size, a header
// or a body across its end, and texts many times its size print whole.
TEST_F(Builders, LongMessagesPrintWhole) {
    const std::string head = "MESSAGE sip:bob@biloxi.example.com SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n"
                             "From: <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                             "To: <sip:bob@biloxi.example.com>\r\n"
                             "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
                             "CSeq: 1 MESSAGE\r\n";
    // Builds a message already in the printer's own form, with its header order and a
    // Content-Length that matches the body, so printing the parsed message must return it byte for
    // byte.
    auto text = [&](std::size_t subject, std::size_t body) {
        return head + "Subject: " + std::string(subject, 's') + "\r\nContent-Length: " + std::to_string(body) +
               "\r\n\r\n" + std::string(body, 'b');
    };
    // The size with an empty subject and an empty body, where Content-Length takes one digit. The
    // loop below derives its lengths from it.
    const std::size_t fixed = text(0, 0).size();
    std::vector<std::string> inputs;
    for (std::size_t total = 4060; total <= 4130; ++total) {
        inputs.push_back(text(total - fixed, 0));     // each piece of the last lines at the end
        // The 4 makes up for the one-character subject and the three extra digits of a four-digit
        // Content-Length. For a total of 4060, fixed is 298 and the body 3758, and 298 + 1 + 3758
        // + 3 is 4060 again. Changing head so far that the body no longer has four digits would
        // break this sum.
        inputs.push_back(text(1, total - fixed - 4));  // the body across it
    }
    // A single long header and a single long body, so that the text outgrows the fixed buffer many
    // times over in either part.
    inputs.push_back(text(70000, 10));
    inputs.push_back(text(10, 70000));
    for (const std::string &in : inputs) {
        parsed m(in);
        ASSERT_EQ(m.rc, 0) << in.size();
        EXPECT_EQ(print(m.msg), in) << in.size();
    }
}

}  // namespace
