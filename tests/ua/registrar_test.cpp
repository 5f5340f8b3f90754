// The registrar's bounds (RFC 3261 10.3): per-AOR and total caps, Min-Expires,
// the Expires ceiling, contact size; the Redis store against a real redis-server
// (skipped when none is installed), including its loss and return.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <kestrum/proto2.h>

#include "agent.h"
#include "kestrum_test.h"
#include "registrar.h"
#include "registrar_store.h"
#ifdef KUA_HAVE_HIREDIS
#include "registrar_redis.h"
#endif
#include "uac.h"
#include "uas.h"

namespace {

using C = kua::RegistrarStore::Contact;
using R = kua::RegistrarStore::Result;

// Numbers the URIs from 0, so contacts(2, "sip:d@") gives sip:d@0 and sip:d@1. A second call with
// the same prefix names the same contacts again, which is how the tests refresh or remove a
// binding. An expires of -1 means the contact carries none of its own.
std::vector<C> contacts(int n, const std::string &prefix, int expires = -1) {
    std::vector<C> out;
    for (int i = 0; i < n; ++i) out.push_back(C{prefix + std::to_string(i), expires, false});
    return out;
}

// Every cap on a store, and that a refused REGISTER changes nothing.
void check_caps(kua::RegistrarStore &s, const kua::RegistrarLimits &l, bool counts_keys, std::int64_t now) {
    // One second under the minimum in the header is refused, and so is a contact's own expires of
    // 1 in the next call.
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:a@1."), l.min_expires - 1, "c", 1, now), R::IntervalTooBrief);
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:a@1.", 1), -1, "c", 1, now), R::IntervalTooBrief)
        << "a Contact expires under the minimum";
    EXPECT_EQ(s.apply("a@x", contacts(l.max_per_aor + 1, "sip:a@1."), -1, "c", 1, now), R::AorFull);
    EXPECT_TRUE(s.lookup("a@x", now).empty()) << "a refused REGISTER adds nothing";
    // This fills the AOR to its cap. The calls on a@x that follow keep Call-ID "c" and raise the
    // CSeq each time, because a known binding accepts the same Call-ID only with a higher CSeq.
    EXPECT_EQ(s.apply("a@x", contacts(l.max_per_aor, "sip:a@1."), 999999, "c", 2, now), R::Ok);
    auto b = s.lookup("a@x", now);
    ASSERT_EQ(b.size(), static_cast<std::size_t>(l.max_per_aor));
    EXPECT_EQ(b[0].expires_at, now + l.max_expires) << "Expires is capped";
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:other@"), -1, "c", 3, now), R::AorFull);
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:a@1."), -1, "c", 4, now), R::Ok) << "a refresh needs no room";
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:a@1.", 0), -1, "c", 5, now), R::Ok) << "removal needs no room";
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:other@"), -1, "c", 6, now), R::Ok) << "the freed place is used";
    // With max_uri at 64 this URI has 4 + 64 + 2 = 70 characters. An AOR one character over its
    // own limit gets the same result below.
    EXPECT_EQ(s.apply("a@x", {C{"sip:" + std::string(l.max_uri, 'u') + "@h", -1, false}}, -1, "c", 7, now),
              R::UriTooLong);
    EXPECT_EQ(s.apply(std::string(l.max_aor + 1, 'a'), contacts(1, "sip:z@"), -1, "c", 1, now), R::UriTooLong);
    // Fill the total: AORs of max_per_aor bindings each until the store refuses.
    int aors = 1;
    R last = R::Ok;
    // a@x already holds one full share. With caps of 4 and 40, u1 to u9 fit and u10 is refused,
    // and the increment after that refusal leaves aors at 11. So aors - 1 is 10, the nine new AORs
    // plus a@x, which equals 40 / 4. The limit of 1000 ends the loop if a store never refuses.
    for (; aors < 1000 && last == R::Ok; ++aors)
        last = s.apply("u" + std::to_string(aors) + "@x", contacts(l.max_per_aor, "sip:u@"), -1, "c", 1, now);
    EXPECT_EQ(last, R::StoreFull);
    EXPECT_EQ(static_cast<std::size_t>(aors - 1), l.max_total / static_cast<std::size_t>(l.max_per_aor))
        << "the total is reached exactly";
    // The stores count differently: with these caps one that counts keys reports 10 AORs, the
    // other 40 bindings.
    EXPECT_EQ(s.size(now), counts_keys ? l.max_total / l.max_per_aor : l.max_total);
    EXPECT_EQ(s.apply("a@x", contacts(1, "sip:a@1.", 0), -1, "c", 8, now), R::Ok) << "removal when full";
}

TEST(RegistrarCaps, MemoryStoreRefusesPastEachCapAndFreesExpiredRoom) {
    kua::RegistrarLimits l;
    l.max_per_aor = 4;
    l.max_total = 40;
    l.min_expires = 60;
    l.max_expires = 7200;
    l.max_uri = 64;
    l.max_aor = 64;
    kua::Registrar s(l);
    check_caps(s, l, false, 1000);
    // Once everything expired the room is back, without a full sweep per request.
    const std::int64_t later = 1000 + 7201;
    // The store was full at time 1000 and no binding could outlast 1000 + 7200, so at 8201 this
    // call succeeds only if expired bindings give up their room.
    EXPECT_EQ(s.apply("new@x", contacts(4, "sip:n@"), -1, "c", 1, later), R::Ok);
    EXPECT_EQ(s.size(later), 4u);
}

TEST(RegistrarStoreUrl, MemoryRedisAndWrongUrls) {
    std::string error;
    EXPECT_NE(kua::make_registrar("", {}, &error), nullptr);
    EXPECT_NE(kua::make_registrar("memory", {}, &error), nullptr);
    // The list covers a missing host or port, ports outside the valid range, a bad database
    // number, an unknown scheme and an unclosed IPv6 bracket. Each must also leave an error text.
    for (const char *bad : {"redis://", "redis://host", "redis://host:0", "redis://host:99999", "redis://h:1/16",
                            "redis://h:1/x", "mysql://h:1", "redis://[::1"}) {
        error.clear();
        EXPECT_EQ(kua::make_registrar(bad, {}, &error), nullptr) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    error.clear();
    // This test starts no server, so a well-formed URL has to yield a store without one being
    // reachable.
    auto r = kua::make_registrar("redis://[::1]:6379/2", {}, &error);
#ifdef KUA_HAVE_HIREDIS
    EXPECT_NE(r, nullptr) << error;
#else
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(error.find("without hiredis"), std::string::npos) << error;
#endif
}

// The caps as the wire shows them: 423 for a short Expires, 403 naming the per-AOR cap.
TEST(RegistrarCaps, ServeAnswersEachRefusalWithItsCode) {
    // Taken before global_init and compared after global_release. The inner block makes the
    // agents, roles and store go out of scope before the release.
    const std::size_t before = com_live_blocks();
    global_init();
    {
        kua::RegistrarLimits l;
        l.max_per_aor = 1;
        kua::Registrar store(l);
        kua::ServerRole server({}, 1, &store);
        kua::AgentConfig sc;
        sc.name = "serve";
        sc.port = 0;
        sc.stacks = 1;
        kua::Agent serve(sc, &server);
        std::string error;
        ASSERT_TRUE(serve.start(&error)) << error;
        const std::string target = "sip:127.0.0.1:" + std::to_string(serve.port());
        // Each call runs a fresh client agent on a port of its own and registers the same AOR, so
        // a second successful call would be a second contact for carol.
        auto reg = [&](const std::string &user, int expires) {
            kua::ClientRole client(target, user, kua::Proto::Udp);
            kua::AgentConfig cc;
            cc.name = "client";
            cc.port = 0;
            kua::Agent agent(cc, &client);
            client.attach(&agent);
            std::string e;
            EXPECT_TRUE(agent.start(&e)) << e;
            kua::Outcome o = client.register_aor("sip:carol@127.0.0.1", expires, 5000);
            agent.stop();
            return o;
        };
        // The refused attempt must leave no binding behind, since carol's only place is needed by
        // the next registration.
        kua::Outcome brief = reg("c1", 10);
        EXPECT_EQ(brief.status, 423) << brief.describe();
        EXPECT_EQ(reg("c1", 600).status, 200);
        kua::Outcome full = reg("c2", 600);  // a second contact (another client port) for carol
        EXPECT_EQ(full.status, 403) << full.describe();
        EXPECT_NE(full.reason.find("address-of-record"), std::string::npos) << full.reason;
        serve.stop();
    }
    global_release();
    EXPECT_EQ(com_live_blocks(), before);
}

#ifdef KUA_HAVE_HIREDIS
// A redis-server of our own on a free port, without persistence.
class RedisServer {
public:
    // Returns false when the binary is missing or nothing accepts connections after 100 tries 20
    // ms apart. The port is chosen once and kept, so a restart after stop() is reachable under the
    // URL the stores already hold.
    bool start() {
        if (::access("/usr/bin/redis-server", X_OK) != 0) return false;
        if (port_ == 0) port_ = free_port();
        pid_ = ::fork();
        // If the exec fails, the child leaves through _exit, which skips the exit handlers and
        // stdio buffers it copied from the test process.
        if (pid_ == 0) {
            const std::string port = std::to_string(port_);
            ::execl("/usr/bin/redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
                    "--save", "", "--appendonly", "no", "--loglevel", "warning", "--logfile", "/dev/null", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {  // until it accepts connections
            if (connects()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void stop() {
        // The check matters because kill() with a pid of -1 signals every process the user may
        // signal. Resetting pid_ afterwards lets the destructor run after an explicit stop().
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    ~RedisServer() { stop(); }
    int port() const { return port_; }

private:
    // Binds to port 0 so that the kernel picks a port, reads the choice back with getsockname and
    // closes the socket again.
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    bool connects() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(RedisRegistrar, SharedBetweenStoresCappedAndSurvivesAnOutage) {
    RedisServer redis;
    if (!redis.start()) GTEST_SKIP() << "redis-server not available";
    kua::RegistrarLimits l;
    l.max_per_aor = 4;
    l.max_total = 40;
    l.max_expires = 7200;
    l.max_uri = 64;
    l.max_aor = 64;
    std::string error;
    const std::string url = "redis://127.0.0.1:" + std::to_string(redis.port()) + "/3";
    auto a = kua::make_registrar(url, l, &error);
    auto b = kua::make_registrar(url, l, &error);
    ASSERT_TRUE(a && b) << error;
    check_caps(*a, l, true, std::time(nullptr));
    // Replaces the last digit of the URL, the database number. The caps ran in database 3, so the
    // sharing checks start in 4 and the concurrent ones in 5.
    a = kua::make_registrar(url.substr(0, url.size() - 1) + "4", l, &error);  // an empty database
    b = kua::make_registrar(url.substr(0, url.size() - 1) + "4", l, &error);
    // What one agent registered, another finds; what it removes, the other no longer sees.
    const std::int64_t now = std::time(nullptr);
    EXPECT_EQ(a->apply("dave@x", contacts(2, "sip:d@"), 600, "c", 1, now), R::Ok);
    EXPECT_EQ(b->lookup("dave@x", now).size(), 2u);
    // Removes sip:d@0 through the other store, with a higher CSeq because the Call-ID is the same.
    // Only sip:d@1 is left.
    EXPECT_EQ(b->apply("dave@x", contacts(1, "sip:d@", 0), -1, "c", 2, now), R::Ok);
    EXPECT_EQ(a->lookup("dave@x", now).size(), 1u);
    // Two agents adding to one AOR at once: WATCH/EXEC keeps every binding of both.
    l.max_per_aor = 10;
    auto c = kua::make_registrar(url.substr(0, url.size() - 1) + "5", l, &error);
    auto d = kua::make_registrar(url.substr(0, url.size() - 1) + "5", l, &error);
    // Each thread adds five URIs of its own and the cap is exactly 10, so one lost update shows in
    // the final count. CSeq can stay at 1 because every call brings a contact not yet bound.
    auto adder = [&](kua::RegistrarStore *s, const std::string &who) {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(s->apply("erin@x", {C{"sip:" + who + std::to_string(i) + "@h", -1, false}}, 600, who, 1, now),
                      R::Ok);
    };
    std::thread t1(adder, c.get(), "c"), t2(adder, d.get(), "d");
    t1.join();
    t2.join();
    EXPECT_EQ(c->lookup("erin@x", now).size(), 10u) << "no lost update between agents";
    // Redis gone: answers come at once (no wait per request past the first), then it comes back.
    redis.stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a->apply("dave@x", contacts(1, "sip:e@"), 600, "c", 3, now), R::Unavailable);
    // The outage is read from the available flag, because an empty contact list alone would look
    // like an AOR with no bindings.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(a->find("dave@x", now).available);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_TRUE(redis.start());  // same port, empty database
    // Waits a little longer than the store's retry interval, so that the next request is allowed
    // to try a new connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(kua::RedisRegistrar::kRetryMs + 100));
    EXPECT_EQ(a->apply("dave@x", contacts(1, "sip:e@"), 600, "c", 4, now), R::Ok) << "reconnected by itself";
    // The restarted server kept nothing, so the earlier sip:d@1 is gone and only sip:e@0 is found.
    // Store b has to reconnect by itself too.
    EXPECT_EQ(b->lookup("dave@x", now).size(), 1u);
}
#endif

}  // namespace
