/*
 * Turns the argument list into Options and derives sizes from the expected rate. parse_options
 * takes the mode first, then a client's target URI, then the options in any order. Defaults that
 * depend on the mode are filled in only after the loop, once the mode is final. The first error
 * ends parsing with its reason in error, and o then keeps whatever was set before it.
 */
#include "cli.h"

#include "transport.h"

#include <charconv>

namespace kua {

namespace {

// The whole text must be one number: "", "12x" and "+5" are refused, as is a value outside lo..hi.
// out is written only on success, so a refused value leaves the default in place.
bool to_int(const std::string &text, int lo, int hi, int &out) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

// Enough stacks for about 15000 new non-INVITE server transactions per second.
constexpr int kMaxStacks = 1024;

// Slots needed are the rate times the lifetime, divided by the 2700 usable per stack and rounded
// up. Rate 16 needs 2592 slots, so 1 stack; rate 17 needs 2754, so 2. From rate 17067 on the cap
// of 1024 applies.
int stacks_for_rate(int rate) {
    constexpr int kLifetime = 162, kSlots = 3000;
    const long need = static_cast<long>(rate) * kLifetime;
    const long stacks = (need + kSlots * 9 / 10 - 1) / (kSlots * 9 / 10);  // keep 10 % headroom
    return stacks < 1 ? 1 : stacks > kMaxStacks ? kMaxStacks : static_cast<int>(stacks);
}

std::size_t receive_buffer_for_rate(int rate) {
    // At least what every other mode gets, so that serve never asks for less.
    constexpr std::size_t kLeast = Transport::kDefaultReceiveBuffer, kMost = 256u << 20;
    constexpr std::size_t kPerCall = 3 * 1024;  // 3 datagrams × 2 KiB × 0.5 s
    // A negative rate becomes 0 before the cast, which would otherwise wrap it to a huge size.
    // Rate 10000 asks for 30720000 bytes; above 87381 the upper limit holds.
    const std::size_t want = static_cast<std::size_t>(rate < 0 ? 0 : rate) * kPerCall;
    return want < kLeast ? kLeast : want > kMost ? kMost : want;
}

bool parse_options(const std::vector<std::string> &args, Options &o, std::string &error) {
    std::size_t i = 0;
    // The mode is optional: a first argument starting with "--" is left for the option loop and
    // the default mode stays. "-h" has a single dash, so it arrives here as a mode.
    if (i < args.size() && args[i].rfind("--", 0) != 0) o.mode = args[i++];
    if (o.mode == "-h" || o.mode == "help") o.mode = "help";
    const bool client = o.mode == "call" || o.mode == "options" || o.mode == "register";
    if (o.mode != "demo" && o.mode != "serve" && !client && o.mode != "help") {
        error = "unknown mode '" + o.mode + "'";
        return false;
    }
    if (client) {
        // The target must directly follow the mode; an option in its place counts as a missing
        // target.
        if (i >= args.size() || args[i].rfind("--", 0) == 0) {
            error = o.mode + " needs a target URI";
            return false;
        }
        o.uri = args[i++];
        if (o.uri.rfind("sip:", 0) != 0) o.uri = "sip:" + o.uri;
    }
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Moves i on to the value, so the loop's own step then reaches the next option. a was
        // bound before that and still names the option in error messages. The next argument is
        // taken as it is, even when it starts with "--".
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        auto number = [&](int lo, int hi, int &out) {
            std::string v;
            if (!value(v)) return false;
            if (!to_int(v, lo, hi, out)) {
                error = a + ": not a number in " + std::to_string(lo) + ".." + std::to_string(hi) + ": " + v;
                return false;
            }
            return true;
        };
        bool ok = true;
        if (a == "--trace") o.trace = true;
        else if (a == "--tcp") o.tcp = true;
        else if (a == "--udp") o.tcp = false;
        else if (a == "-h" || a == "--help") o.mode = "help";
        else if (a == "--bind") ok = value(o.bind);
        else if (a == "--port") ok = number(0, 65535, o.port);
        else if (a == "--stacks") ok = number(1, kMaxStacks, o.stacks);
        else if (a == "--rate") ok = number(1, 100000, o.rate);
        else if (a == "--workers") ok = number(1, 1024, o.workers);
        else if (a == "--pcap") ok = value(o.pcap);
        else if (a == "--registrar") ok = value(o.registrar);
        else if (a == "--need-binding") o.need_binding = true;
        else if (a == "--ring-ms") ok = number(0, 600000, o.ring_ms);
        else if (a == "--reject") ok = number(300, 699, o.reject);
        else if (a == "--duration") ok = number(0, 86400, o.duration);
        else if (a == "--expires") ok = number(0, 86400, o.expires);
        else if (a == "--timeout") ok = number(1, 3600, o.timeout);
        else if (a == "--max-seconds") ok = number(0, 86400, o.max_seconds);
        else if (a == "--hold") ok = number(0, 86400, o.hold);
        else if (a == "--shed-after") ok = number(0, 60000, o.shed_after_ms);
        else if (a == "--aor") {
            ok = value(o.aor);
            if (ok && o.aor.rfind("sip:", 0) != 0) o.aor = "sip:" + o.aor;
        } else {
            error = "unknown option " + a;
            return false;
        }
        if (!ok) return false;
    }
    // Checked after the loop because --aor may stand anywhere, and because --help may have
    // replaced the mode.
    if (o.mode == "register" && o.aor.empty()) {
        error = "register needs --aor AOR";
        return false;
    }
    // -1 means no --port was given, so an explicit 0 is kept even for serve.
    if (o.port < 0) o.port = o.mode == "serve" ? 5060 : 0;
    // --stacks accepts 1 at least, so 0 means it was not given; a given count wins over --rate.
    if (o.stacks == 0) o.stacks = o.mode == "serve" ? stacks_for_rate(o.rate) : 1;
    return true;
}

const char *usage() {
    return "usage: kestrum-ua [demo]\n"
           "       kestrum-ua serve [--bind ADDR] [--port N] [--ring-ms MS] [--reject CODE] [--rate R | --stacks N]\n"
           "                        [--workers N] [--max-seconds S] [--registrar memory|redis://HOST:PORT[/DB]]\n"
           "                        [--need-binding] [--shed-after MS (0, the default: never; 200 sheds)]\n"
           "       kestrum-ua call URI [--duration S] [--hold S] [--tcp]\n"
           "       kestrum-ua options URI [--tcp]\n"
           "       kestrum-ua register URI --aor AOR [--expires S] [--tcp]\n"
           "common: --trace (print every message), --pcap FILE (write the traffic as pcap),\n"
           "        --bind ADDR (default 127.0.0.1; ::1 for IPv6), --port N (0 picks a free port),\n"
           "        --timeout S (clients: wait for a final response)\n"
           "exit status of the clients: 0 success, 1 failure response, 2 timeout or transport error\n";
}

}  // namespace kua
