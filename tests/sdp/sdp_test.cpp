// SDP records: parser, printer, clone, setters and getters, hostile input and
// allocation failures.
#include "kestrum_test.h"

#include <kestrum/sdp.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrum::test::LeakChecked;

// An SDP object released with sdp_free and com_free.
struct sdp_deleter {
    // Two steps are needed: sdp_free releases what the object holds, com_free the object itself.
    // The order matters, since sdp_free still reads the object.
    void operator()(sdp_message_t *s) const {
        sdp_free(s);
        com_free(s);
    }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_deleter>;

// Uses EXPECT because ASSERT macros need a function returning void. When sdp_init fails the test
// is marked failed and the caller gets whatever pointer was left, normally an empty one.
sdp_ptr make_sdp() {
    sdp_message_t *s = nullptr;
    EXPECT_EQ(sdp_init(&s), 0);
    return sdp_ptr(s);
}

// Parses text; nullptr when sdp_parse refuses it.
sdp_ptr parse(const std::string &text) {
    sdp_ptr s = make_sdp();
    // On refusal the early return destroys s, so the half-used object is released here and callers
    // only test the pointer.
    if (!s || sdp_parse(s.get(), text.c_str()) != 0) return nullptr;
    return s;
}

// Prints an object; "<failed>" when sdp_to_str refuses.
std::string print(const sdp_message_t *s) {
    char *text = nullptr;
    if (sdp_to_str(s, &text) != 0) {
        // A failed print must also leave the output pointer NULL, so that callers have nothing to
        // free.
        EXPECT_EQ(text, nullptr);
        return "<failed>";
    }
    std::string out(text);
    com_free(text);
    return out;
}

// The setters take ownership of the texts they are given, so each argument has to be a fresh heap
// copy that com_free can release; a string literal passed directly would end up in com_free. NULL
// passes through to stand for an absent argument.
char *dup(const char *t) { return t == nullptr ? nullptr : com_strdup(t, 0, 0); }

// Makes an absent text differ from an empty one in comparisons, and keeps NULL away from the
// std::string constructor, where it is undefined behaviour.
std::string str(const char *t) { return t == nullptr ? "<null>" : t; }

// The shared sample, already in the printer's own form (CRLF ends, RFC line order, single blanks),
// so printing the parsed object must give back exactly this text. Media 0 has three payloads and
// four attributes, media 1 two of each; there are no session attributes. The getter tests depend
// on these counts.
const char *const kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 host.atlanta.example.com\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 97\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:97 iLBC/8000\r\n"
    "a=sendrecv\r\n"
    "m=video 51372 RTP/AVP 31 32\r\n"
    "a=rtpmap:31 H261/90000\r\n"
    "a=rtpmap:32 MPV/90000\r\n";

class SdpTest : public LeakChecked {};

// ---- parse -> print ---------------------------------------------------------

TEST_F(SdpTest, RoundTripTable) {
    struct {
        const char *input;
        const char *printed;  // nullptr: the input itself
    } cases[] = {
        {kOffer, nullptr},
        // Every line type of RFC 4566, in its order, with repeats and both c= forms.
        {"v=0\r\no=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\ns=SDP Seminar\r\n"
         "i=A Seminar on the session description protocol\r\nu=http://www.example.com/seminars/sdp.pdf\r\n"
         "e=j.doe@example.com (Jane Doe)\r\np=+1 617 555-6011\r\nc=IN IP4 224.2.17.12/127\r\nb=CT:128\r\n"
         "t=2873397496 2873404696\r\nr=604800 3600 0 90000\r\nr=7d 1h 0 25h\r\nt=0 0\r\n"
         "z=2882844526 -1h 2898848070 0\r\nk=prompt\r\na=recvonly\r\na=tool:kestrum 1.0\r\n"
         "m=audio 49170 RTP/AVP 0\r\ni=voice\r\nc=IN IP4 224.2.1.1/127/3\r\nc=IN IP6 FF15::101/3\r\n"
         "b=AS:64\r\nk=clear:secret\r\na=ptime:20\r\nm=video 49170/2 RTP/AVP 31\r\n"
         "m=application 9 UDP/BFCP *\r\n",
         nullptr},
        // Bare LF ends, a missing final line end, blank lines, runs of blanks between words.
        {"v=0\no=- 1 1 IN IP4 1.2.3.4\n\ns=x\n  \nt=0  0\nm=audio  4000 RTP/AVP\t0   8\n\n\na=x",
         "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8\r\na=x\r\n"},
        // Lines out of RFC order within the session section print in RFC order;
        // unknown letters and session letters inside a media section are skipped;
        // a repeated single line keeps the first.
        {"v=0\r\na=first\r\nt=1 2\r\ns=one\r\ns=two\r\nx=unknown\r\nm=audio 0 RTP/AVP 0\r\ns=late\r\n"
         "t=3 4\r\nY=upper\r\ni=one\r\ni=two\r\n",
         "v=0\r\ns=one\r\nt=1 2\r\na=first\r\nm=audio 0 RTP/AVP 0\r\ni=one\r\n"},
        // Empty values, a colon in an attribute value, b= without a type separator.
        {"v=\r\ns=\r\nb=X\r\na=\r\na=:v\r\na=fmtp:97 mode=30;a:b\r\n", nullptr},
        // Malformed rtpmap/fmtp and huge numbers stay text.
        {"v=0\r\nm=audio 99999999999999999999 RTP/AVP 4294967296 -1 abc\r\na=rtpmap:\r\n"
         "a=rtpmap:x y z/\r\na=fmtp\r\na=fmtp:;;;=\r\n",
         nullptr},
    };
    // Each case is checked three ways: the print matches the expected text, parsing that print and
    // printing again changes nothing, and a clone prints the same. The second check catches a
    // printer whose output is accepted but understood differently.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        sdp_ptr first = parse(cases[i].input);
        ASSERT_TRUE(first);
        std::string printed = print(first.get());
        EXPECT_EQ(printed, cases[i].printed ? cases[i].printed : cases[i].input);
        sdp_ptr second = parse(printed);
        ASSERT_TRUE(second);
        EXPECT_EQ(print(second.get()), printed);
        sdp_message_t *copy = nullptr;
        ASSERT_EQ(sdp_clone(first.get(), &copy), 0);
        // Hands the clone to an owner at once, so it is released however the rest of the pass
        // goes.
        sdp_ptr copy_owner(copy);
        EXPECT_EQ(print(copy), printed);
    }
}

TEST_F(SdpTest, ParsedRecords) {
    sdp_ptr s = parse(
        "v=0\r\no=u 1 2 IN IP4 a.example\r\ns=S\r\nc=IN IP4 224.2.1.1/127/3\r\nb=AS:1\r\nt=10 20\r\nr=1 2 3\r\n"
        "a=group:BUNDLE a\r\nm=audio 49170 RTP/AVP 0\r\nc=IN IP6 FF15::101/3\r\nc=IN IP4 224.2.1.1/127\r\n"
        "a=sendonly\r\nm=video 49170/2 RTP/AVP 31\r\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(str(s->version), "0");
    EXPECT_EQ(str(s->origin_username), "u");
    EXPECT_EQ(str(s->origin_session_version), "2");
    EXPECT_EQ(str(s->origin_addr), "a.example");
    auto *c = static_cast<sdp_connection_t *>(list_get(&s->connections, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(c->addr) + "|" + str(c->ttl) + "|" + str(c->count), "224.2.1.1|127|3");
    auto *b = static_cast<sdp_bandwidth_t *>(list_get(&s->bandwidths, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(str(b->type) + "|" + str(b->value), "AS|1");
    auto *t = static_cast<sdp_time_t *>(list_get(&s->times, 0));
    ASSERT_NE(t, nullptr);
    // An r= line belongs to the t= line before it, so the repeat is found in that time record and
    // not in the session.
    EXPECT_EQ(str(static_cast<char *>(list_get(&t->repeats, 0))), "1 2 3");
    // Media index -1 addresses the session level; 0 and up are the m= sections in order.
    EXPECT_EQ(str(sdp_attr_field_get(s.get(), -1, 0)), "group");
    EXPECT_EQ(str(sdp_attr_value_get(s.get(), -1, 0)), "BUNDLE a");
    auto *m = static_cast<sdp_media_t *>(list_get(&s->media, 0));
    ASSERT_NE(m, nullptr);
    // IPv6 multicast: the lone suffix is the number of addresses.
    c = static_cast<sdp_connection_t *>(list_get(&m->connections, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(c->addr) + "|" + str(c->ttl) + "|" + str(c->count), "FF15::101|<null>|3");
    c = static_cast<sdp_connection_t *>(list_get(&m->connections, 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(c->ttl) + "|" + str(c->count), "127|<null>");
    EXPECT_EQ(str(sdp_attr_field_get(s.get(), 0, 0)), "sendonly");
    // An attribute without a colon has a NULL value, not an empty one. The printer needs the
    // difference to tell a=sendonly from a=sendonly: when printing.
    EXPECT_EQ(sdp_attr_value_get(s.get(), 0, 0), nullptr);
    // The port word 49170/2 is split into port and number of ports; without a slash the number is
    // NULL, as for media 0 below.
    EXPECT_EQ(str(sdp_media_nports_get(s.get(), 1)), "2");
    EXPECT_EQ(sdp_media_nports_get(s.get(), 0), nullptr);
}

// ---- getters and setters ----------------------------------------------------

TEST_F(SdpTest, GettersOfParsedOffer) {
    sdp_ptr s = parse(kOffer);
    ASSERT_TRUE(s);
    const sdp_message_t *o = s.get();
    EXPECT_EQ(str(sdp_time_start_get(o, 0)), "0");
    EXPECT_EQ(str(sdp_time_stop_get(o, 0)), "0");
    // The offer has one t= line, so index 1 is past the end. Getters answer NULL for an index
    // outside the list, whether too large or negative.
    EXPECT_EQ(sdp_time_start_get(o, 1), nullptr);
    EXPECT_EQ(sdp_time_stop_get(o, -1), nullptr);
    EXPECT_EQ(str(sdp_media_type_get(o, 0)), "audio");
    EXPECT_EQ(str(sdp_media_port_get(o, 0)), "49170");
    EXPECT_EQ(str(sdp_media_proto_get(o, 1)), "RTP/AVP");
    EXPECT_EQ(str(sdp_media_type_get(o, 1)), "video");
    EXPECT_EQ(sdp_media_type_get(o, 2), nullptr);
    EXPECT_EQ(sdp_media_type_get(o, -1), nullptr);
    EXPECT_EQ(str(sdp_payload_get(o, 0, 2)), "97");
    EXPECT_EQ(sdp_payload_get(o, 0, 3), nullptr);
    // Payloads exist only within a media section, so -1, which means the session for attributes,
    // is simply out of range here.
    EXPECT_EQ(sdp_payload_get(o, -1, 0), nullptr);
    EXPECT_EQ(str(sdp_attr_field_get(o, 0, 3)), "sendrecv");
    // The attribute is split at its first colon only, so a=rtpmap:32 MPV/90000 gives the name
    // rtpmap and the value 32 MPV/90000.
    EXPECT_EQ(str(sdp_attr_value_get(o, 1, 1)), "32 MPV/90000");
    EXPECT_EQ(sdp_attr_field_get(o, 0, 4), nullptr);
    EXPECT_EQ(sdp_attr_field_get(o, -1, 0), nullptr);
    EXPECT_EQ(sdp_attr_field_get(o, 5, 0), nullptr);
    // The result is 0 while the position holds a section and non-zero once it is past the end, so
    // a loop over the media runs while this returns 0.
    EXPECT_EQ(sdp_media_eol(o, 0), 0);
    EXPECT_EQ(sdp_media_eol(o, 1), 0);
    EXPECT_NE(sdp_media_eol(o, 2), 0);
    EXPECT_EQ(sdp_media_eol(o, -1), 0);  // the session level
    EXPECT_NE(sdp_media_eol(o, -2), 0);
    EXPECT_NE(sdp_media_eol(nullptr, 0), 0);
    EXPECT_EQ(sdp_media_type_get(nullptr, 0), nullptr);
    EXPECT_EQ(sdp_attr_value_get(nullptr, -1, 0), nullptr);
}

TEST_F(SdpTest, BuiltThroughSettersPrintsParseableText) {
    // Sections are addressed by their position, so each sdp_media_add has to come before the
    // payloads, attributes and connections that use its index. Print order does not follow call
    // order: media 0 gets its connection after its rtpmap, yet c= comes out first.
    sdp_ptr s = make_sdp();
    sdp_message_t *o = s.get();
    ASSERT_EQ(sdp_version_set(o, dup("0")), 0);
    ASSERT_EQ(sdp_origin_set(o, dup("kestrum"), dup("1"), dup("2"), dup("IN"), dup("IP4"), dup("10.0.0.1")), 0);
    ASSERT_EQ(sdp_session_name_set(o, dup("SIP CALL")), 0);
    ASSERT_EQ(sdp_connection_add(o, -1, dup("IN"), dup("IP4"), dup("224.2.1.1"), dup("127"), dup("3")), 0);
    ASSERT_EQ(sdp_time_add(o, dup("0"), dup("0")), 0);
    ASSERT_EQ(sdp_attr_add(o, -1, dup("sendrecv"), nullptr), 0);
    ASSERT_EQ(sdp_media_add(o, dup("audio"), dup("49170"), nullptr, dup("RTP/AVP")), 0);
    ASSERT_EQ(sdp_payload_add(o, 0, dup("0")), 0);
    ASSERT_EQ(sdp_payload_add(o, 0, dup("8")), 0);
    ASSERT_EQ(sdp_attr_add(o, 0, dup("rtpmap"), dup("0 PCMU/8000")), 0);
    ASSERT_EQ(sdp_connection_add(o, 0, dup("IN"), dup("IP4"), dup("10.0.0.1"), nullptr, nullptr), 0);
    ASSERT_EQ(sdp_media_add(o, dup("video"), dup("49170"), dup("2"), dup("RTP/AVP")), 0);
    ASSERT_EQ(sdp_payload_add(o, 1, dup("31")), 0);
    // Empty optional texts count as absent (and are released).
    ASSERT_EQ(sdp_media_add(o, dup("text"), dup("0"), dup(""), dup("RTP/AVP")), 0);
    ASSERT_EQ(sdp_connection_add(o, 2, dup("IN"), dup("IP4"), dup("10.0.0.2"), dup(""), dup("")), 0);
    EXPECT_EQ(sdp_media_nports_get(o, 2), nullptr);
    // A replacing setter releases the text it held.
    ASSERT_EQ(sdp_session_name_set(o, dup("SIP CALL")), 0);
    const std::string expected =
        "v=0\r\no=kestrum 1 2 IN IP4 10.0.0.1\r\ns=SIP CALL\r\nc=IN IP4 224.2.1.1/127/3\r\nt=0 0\r\n"
        "a=sendrecv\r\nm=audio 49170 RTP/AVP 0 8\r\nc=IN IP4 10.0.0.1\r\na=rtpmap:0 PCMU/8000\r\n"
        "m=video 49170/2 RTP/AVP 31\r\nm=text 0 RTP/AVP\r\nc=IN IP4 10.0.0.2\r\n";
    std::string printed = print(o);
    EXPECT_EQ(printed, expected);
    sdp_ptr back = parse(printed);
    ASSERT_TRUE(back);
    EXPECT_EQ(print(back.get()), expected);

    // The smallest objects print as parseable text too: a bare object prints
    // its v= line, a half-set origin keeps six words, an empty media line parses.
    sdp_ptr bare = make_sdp();
    EXPECT_EQ(print(bare.get()), "v=0\r\n");
    // Written straight into the record, so it must be a heap copy: the object releases it like any
    // other field. The five unset words print as "-" because the parser takes an o= line only with
    // exactly six words.
    bare->origin_addr = dup("host");
    ASSERT_EQ(sdp_media_add(bare.get(), dup("audio"), dup("0"), nullptr, dup("RTP/AVP")), 0);
    printed = print(bare.get());
    EXPECT_EQ(printed, "v=0\r\no=- - - - - host\r\nm=audio 0 RTP/AVP\r\n");
    EXPECT_TRUE(parse(printed));
}

TEST_F(SdpTest, AnythingTheSettersAcceptPrintsAndParsesBack) {
    // Setters fed texts made of the characters that matter to the grammar
    // (blanks, '/', ':', line breaks, empty texts): whatever they accept must
    // print as text that parses back and prints the same again.
    const char alphabet[] = {'a', '0', ' ', '/', ':', '\r', '\n', '\t', '-'};
    // The fixed seed makes every run of the same build repeat the same texts, so a round number in
    // a failure message is enough to find the case again.
    unsigned state = 12345;
    auto next = [&state](unsigned n) {
        // Unsigned arithmetic wraps by definition, so the multiplication may overflow. The low
        // bits of such a generator repeat after short cycles, hence the shift that uses the upper
        // ones.
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    auto text = [&]() -> char * {
        // Out of eight kinds, 0 gives NULL, 1 to 3 give up to three characters from the alphabet
        // (possibly none), and 4 to 7 give a plain word of one to three characters.
        unsigned kind = next(8);
        if (kind == 0) return nullptr;
        std::string t;
        if (kind < 4) {
            // The alphabet is a list of characters without a terminating NUL, so sizeof is exactly
            // the number of choices.
            for (unsigned len = next(4); len > 0; --len) t += alphabet[next(sizeof alphabet)];
        } else {  // half of the texts are plain words, so that whole lines get through
            for (unsigned len = 1 + next(3); len > 0; --len) t += "a0-"[next(3)];
        }
        return dup(t.c_str());
    };
    int accepted[8] = {};
    for (int round = 0; round < 300; ++round) {
        sdp_ptr s = make_sdp();
        sdp_message_t *o = s.get();
        for (int call = 0; call < 12; ++call) {
            // Gives -1, 0 or 1: the session, or a section that may not have been added yet. The
            // missing ones exercise the refusal path of the setters that take an index.
            int media = static_cast<int>(next(3)) - 1;
            unsigned which = next(8);
            int rc = -1;
            switch (which) {
            case 0: rc = sdp_version_set(o, text()); break;
            // C++ leaves the order in which arguments are evaluated open, so which text lands in
            // which parameter can differ between compilers. The check holds for any assignment, so
            // this does not matter.
            case 1: rc = sdp_origin_set(o, text(), text(), text(), text(), text(), text()); break;
            case 2: rc = sdp_session_name_set(o, text()); break;
            case 3: rc = sdp_time_add(o, text(), text()); break;
            case 4: rc = sdp_connection_add(o, media, text(), text(), text(), text(), text()); break;
            case 5: rc = sdp_media_add(o, text(), text(), text(), text()); break;
            case 6: rc = sdp_payload_add(o, media, text()); break;
            default: rc = sdp_attr_add(o, media, text(), text()); break;
            }
            // Counts successes per setter for the check after the loop; without it the test could
            // pass with every call refused and nothing but bare objects printed.
            if (rc == 0) ++accepted[which];
        }
        std::string printed = print(o);
        ASSERT_NE(printed, "<failed>") << "round " << round;
        sdp_ptr back = parse(printed);
        ASSERT_TRUE(back) << "round " << round << ":\n" << printed;
        EXPECT_EQ(print(back.get()), printed) << "round " << round;
    }
    // The texts reach past the refusals into every kind of line.
    for (int i = 0; i < 8; ++i) EXPECT_GT(accepted[i], 0) << "setter " << i;
}

TEST_F(SdpTest, SettersRefuseAndReleaseWhatTheyCannotStore) {
    // Each failing call is handed fresh texts; the leak check proves they are released.
    sdp_ptr s = make_sdp();
    sdp_message_t *o = s.get();
    // This one section makes index 0 valid and 1 or 3 missing, which the cases below rely on.
    ASSERT_EQ(sdp_media_add(o, dup("audio"), dup("0"), nullptr, dup("RTP/AVP")), 0);
    struct {
        const char *what;
        int result;
    } cases[] = {
        {"version NULL sdp", sdp_version_set(nullptr, dup("0"))},
        {"version NULL", sdp_version_set(o, nullptr)},
        {"version with line break", sdp_version_set(o, dup("0\r\nm=x"))},
        {"origin missing word", sdp_origin_set(o, dup("a"), dup("1"), nullptr, dup("IN"), dup("IP4"), dup("h"))},
        {"origin blank inside word", sdp_origin_set(o, dup("a b"), dup("1"), dup("1"), dup("IN"), dup("IP4"), dup("h"))},
        {"origin empty word", sdp_origin_set(o, dup(""), dup("1"), dup("1"), dup("IN"), dup("IP4"), dup("h"))},
        {"session name line break", sdp_session_name_set(o, dup("a\nb"))},
        {"time NULL stop", sdp_time_add(o, dup("0"), nullptr)},
        {"time blank", sdp_time_add(o, dup("0 1"), dup("0"))},
        {"connection at missing media", sdp_connection_add(o, 3, dup("IN"), dup("IP4"), dup("h"), nullptr, nullptr)},
        {"connection at -2", sdp_connection_add(o, -2, dup("IN"), dup("IP4"), dup("h"), nullptr, nullptr)},
        {"connection slash in addr", sdp_connection_add(o, -1, dup("IN"), dup("IP4"), dup("h/1"), nullptr, nullptr)},
        {"connection IP4 count without ttl",
         sdp_connection_add(o, 0, dup("IN"), dup("IP4"), dup("224.2.1.1"), nullptr, dup("3"))},
        {"connection IP6 ttl without count",
         sdp_connection_add(o, 0, dup("IN"), dup("IP6"), dup("FF15::1"), dup("3"), nullptr)},
        {"media NULL proto", sdp_media_add(o, dup("audio"), dup("0"), dup("2"), nullptr)},
        {"media slash in port", sdp_media_add(o, dup("audio"), dup("0/2"), nullptr, dup("RTP/AVP"))},
        {"media empty type", sdp_media_add(o, dup(""), dup("0"), nullptr, dup("RTP/AVP"))},
        {"payload at session level", sdp_payload_add(o, -1, dup("0"))},
        {"payload past the end", sdp_payload_add(o, 1, dup("0"))},
        {"payload NULL", sdp_payload_add(o, 0, nullptr)},
        {"payload empty", sdp_payload_add(o, 0, dup(""))},
        {"payload two words", sdp_payload_add(o, 0, dup("0 8"))},
        {"attribute NULL name", sdp_attr_add(o, 0, nullptr, dup("v"))},
        {"attribute colon in name", sdp_attr_add(o, 0, dup("a:b"), dup("v"))},
        {"attribute line break in value", sdp_attr_add(o, -1, dup("a"), dup("v\r\nm=audio 1 RTP/AVP 0"))},
        {"attribute at missing media", sdp_attr_add(o, 1, dup("a"), nullptr)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, -1) << c.what;
    // None of the refused calls may leave a trace, so the object still prints as just the section
    // added at the start.
    EXPECT_EQ(print(o), "v=0\r\nm=audio 0 RTP/AVP\r\n");
}

TEST_F(SdpTest, PrinterRefusesFieldsThatWouldNotParseBack) {
    // Fields written straight into the records are checked at print time.
    sdp_ptr s = parse(kOffer);
    ASSERT_TRUE(s);
    auto *m = static_cast<sdp_media_t *>(list_get(&s->media, 0));
    // The object owns this text. It is set aside while literals stand in for it and has to be put
    // back before s is destroyed, or sdp_free would be handed a literal and the original would
    // leak.
    char *saved = m->port;
    // Each of these would change the meaning of the printed line: "1 2" adds a word, the line
    // break adds an attribute line, and "1/2" would be read back as port 1 with two ports.
    const char *bad_ports[] = {"1 2", "", "1\r\na=x", "1/2"};
    for (const char *p : bad_ports) {
        m->port = const_cast<char *>(p);
        // Starts as a non-NULL dummy, so the check below shows that the failing call itself sets
        // the output to NULL.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(sdp_to_str(s.get(), &text), -1) << p;
        EXPECT_EQ(text, nullptr);
    }
    m->port = nullptr;
    EXPECT_EQ(print(s.get()), "<failed>");
    m->port = saved;
    EXPECT_NE(print(s.get()), "<failed>");
    EXPECT_EQ(sdp_to_str(nullptr, nullptr), -1);
}

// ---- hostile input ----------------------------------------------------------

TEST_F(SdpTest, RefusedInput) {
    // One bad line refuses the whole text; the parser does not skip it and go on. Only a
    // well-formed line with an unknown letter is skipped, so x=unknown passes in the round-trip
    // table while ab=c is refused here.
    const char *cases[] = {
        "",
        "\r\n\r\n",
        "o=a 1 1 IN IP4 h\r\nv=0\r\n",       // v= not first
        "s=x\r\n",
        "x",                                  // no '='
        "v=0\r\nhello\r\n",                   // a line without '='
        "v=0\r\nab=c\r\n",                    // two letters before '='
        "v=0\r\n=x\r\n",
        " v=0\r\n",
        "v=0\r\nv=0\r\n",                     // a second description
        "v=0\r\nm=audio 0 RTP/AVP 0\r\nv=0\r\n",
        "v=0\r\no=a 1 1 IN IP4\r\n",         // o= with five words
        "v=0\r\no=a 1 1 IN IP4 h x\r\n",     // and seven
        "v=0\r\no=\r\n",
        "v=0\r\nc=IN IP4\r\n",
        "v=0\r\nc=IN IP4 h extra\r\n",
        "v=0\r\nc=IN IP4 h/\r\n",
        "v=0\r\nc=IN IP4 h//3\r\n",
        "v=0\r\nc=IN IP4 h/1/2/3\r\n",
        "v=0\r\nc=IN IP4 /1\r\n",
        "v=0\r\nt=0\r\n",
        "v=0\r\nt=0 0 0\r\n",
        "v=0\r\nr=1 2 3\r\nt=0 0\r\n",       // r= before any t=
        "v=0\r\nm=audio\r\n",
        "v=0\r\nm=audio 0\r\n",
        "v=0\r\nm=audio /2 RTP/AVP 0\r\n",
        "v=0\r\nm=audio 0/ RTP/AVP 0\r\n",
        "v=0\r\nm=audio 0 RTP/AVP 0\r\nc=IN\r\n",
        "v=0\rs=x\r\n",                       // a CR that ends no line
        "v=0\r\na=x\ry\r\n",
        "v=0\r\n\r\r\n",
    };
    for (const char *text : cases) {
        sdp_ptr s = make_sdp();
        EXPECT_EQ(sdp_parse(s.get(), text), -1) << '"' << text << '"';
        // A refused parse leaves the object empty and usable.
        EXPECT_EQ(print(s.get()), "v=0\r\n") << text;
    }
    EXPECT_EQ(sdp_parse(nullptr, "v=0"), -1);
    sdp_ptr s = make_sdp();
    EXPECT_EQ(sdp_parse(s.get(), nullptr), -1);
}

TEST_F(SdpTest, FailedParseKeepsTheObjectAndSuccessReplacesIt) {
    sdp_ptr s = parse(kOffer);
    ASSERT_TRUE(s);
    std::string before = print(s.get());
    // The text starts with a valid v= line and fails only at the m= line, so anything stored
    // directly into the object before the error would show up in the next print.
    EXPECT_EQ(sdp_parse(s.get(), "v=0\r\nm=audio\r\n"), -1);
    EXPECT_EQ(print(s.get()), before);
    // Success replaces the content as a whole: the new text has no media, and none of the offer's
    // sections may remain.
    EXPECT_EQ(sdp_parse(s.get(), "v=1\r\ns=new\r\n"), 0);
    EXPECT_EQ(print(s.get()), "v=1\r\ns=new\r\n");
}

TEST_F(SdpTest, AcceptedHostileInput) {
    // A NUL inside an attribute ends the text: what came before is the description.
    const char with_nul[] = "v=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PC\0MU/8000\r\na=sendonly\r\n";
    // The array goes on after the NUL, but sdp_parse gets no length and stops there. The attribute
    // line then lacks its line end and is still accepted, with the value cut to "0 PC"; the
    // sendonly line is never seen.
    sdp_ptr s = make_sdp();
    ASSERT_EQ(sdp_parse(s.get(), with_nul), 0);
    EXPECT_EQ(str(sdp_attr_value_get(s.get(), 0, 0)), "0 PC");
    EXPECT_EQ(sdp_attr_field_get(s.get(), 0, 1), nullptr);
    // Truncated anywhere, the offer either parses or is refused, never more.
    std::string offer(kOffer);
    // Runs from the empty text, which is refused, to the complete offer. A cut inside a word can
    // still give a valid line, such as a shortened port, so every accepted prefix must also
    // survive printing and parsing.
    for (std::size_t n = 0; n <= offer.size(); ++n) {
        sdp_ptr t = make_sdp();
        int rc = sdp_parse(t.get(), offer.substr(0, n).c_str());
        ASSERT_TRUE(rc == 0 || rc == -1) << n;
        if (rc == 0) {
            std::string printed = print(t.get());
            sdp_ptr again = parse(printed);
            ASSERT_TRUE(again) << n;
            EXPECT_EQ(print(again.get()), printed) << n;
        }
    }
}

TEST_F(SdpTest, LargeInputs) {
    // A media line with thousands of payloads and a description over 64 KiB.
    std::string m = "v=0\r\nm=audio 49170 RTP/AVP";
    for (int i = 0; i < 20000; ++i) m += " " + std::to_string(i);
    m += "\r\n";
    for (int i = 0; i < 2000; ++i) m += "a=rtpmap:" + std::to_string(i) + " codec/8000\r\n";
    // Guards the test's own premise: if the loops above are made smaller, this fails instead of
    // quietly testing a short text.
    ASSERT_GT(m.size(), 64u * 1024u);
    sdp_ptr s = parse(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(str(sdp_payload_get(s.get(), 0, 19999)), "19999");
    EXPECT_EQ(sdp_payload_get(s.get(), 0, 20000), nullptr);
    EXPECT_EQ(print(s.get()), m);

    // Thousands of media sections, and one attribute line of 100 KiB.
    std::string many = "v=0\r\n";
    for (int i = 0; i < 5000; ++i) many += "m=audio " + std::to_string(i) + " RTP/AVP 0\r\n";
    // Comes after the last m= line, so the long attribute belongs to media 4999 and not to the
    // session.
    many += "a=x:" + std::string(100 * 1024, 'y') + "\r\n";
    // Assigning to s releases the previous description, so the two large objects are not both
    // kept.
    s = parse(many);
    ASSERT_TRUE(s);
    EXPECT_EQ(sdp_media_eol(s.get(), 4999), 0);
    EXPECT_NE(sdp_media_eol(s.get(), 5000), 0);
    EXPECT_EQ(print(s.get()), many);

    // Every printed length around the printer's first buffer (4096 bytes).
    const std::string head = "v=0\r\nm=audio 49170 RTP/AVP 0\r\na=x:";
    // The filler takes what the head (34 bytes) and the final CRLF leave: for a total of 4096 that
    // is 4060 characters. The range covers sixteen lengths on either side of the buffer size, so
    // an error of one in the growth check, with or without the terminating NUL, falls inside it.
    for (std::size_t total = 4080; total <= 4112; ++total) {
        const std::string text = head + std::string(total - head.size() - 2, 'y') + "\r\n";
        s = parse(text);
        ASSERT_TRUE(s);
        EXPECT_EQ(print(s.get()), text) << total;
    }
}

// ---- allocation failures -----------------------------------------------------

TEST_F(SdpTest, AllocationFailureSweep) {
    // Built before any failure is armed, so clone and print start from an intact object and the
    // expected text is known to be complete.
    sdp_ptr reference = parse(kOffer);
    ASSERT_TRUE(reference);
    const std::string expected = print(reference.get());
    // Each run makes the call under test, then switches the failure off before printing or
    // comparing, so that only that call's allocations are swept. The lambdas capture nothing,
    // which lets them convert to plain function pointers; what they need comes in as arguments.
    struct step {
        const char *name;
        int (*run)(const sdp_message_t *ref, std::string *printed);
    } steps[] = {
        {"parse",
         [](const sdp_message_t *, std::string *printed) {
             sdp_message_t *s = nullptr;
             if (sdp_init(&s) != 0) return -1;
             int rc = sdp_parse(s, kOffer);
             com_fail_after(-1);
             if (rc == 0) *printed = print(s);
             // Runs after a failed parse too, since the caller still owns the object then.
             sdp_free(s);
             com_free(s);
             return rc;
         }},
        {"clone",
         [](const sdp_message_t *ref, std::string *printed) {
             // A non-NULL dummy: a failed clone has to overwrite it with NULL and not leave the
             // caller a pointer that looks usable.
             sdp_message_t *copy = reinterpret_cast<sdp_message_t *>(1);
             int rc = sdp_clone(ref, &copy);
             com_fail_after(-1);
             if (rc != 0) {
                 EXPECT_EQ(copy, nullptr);
                 return rc;
             }
             *printed = print(copy);
             sdp_free(copy);
             com_free(copy);
             return 0;
         }},
        {"print",
         [](const sdp_message_t *ref, std::string *printed) {
             char *text = nullptr;
             int rc = sdp_to_str(ref, &text);
             com_fail_after(-1);
             if (rc != 0) {
                 EXPECT_EQ(text, nullptr);
                 return rc;
             }
             *printed = text;
             com_free(text);
             return 0;
         }},
    };
    for (const auto &st : steps) {
        bool completed = false;
        // Raising n moves the failure to a later allocation, until the operation needs no more
        // than it is granted and succeeds. That ends the sweep; the upper limit only stops an
        // operation that never succeeds.
        for (long n = 0; n < 10000 && !completed; ++n) {
            std::size_t live = com_live_blocks();
            std::string printed;
            com_fail_after(n);
            int rc = st.run(reference.get(), &printed);
            // Switches the failure off again for runs that returned early, as the parse step does
            // when sdp_init fails; otherwise it would hit the next allocations of the test itself.
            com_fail_after(-1);
            // Every step frees what it made, whether it succeeded or failed, so the block count
            // must be back where it was in both cases.
            ASSERT_EQ(com_live_blocks(), live) << st.name << " leaked at n=" << n;
            if (rc == 0) {
                completed = true;
                EXPECT_EQ(printed, expected) << st.name << " n=" << n;
            } else {
                EXPECT_EQ(rc, -1);
            }
        }
        EXPECT_TRUE(completed) << st.name;
    }
}

TEST_F(SdpTest, SetterAllocationFailuresReleaseTheirTexts) {
    // Each setter is swept over its own allocations: when one fails the call
    // answers -1 and the texts it was handed are released (the block count is
    // back to what it was before they were made); then the call succeeds.
    using setter = int (*)(sdp_message_t *);
    // The media setters use index 0, so they depend on the section added to each fresh object
    // below. Every run makes its texts anew, because a call consumes them even when it fails.
    setter setters[] = {
        [](sdp_message_t *s) { return sdp_connection_add(s, 0, dup("IN"), dup("IP4"), dup("h"), dup("1"), dup("2")); },
        [](sdp_message_t *s) { return sdp_connection_add(s, -1, dup("IN"), dup("IP4"), dup("h"), nullptr, nullptr); },
        [](sdp_message_t *s) { return sdp_media_add(s, dup("video"), dup("0"), dup("2"), dup("RTP/AVP")); },
        [](sdp_message_t *s) { return sdp_payload_add(s, 0, dup("0")); },
        [](sdp_message_t *s) { return sdp_attr_add(s, 0, dup("rtpmap"), dup("0 PCMU/8000")); },
        [](sdp_message_t *s) { return sdp_attr_add(s, -1, dup("sendonly"), nullptr); },
        [](sdp_message_t *s) { return sdp_time_add(s, dup("0"), dup("0")); },
    };
    for (std::size_t i = 0; i < std::size(setters); ++i) {
        sdp_ptr s = make_sdp();
        ASSERT_EQ(sdp_media_add(s.get(), dup("audio"), dup("0"), nullptr, dup("RTP/AVP")), 0);
        std::string before = print(s.get());
        int rc = -1;
        // n counts the texts' own copies too: the first few runs fail in dup() and hand NULLs.
        for (long n = 0; n < 20 && rc != 0; ++n) {
            // Counted before the setter makes its texts, so a text left behind by a refused call
            // shows up as an extra block.
            std::size_t live = com_live_blocks();
            com_fail_after(n);
            rc = setters[i](s.get());
            com_fail_after(-1);
            if (rc != 0) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(com_live_blocks(), live) << "setter " << i << " n=" << n;
                // A failed setter must also leave the object as it was, with no half-added record
                // in a list.
                EXPECT_EQ(print(s.get()), before) << "setter " << i << " n=" << n;
            }
        }
        EXPECT_EQ(rc, 0) << "setter " << i;
        // The print must differ after success, which shows that the setter stored something and
        // did not just return 0.
        EXPECT_NE(print(s.get()), before) << "setter " << i;
    }
}

}  // namespace
