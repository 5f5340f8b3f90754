// Stateless refusals (RFC 3261 8.2.6): what the stack refuses, and requests the parser cannot
// take as a whole but whose head is enough to answer.
#include <cctype>
#include <cstring>

#include "agent.h"
#include "checks.h"
#include "sipmsg.h"
#include "util.h"

namespace kua {

// The response built by the kit, with our Server and Supported (and Retry-After for a 503), sent
// where its top Via says (stack_send_direct).
void Agent::reply_stateless(const sip_message_t *req, int code, int conn, const char *reason) {
    sip_message_t *r = nullptr;
    // No response could be built, so nothing is sent and r is not released.
    if (request_build_response(req, code, reason, nullptr, &r) != 0) return;
    message_append_header(r, "Server", kProduct);
    message_append_header(r, "Supported", kSupported);
    if (code == 503) message_append_header(r, "Retry-After", "5");
    stack_send_direct(stacks_.front()->stack, r, conn);
    release_message(r);
}

// A request that does not parse as a whole, most often a body shorter than its Content-Length
// (RFC 3261 18.3: SHOULD be answered 400 over UDP), is answered 400 when its head alone parses
// into a request with the headers a response needs. Anything else is dropped.
void Agent::reject_broken(const Transport::Packet &p) {
    const std::size_t end = p.data.find("\r\n\r\n");
    // Without a blank line the head is incomplete. A response is never answered, or two agents
    // could answer each other without end.
    if (end == std::string::npos || p.data.compare(0, 4, "SIP/") == 0) return;
    std::string head;
    std::size_t at = 0;
    // The last header line's own CRLF starts at end, so the search for eol succeeds on every pass,
    // and the loop stops once at reaches end + 2, the blank line.
    while (at < end + 2) {  // every header line but Content-Length
        std::size_t eol = p.data.find("\r\n", at);
        std::string line = p.data.substr(at, eol - at);
        at = eol + 2;
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (auto &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // With the length gone, the parser has no count to hold the short body against; "l" is the
        // compact form.
        if (name == "content-length" || name == "l") continue;
        head += line + "\r\n";
    }
    head += "\r\n";
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) return;
    // An ACK never gets a response. The other tests cover the headers that a response copies from
    // its request.
    if (message_parse_buffer(m, head.data(), head.size()) == 0 && m->sip_method &&
        std::strcmp(m->sip_method, "ACK") != 0 && m->cseq && m->call_id && m->from && m->to &&
        list_size(&m->vias) > 0) {
        ++counters_.rejected_400;
        sip_message_t *r = nullptr;
        if (request_build_response(m, 400, "Bad Request (body shorter than its Content-Length)", nullptr, &r) == 0) {
            message_append_header(r, "Server", kProduct);
            answer_source(p, to_text(r));
            release_message(r);
        }
    } else if (reject_unparsable(p)) {
        ++counters_.rejected_400;
    }
    release_message(m);
}

// Builds the answer from the raw lines, without the parser, copying the needed headers as they
// came. True only when the answer was sent.
bool Agent::reject_unparsable(const Transport::Packet &p) {
    const std::size_t end = p.data.find("\r\n\r\n");
    const std::size_t first = p.data.find("\r\n");
    if (end == std::string::npos || first == std::string::npos) return false;
    const std::string_view start(p.data.data(), first);
    const std::size_t sp = start.find(' ');
    // Searched from the right, since a broken Request-URI may hold spaces itself. In "INVITE
    // SIP/2.0" both searches find position 6, so there is no URI and the request is dropped.
    const std::size_t ver = start.rfind(" SIP/");
    if (sp == std::string_view::npos || sp == 0 || start.substr(0, sp) == "ACK" || ver == std::string_view::npos ||
        ver <= sp)
        return false;
    // Any other version, such as SIP/3.0, is answered 505 instead of 400.
    const bool v2 = start.substr(ver) == " SIP/2.0";
    for (char c : start.substr(0, sp))
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    std::string vias, from, to, call_id, cseq;
    std::size_t at = first + 2;
    while (at < end + 2) {
        const std::size_t eol = p.data.find("\r\n", at);
        const std::string line = p.data.substr(at, eol - at);
        at = eol + 2;
        // These lines are echoed into the answer, so a NUL byte in one of them rules the answer
        // out.
        if (line.find_first_of(std::string("\0", 1)) != std::string::npos) return false;
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (auto &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Every Via is kept, in order, because the response has to retrace the whole path; of the
        // other headers the first one counts.
        if (name == "via" || name == "v") vias += line + "\r\n";
        else if ((name == "from" || name == "f") && from.empty()) from = line;
        else if ((name == "to" || name == "t") && to.empty()) to = line;
        else if ((name == "call-id" || name == "i") && call_id.empty()) call_id = line;
        else if (name == "cseq" && cseq.empty()) cseq = line;
    }
    if (vias.empty() || from.empty() || to.empty() || call_id.empty() || cseq.empty()) return false;
    // A response other than 100 needs a To tag; one the sender already put there is kept.
    if (to.find(";tag=") == std::string::npos) to += ";tag=" + random_token(10);
    const std::string status = v2 ? "400 Bad Request (unusable header or Request-URI)" : "505 Version Not Supported";
    // vias already ends each line with CRLF, while the other four were stored without it.
    const std::string text = "SIP/2.0 " + status + "\r\n" + vias + from + "\r\n" +
                             to + "\r\n" + call_id + "\r\n" + cseq + "\r\nServer: " + kProduct +
                             "\r\nContent-Length: 0\r\n\r\n";
    return answer_source(p, text);
}

// Replies to where the packet came from, without reading the Via: over the same connection for
// TCP, to the source address for UDP. The shedding code sends its 503 this way too.
bool Agent::answer_source(const Transport::Packet &p, const std::string &text) {
    if (text.empty()) return false;
    // Written before the send, so the ladder shows the line even if the send then fails; the sent
    // counter and the trace wait for success.
    if (config_.ladder) config_.ladder->message(config_.name, config_.ladder_peer, std::string(first_line(text)));
    const int rc = p.proto == Proto::Tcp ? transport_.send_conn(p.conn, text) : transport_.send_udp(p.from, text);
    if (rc == 0) {
        ++counters_.sent;
        log_message(true, text, p.from.to_string(), p.proto);
    }
    return rc == 0;
}

}  // namespace kua
