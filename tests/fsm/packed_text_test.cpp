// The packed form of kept response texts: every text comes back byte for
// byte (repeats included), the status line stays readable where the lookup
// reads it, a body is kept as it is, and the usual responses shrink.
#include <gtest/gtest.h>

#include <kestrum/comlib.h>

#include <cstdint>
#include <string>

#include "packed_text.h"

namespace {

std::string pack(const std::string &text) {
    std::size_t n = 0;
    char *packed = kestrum::fsm::pack_text(text.data(), text.size(), &n);
    EXPECT_NE(packed, nullptr);
    if (packed == nullptr) return {};
    EXPECT_EQ(packed[n], '\0');
    std::string out(packed, n);
    com_free(packed);
    return out;
}

std::string unpack(const std::string &packed) {
    std::size_t n = 0;
    char *text = kestrum::fsm::unpack_text(packed.data(), packed.size(), &n);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    EXPECT_EQ(text[n], '\0');
    std::string out(text, n);
    com_free(text);
    return out;
}

const std::string kBye200 =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5091;branch=z9hG4bK-2652-1-7\r\n"
    "From: sipp <sip:sipp@127.0.0.1:5091>;tag=2652SIPpTag001\r\n"
    "To: service <sip:service@127.0.0.1:5090>;tag=38026cbb24\r\n"
    "Call-ID: 1-2652@127.0.0.1\r\n"
    "CSeq: 2 BYE\r\n"
    "Server: kestrum-ua\r\n"
    "Supported: \r\n"
    "Content-Length: 0\r\n"
    "\r\n";

std::string every_byte() {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
}

TEST(PackedText, EveryTextComesBackAsItWas) {
    const std::string bytes = every_byte();
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"a BYE's 200", kBye200},
        {"an INVITE's 200 with a body holding words and an empty line",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP h;received=1.2.3.4;rport\r\nContact: <sip:a@b;lr>\r\n"
         "Content-Type: application/sdp\r\nContent-Length: 40\r\n\r\nv=0\r\n\r\nTo: <sip:x:5060>;tag=\r\n\r\n"},
        {"empty", ""},
        {"a status line only, holding control bytes and words", "SIP/2.0 200 <sip:;tag=\x01\x02\x7f\x1f" + bytes},
        {"control bytes and the escape in the headers", "SIP/2.0 486 Busy\r\nX: " + bytes + "\r\n\r\n"},
        {"a binary body", "SIP/2.0 200 OK\r\nContent-Length: 256\r\n\r\n" + bytes},
        {"no empty line, words cut at the end", "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UD"},
        {"a word cut by the end", "SIP/2.0 100 Trying\r\nX: ;branch=z9hG4b"},
        {"line breaks only", "\r\n\r\n\r\n\r\r\n\n"},
        {"an escape byte last", std::string("SIP/2.0 200 OK\r\nX: \x01")},
        {"a value repeated longer than a repeat holds",
         "SIP/2.0 200 OK\r\nX: =" + std::string(300, 'a') + "\r\nY: =" + std::string(300, 'a') + "\r\n\r\n"},
        {"a value repeated farther back than a repeat reaches",
         "SIP/2.0 200 OK\r\nX: @host.example" + std::string(300, 'b') + "\r\nY: @host.example\r\n\r\n"},
        {"a repeat that would run into the body",
         "SIP/2.0 200 OK\r\nX: @abcdefgh\r\nY: @abcdefgh\r\n\r\nabcdefgh"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packed = pack(c.text);
        EXPECT_EQ(unpack(packed), c.text);
        // The status line is kept as it is up to its end (control bytes escaped).
        const std::size_t line = c.text.find_first_of("\r\x01\x02\x7f");
        EXPECT_EQ(packed.substr(0, line), c.text.substr(0, line));
        // And the packed status line alone is found, and unpacks to the line without its break.
        const std::size_t packed_line = kestrum::fsm::packed_status_line(packed.data(), packed.size());
        EXPECT_EQ(unpack(packed.substr(0, packed_line)), c.text.substr(0, c.text.find('\r')));
    }
}

TEST(PackedText, ABodyIsKeptAsItIsAndTheUsualHeadersShrink) {
    const std::string bytes = every_byte();
    const std::string head = "SIP/2.0 200 OK\r\nContent-Length: 256\r\n\r\n";
    const std::string packed = pack(head + bytes);
    ASSERT_GE(packed.size(), bytes.size());
    EXPECT_EQ(packed.substr(packed.size() - bytes.size()), bytes);
    EXPECT_LT(packed.size() - bytes.size(), head.size());
    // A BYE's 200 keeps under half of its bytes (its words, and its hosts repeated).
    EXPECT_LT(pack(kBye200).size() * 2, kBye200.size()) << pack(kBye200).size();
}

// Every header word after the status line is one byte, the longest word where a shorter one is its
// start (the SDP Content-Type, the Via with its transport) and the bare line break where no word follows.
TEST(PackedText, EachHeaderWordBecomesOneByte) {
    const std::string line = "SIP/2.0 200 OK";
    for (const char *word : {"\r\nVia: SIP/2.0/UDP ", "\r\nVia: SIP/2.0/TCP ", "\r\nVia: ", "\r\nFrom: ", "\r\nTo: ",
                             "\r\nCall-ID: ", "\r\nCSeq: ", "\r\nContact: ", "\r\nRecord-Route: ", "\r\nServer: ",
                             "\r\nSupported: ", "\r\nAllow: ", "\r\nContent-Type: application/sdp",
                             "\r\nContent-Type: ", "\r\nContent-Length: ", "\r\nUser-Agent: ", "\r\n"}) {
        const std::string text = line + word + "q";
        const std::string packed = pack(text);
        EXPECT_EQ(packed.size(), line.size() + 2) << word;
        EXPECT_EQ(unpack(packed), text) << word;
    }
}

// The bytes the packed form reads as codes: the escape, the words' codes and the repeat.
bool is_code(unsigned char c) { return c >= 0x01 && c <= 0x1E && c != '\t' && c != '\n' && c != '\r'; }

// A plain copy is made exactly when the text holds no code, wherever in a
// word of eight the code sits, and it unpacks to itself.
TEST(PackedText, APlainCopyIsMadeOnlyOfTextsThatAreTheirOwnPackedForm) {
    const std::string bytes = every_byte();
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 300u}) {
        for (int c = 0; c < 256; ++c) {
            for (std::size_t at = 0; at < length && at < 24; ++at) {
                std::string text = kBye200.substr(0, length);
                text.resize(length, 'x');
                text[at] = static_cast<char>(c);
                char *copy = kestrum::fsm::copy_unpacked(text.data(), text.size());
                ASSERT_EQ(copy == nullptr, is_code(static_cast<unsigned char>(c))) << length << " " << c << " " << at;
                if (copy == nullptr) continue;
                ASSERT_EQ(std::string(copy, length), text);
                ASSERT_EQ(copy[length], '\0');
                ASSERT_EQ(unpack(std::string(copy, length)), text);
                com_free(copy);
            }
        }
    }
    char *copy = kestrum::fsm::copy_unpacked(kBye200.data(), kBye200.size());
    ASSERT_NE(copy, nullptr);
    const std::size_t line = kestrum::fsm::packed_status_line(copy, kBye200.size());
    EXPECT_EQ(std::string(copy, line), "SIP/2.0 200 OK");
    com_free(copy);
    EXPECT_EQ(kestrum::fsm::copy_unpacked(bytes.data(), bytes.size()), nullptr);
}

TEST(PackedText, RandomMixturesOfWordsAndBytesComeBack) {
    const char *pieces[] = {"\r\n", "\r\n\r\n", "\r\nVia: SIP/2.0/UDP ", ";branch=z9hG4bK", "<sip:", "sip:",
                            ":5060", "\r\nContent-Type: application/sdp", "\r\nTo: ", ";tag=", " BYE", "\r",
                            "alice@atlanta.example.com", "@atlanta.example.com", "\x1e\x01\x1e", "atlanta"};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int parts = static_cast<int>(next() % 24);
        for (int i = 0; i < parts; ++i) {
            if (next() % 2 == 0) text += pieces[next() % std::size(pieces)];
            else text += static_cast<char>(next() % 256);
        }
        ASSERT_EQ(unpack(pack(text)), text) << round;
        bool codes = false;
        for (unsigned char c : text) codes = codes || is_code(c);
        char *copy = kestrum::fsm::copy_unpacked(text.data(), text.size());
        ASSERT_EQ(copy == nullptr, codes) << round;
        if (copy != nullptr) {
            ASSERT_EQ(unpack(std::string(copy, text.size())), text) << round;
        }
        com_free(copy);
    }
}

}  // namespace
