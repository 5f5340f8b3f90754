/*
 * Runs a scripted call between two agents in one process and reports whether each step gave the
 * expected answer. Bob, the server side, starts first because alice's role needs the port he was
 * given. Both agents share one ladder and one optional capture, so their traffic appears as a
 * single diagram. The steps then run in order, each waiting for its outcome; the first failure
 * skips the rest. After that the live transactions are counted, both agents stopped and the
 * summary printed.
 */
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "media.h"
#include "modes.h"
#include "uac.h"
#include "uas.h"

namespace kua {

namespace {

// One line of the summary: what was tried, whether it passed, and the outcome's text.
struct Step {
    std::string name;
    bool ok = false;
    std::string detail;
};

bool has(const std::vector<int> &codes, int code) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

}  // namespace

// Returns 0 when all six steps passed, 1 when a step failed, and 2 when the capture file or an
// agent could not be opened or started.
int run_demo(const Options &o) {
    constexpr int kStepMs = 5000;
    // The ladder and the capture are declared ahead of the agents, which hold pointers to them, so
    // that they are destroyed after them.
    Ladder ladder("alice", "bob");
    PcapWriter pcap;
    std::string error;
    if (!o.pcap.empty() && !pcap.open(o.pcap, &error)) {
        std::fprintf(stderr, "kestrum-ua: %s\n", error.c_str());
        return 2;
    }
    ServeOptions so;
    so.ring_ms = o.ring_ms > 0 ? o.ring_ms : 200;
    ServerRole bob_role(so, 1);
    AgentConfig bc;
    bc.name = "bob";
    bc.host = o.bind;
    // Port 0 lets the system pick a free port, so the real one must be read from port() after
    // start().
    bc.port = 0;
    bc.tcp = false;
    bc.trace = o.trace;
    bc.ladder = &ladder;
    bc.ladder_peer = "alice";
    bc.pcap = pcap.is_open() ? &pcap : nullptr;
    Agent bob(bc, &bob_role);
    if (!bob.start(&error)) {
        std::fprintf(stderr, "kestrum-ua: bob: %s\n", error.c_str());
        return 2;
    }
    const std::string bob_uri = "sip:bob@" + uri_host(o.bind) + ":" + std::to_string(bob.port());
    ClientRole alice_role(bob_uri, "alice", Proto::Udp);
    // The copy keeps port 0, so alice gets a port of her own, and the same ladder and capture
    // pointers.
    AgentConfig ac = bc;
    ac.name = "alice";
    ac.ladder_peer = "bob";
    Agent alice(ac, &alice_role);
    // Role and agent refer to each other: the role is built first, handed to the agent, then told
    // of it before start() sets things going.
    alice_role.attach(&alice);
    if (!alice.start(&error)) {
        std::fprintf(stderr, "kestrum-ua: alice: %s\n", error.c_str());
        return 2;
    }
    std::printf("kestrum-ua demo: two user agents in one process, real SIP over UDP on loopback\n\n");
    ladder.header(uri_host(o.bind) + ":" + std::to_string(alice.port()), uri_host(o.bind) + ":" + std::to_string(bob.port()));

    std::vector<Step> steps;
    // A step passes when both the outcome itself and the caller's own check hold. The result goes
    // into go, which guards the next step.
    auto step = [&](const std::string &name, const Outcome &out, bool ok, const std::string &detail = {}) {
        steps.push_back({name, ok && out.ok(), out.describe() + (detail.empty() ? "" : ", " + detail)});
        ladder.note(name + ": " + (steps.back().ok ? "ok" : "FAILED") + " (" + steps.back().detail + ")");
        return steps.back().ok;
    };
    const std::string aor = "sip:alice@" + uri_host(o.bind);
    bool go = true;
    {
        Outcome r = alice_role.register_aor(aor, 3600, kStepMs);
        go = step("REGISTER", r, !r.contacts.empty(), std::to_string(r.contacts.size()) + " binding(s)");
    }
    if (go) {
        Outcome r = alice_role.options(kStepMs);
        go = step("OPTIONS", r, true);
    }
    if (go) {
        Outcome r = alice_role.invite(kStepMs);
        const std::string formats = sdp_audio_formats(r.body), dir = sdp_direction(r.body);
        // A final success is not enough here: both 100 and 180 must have been seen on the way, and
        // the answer must name an audio format.
        go = step("INVITE with offer", r, has(r.provisional, 100) && has(r.provisional, 180) && !formats.empty(),
                  "answer audio " + formats + " " + dir);
    }
    if (go) {
        Outcome r = alice_role.reinvite(true, kStepMs);
        const std::string dir = sdp_direction(r.body);
        // By the offer/answer rules (RFC 3264) a sendonly offer is answered with recvonly; a
        // sendrecv answer would mean that bob did not take the hold.
        go = step("re-INVITE hold", r, dir == "recvonly", "answer " + dir);
    }
    if (go) {
        Outcome r = alice_role.reinvite(false, kStepMs);
        const std::string dir = sdp_direction(r.body);
        go = step("re-INVITE resume", r, dir == "sendrecv", "answer " + dir);
    }
    if (go) {
        Outcome r = alice_role.bye(kStepMs);
        go = step("BYE", r, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ACK reaches bob
    const std::size_t bindings = bob_role.registrar().size(std::time(nullptr));
    // Summed over the four transaction kinds, and read before stop() so that transactions still
    // waiting for timers show up.
    const auto alice_live = alice.live(0) + alice.live(1) + alice.live(2) + alice.live(3);
    const auto bob_live = bob.live(0) + bob.live(1) + bob.live(2) + bob.live(3);
    alice.stop();
    bob.stop();

    std::printf("\nsummary:\n");
    // A run cut short must not count as a success. Adding a step means raising the 6 here and in
    // the line that reports how many ran.
    bool all = steps.size() == 6;
    for (const auto &s : steps) {
        std::printf("  %-18s %-6s %s\n", s.name.c_str(), s.ok ? "ok" : "FAILED", s.detail.c_str());
        all = all && s.ok;
    }
    if (steps.size() < 6) std::printf("  (%zu of 6 steps ran)\n", steps.size());
    std::printf("  registrar bindings at bob: %zu; calls answered %llu, ended by BYE %llu\n", bindings,
                static_cast<unsigned long long>(bob_role.answered()), static_cast<unsigned long long>(bob_role.byes()));
    std::printf("  transactions still waiting for their timers at the end (released): alice %llu, bob %llu\n",
                static_cast<unsigned long long>(alice_live), static_cast<unsigned long long>(bob_live));
    alice.print_counters(stdout);
    bob.print_counters(stdout);
    if (pcap.is_open()) std::printf("  pcap: %llu packets in %s\n", static_cast<unsigned long long>(pcap.packets()), o.pcap.c_str());
    std::printf("%s\n", all ? "demo: every step succeeded" : "demo: FAILED");
    return all ? 0 : 1;
}

}  // namespace kua
