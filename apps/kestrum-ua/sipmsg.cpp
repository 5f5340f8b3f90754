/*
 * Builds SIP requests and responses as library message trees and reads single fields back out of
 * them. Each builder keeps the unfinished message in a MessagePtr, so a step that fails returns
 * null and frees what was made; only release at the end hands the message to the caller, who then
 * owns it. make_dialog_request turns a dialog into RequestFields and leaves the building to
 * make_request, while make_response runs build_response inside an arena. The readers accept a null
 * argument and answer with an empty string, 0 or false.
 */
#include "sipmsg.h"

#include <cstdlib>

#include "checks.h"
#include "util.h"

namespace kua {

void MessageDeleter::operator()(sip_message_t *m) const {
    // Releases what the message holds, then the struct itself; the order cannot be swapped.
    message_free(m);
    com_free(m);
}

std::string to_text(const sip_message_t *msg) {
    char *text = nullptr;
    size_t length = 0;
    if (!msg || message_to_str(msg, &text, &length) != 0 || !text) return {};
    // Copied by length rather than up to a terminator, so a body with zero bytes in it stays
    // whole.
    std::string out(text, length);
    com_free(text);
    return out;
}

const char *reason_phrase(int code) {
    switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "Version Not Supported";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    // Codes not listed get a phrase by class, so the result is never null: 182 gives "Progress",
    // 302 "Redirect" and 499 "Failure".
    default: return code < 200 ? "Progress" : code < 300 ? "OK" : code < 400 ? "Redirect" : "Failure";
    }
}

// A code that does not start with a number also gives 0, since atoi reports no error.
int status_of(const sip_message_t *msg) { return msg && msg->status_code ? std::atoi(msg->status_code) : 0; }

std::string method_of(const sip_message_t *msg) {
    if (!msg) return {};
    if (msg->sip_method) return msg->sip_method;
    return msg->cseq && msg->cseq->method ? msg->cseq->method : "";
}

std::string tag_of(const sip_from_t *party) {
    if (!party) return {};
    const char *t = param_value(&party->params, "tag");
    return t ? t : "";
}

std::string aor_of(const sip_from_t *party) {
    if (!party || !party->url) return {};
    std::string out;
    if (party->url->user) out = std::string(party->url->user) + "@";
    return out + (party->url->host ? party->url->host : "");
}

bool via_is_tcp(const sip_message_t *msg) {
    auto *v = msg ? static_cast<sip_via_t *>(list_get(&msg->vias, 0)) : nullptr;
    return v && v->protocol && iequals(v->protocol, "TCP");
}

int copy_record_route(const sip_message_t *req, sip_message_t *response) {
    for (int i = 0; i < list_size(&req->record_routes); ++i) {
        sip_from_t *copy = nullptr;
        if (from_clone(static_cast<sip_from_t *>(list_get(&req->record_routes, i)), &copy) != 0) return -1;
        // A copy that did not get into the list still belongs to this function and is freed here.
        // Copies added earlier stay in the response, so after -1 it holds only part of the route
        // and its owner has to discard it.
        if (list_add(&response->record_routes, copy, -1) < 0) {
            record_route_free(copy);
            com_free(copy);
            return -1;
        }
    }
    return 0;
}

namespace {

sip_message_t *build_response(const sip_message_t *req, int code, const std::string &to_tag,
                              bool copy_record_route) {
    sip_message_t *raw = nullptr;
    if (!req || message_init(&raw) != 0) return nullptr;
    MessagePtr m(raw);
    const std::string code_text = std::to_string(code);
    if (message_set_version(raw, "SIP/2.0") != 0 || message_set_status_code(raw, code_text.c_str()) != 0 ||
        message_set_reason_phrase(raw, reason_phrase(code)) != 0)
        return nullptr;
    // Every Via is copied in order, because the response finds its way back through them hop by
    // hop.
    for (int i = 0; i < list_size(&req->vias); ++i) {
        sip_via_t *copy = nullptr;
        if (via_clone(static_cast<sip_via_t *>(list_get(&req->vias, i)), &copy) != 0) return nullptr;
        if (list_add(&raw->vias, copy, -1) < 0) {
            via_free(copy);
            com_free(copy);
            return nullptr;
        }
    }
    // The qualified name is needed: the bool parameter hides the function of the same name.
    if (copy_record_route && kua::copy_record_route(req, raw) != 0) return nullptr;
    // A header the request lacks is left out of the response; only a copy that fails ends the
    // build.
    if ((req->from && from_clone(req->from, &raw->from) != 0) || (req->to && to_clone(req->to, &raw->to) != 0) ||
        (req->call_id && call_id_clone(req->call_id, &raw->call_id) != 0) ||
        (req->cseq && cseq_clone(req->cseq, &raw->cseq) != 0))
        return nullptr;
    // A To that already has a tag, as in a request inside a dialog, keeps it, so the response
    // never carries two.
    if (raw->to && !to_tag.empty() && !param_present(&raw->to->params, "tag") &&
        param_add(&raw->to->params, "tag", to_tag.c_str()) != 0)
        return nullptr;
    if (message_append_header(raw, "Server", kProduct) != 0 || message_append_header(raw, "Supported", kSupported) != 0)
        return nullptr;
    return m.release();
}

// What the last responses took, for the arena of the next one.
com_arena_estimate_t g_response_bytes{1024};

}  // namespace

// The response is made in one arena: one block to release instead of some forty.
sip_message_t *make_response(const sip_message_t *req, int code, const std::string &to_tag,
                             bool copy_record_route) {
    // Opened before the first allocation and closed after build_response returns, so a failed
    // build is also freed while the arena is still open.
    const ArenaScope arena(g_response_bytes);
    return build_response(req, code, to_tag, copy_record_route);
}

sip_message_t *make_request(const RequestFields &s) {
    sip_message_t *raw = nullptr;
    if (message_init(&raw) != 0) return nullptr;
    MessagePtr m(raw);
    // The CSeq method is taken from the request's own method so that the two agree: number 2 with
    // BYE gives "2 BYE".
    const std::string cseq = std::to_string(s.cseq) + " " + s.method;
    if (message_set_method(raw, s.method.c_str()) != 0 || message_set_version(raw, "SIP/2.0") != 0 ||
        message_set_uri(raw, s.uri.c_str()) != 0 || message_append_via(raw, s.via.c_str()) != 0 ||
        message_set_from(raw, s.from.c_str()) != 0 || message_set_to(raw, s.to.c_str()) != 0 ||
        message_set_call_id(raw, s.call_id.c_str()) != 0 || message_set_cseq(raw, cseq.c_str()) != 0)
        return nullptr;
    // The caller's order is kept, since the first Route names the next hop.
    for (const auto &r : s.routes)
        if (message_append_route(raw, r.c_str()) != 0) return nullptr;
    if (!s.contact.empty() && message_append_contact(raw, s.contact.c_str()) != 0) return nullptr;
    if (message_append_header(raw, "Max-Forwards", "70") != 0 ||
        message_append_header(raw, "User-Agent", kProduct) != 0 ||
        (s.method != "ACK" && s.method != "CANCEL" && message_append_header(raw, "Supported", kSupported) != 0))
        return nullptr;
    // These are appended to the headers set above and do not replace them, so a caller should not
    // pass one that is already written here.
    for (const auto &[name, value] : s.headers)
        if (message_append_header(raw, name.c_str(), value.c_str()) != 0) return nullptr;
    // content_type is used only with a body; when the body is empty it is ignored.
    if (!s.body.empty()) {
        if (message_append_header(raw, "Content-Type", s.content_type.c_str()) != 0 ||
            message_set_body(raw, s.body.data(), s.body.size()) != 0)
            return nullptr;
    }
    return m.release();
}

sip_message_t *make_dialog_request(const dialog_t *d, const std::string &method, unsigned cseq,
                                   const std::string &via, const std::string &contact) {
    if (!d || !d->remote_contact || !d->remote_contact->url) return nullptr;
    RequestFields s;
    s.method = method;
    // One pointer serves every print below: each text is copied into s and freed before the next
    // call overwrites it.
    char *text = nullptr;
    // Only the URL is printed, which keeps the Contact's display name and header parameters out of
    // the Request-URI.
    if (url_to_str(d->remote_contact->url, &text) != 0 || !text) return nullptr;
    s.uri = text;
    com_free(text);
    if (from_to_str(d->local_uri, &text) != 0 || !text) return nullptr;
    s.from = text;
    com_free(text);
    if (to_to_str(d->remote_uri, &text) != 0 || !text) return nullptr;
    s.to = text;
    com_free(text);
    s.call_id = d->call_id;
    // The dialog is only read here, its own CSeq count included, so the caller has to advance that
    // count.
    s.cseq = cseq;
    s.via = via;
    s.contact = contact;
    const int n = list_size(d->route_set);
    for (int k = 0; k < n; ++k) {
        // With three routes a caller takes indexes 2, 1, 0 and a callee 0, 1, 2. The stored set
        // itself is not reordered, so later requests can be built from it in the same way.
        const int i = d->type == DIALOG_TYPE_CALLER ? n - 1 - k : k;
        auto *rr = static_cast<sip_record_route_t *>(list_get(d->route_set, i));
        if (record_route_to_str(rr, &text) != 0 || !text) return nullptr;
        s.routes.emplace_back(text);
        com_free(text);
    }
    return make_request(s);
}

}  // namespace kua
