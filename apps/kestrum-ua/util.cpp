/*
 * Spreads SIP messages over a number of stacks by a keyed hash of their Call-ID, and supplies the
 * random tokens and small text and parameter look-ups used around that. A parsed message and its
 * raw text take two paths to the same hash: one reads the parsed number and host, the other finds
 * the header line and splits it at the '@'. The hash modulo the stack count is the index, and
 * whatever has no Call-ID goes to stack 0. The hash key is made once per process and the token
 * engine once per thread, so callers need no set-up.
 */
#include "util.h"

#include "siphash.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <random>

namespace kua {

namespace {

// The routing key: random per process (getrandom), so the stack of a Call-ID cannot be known outside.
const std::uint8_t *routing_key() {
    // Made once, on the first call, even when several threads arrive together. It must not change
    // afterwards, or later messages of a dialog would hash to another stack.
    static const auto key = [] {
        std::array<std::uint8_t, 16> k{};
        std::size_t got = 0;
        // getrandom may deliver fewer bytes than asked for, so the loop continues where the last
        // call stopped; an interrupted call (EINTR) is simply repeated.
        while (got < k.size()) {
            ssize_t n = getrandom(k.data() + got, k.size() - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {  // no getrandom: fall back on std::random_device
                std::random_device rd;
                for (auto &b : k) b = static_cast<std::uint8_t>(rd());
                break;
            }
        }
        return k;
    }();
    return key.data();
}

}  // namespace

std::uint64_t call_id_hash(std::string_view number, std::string_view host) {
    SipHash24 h(routing_key());
    h.update(number.data(), number.size());
    // Without a host the '@' is left out too, so "abc" is hashed as just "abc".
    if (!host.empty()) {
        h.update("@", 1);
        h.update(host.data(), host.size());
    }
    return h.final();
}

int stack_for_message(const sip_message_t *msg, int n) {
    // With one stack or none the answer is 0, which also keeps the modulo below from dividing by
    // zero.
    if (n <= 1 || !msg || !msg->call_id) return 0;
    return static_cast<int>(call_id_hash(sv(msg->call_id->number), sv(msg->call_id->host)) %
                            static_cast<std::uint64_t>(n));
}

std::string_view call_id_text(std::string_view msg) {
    // The search begins after the first line end, so the start line is never taken for a header.
    std::size_t at = msg.find('\n');
    while (at != std::string_view::npos && at + 1 < msg.size()) {
        const std::size_t line = at + 1;
        std::size_t eol = msg.find('\n', line);
        if (eol == std::string_view::npos) eol = msg.size();
        std::string_view text = msg.substr(line, eol - line);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        // Stopping at the empty line keeps a "Call-ID:" or "i:" line in the body from being found.
        if (text.empty()) break;  // the end of the header
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = text.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (iequals(name, "call-id") || iequals(name, "i")) {
                std::string_view value = text.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                return value;
            }
        }
        at = eol;
    }
    return {};
}

int stack_for_text(std::string_view msg, int n) {
    if (n <= 1) return 0;
    const std::string_view id = call_id_text(msg);
    if (id.empty()) return 0;
    // Without an '@', at is npos and substr(0, npos) gives the whole text as the number.
    const std::size_t at = id.find('@');
    const std::string_view number = id.substr(0, at);
    const std::string_view host = at == std::string_view::npos ? std::string_view() : id.substr(at + 1);
    return static_cast<int>(call_id_hash(number, host) % static_cast<std::uint64_t>(n));
}

namespace {

// One engine per thread, each seeded with 128 bits of its own: workers draw tags and branches
// without sharing a lock, and two threads' engines never start alike in practice.
std::mt19937_64 &thread_engine() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

}  // namespace

std::string random_token(std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::mt19937_64 &engine = thread_engine();
    std::string out(length, '0');
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // A draw has 64 bits and a digit uses four: a token of 20 digits draws at i = 0 and again
        // at i = 16.
        if (i % 16 == 0) bits = engine();  // sixteen hex digits a draw
        out[i] = digits[bits & 15u];
        bits >>= 4;
    }
    return out;
}

std::string new_branch() { return "z9hG4bK" + random_token(20); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values, hence the casts to unsigned char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const char *param_value(const list_t *params, const char *name) {
    sip_param_t *p = nullptr;
    if (param_get_byname(params, name, &p) != 0 || !p) return nullptr;
    return p->value;
}

bool param_present(const list_t *params, const char *name) {
    sip_param_t *p = nullptr;
    return param_get_byname(params, name, &p) == 0 && p;
}

std::string_view first_line(std::string_view text) {
    auto end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace kua
