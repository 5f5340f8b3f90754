// kestrum-ua's own logic: Call-ID routing, the registrar, TCP framing, the command line,
// the pcap writer, and one agent answering OPTIONS over real loopback UDP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include <kestrum/proto2.h>

#include "agent.h"
#include "cli.h"
#include "framer.h"
#include "kestrum_test.h"
#include "pcap.h"
#include "registrar.h"
#include "sipmsg.h"
#include "uac.h"
#include "uas.h"
#include "util.h"

namespace {

using kestrum::test::LeakChecked;

const char *kOptions =
    "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
    "From: <sip:a@127.0.0.1>;tag=1\r\n"
    "To: <sip:bob@127.0.0.1>\r\n"
    "Call-ID: abc@host\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 4\r\n\r\nbody";

class UaTest : public LeakChecked {};

TEST_F(UaTest, MessagesOfOneCallIdReachOneStackAndCallIdsSpread) {
    std::set<int> used;
    for (int i = 0; i < 400; ++i) {
        std::string number = "call" + std::to_string(i);
        std::uint32_t h = kua::call_id_hash(number, "example.com");
        EXPECT_EQ(h, kua::call_id_hash(number, "example.com"));
        used.insert(static_cast<int>(h % 8));
    }
    EXPECT_EQ(used.size(), 8u) << "400 Call-IDs should use all 8 stacks";
    // The host part counts: "1@a" and "1@b" are different calls.
    EXPECT_NE(kua::call_id_hash("1", "a"), kua::call_id_hash("1", "b"));
    sip_message_t *m = nullptr;
    ASSERT_EQ(message_init(&m), 0);
    ASSERT_EQ(message_parse(m, kOptions), 0);
    EXPECT_EQ(kua::stack_for_message(m, 8), static_cast<int>(kua::call_id_hash("abc", "host") % 8));
    EXPECT_EQ(kua::stack_for_message(m, 1), 0);
    message_free(m);
    com_free(m);
}

TEST(Registrar, ExpiryContactsAndStar) {
    kua::Registrar r(kua::RegistrarLimits{.min_expires = 1});  // the 30 s binding below is allowed
    using C = kua::Registrar::Contact;
    using R = kua::Registrar::Result;
    // Contact expires wins over the header; the header over the default.
    EXPECT_EQ(r.apply("alice@x", {C{"sip:a@1", 30, false}, C{"sip:a@2", -1, false}}, 120, "c1", 1, 1000), R::Ok);
    auto b = r.lookup("alice@x", 1000);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].expires_at, 1030);
    EXPECT_EQ(b[1].expires_at, 1120);
    EXPECT_EQ(r.lookup("alice@x", 1031).size(), 1u) << "the 30 s binding expired";
    // Same Call-ID needs a higher CSeq (RFC 3261 10.3 step 7).
    EXPECT_EQ(r.apply("alice@x", {C{"sip:a@2", 0, false}}, -1, "c1", 1, 1040), R::StaleCSeq);
    EXPECT_EQ(r.apply("alice@x", {C{"sip:a@2", 0, false}}, -1, "c1", 2, 1040), R::Ok);
    EXPECT_TRUE(r.lookup("alice@x", 1040).empty()) << "expires 0 removes the binding";
    // No expires anywhere: one hour; over the maximum: capped.
    EXPECT_EQ(r.apply("bob@x", {C{"sip:b@1", -1, false}, C{"sip:b@2", 999999, false}}, -1, "c2", 1, 0), R::Ok);
    b = r.lookup("bob@x", 0);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].expires_at, kua::Registrar::kDefaultExpires);
    EXPECT_EQ(b[1].expires_at, kua::Registrar::kMaxExpires);
    // "*" needs Expires: 0 and no other contact.
    EXPECT_EQ(r.apply("bob@x", {C{"", -1, true}}, 3600, "c3", 1, 0), R::BadRequest);
    EXPECT_EQ(r.apply("bob@x", {C{"", -1, true}, C{"sip:b@3", -1, false}}, 0, "c3", 1, 0), R::BadRequest);
    EXPECT_EQ(r.apply("bob@x", {C{"", -1, true}}, 0, "c3", 1, 0), R::Ok);
    EXPECT_EQ(r.size(0), 0u);
}

TEST_F(UaTest, FramerTakesMessagesFedWholeOrByteByByte) {
    const std::string two = std::string("\r\n") + kOptions + "\r\n\r\n" + kOptions;
    for (std::size_t piece : {two.size(), std::size_t{1}, std::size_t{7}}) {
        kua::StreamFramer f;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < two.size(); at += piece) {
            f.feed(two.data() + at, std::min(piece, two.size() - at));
            std::string m;
            int r;
            while ((r = f.next(m)) == 1) got.push_back(m);
            ASSERT_EQ(r, 0) << "piece " << piece << " at " << at;
        }
        ASSERT_EQ(got.size(), 2u) << "piece " << piece;
        EXPECT_EQ(got[0], kOptions);
        EXPECT_EQ(got[1], kOptions);
        EXPECT_EQ(f.buffered(), 0u);
    }
    kua::StreamFramer bad;
    const char junk[] = "\x01\x02 not sip at all\r\n\r\n";
    bad.feed(junk, sizeof junk - 1);
    std::string m;
    EXPECT_EQ(bad.next(m), -1);
    // A header block that never ends is cut off at the bound instead of growing without limit.
    kua::StreamFramer big;
    std::string head = "OPTIONS sip:a@b SIP/2.0\r\nX: ";
    big.feed(head.data(), head.size());
    std::string filler(kua::StreamFramer::kMaxMessage, 'a');
    big.feed(filler.data(), filler.size());
    EXPECT_EQ(big.next(m), -1);
}

TEST(Cli, ModesOptionsAndErrors) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string mode;
    } cases[] = {
        {{}, true, "demo"},
        {{"serve", "--port", "0", "--ring-ms", "100"}, true, "serve"},
        {{"call", "bob@127.0.0.1", "--duration", "3"}, true, "call"},
        {{"register", "sip:127.0.0.1"}, false, ""},
        {{"register", "sip:127.0.0.1", "--aor", "alice@127.0.0.1"}, true, "register"},
        {{"options"}, false, ""},
        {{"serve", "--port", "70000"}, false, ""},
        {{"serve", "--reject", "200"}, false, ""},
        {{"serve", "--bogus"}, false, ""},
        {{"fly"}, false, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        kua::Options o;
        std::string error;
        EXPECT_EQ(kua::parse_options(cases[i].args, o, error), cases[i].ok) << "case " << i << ": " << error;
        if (cases[i].ok) {
            EXPECT_EQ(o.mode, cases[i].mode) << "case " << i;
        } else {
            EXPECT_FALSE(error.empty()) << "case " << i;
        }
    }
    kua::Options o;
    std::string error;
    ASSERT_TRUE(kua::parse_options({"call", "bob@127.0.0.1"}, o, error));
    EXPECT_EQ(o.uri, "sip:bob@127.0.0.1");
    EXPECT_EQ(o.port, 0);
    kua::Options serve;
    ASSERT_TRUE(kua::parse_options({"serve"}, serve, error));
    EXPECT_EQ(serve.port, 5060);
    // 18 OPTIONS per second fill one stack's 3000 non-INVITE server slots in about 162 s.
    EXPECT_EQ(kua::stacks_for_rate(10), 1);
    EXPECT_EQ(kua::stacks_for_rate(100), 6);
    EXPECT_GE(kua::stacks_for_rate(100) * 3000, 100 * 162);
}

TEST(Pcap, WritesRawIpRecordsWithValidIpv4Checksum) {
    char path[] = "/tmp/kestrum-ua-pcap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        kua::PcapWriter w;
        ASSERT_TRUE(w.open(path, nullptr));
        kua::Addr a, b;
        ASSERT_TRUE(kua::Addr::parse("127.0.0.1", 5060, a));
        ASSERT_TRUE(kua::Addr::parse("127.0.0.1", 5070, b));
        w.record(a, b, kua::Proto::Udp, kOptions, std::strlen(kOptions));
        w.record(b, a, kua::Proto::Tcp, kOptions, std::strlen(kOptions));
        EXPECT_EQ(w.packets(), 2u);
    }
    std::string data = kestrum::test::read_file(path);
    std::remove(path);
    ASSERT_GE(data.size(), 24u + 16 + 28);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 0xa1b2c3d4u);
    EXPECT_EQ(u32(20), 101u) << "raw IP link type";
    const std::size_t len = u32(24 + 8);
    EXPECT_EQ(len, 20 + 8 + std::strlen(kOptions));
    const auto *ip = reinterpret_cast<const unsigned char *>(data.data() + 24 + 16);
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[9], 17) << "UDP";
    EXPECT_EQ(kua::inet_checksum(ip, 20), 0) << "a valid header sums to zero";
    EXPECT_EQ((ip[22] << 8) | ip[23], 5070) << "destination port";
    EXPECT_EQ(std::string(data.data() + 24 + 16 + 28, std::strlen(kOptions)), kOptions);
    const auto *ip2 = ip + len + 16;
    EXPECT_EQ(ip2[9], 6) << "TCP";
}

TEST(Sipmsg, ResponseCopiesTheRequestAndAddsTheTag) {
    sip_message_t *m = nullptr;
    ASSERT_EQ(message_init(&m), 0);
    ASSERT_EQ(message_parse(m, kOptions), 0);
    ASSERT_EQ(message_append_record_route(m, "<sip:10.0.0.1;lr>"), 0);
    sip_message_t *r = kua::make_response(m, 180, "t1", true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kua::status_of(r), 180);
    EXPECT_EQ(kua::tag_of(r->to), "t1");
    EXPECT_EQ(kua::tag_of(r->from), "1");
    EXPECT_EQ(list_size(&r->vias), 1);
    EXPECT_EQ(list_size(&r->record_routes), 1);
    EXPECT_EQ(kua::method_of(r), "OPTIONS");
    sip_message_t *t = kua::make_response(m, 100, "");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kua::tag_of(t->to), "") << "no tag on a 100";
    EXPECT_EQ(list_size(&t->record_routes), 0);
    for (sip_message_t *x : {m, r, t}) {
        message_free(x);
        com_free(x);
    }
}

// One agent serving, one client asking over real loopback UDP; everything released at stop.
TEST(Agent, OptionsAndRegisterOverLoopbackAndNothingLeftAtStop) {
    const std::size_t before = com_live_blocks();
    global_init();
    {
        kua::ServerRole server({}, 2);
        kua::AgentConfig sc;
        sc.name = "serve";
        sc.port = 0;
        sc.stacks = 2;
        kua::Agent serve(sc, &server);
        std::string error;
        ASSERT_TRUE(serve.start(&error)) << error;
        kua::ClientRole client("sip:bob@127.0.0.1:" + std::to_string(serve.port()), "alice", kua::Proto::Udp);
        kua::AgentConfig cc;
        cc.name = "client";
        cc.port = 0;
        cc.tcp = false;
        kua::Agent agent(cc, &client);
        client.attach(&agent);
        ASSERT_TRUE(agent.start(&error)) << error;
        kua::Outcome o = client.options(5000);
        EXPECT_EQ(o.status, 200) << o.describe();
        kua::Outcome r = client.register_aor("sip:alice@127.0.0.1", 60, 5000);
        EXPECT_EQ(r.status, 200) << r.describe();
        ASSERT_EQ(r.contacts.size(), 1u);
        EXPECT_NE(r.contacts[0].find("expires="), std::string::npos);
        EXPECT_EQ(server.registrar().size(std::time(nullptr)), 1u);
        // Both transactions wait for timers J and K: stop must release them.
        EXPECT_GT(serve.live(TXN_NONINVITE_SERVER), 0u);
        agent.stop();
        serve.stop();
        EXPECT_EQ(serve.live(TXN_NONINVITE_SERVER), 0u);
    }
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}

}  // namespace
