// kestrum-ua: the reference user agent of the Kestrum SIP stack.
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <kestrum/proto2.h>

#include "agent.h"
#include "cli.h"
#include "media.h"
#include "modes.h"
#include "uac.h"
#include "registrar_store.h"
#include "uas.h"

namespace kua {

int run_serve(const Options &o) {
    // SIGINT and SIGTERM are taken by sigtimedwait below, never by a handler on another thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    PcapWriter pcap;
    std::string error;
    if (!o.pcap.empty() && !pcap.open(o.pcap, &error)) {
        std::fprintf(stderr, "kestrum-ua: %s\n", error.c_str());
        return 2;
    }
    ServeOptions so;
    so.ring_ms = o.ring_ms;
    so.reject_code = o.reject;
    so.need_binding = o.need_binding;
    auto store = make_registrar(o.registrar, RegistrarLimits{}, &error);
    if (!store) {
        std::fprintf(stderr, "kestrum-ua: %s\n", error.c_str());
        return 2;
    }
    ServerRole role(so, o.stacks, store.get());
    AgentConfig c;
    c.name = "serve";
    c.host = o.bind;
    c.port = o.port;
    c.tcp = true;
    c.stacks = o.stacks;
    c.workers = o.workers;
    c.trace = o.trace;
    c.pcap = pcap.is_open() ? &pcap : nullptr;
    c.shed_after_ms = o.shed_after_ms;
    c.udp_receive_buffer = receive_buffer_for_rate(o.rate);
    Agent agent(c, &role);
    if (!agent.start(&error)) {
        std::fprintf(stderr, "kestrum-ua: %s\n", error.c_str());
        return 2;
    }
    std::printf("kestrum-ua: serving on udp and tcp %s:%d with %d stack(s)\n", uri_host(o.bind).c_str(),
                agent.port(), o.stacks);
    if (agent.receive_buffer() < c.udp_receive_buffer && c.udp_receive_buffer > Transport::kDefaultReceiveBuffer)
        std::fprintf(stderr,
                     "kestrum-ua: the UDP receive buffer is %zu KiB, not the %zu KiB --rate %d asks for "
                     "(net.core.rmem_max caps it without CAP_NET_ADMIN): when the server runs late the "
                     "kernel drops datagrams of the calls held before new requests are shed\n",
                     agent.receive_buffer() / 1024, c.udp_receive_buffer / 1024, o.rate);
    std::fflush(stdout);
    const std::time_t end = o.max_seconds > 0 ? std::time(nullptr) + o.max_seconds : 0;
    for (;;) {
        timespec wait{1, 0};
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (end && std::time(nullptr) >= end) break;
    }
    agent.stop();
    std::printf("kestrum-ua: stopped; calls answered %llu, cancelled %llu, ended by BYE %llu\n",
                static_cast<unsigned long long>(role.answered()), static_cast<unsigned long long>(role.cancelled()),
                static_cast<unsigned long long>(role.byes()));
    agent.print_counters(stdout);
    std::printf("serve: INVITE Request-URI lookups: registered %llu, not registered %llu, registrar unavailable %llu\n",
                static_cast<unsigned long long>(role.bound()), static_cast<unsigned long long>(role.unbound()),
                static_cast<unsigned long long>(role.lookup_failed()));
    return 0;
}

int run_client(const Options &o) {
    PcapWriter pcap;
    std::string error;
    if (!o.pcap.empty() && !pcap.open(o.pcap, &error)) {
        std::fprintf(stderr, "kestrum-ua: %s\n", error.c_str());
        return 2;
    }
    const Proto proto = o.tcp ? Proto::Tcp : Proto::Udp;
    ClientRole role(o.uri, "kestrum", proto);
    AgentConfig c;
    c.name = o.mode;
    c.host = o.bind;
    c.port = o.port;
    c.tcp = o.tcp;
    c.trace = o.trace;
    c.pcap = pcap.is_open() ? &pcap : nullptr;
    Agent agent(c, &role);
    role.attach(&agent);
    if (!agent.start(&error)) {
        std::fprintf(stderr, "kestrum-ua: %s\n", error.c_str());
        return 2;
    }
    const int wait = o.timeout * 1000;
    int rc = 0;
    auto verdict = [&](const char *what, const Outcome &out) {
        rc = out.ok() ? 0 : out.status >= 300 ? 1 : 2;
        std::printf("kestrum-ua %s: %s\n", what, out.describe().c_str());
    };
    if (o.mode == "options") {
        verdict("options", role.options(wait));
    } else if (o.mode == "register") {
        Outcome out = role.register_aor(o.aor, o.expires, wait);
        verdict("register", out);
        for (const auto &b : out.contacts) std::printf("  binding %s\n", b.c_str());
    } else {
        Outcome out = role.invite(wait);
        if (!out.ok()) {
            verdict("call", out);
        } else {
            std::printf("kestrum-ua call: answered (%s); in call for %d s\n", out.describe().c_str(), o.duration);
            std::fflush(stdout);
            int left_ms = o.duration * 1000;
            // --hold S: a re-INVITE putting the call on hold after S seconds, another resuming it S later.
            for (int step = 0; o.hold > 0 && step < 2 && left_ms > o.hold * 1000; ++step) {
                if (role.wait_remote_bye(o.hold * 1000)) break;
                left_ms -= o.hold * 1000;
                Outcome h = role.reinvite(step == 0, wait);
                std::printf("kestrum-ua call: %s: %s\n", step == 0 ? "hold" : "resume", h.describe().c_str());
                std::fflush(stdout);
            }
            if (role.wait_remote_bye(left_ms)) {
                std::printf("kestrum-ua call: the peer hung up\n");
                rc = 0;
                // The 200 for the BYE is queued on the worker: let two rounds of its loop pass so that
                // it leaves before the agent stops.
                for (int round = 0; round < 2; ++round) {
                    auto done = std::make_shared<std::promise<void>>();
                    auto passed = done->get_future();
                    agent.post(agent.stack(0), [done] { done->set_value(); });
                    passed.wait_for(std::chrono::seconds(1));
                }
            } else {
                verdict("call: BYE", role.bye(wait));
            }
        }
    }
    // A TCP peer may keep the call open a moment after the last response (as SIPp's uas does):
    // leave the connection to it to close, for at most 5 s.
    for (int i = 0; o.tcp && i < 50 && agent.connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    agent.stop();
    if (o.trace) agent.print_counters(stdout);
    return rc;
}

}  // namespace kua

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    kua::Options o;
    std::string error;
    if (!kua::parse_options(args, o, error)) {
        std::fprintf(stderr, "kestrum-ua: %s\n%s", error.c_str(), kua::usage());
        return 2;
    }
    if (o.mode == "help") {
        std::printf("%s", kua::usage());
        return 0;
    }
    // The agent's stacks sweep only the slots that are due (STACK_OPTION_SWEEP_DUE), so the library's
    // huge pages, which pay off where sweeps read every live record, would cost it more while its heap
    // grows (the first touch of each 2 MiB page) than they save later: ordinary pages unless the
    // environment asks for them (KESTRUM_HUGE_PAGES=1). Set before the first allocation reads it.
    setenv("KESTRUM_HUGE_PAGES", "0", 0);
    global_init();
    if (!kua::media_setup(o.bind, 40000)) {
        std::fprintf(stderr, "kestrum-ua: cannot set up SDP negotiation\n");
        kua::media_teardown();
        global_release();
        return 2;
    }
    int rc = o.mode == "demo" ? kua::run_demo(o) : o.mode == "serve" ? kua::run_serve(o) : kua::run_client(o);
    kua::media_teardown();
    global_release();
    if (std::size_t left = com_live_blocks(); left != 0) {
        std::fprintf(stderr, "kestrum-ua: %zu blocks still allocated at exit\n", left);
        if (rc == 0) rc = o.mode == "demo" ? 1 : rc;
    }
    return rc;
}
