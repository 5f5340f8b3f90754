// Building and printing SIP messages for the user agent (RFC 3261 8.1, 8.2.6).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrum/comlib.h>
#include <kestrum/dialog.h>
#include <kestrum/message.h>

namespace kua {

// Owning pointer for a message from message_init (message_free, then com_free).
struct MessageDeleter {
    void operator()(sip_message_t *m) const;
};
using MessagePtr = std::unique_ptr<sip_message_t, MessageDeleter>;

// The message as wire text; empty when it cannot be printed.
std::string to_text(const sip_message_t *msg);
// The reason phrase of a status code.
const char *reason_phrase(int code);
// The numeric status code of a response, 0 for a request.
int status_of(const sip_message_t *msg);
// The method of a request or the CSeq method of a response.
std::string method_of(const sip_message_t *msg);
// The "tag" parameter of a From or To, empty when absent.
std::string tag_of(const sip_from_t *party);
// "user@host" of a From/To/Contact URL, or the host alone.
std::string aor_of(const sip_from_t *party);

// True when the top Via names TCP.
bool via_is_tcp(const sip_message_t *msg);

// Opens an arena (com_arena_begin_learnt) for the record tree made while it lives, of about the size
// the last ones took (estimate, learnt from each as it ends): the tree lies in one block, and its
// pieces are released in one step. Nothing is opened inside another arena.
class ArenaScope {
public:
    explicit ArenaScope(com_arena_estimate_t &estimate) : estimate_(estimate) {
        com_arena_begin_learnt(&saved_, &estimate);
    }
    ~ArenaScope() { com_arena_end_learnt(&saved_, &estimate_); }
    ArenaScope(const ArenaScope &) = delete;
    ArenaScope &operator=(const ArenaScope &) = delete;

private:
    com_arena_estimate_t &estimate_;
    com_arena_t saved_;
};

// A response to req (RFC 3261 8.2.6): its Vias, From, Call-ID and CSeq, its To with to_tag added
// when the To has none and to_tag is not empty, and its Record-Route when copy_record_route.
// NULL when a copy fails.
sip_message_t *make_response(const sip_message_t *req, int code, const std::string &to_tag,
                             bool copy_record_route = false);

// Appends copies of req's Record-Route values to response, in order (RFC 3261 12.1.1; a 2xx to
// a re-INVITE carries them too). 0, or -1 when a copy fails.
int copy_record_route(const sip_message_t *req, sip_message_t *response);

struct RequestFields {
    std::string method;
    std::string uri;
    std::string from, to;  // header values, tags included
    std::string call_id;
    unsigned cseq = 1;
    std::string via;  // full Via value
    std::string contact;  // empty: none
    std::vector<std::string> routes;  // Route values in order
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    std::string body, content_type;
};
// A request built from its fields; NULL when a field does not parse.
sip_message_t *make_request(const RequestFields &fields);

}  // namespace kua

namespace kua {

// A request inside the dialog (RFC 3261 12.2.1.1): Request-URI the remote target, From/To the
// dialog's parties, its Call-ID, the given CSeq, and the route set (a caller traverses it last to
// first, a callee first to last). NULL when the dialog has no remote target or a field fails.
sip_message_t *make_dialog_request(const dialog_t *dialog, const std::string &method, unsigned cseq,
                                   const std::string &via, const std::string &contact);

}  // namespace kua
