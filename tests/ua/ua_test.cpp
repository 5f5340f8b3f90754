// kestrum-ua's own logic: Call-ID routing, the registrar, TCP framing, the command line,
// the pcap writer, one agent answering OPTIONS over real loopback UDP, and the shedding of late
// new requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <thread>

#include <kestrum/proto2.h>

#include "agent.h"
#include "cli.h"
#include "counters.h"
#include "framer.h"
#include "media.h"
#include "kestrum_test.h"
#include "pcap.h"
#include "registrar.h"
#include "shedding.h"
#include "trim.h"
#include "siphash.h"
#include "sipmsg.h"
#include "transport.h"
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
        std::uint64_t h = kua::call_id_hash(number, "example.com");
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
    // Routing before parsing reads the Call-ID text and picks the same stack, compact form included.
    EXPECT_EQ(kua::stack_for_text(kOptions, 8), kua::stack_for_message(m, 8));
    std::string compact = kOptions;
    compact.replace(compact.find("Call-ID: abc@host"), 17, "i:abc@host ");
    EXPECT_EQ(kua::call_id_text(compact), "abc@host");
    EXPECT_EQ(kua::stack_for_text(compact, 8), kua::stack_for_message(m, 8));
    message_free(m);
    com_free(m);
}

// The timeout counter reads the kill notice's transaction: timer H is told by its length (-1 once
// fired), not by a missing ACK, since the agent lets completed transactions release their ACK; an
// INVITE server's 3xx-6xx by the context's flag (set by the agent's send callback), since the
// response is kept printed, not in last_response.
TEST(Counters, TimeoutsAreTimerHAndClientsWithoutAFinalResponse) {
    sip_message_t ok{}, busy{}, ringing{};
    ok.status_code = const_cast<char *>("200");
    busy.status_code = const_cast<char *>("486");
    ringing.status_code = const_cast<char *>("180");
    struct Case {
        txn_kind_t kind;
        sip_message_t *last;
        int32_t timer_h_length;
        bool timeout;
    } cases[] = {
        {TXN_INVITE_SERVER, &busy, -1, true},       // 486 never acknowledged: timer H
        {TXN_INVITE_SERVER, &busy, 160000, false},  // 486 acknowledged (ACK released), ended by timer I
        {TXN_INVITE_SERVER, &ok, -1, false},
        {TXN_INVITE_CLIENT, &ringing, 0, true},     // timer B
        {TXN_INVITE_CLIENT, &ok, 0, false},
        {TXN_NONINVITE_CLIENT, nullptr, 0, true},   // timer F
        {TXN_NONINVITE_SERVER, nullptr, 0, false},
    };
    for (const Case &c : cases) {
        kua::Counters counters;
        invite_server_t context{};
        context.timer_h_length = c.timer_h_length;
        transaction_t t{};
        t.kind = c.kind;
        t.last_response = c.last;
        if (c.kind == TXN_INVITE_SERVER) {
            t.invite_server = &context;
            invite_server_set_flag(&context, c.last->status_code[0] >= '3');
            t.last_response = nullptr;
        }
        counters.ended_transaction(&t, false);
        EXPECT_EQ(counters.timeouts.load(), c.timeout ? 1u : 0u) << "kind " << c.kind << " final " << (c.last ? c.last->status_code : "none");
        EXPECT_EQ(counters.ended[c.kind].load(), 1u);
    }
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

// The published SipHash-2-4 vectors: key 00..0f, message 00..n-1 (n = 15 is the paper's worked example),
// fed whole and one byte at a time.
TEST(SipHash, PublishedVectors) {
    std::uint8_t key[16], msg[64];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<std::uint8_t>(i);
    const struct {
        std::size_t n;
        std::uint64_t want;
    } cases[] = {{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
                 {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
                 {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
    for (const auto &c : cases) {
        EXPECT_EQ(kua::siphash24(key, msg, c.n), c.want) << c.n << " bytes";
        kua::SipHash24 h(key);
        for (std::size_t i = 0; i < c.n; ++i) h.update(msg + i, 1);
        EXPECT_EQ(h.final(), c.want) << c.n << " bytes, piecewise";
    }
    key[0] ^= 1;  // another key, another hash
    EXPECT_NE(kua::siphash24(key, msg, 15), 0xa129ca6149be45e5ULL);
}

// A message of exactly kMaxMessage bytes passes in any piece size; one byte more is refused, whether
// the excess is in the header or the body, and whether it arrives whole or in 1 KiB pieces.
TEST_F(UaTest, FramerHoldsTheMessageLimitExactly) {
    auto message = [](std::size_t total, bool in_body) {
        std::string head = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nCall-ID: x\r\n"
                           "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCSeq: 1 OPTIONS\r\n";
        const std::string fixed = head + "X: \r\nContent-Length: 00000\r\n\r\n";
        std::size_t pad = total - fixed.size();
        std::string body = in_body ? std::string(pad, 'b') : std::string();
        std::string cl = std::to_string(body.size());
        cl = std::string(5 - cl.size(), '0') + cl;
        return head + "X: " + (in_body ? std::string() : std::string(pad, 'x')) + "\r\nContent-Length: " + cl +
               "\r\n\r\n" + body;
    };
    for (bool in_body : {false, true})
        for (std::size_t piece : {std::size_t{1024}, std::size_t{65536}, std::size_t{200000}})
            for (std::size_t total : {kua::StreamFramer::kMaxMessage, kua::StreamFramer::kMaxMessage + 1}) {
                const std::string msg = message(total, in_body);
                ASSERT_EQ(msg.size(), total);
                kua::StreamFramer f;
                int r = 0;
                std::string out;
                for (std::size_t at = 0; at < msg.size() && r == 0; at += piece) {
                    f.feed(msg.data() + at, std::min(piece, msg.size() - at));
                    r = f.next(out);
                }
                EXPECT_EQ(r, total <= kua::StreamFramer::kMaxMessage ? 1 : -1)
                    << total << " bytes, " << (in_body ? "body" : "header") << ", pieces of " << piece;
                if (r == 1) {
                    EXPECT_EQ(out, msg);
                }
            }
}

// 90 KB of short header lines fed one byte at a time: each byte is scanned once, not once per read.
TEST_F(UaTest, FramerScansEachByteOnce) {
    std::string msg = "OPTIONS sip:a@b SIP/2.0\r\n";
    while (msg.size() < 90000) msg += "X-A: b\r\n";
    msg += "\r\n";
    kua::StreamFramer f;
    std::string out;
    int r = 0;
    for (char c : msg) {
        f.feed(&c, 1);
        r = f.next(out);
        if (r != 0) break;
    }
    EXPECT_EQ(r, 1);
    EXPECT_LE(f.scanned(), msg.size() * 2) << "the header scan restarts from the beginning";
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


// ---- transport: connection ids, non-blocking connect and send ------------------------

// A TCP listener that never accepts: connects complete in the kernel's backlog, nothing is read.
struct Listener {
    int fd = -1;
    kua::Addr addr;
    explicit Listener(int backlog = 64) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, backlog);
        addr.len = sizeof addr.ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr.ss), &addr.len);
    }
    ~Listener() { ::close(fd); }
};

// An address prints as it parsed: every digit count of an IPv4 byte, and IPv6.
TEST(Transport, AddressesPrintAsTheyParse) {
    for (const char *text : {"0.0.0.0", "127.0.0.1", "10.20.255.9", "192.168.100.250", "1.0.10.100", "99.101.110.200",
                             "::1", "2001:db8::7"}) {
        kua::Addr a;
        ASSERT_TRUE(kua::Addr::parse(text, 5060, a)) << text;
        EXPECT_EQ(a.host(), text);
        EXPECT_EQ(a.port(), 5060);
    }
}

// Eight threads open connections to 32 listeners while 48 clients connect to the transport: every id
// names the connection its caller opened (the id was once re-read after the lock, and taken by others).
TEST(Transport, ConnectionIdsAreTheCallersUnderConcurrency) {
    kua::Transport t;
    std::string error;
    ASSERT_TRUE(t.open("127.0.0.1", 0, true, &error)) << error;
    t.start([](kua::Transport::Packet &&) {});
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < 32; ++i) listeners.push_back(std::make_unique<Listener>());
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    std::vector<int> ids(32, -1);
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            for (int k = 0; k < 4; ++k) {
                const int i = w * 4 + k;
                const int id = t.connect(listeners[static_cast<std::size_t>(i)]->addr);
                ids[static_cast<std::size_t>(i)] = id;
                kua::Addr local, peer;
                if (id < 0 || !t.conn_addrs(id, local, peer)) ++failed;
                else if (!(peer == listeners[static_cast<std::size_t>(i)]->addr)) ++wrong;
            }
        });
    std::vector<int> inbound;
    threads.emplace_back([&] {
        for (int i = 0; i < 48; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr *>(&t.local().ss), t.local().len);
            inbound.push_back(fd);
        }
    });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    std::set<int> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    t.stop();
    for (int fd : inbound) ::close(fd);
}

// A peer that never reads: sends never block, the queue is bounded (ENOBUFS, connection closed).
// A connect to a listener whose accept queue is full returns at once and ends by the drain deadline.
TEST(Transport, NeverBlocksOnAPeer) {
    kua::Transport t;
    std::string error;
    ASSERT_TRUE(t.open("127.0.0.1", 0, false, &error)) << error;
    t.start([](kua::Transport::Packet &&) {});
    Listener deaf;
    auto flood = std::async(std::launch::async, [&] {
        const int id = t.connect(deaf.addr);
        if (id < 0) return -1;
        const std::string big(64 * 1024, 'x');
        for (int i = 0; i < 2000; ++i)
            if (int rc = t.send_conn(id, big); rc != 0) return rc;
        return 0;
    });
    ASSERT_EQ(flood.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "send blocked";
    EXPECT_EQ(flood.get(), ENOBUFS);
    EXPECT_EQ(t.connections(), 0u);

    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {  // more than a backlog of 0 (plus one) takes
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&full.addr.ss), full.addr.len);
        fillers.push_back(fd);
    }
    auto pending = std::async(std::launch::async, [&] {
        const int id = t.connect(full.addr);
        return id < 0 ? -1 : t.send_conn(id, "OPTIONS sip:x SIP/2.0\r\n\r\n");
    });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "connect blocked";
    EXPECT_EQ(pending.get(), 0);  // queued until the connect completes
    for (int i = 0; i < 100 && t.connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t.connections(), 0u) << "a connect that never completes is given up";
    t.stop();
    for (int fd : fillers) ::close(fd);
}

// ---- transactions on a lost connection: told at once, not by their timers ------------------

// A TCP peer that accepts one connection and then, as told: never reads (with a small receive
// buffer, so that queued output backs up, and no second connection) or resets the connection once it has read `reset_after`
// requests' start lines.
struct TcpPeer {
    int fd = -1;
    kua::Addr addr;
    std::thread thread;
    std::atomic<bool> done{false};
    TcpPeer(bool deaf, int reset_after) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        if (deaf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted socket
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 8);
        addr.len = sizeof addr.ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr.ss), &addr.len);
        thread = std::thread([this, deaf, reset_after] {
            pollfd p{fd, POLLIN, 0};
            while (!done && ::poll(&p, 1, 50) == 0) {
            }
            if (done) return;
            const int c = ::accept(fd, nullptr, nullptr);
            if (deaf) {  // one connection only: a second connect is refused
                ::close(fd);
                fd = -1;
            }
            std::string got;
            char buf[4096];
            while (!done && !deaf) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                int seen = 0;
                for (std::size_t at = 0; (at = got.find("OPTIONS sip:", at)) != std::string::npos; ++at) ++seen;
                if (seen >= reset_after) {
                    linger l{1, 0};  // close with a reset
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    break;
                }
            }
            while (!done && deaf) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(c);
        });
    }
    ~TcpPeer() {
        done = true;
        thread.join();
        if (fd >= 0) ::close(fd);
    }
};

// Records how each client transaction ended: with a transport error (and which), or without.
class EndWatch : public kua::Role {
public:
    void on_transport_error(kua::StackCtx &, transaction_t *t, int error) override {
        std::lock_guard guard(lock_);
        errors_[t->id] = error;
    }
    void on_end(kua::StackCtx &, transaction_t *t) override {
        std::lock_guard guard(lock_);
        ended_.insert(t->id);
    }
    // Waits until every id ended (or ms passed); the ids that ended with a transport error.
    std::size_t wait_failed(const std::vector<int32_t> &ids, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                std::lock_guard guard(lock_);
                bool all = true;
                for (int32_t id : ids) all = all && ended_.count(id) > 0;
                if (all || std::chrono::steady_clock::now() > until) {
                    std::size_t failed = 0;
                    for (int32_t id : ids) failed += errors_.count(id);
                    return failed;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::mutex lock_;
    std::map<int32_t, int> errors_;
    std::set<int32_t> ended_;
};

// Client transactions whose TCP connection fails after their requests were queued on it end with a
// transport error once the transport closes it (the drain deadline, Transport::kDrainSeconds = 5 s),
// not when timer F fires (64*T1 = 32 s): a connect that never completes, a peer that never reads
// while more than the queue's cap is pushed at it, a peer that resets the connection.
TEST(Agent, TransactionsOnALostConnectionEndWithATransportError) {
    const std::size_t before = com_live_blocks();
    global_init();
    struct Case {
        const char *name;
        int requests;
        std::size_t body;
    };
    const Case cases[] = {{"connect never completes", 3, 0},
                          {"peer never reads, queue overflows", 256, 64 * 1024},  // 16 MiB: past the kernel's buffers and the cap
                          {"peer resets the connection", 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Listener> full;
        std::unique_ptr<TcpPeer> peer;
        std::vector<int> fillers;
        kua::Addr to;
        if (c.name[0] == 'c') {
            full = std::make_unique<Listener>(0);
            for (int i = 0; i < 4; ++i) {  // fill the accept queue: our SYN goes unanswered
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                ::connect(fd, reinterpret_cast<const sockaddr *>(&full->addr.ss), full->addr.len);
                fillers.push_back(fd);
            }
            to = full->addr;
        } else {
            peer = std::make_unique<TcpPeer>(c.body > 0, c.requests);
            to = peer->addr;
        }
        EndWatch watch;
        kua::AgentConfig cfg;
        cfg.name = "client";
        cfg.port = 0;
        cfg.tcp = false;
        cfg.stacks = 2;  // the notice reaches the stack that sent, whichever it is
        kua::Agent agent(cfg, &watch);
        std::string error;
        ASSERT_TRUE(agent.start(&error)) << error;
        std::vector<int32_t> ids;
        for (int i = 0; i < c.requests; ++i) {
            kua::RequestFields f;
            f.method = "OPTIONS";
            f.uri = "sip:peer@127.0.0.1:" + std::to_string(to.port()) + ";transport=tcp";
            f.from = "<sip:a@127.0.0.1>;tag=a" + std::to_string(i);
            f.to = "<sip:peer@127.0.0.1>";
            f.call_id = "lost" + std::to_string(i);
            f.via = agent.via(kua::Proto::Tcp, "z9hG4bKlost" + std::to_string(i));
            f.body.assign(c.body, 'v');
            f.content_type = "text/plain";
            sip_message_t *m = kua::make_request(f);
            ASSERT_NE(m, nullptr);
            // On the stack's worker, as the agent's roles send: the kit's notice runs there too.
            kua::StackCtx &sc = agent.stack_for(m);
            std::promise<int32_t> sent;
            agent.post(sc, [&] { sent.set_value(agent.send_request(sc, m)); });
            const int32_t id = sent.get_future().get();
            ASSERT_GT(id, 0);
            ids.push_back(id);
        }
        // 20 s: past the drain deadline with room to spare, short of timer F.
        EXPECT_EQ(watch.wait_failed(ids, 20000), ids.size()) << "each ends on its connection's failure";
        EXPECT_EQ(agent.counters().transport_errors.load(), ids.size());
        EXPECT_GE(agent.counters().lost_connections.load(), 1u);
        EXPECT_EQ(agent.live(TXN_NONINVITE_CLIENT), 0u);
        agent.stop();
        for (int fd : fillers) ::close(fd);
    }
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}

// ---- the callee's dialogs: released without ACK, and capped -----------------------------

std::atomic<int32_t> g_clock_offset{0};
int32_t shifted_clock() { return static_cast<int32_t>(std::time(nullptr)) + g_clock_offset.load(); }

struct Peer {
    int fd = -1;
    int port = 0;
    Peer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { ::close(fd); }
    void send(int to_port, const std::string &text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::string recv() {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    std::string request(const std::string &method, int to_port, int call, const std::string &branch,
                        const std::string &to_tag, const std::string &body = {}) {
        std::string cseq = method == "BYE" ? "2" : "1";
        return method + " sip:ua@127.0.0.1:" + std::to_string(to_port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(port) + ";branch=z9hG4bK" + branch + "\r\nFrom: <sip:p@127.0.0.1>;tag=p" +
               std::to_string(call) + "\r\nTo: <sip:ua@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
               "\r\nCall-ID: call" + std::to_string(call) + "\r\nCSeq: " + cseq + " " +
               method + "\r\nContact: <sip:p@127.0.0.1:" + std::to_string(port) +
               ">\r\nMax-Forwards: 70\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

std::string header_value(const std::string &msg, const std::string &name) {
    const std::size_t at = msg.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    std::size_t v = at + name.size() + 3;
    while (v < msg.size() && msg[v] == ' ') ++v;
    return msg.substr(v, msg.find("\r\n", v) - v);
}

// Three calls answered, a fourth refused by the cap (486). Call 0 is ACKed; calls 1 and 2 never are:
// once their transactions end (timer H, the clock moved on) each gets a BYE and its dialog is gone
// (a BYE for it then gets 481), while call 0 still takes its BYE with 200.
TEST(Agent, UnackedCallsEndWithByeAndDialogsAreCapped) {
    const std::size_t before = com_live_blocks();
    global_init();
    ASSERT_TRUE(kua::media_setup("127.0.0.1", 40000));
    {
        kua::ServeOptions so;
        so.max_dialogs = 3;
        kua::ServerRole server(so, 1);
        kua::AgentConfig c;
        c.name = "serve";
        c.port = 0;
        c.tcp = false;
        kua::Agent serve(c, &server);
        std::string error;
        ASSERT_TRUE(serve.start(&error)) << error;
        Peer peer;
        const std::string offer = kua::make_offer(1, false);
        std::map<int, int> final_code;
        std::map<int, std::string> to_tag;
        for (int call = 0; call < 4; ++call) {
            peer.send(serve.port(), peer.request("INVITE", serve.port(), call, "inv" + std::to_string(call), "", offer));
            for (int i = 0; i < 20 && !final_code.count(call); ++i) {
                std::string r = peer.recv();
                if (r.rfind("SIP/2.0 ", 0) != 0 || header_value(r, "Call-ID") != "call" + std::to_string(call)) continue;
                const int code = std::atoi(r.c_str() + 8);
                if (code < 200) continue;
                final_code[call] = code;
                const std::string to = header_value(r, "To");
                to_tag[call] = to.substr(to.find("tag=") + 4);
            }
        }
        EXPECT_EQ(final_code[0], 200);
        EXPECT_EQ(final_code[1], 200);
        EXPECT_EQ(final_code[2], 200);
        EXPECT_EQ(final_code[3], 486) << "the fourth dialog is beyond the cap";
        peer.send(serve.port(), peer.request("ACK", serve.port(), 0, "ack0", to_tag[0]));
        // The worker starts a final response's timers just after sending it: the clock moves only
        // once all four INVITE transactions are completed, so that no timer H starts after the move.
        auto all_completed = [&serve] {
            int completed = 0;
            table_lock(TXN_INVITE_SERVER);
            sip_stack_t *st = serve.stack(0).stack;
            for (int i = 0; i <= st->highest[TXN_INVITE_SERVER] && i < TXN_TABLE_SIZE; ++i)
                if (const transaction_t *x = st->tables[TXN_INVITE_SERVER][i]) {
                    const state_t state = __atomic_load_n(&x->state, __ATOMIC_RELAXED);
                    completed += state == IS_COMPLETED || state == IS_CONFIRMED;
                }
            table_unlock(TXN_INVITE_SERVER);
            return completed == 4;
        };
        for (int i = 0; i < 500 && !all_completed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(all_completed());
        global_set_clock(shifted_clock);
        g_clock_offset = 400;  // past timer H of the unACKed calls
        std::set<std::string> byes;
        for (int i = 0; i < 50 && byes.size() < 2; ++i) {
            std::string r = peer.recv();
            if (r.rfind("BYE ", 0) == 0) byes.insert(header_value(r, "Call-ID"));
        }
        EXPECT_EQ(byes, (std::set<std::string>{"call1", "call2"}));
        EXPECT_EQ(server.unacked(), 2u);
        std::map<int, int> bye_code;
        for (int call : {0, 1}) {
            peer.send(serve.port(), peer.request("BYE", serve.port(), call, "bye" + std::to_string(call), to_tag[call]));
            for (int i = 0; i < 20 && !bye_code.count(call); ++i) {
                std::string r = peer.recv();
                if (r.rfind("SIP/2.0 ", 0) == 0 && header_value(r, "CSeq") == "2 BYE" &&
                    header_value(r, "Call-ID") == "call" + std::to_string(call))
                    bye_code[call] = std::atoi(r.c_str() + 8);
            }
        }
        EXPECT_EQ(bye_code[0], 200);
        EXPECT_EQ(bye_code[1], 481) << "the unACKed call's dialog was released";
        // Timer H of the unACKed 486 is a timeout; that of the unACKed 200s is not (the agent keeps
        // final responses printed, so the count cannot read them from the ended transaction).
        for (int i = 0; i < 200 && serve.counters().timeouts.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(serve.counters().timeouts.load(), 1u);
        serve.stop();
        global_set_clock(nullptr);
        g_clock_offset = 0;
    }
    kua::media_teardown();
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}


// Four workers read one socket: each call's INVITE and CANCEL, sent back to back, may be read by
// two workers, one of them not serving the call's stack. Taken in the wrong order, the CANCEL finds
// no INVITE (481) or finds it not yet ringing (no effect: the INVITE is answered 200 after its
// ring); in order, every CANCEL gets 200 and every INVITE 487, both with the same To tag (RFC 3261 9.2).
TEST(Agent, OneCallsMessagesReadByAnyWorkerReachItsStackInOrder) {
    const std::size_t before = com_live_blocks();
    global_init();
    ASSERT_TRUE(kua::media_setup("127.0.0.1", 40000));
    {
        kua::ServeOptions so;
        so.ring_ms = 2000;
        kua::ServerRole server(so, 8);
        kua::AgentConfig c;
        c.name = "serve";
        c.port = 0;
        c.tcp = false;
        c.stacks = 8;
        c.workers = 4;
        kua::Agent serve(c, &server);
        std::string error;
        ASSERT_TRUE(serve.start(&error)) << error;
        Peer peer;
        int big = 4 << 20;
        setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        constexpr int kCalls = 400;
        std::map<int, int> invite_final, cancel_code;
        std::map<int, std::string> invite_tag, cancel_tag;
        auto to_tag = [](const std::string &r) {
            const std::string to = header_value(r, "To");
            const auto at = to.find(";tag=");
            return at == std::string::npos ? std::string() : to.substr(at + 5);
        };
        auto done = [&] { return static_cast<int>(invite_final.size() + cancel_code.size()) == 2 * kCalls; };
        auto reader = std::async(std::launch::async, [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done() && std::chrono::steady_clock::now() < until) {
                const std::string r = peer.recv();
                if (r.rfind("SIP/2.0 ", 0) != 0) continue;
                const int code = std::atoi(r.c_str() + 8);
                const int call = std::atoi(header_value(r, "Call-ID").c_str() + 4);
                const std::string cseq = header_value(r, "CSeq");
                if (cseq == "1 CANCEL") {
                    cancel_code.emplace(call, code);
                    cancel_tag.emplace(call, to_tag(r));
                } else if (cseq == "1 INVITE" && code >= 200) {
                    invite_final.emplace(call, code);
                    invite_tag.emplace(call, to_tag(r));
                }
            }
        });
        const std::string offer = kua::make_offer(1, false);
        for (int call = 0; call < kCalls; ++call) {
            const std::string branch = "ord" + std::to_string(call);
            peer.send(serve.port(), peer.request("INVITE", serve.port(), call, branch, "", offer));
            peer.send(serve.port(), peer.request("CANCEL", serve.port(), call, branch, ""));
        }
        reader.get();
        int in_order = 0;
        for (int call = 0; call < kCalls; ++call) {
            const bool ok = cancel_code[call] == 200 && invite_final[call] == 487 && !invite_tag[call].empty() &&
                            cancel_tag[call] == invite_tag[call];
            in_order += ok;
            EXPECT_TRUE(ok) << "call " << call << ": CANCEL " << cancel_code[call] << " tag " << cancel_tag[call]
                            << ", INVITE " << invite_final[call] << " tag " << invite_tag[call];
            if (!ok) break;
        }
        EXPECT_EQ(in_order, kCalls);
        EXPECT_EQ(serve.counters().dropped.load(), 0u);
        serve.stop();
    }
    kua::media_teardown();
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}

// The caller's side of a call with a scripted peer: a re-INVITE from the peer while the agent's own
// re-INVITE is pending gets 491 (glare, RFC 3261 14.2); once that one is answered, the peer's
// re-INVITE putting the call on hold gets 200 with a recvonly answer.
TEST(Agent, CallerAnswersThePeersReinviteAndRefusesGlare) {
    const std::size_t before = com_live_blocks();
    global_init();
    ASSERT_TRUE(kua::media_setup("127.0.0.1", 40000));
    {
        Peer peer;
        kua::ClientRole client("sip:far@127.0.0.1:" + std::to_string(peer.port), "kestrum", kua::Proto::Udp);
        kua::AgentConfig c;
        c.name = "call";
        c.port = 0;
        c.tcp = false;
        kua::Agent agent(c, &client);
        client.attach(&agent);
        std::string error;
        ASSERT_TRUE(agent.start(&error)) << error;
        auto wait_request = [&](const std::string &method) {
            for (int i = 0; i < 50; ++i) {
                std::string r = peer.recv();
                if (r.rfind(method + " ", 0) == 0) return r;
            }
            return std::string();
        };
        auto wait_response = [&](const std::string &cseq) {
            for (int i = 0; i < 50; ++i) {
                std::string r = peer.recv();
                if (r.rfind("SIP/2.0 ", 0) == 0 && header_value(r, "CSeq") == cseq) return r;
            }
            return std::string();
        };
        auto answer = [&](const std::string &req, const std::string &to) {
            const std::string body = kua::make_offer(1, false);
            return "SIP/2.0 200 OK\r\nVia: " + header_value(req, "Via") + "\r\nFrom: " + header_value(req, "From") +
                   "\r\nTo: " + to + "\r\nCall-ID: " + header_value(req, "Call-ID") + "\r\nCSeq: " +
                   header_value(req, "CSeq") + "\r\nContact: <sip:far@127.0.0.1:" + std::to_string(peer.port) +
                   ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
        };
        auto call = std::async(std::launch::async, [&] { return client.invite(5000); });
        const std::string invite = wait_request("INVITE");
        ASSERT_FALSE(invite.empty());
        const std::string to = header_value(invite, "To") + ";tag=far1";
        peer.send(agent.port(), answer(invite, to));
        EXPECT_EQ(call.get().status, 200);
        ASSERT_FALSE(wait_request("ACK").empty());

        auto peer_reinvite = [&](int cseq, const std::string &direction) {
            std::string body = kua::make_offer(static_cast<unsigned>(cseq), direction == "sendonly");
            return "INVITE sip:kestrum@127.0.0.1:" + std::to_string(agent.port()) +
                   " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKre" +
                   std::to_string(cseq) + "\r\nFrom: " + to + "\r\nTo: " + header_value(invite, "From") +
                   "\r\nCall-ID: " + header_value(invite, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq) +
                   " INVITE\r\nContact: <sip:far@127.0.0.1:" + std::to_string(peer.port) +
                   ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        auto hold = std::async(std::launch::async, [&] { return client.reinvite(true, 5000); });
        const std::string ours = wait_request("INVITE");  // the agent's re-INVITE, left unanswered for now
        ASSERT_FALSE(ours.empty());
        peer.send(agent.port(), peer_reinvite(10, "sendrecv"));
        const std::string glare = wait_response("10 INVITE");
        EXPECT_EQ(glare.substr(0, 11), "SIP/2.0 491") << glare;
        peer.send(agent.port(), answer(ours, to));
        EXPECT_EQ(hold.get().status, 200);
        peer.send(agent.port(), peer_reinvite(11, "sendonly"));
        const std::string ok = wait_response("11 INVITE");
        EXPECT_EQ(ok.substr(0, 11), "SIP/2.0 200") << ok;
        EXPECT_NE(ok.find("a=recvonly"), std::string::npos) << ok;
        EXPECT_EQ(client.peer_reinvites(), 1);
        agent.stop();
    }
    kua::media_teardown();
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}

}  // namespace

// ---- shedding: late new requests get a stateless 503, everything else goes on -----------------

TEST(Shedding, OnlyANewRequestOutsideADialogIsACandidate) {
    auto req = [](const std::string &start, const std::string &to_line) {
        return start + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n" + to_line +
               "From: <sip:a@127.0.0.1>;tag=1\r\nCall-ID: c1\r\nCSeq: 1 X\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string invite = "INVITE sip:b@127.0.0.1 SIP/2.0";
    struct Case {
        std::string text;
        bool opens;
    } cases[] = {
        {req(invite, "To: <sip:b@127.0.0.1>\r\n"), true},
        {req("OPTIONS sip:b@127.0.0.1 SIP/2.0", "t: sip:b@127.0.0.1\r\n"), true},
        {req(invite, "To: <sip:b@127.0.0.1>;tag=9\r\n"), false},
        {req("BYE sip:b@127.0.0.1 SIP/2.0", "TO : <sip:b@127.0.0.1> ; TAG = 9\r\n"), false},
        {req(invite, "t:sip:b@127.0.0.1;tag=9\r\n"), false},                        // addr-spec: a header tag
        {req(invite, "To: <sip:b@127.0.0.1;tag=9>\r\n"), true},                    // a URI parameter
        {req(invite, "To: \"x;tag=9\" <sip:b@127.0.0.1>;tagx=1\r\n"), true},       // quoted; another name
        {req("ACK sip:b@127.0.0.1 SIP/2.0", "To: <sip:b@127.0.0.1>\r\n"), false},
        {req("CANCEL sip:b@127.0.0.1 SIP/2.0", "To: <sip:b@127.0.0.1>\r\n"), false},
        {req("SIP/2.0 200 OK", "To: <sip:b@127.0.0.1>\r\n"), false},
        {req(invite, "Totally: <sip:b@127.0.0.1>\r\n"), false},                     // no To at all
        {req(invite, "To: <sip:b@127.0.0.1>\r\n ;tag=9\r\n"), false},              // folded: left to the parser
        {req(invite, "To: <sip:b@127.0.0.1>\r\nTo: <sip:c@127.0.0.1>\r\n"), false},  // twice: left to the parser
        {req(invite, "To: <sip:b@127.0.0.1\r\n"), true},  // unclosed <: a candidate, the parse decides
        {"INVITE sip:b@127.0.0.1 SIP/2.0\r\nTo: <sip:b@127.0.0.1>", true},          // head cut short
        {"INVITE sip:b@127.0.0.1 SIP/2.0", false},
        {"", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kua::opens_transaction(cases[i].text), cases[i].opens) << "case " << i << ":\n" << cases[i].text;
    // Read within the view only: a To cut off by the view's end stays within it.
    const std::string whole = req(invite, "To: <sip:b@127.0.0.1>;tag=9\r\n");
    EXPECT_TRUE(kua::opens_transaction(std::string_view(whole).substr(0, whole.find(";tag=9"))));
}

// Ticks held while the intake is behind are made up once it has caught up: no timer is more than
// max_held ticks late, and over the whole run every tick's slice is swept exactly once.
TEST(Shedding, SweepsHeldWhileBehindAreMadeUpAfter) {
    constexpr std::int64_t kLag = 100;
    kua::SweepPacer pacer(kLag, 5);
    struct Step {
        std::int64_t lag;
        int ticks, slices_each, held_after;
    } steps[] = {
        {0, 3, 1, 0},        // keeping up: one slice a tick
        {kLag, 2, 1, 0},     // at the bound is not behind
        {kLag + 1, 5, 0, 5},  // behind: held, up to five ticks
        {10 * kLag, 3, 1, 5},  // still behind: one a tick again, never later than five ticks
        {0, 5, 2, 0},        // caught up: two a tick until made up
        {0, 2, 1, 0},
        {kLag + 1, 2, 0, 2},  // behind briefly
        {0, 2, 2, 0},
    };
    int ticks = 0, swept = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        for (int k = 0; k < steps[i].ticks; ++k, ++ticks) {
            const int n = pacer.slices(steps[i].lag);
            EXPECT_EQ(n, steps[i].slices_each) << "step " << i << ", tick " << k;
            swept += n;
            EXPECT_LE(ticks + 1 - swept, 5) << "step " << i << ", tick " << k << ": a timer more than five ticks late";
        }
        EXPECT_EQ(pacer.held(), steps[i].held_after) << "step " << i;
    }
    EXPECT_EQ(swept, ticks);
}

TEST(Shedding, TheBoundIsAServeOption) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int bound;
    } cases[] = {
        {{"serve"}, true, 0},  // off unless asked for
        {{"serve", "--shed-after", "200"}, true, 200},
        {{"serve", "--shed-after", "450"}, true, 450},
        {{"serve", "--shed-after"}, false, 0},
        {{"serve", "--shed-after", "-1"}, false, 0},
        {{"serve", "--shed-after", "70000"}, false, 0},
        {{"serve", "--shed-after", "20ms"}, false, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        kua::Options o;
        std::string error;
        EXPECT_EQ(kua::parse_options(cases[i].args, o, error), cases[i].ok) << "case " << i << ": " << error;
        if (cases[i].ok) {
            EXPECT_EQ(o.shed_after_ms, cases[i].bound) << "case " << i;
        }
    }
}

// A late server must shed before its socket overflows: serve's receive buffer grows with --rate,
// and the socket gets what is asked where the process may go past net.core.rmem_max.
TEST(Shedding, TheReceiveBufferFollowsTheRate) {
    EXPECT_EQ(kua::receive_buffer_for_rate(10), std::size_t{8} << 20);
    EXPECT_EQ(kua::receive_buffer_for_rate(10000), std::size_t{10000} * 3 * 1024);
    EXPECT_EQ(kua::receive_buffer_for_rate(100000), std::size_t{256} << 20);

    const std::size_t want = std::size_t{32} << 20;
    kua::Transport t;
    t.set_receive_buffer(want);
    std::string error;
    ASSERT_TRUE(t.open("127.0.0.1", 0, false, &error)) << error;
    // What this process may set: a probe socket tells whether SO_RCVBUFFORCE is allowed here.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    const int ask = static_cast<int>(want / 2);
    const bool forced = setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) == 0;
    ::close(probe);
    std::size_t cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    const std::size_t expected = forced ? want : 2 * std::min(want / 2, cap);
    EXPECT_EQ(t.receive_buffer(), expected) << (forced ? "forced" : "capped at net.core.rmem_max");
}

// The kernel stamps a datagram when it takes it: a read 60 ms later carries the earlier time. The
// kernel turns stamping on a moment after the first socket asks for it (until then a datagram gets
// the read time): a few tries.
TEST(Shedding, ADatagramCarriesItsReceiveTime) {
    kua::Transport t;
    std::string error;
    t.set_arrival_stamps(true);
    ASSERT_TRUE(t.open("127.0.0.1", 0, false, &error)) << error;
    Peer peer;
    kua::Transport::Batch batch;
    bool stamped = false;
    for (int attempt = 0; attempt < 10 && !stamped; ++attempt) {
        const std::int64_t sent = kua::Transport::now_ns();
        peer.send(t.port(), "OPTIONS sip:x SIP/2.0\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_EQ(t.read_udp(batch), 1u);
        const std::int64_t read = kua::Transport::now_ns();
        EXPECT_GE(batch.at(0).arrival_ns, sent - 5000000);
        EXPECT_LE(batch.at(0).arrival_ns, read);
        stamped = batch.at(0).arrival_ns <= read - 50000000;
    }
    EXPECT_TRUE(stamped) << "every datagram carried its read time, not the kernel's";

    // Without stamps (no shedding) the socket asks the kernel for none: a datagram carries its read time.
    kua::Transport plain;
    ASSERT_TRUE(plain.open("127.0.0.1", 0, false, &error)) << error;
    const std::int64_t sent = kua::Transport::now_ns();
    peer.send(plain.port(), "OPTIONS sip:x SIP/2.0\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(plain.read_udp(batch), 1u);
    EXPECT_GE(batch.at(0).arrival_ns, sent + 50000000);
}

namespace {

int invite_servers_in(kua::Agent &a, state_t wanted) {
    int n = 0;
    table_lock(TXN_INVITE_SERVER);
    sip_stack_t *st = a.stack(0).stack;
    for (int i = 0; i <= st->highest[TXN_INVITE_SERVER] && i < TXN_TABLE_SIZE; ++i)
        if (const transaction_t *x = st->tables[TXN_INVITE_SERVER][i])
            n += __atomic_load_n(&x->state, __ATOMIC_RELAXED) == wanted;
    table_unlock(TXN_INVITE_SERVER);
    return n;
}

// The first response to the call whose first line starts with status (e.g. "SIP/2.0 200"), or "".
std::string await(Peer &peer, int call, const std::string &status, const std::string &cseq = {}) {
    for (int i = 0; i < 20; ++i) {
        const std::string r = peer.recv();
        if (r.rfind(status, 0) == 0 && header_value(r, "Call-ID") == "call" + std::to_string(call) &&
            (cseq.empty() || header_value(r, "CSeq") == cseq))
            return r;
    }
    return {};
}

}  // namespace

// The agent gives free heap back only after the heap in use has fallen to half of its peak since
// the last trim, never under a steady load, never for a heap that stayed small, and again as the
// fall goes on. Bytes in use, the least peak worth a trim 100.
TEST(Trim, DueOnlyOnceTheHeapHasFallenToHalfItsPeak) {
    kua::TrimPolicy policy(100);
    const struct {
        std::size_t live;
        bool due;
    } steps[] = {
        {50, false},                 // small: never worth it
        {200, false}, {150, false},  // the peak, then a fall short of half of it
        {100, true},                 // half the peak: trimmed, the peak restarts from 100
        {80, false}, {50, true},     // half again
        {10, false},                 // the peak since (50) is under the least
        {300, false}, {160, false}, {150, true},
    };
    for (const auto &step : steps) EXPECT_EQ(policy.due(step.live), step.due) << step.live;
    kua::TrimPolicy steady(100);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(steady.due(i % 2 ? 1000 : 900));
}

// Lateness over the bound is shed only once it stands (over the bound for an interval, the bound
// again, without falling), until the intake catches up, and at once when it comes back soon
// after; over twice the bound always. Times and lateness in ms, the bound 200.
TEST(Shedding, OnlyLatenessThatLastsSheds) {
    constexpr std::int64_t ms = 1000000;
    kua::LatenessTrend trend(200 * ms);
    struct Step {
        std::int64_t at, lag;
        bool standing;
    } steps[] = {
        {0, 0, false},        // keeping up
        {1000, 300, false},   // a stall: over the bound, not judged yet
        {1100, 250, false},   // draining
        {1200, 200, false},   // at the bound: caught up
        {2000, 300, false},   // a longer catch-up
        {2200, 290, false},   // judged an interval on: falling, however slowly
        {2400, 280, false},
        {2500, 0, false},     // caught up
        {3000, 250, false},   // a core short of time
        {3100, 260, false},   // not an interval yet
        {3200, 250, true},    // as late as an interval before: it stands
        {3300, 400, true},
        {3600, 240, true},    // falling: it stands until the intake has caught up
        {3700, 0, false},     // the socket emptied
        {3800, 300, true},    // over the bound again soon after: it stands at once
        {3900, 100, false},
        {5600, 300, false},   // long after (eight intervals): judged an interval on again
        {5800, 300, true},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        trend.note(steps[i].at * ms, steps[i].lag * ms);
        EXPECT_EQ(trend.standing(), steps[i].standing) << "step " << i;
        EXPECT_EQ(trend.sheds(250 * ms), steps[i].standing) << "step " << i;
        EXPECT_FALSE(trend.sheds(200 * ms)) << "step " << i << ": at the bound is not late";
        EXPECT_TRUE(trend.sheds(401 * ms)) << "step " << i << ": over twice the bound";
    }
    EXPECT_FALSE(kua::LatenessTrend(0).sheds(10'000 * ms)) << "no bound: never";
}

// With every message made to look 300 ms late a new INVITE is still served; 10 s late, it gets 503
// and no transaction; the retransmitted INVITE of a call we hold gets its 200 again, its ACK
// confirms it, its BYE gets 200; a caller's agent still takes the responses to its own requests.
TEST(Shedding, ALateNewInviteGets503AndNothingElseIsShed) {
    const std::size_t before = com_live_blocks();
    global_init();
    ASSERT_TRUE(kua::media_setup("127.0.0.1", 40000));
    {
        kua::ServerRole server({}, 1);
        kua::AgentConfig c;
        c.name = "serve";
        c.port = 0;
        c.tcp = false;
        c.shed_after_ms = 200;
        kua::Agent serve(c, &server);
        std::string error;
        ASSERT_TRUE(serve.start(&error)) << error;
        Peer peer;
        const std::string offer = kua::make_offer(1, false);
        const std::string invite0 = peer.request("INVITE", serve.port(), 0, "inv0", "", offer);
        peer.send(serve.port(), invite0);
        const std::string ok = await(peer, 0, "SIP/2.0 200");
        ASSERT_FALSE(ok.empty());
        const std::string to = header_value(ok, "To");
        const std::string tag = to.substr(to.find("tag=") + 4);
        EXPECT_EQ(serve.counters().shed.load(), 0u) << "nothing is late yet";

        // Late, but under twice the bound, with the socket emptied at every read: lateness that
        // passes, the INVITE is served.
        serve.skew_lateness(300'000'000);
        peer.send(serve.port(), peer.request("INVITE", serve.port(), 2, "inv2", "", offer));
        EXPECT_FALSE(await(peer, 2, "SIP/2.0 200").empty());
        EXPECT_EQ(serve.counters().shed.load(), 0u) << "a moment's lateness is not shed";

        serve.skew_lateness(10'000'000'000);
        peer.send(serve.port(), peer.request("INVITE", serve.port(), 1, "inv1", "", offer));
        const std::string refused = await(peer, 1, "SIP/2.0 ");
        EXPECT_EQ(refused.rfind("SIP/2.0 503", 0), 0u) << refused;
        EXPECT_EQ(header_value(refused, "Retry-After"), kua::Agent::kShedRetryAfter);
        EXPECT_NE(header_value(refused, "To").find("tag="), std::string::npos);
        EXPECT_EQ(serve.counters().shed.load(), 1u);
        EXPECT_EQ(serve.counters().created[TXN_INVITE_SERVER].load(), 2u) << "no transaction for the shed INVITE";

        peer.send(serve.port(), invite0);  // a retransmission: its transaction answers it
        EXPECT_FALSE(await(peer, 0, "SIP/2.0 200", "1 INVITE").empty());
        peer.send(serve.port(), peer.request("ACK", serve.port(), 0, "ack0", tag));
        for (int i = 0; i < 100 && invite_servers_in(serve, IS_CONFIRMED) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(invite_servers_in(serve, IS_CONFIRMED), 1) << "the late ACK was taken";
        peer.send(serve.port(), peer.request("BYE", serve.port(), 0, "bye0", tag));
        EXPECT_FALSE(await(peer, 0, "SIP/2.0 200", "2 BYE").empty());
        EXPECT_EQ(server.byes(), 1u);
        EXPECT_EQ(serve.counters().shed.load(), 1u);

        // The caller's side: responses are never shed, however late.
        kua::ClientRole client("sip:bob@127.0.0.1:" + std::to_string(serve.port()), "alice", kua::Proto::Udp);
        kua::AgentConfig cc;
        cc.name = "client";
        cc.port = 0;
        cc.tcp = false;
        cc.shed_after_ms = 200;
        kua::Agent agent(cc, &client);
        client.attach(&agent);
        ASSERT_TRUE(agent.start(&error)) << error;
        agent.skew_lateness(10'000'000'000);
        serve.skew_lateness(0);
        EXPECT_EQ(client.invite(5000).status, 200);
        EXPECT_EQ(client.bye(5000).status, 200);
        EXPECT_EQ(agent.counters().shed.load() + serve.counters().shed.load(), 1u);
        agent.stop();
        serve.stop();
    }
    kua::media_teardown();
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}
