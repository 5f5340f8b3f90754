// Responses built from a request (RFC 3261 8.2.6, 12.1.1), queued for a
// server transaction or sent statelessly, and requests sent in a new client
// transaction or outside any.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/kit.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "arena_estimate.h"
#include "records.h"
#include "tag.h"

#include <cstring>

namespace {

using kestrum::base::release_message;

// Supplies the phrase when the caller passes no reason. Listed codes win; the others get a phrase
// for their hundred, so 422, which is not listed, becomes "Request Failure".
const char *usual_reason(int status) {
    switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: break;
    }
    // The limits rise, so each test needs only its upper end: 299 fails the first and stops at the
    // second with "OK".
    if (status < 200) return "Session Progress";
    if (status < 300) return "OK";
    if (status < 400) return "Redirection";
    if (status < 500) return "Request Failure";
    if (status < 600) return "Server Failure";
    return "Global Failure";
}

bool is_method(const sip_message_t *request, const char *method) {
    return request->cseq != nullptr && request->cseq->method != nullptr &&
           std::strcmp(request->cseq->method, method) == 0;
}

// RFC 3261 12.1.1 (and RFC 6665 for SUBSCRIBE, RFC 3515 for REFER): a 101-299
// to a dialog-making request outside a dialog makes a dialog.
bool makes_dialog(const sip_message_t *request, int status) {
    // A tag already in To means the request belongs to an existing dialog, so a re-INVITE gets
    // false here. 100 makes no dialog, which is why the range begins at 101.
    if (status < 101 || status > 299 || kestrum::base::nonempty_tag(request->to) != nullptr) return false;
    return is_method(request, "INVITE") || is_method(request, "SUBSCRIBE") || is_method(request, "REFER");
}

// Appends a clone of each element in order, so the top Via of the request is the top Via of the
// response. On failure the clones already added stay in the target list, and the caller has to
// release them with the message.
template <class H>
int clone_all(const list_t *from, list_t *to, int (*clone)(const H *, H **), void (*release)(H *)) {
    for (int i = 0; i < list_size(from); ++i) {
        H *copy = nullptr;
        if (clone(static_cast<const H *>(list_get(from, i)), &copy) != 0 || copy == nullptr) return -1;
        // list_add returns the new size, so success is positive and only a negative value means
        // failure.
        if (list_add(to, copy, -1) < 0) {
            // The list did not take this clone, so it is freed here: first what it holds, then the
            // block itself.
            release(copy);
            com_free(copy);
            return -1;
        }
    }
    return 0;
}

// The response: start line, Vias, From, To (with tag when it has none and tag
// is not NULL), Call-ID, CSeq, and the Record-Route when asked.
int build_pieces(const sip_message_t *request, int status, const char *reason, const char *tag, bool record_route,
                 sip_message_t **out) {
    *out = nullptr;
    // The limits keep the hand-written digits right: 486 gives 486 / 100 = 4, 48 % 10 = 8 and 486
    // % 10 = 6. A message that has a status code is itself a response and cannot be answered.
    if (request == nullptr || request->status_code != nullptr || status < 100 || status > 699) return -1;
    if (list_size(&request->vias) == 0) return -1;
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0 || msg == nullptr) return -1;
    // Three digits (checked above): written by hand, snprintf costs more than the rest of the start line.
    const char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10), '\0'};
    bool ok = message_set_version(msg, "SIP/2.0") == 0 && message_set_status_code(msg, code) == 0 &&
              message_set_reason_phrase(msg, reason != nullptr ? reason : usual_reason(status)) == 0 &&
              clone_all<sip_via_t>(&request->vias, &msg->vias, via_clone, via_free) == 0;
    if (ok && record_route)
        ok = clone_all<sip_record_route_t>(&request->record_routes, &msg->record_routes, record_route_clone,
                                           record_route_free) == 0;
    // A header the request lacks is left out, not treated as an error: a request refused for a
    // missing From or CSeq can still be given its 400.
    ok = ok && (request->from == nullptr || from_clone(request->from, &msg->from) == 0) &&
         (request->to == nullptr || to_clone(request->to, &msg->to) == 0) &&
         (request->call_id == nullptr || call_id_clone(request->call_id, &msg->call_id) == 0) &&
         (request->cseq == nullptr || cseq_clone(request->cseq, &msg->cseq) == 0);
    // Tested and changed on the clone, so the request keeps its To as it came. A tag already there
    // stays, whatever tag the caller gave.
    if (ok && tag != nullptr && msg->to != nullptr && kestrum::base::nonempty_tag(msg->to) == nullptr)
        ok = param_add(&msg->to->params, "tag", tag) == 0;
    if (!ok) {
        release_message(msg);
        return -1;
    }
    *out = msg;
    return 0;
}

// What a built response takes; it is made in one arena of that size.
kestrum::base::arena_estimate g_response_arena{1024};

int build(const sip_message_t *request, int status, const char *reason, const char *tag, bool record_route,
          sip_message_t **out) {
    kestrum::base::arena_scope arena(g_response_arena);
    return build_pieces(request, status, reason, tag, record_route, out);
}

// A stand-in transaction for a send outside any transaction.
int send_direct(sip_stack_t *stack, const sip_message_t *msg, int32_t connection) {
    if (stack == nullptr || msg == nullptr) return -1;
    const char *host = nullptr;
    int port = 0;
    if (msg->status_code != nullptr) {
        if (kestrum::base::response_destination(msg, &host, &port) != 0) return -1;
    } else {
        sip_route_t *route = nullptr;
        if (message_get_route(msg, 0, &route) == 0 && route != nullptr && route->url != nullptr) {
            host = route->url->host;
            port = route->url->port != nullptr ? com_atoi(route->url->port) : 5060;
        } else {
            port = 5060;
        }
    }
    transaction_t stand_in;
    std::memset(&stand_in, 0, sizeof stand_in);
    stand_in.stack = stack;
    stand_in.in_socket = connection;
    stand_in.out_socket = connection;
    // -1 stands for none in these four fields, since the 0 left by memset could pass for a real
    // kind, table, slot or state.
    stand_in.kind = -1;
    stand_in.table_kind = -1;
    stand_in.slot = -1;
    stand_in.state = -1;
    auto fn = reinterpret_cast<cb_send_message_t>(stack->callbacks[CB_SEND_MESSAGE]);
    if (fn == nullptr) return -1;
    return fn(&stand_in, const_cast<sip_message_t *>(msg), host, port, connection);
}

}  // namespace

extern "C" {

// Works without a transaction, so nothing remembers the tag: two calls with a null to_tag on an
// untagged request give two different tags. Pass to_tag where several responses must agree.
// Record-Route is not copied.
int request_build_response(const sip_message_t *request, int status, const char *reason, const char *to_tag,
                           sip_message_t **response) {
    if (response == nullptr) return -1;
    char fresh[kestrum::kit::tag_size];
    const char *tag = to_tag;
    // A 100 gets no tag unless the caller names one. The array fresh is the storage behind tag, so
    // it has to live until build returns.
    if (tag == nullptr && status != 100) tag = kestrum::kit::fresh_tag(fresh);
    return build(request, status, reason, tag, false, response);
}

// Picks the To tag in this order: the caller's, the one in the last response, a fresh one. Once
// last_response is a tagged 180, a later 200 built here carries the same tag and so stays in the
// same dialog.
int transaction_build_response(const transaction_t *t, int status, const char *reason, const char *to_tag,
                               sip_message_t **response) {
    if (response == nullptr) return -1;
    *response = nullptr;
    if (t == nullptr || (t->invite_server == nullptr && t->noninvite_server == nullptr) || t->request == nullptr)
        return -1;
    const sip_message_t *request = t->request;
    char fresh[kestrum::kit::tag_size];
    const char *tag = to_tag;
    if (tag == nullptr && t->last_response != nullptr) tag = kestrum::base::nonempty_tag(t->last_response->to);
    if (tag == nullptr && status != 100) tag = kestrum::kit::fresh_tag(fresh);
    return build(request, status, reason, tag, makes_dialog(request, status), response);
}

// Takes the response over whatever the result: the failure paths release it, so the caller must
// not touch it after the call. 0 means queued, not yet sent.
int transaction_queue_response(transaction_t *t, sip_message_t *response) {
    if (response == nullptr) return -1;
    if (t == nullptr || response->status_code == nullptr) {
        release_message(response);
        return -1;
    }
    sip_event_t *event = event_new_outgoing(response);
    if (event == nullptr) {
        release_message(response);
        return -1;
    }
    event->transaction_id = t->id;
    if (transaction_add_event(t, event) != 0) {
        // The event has held the response since event_new_outgoing succeeded, so releasing the
        // event is enough; releasing both would free the response twice.
        event_release(event);
        return -1;
    }
    return 0;
}

int transaction_reply(transaction_t *t, int status, const char *reason, const char *to_tag) {
    sip_message_t *response = nullptr;
    if (transaction_build_response(t, status, reason, to_tag, &response) != 0) return -1;
    // No release on failure here, because transaction_queue_response has already consumed the
    // response.
    return transaction_queue_response(t, response);
}

// Takes the request over in every case. Returns the id of the new client transaction, or 0 when
// nothing was started.
int32_t stack_send_request(sip_stack_t *stack, sip_message_t *request, void *application, int32_t connection) {
    if (request == nullptr) return 0;
    if (stack == nullptr || request->status_code != nullptr) {
        release_message(request);
        return 0;
    }
    sip_event_t *event = event_new_outgoing(request);
    if (event == nullptr) {
        release_message(request);
        return 0;
    }
    transaction_t *t = stack_create_transaction(stack, event);
    if (t == nullptr) {
        event_release(event);
        return 0;
    }
    // Registered already: the connection is set under the table mutex, where
    // stack_connection_failed reads it from the runner thread.
    table_lock(t->kind);
    // Set before the event is queued, so the transaction has its application pointer and
    // connection by the time it first runs.
    transaction_set_application(t, application);
    transaction_set_in_socket(t, connection);
    transaction_set_out_socket(t, connection);
    table_unlock(t->kind);
    // Copied before queuing, so that t is not read once the transaction can run on another thread.
    const int32_t id = t->id;
    if (transaction_add_event(t, event) != 0) {
        event_release(event);
        transaction_release(t);
        return 0;
    }
    return id;
}

int stack_send_direct(sip_stack_t *stack, const sip_message_t *msg, int32_t connection) {
    return send_direct(stack, msg, connection);
}

int stack_reply_stateless(sip_stack_t *stack, const sip_message_t *request, int status, const char *reason,
                          int32_t connection) {
    if (stack == nullptr) return -1;
    sip_message_t *response = nullptr;
    if (request_build_response(request, status, reason, nullptr, &response) != 0) return -1;
    const int result = send_direct(stack, response, connection);
    // Released as soon as the callback returns, so a callback that sends later needs its own copy.
    release_message(response);
    return result;
}

}  // extern "C"
