// Record operations of the SIP message library: init, free, clone, getters,
// parameters and From/To comparison.
#include "message_internal.h"
#include "field_release.h"

using kestrum::records::release_field;

using namespace kestrum::sipmsg;

#if defined(KESTRUM_RELEASE_SCOPES)
// Each thread gets its own copy, defined only in builds with release scopes. The initial-exec
// model reads it at a fixed offset from the thread pointer without a call; in return, a library
// using it must be loaded at program start or find spare static TLS room later.
__thread kestrum::records::scope_state kestrum::records::t_release_scope __attribute__((tls_model("initial-exec")));
#endif

namespace kestrum::sipmsg {

// The callback releases only what the record holds: param_free leaves the record itself, which
// callers outside a list pass to com_free afterwards. from_free and via_free split the work in the
// same way.
void free_param_list(list_t *list) {
    list_special_free(list, [](void *p) { param_free(static_cast<sip_param_t *>(p)); });
}

void free_addr_list(list_t *list) {
    list_special_free(list, [](void *p) { from_free(static_cast<sip_from_t *>(p)); });
}

void free_via_list(list_t *list) {
    list_special_free(list, [](void *p) { via_free(static_cast<sip_via_t *>(p)); });
}

void free_header_list(list_t *list) {
    list_special_free(list, [](void *p) {
        auto *h = static_cast<sip_header_t *>(p);
        release_field(h->name);
        release_field(h->value);
    });
}

// Drops elements from the tail until keep remain, so the others stay at their positions: with 5
// elements and keep 2, positions 4, 3 and 2 go. keep must not be negative, as an empty list would
// still count as too long.
void truncate_addr_list(list_t *list, int keep) {
    while (list_size(list) > keep) {
        int last = list_size(list) - 1;
        auto *a = static_cast<sip_from_t *>(list_get(list, last));
        list_remove(list, last);
        from_free(a);
        com_free(a);
    }
}

void truncate_via_list(list_t *list, int keep) {
    while (list_size(list) > keep) {
        int last = list_size(list) - 1;
        auto *v = static_cast<sip_via_t *>(list_get(list, last));
        // Taken off the list before it is freed, so the list does not point to a dead record in
        // between.
        list_remove(list, last);
        via_free(v);
        com_free(v);
    }
}

// Maps one-letter header names to the long form, in either case, so both spellings can be compared
// as equal: m and M give Contact. Other names come back as the same view, so the result may live
// no longer than the caller's text.
sv long_header_name(sv name) {
    if (name.size() != 1) return name;
    switch (lower(name[0])) {
    case 'i': return "Call-ID";
    case 'm': return "Contact";
    case 'e': return "Content-Encoding";
    case 'l': return "Content-Length";
    case 'f': return "From";
    case 's': return "Subject";
    case 'k': return "Supported";
    case 't': return "To";
    case 'v': return "Via";
    case 'c': return "Content-Type";
    case 'o': return "Event";            // RFC 6665
    case 'r': return "Refer-To";         // RFC 3515
    case 'u': return "Allow-Events";     // RFC 6665
    case 'b': return "Referred-By";      // RFC 3892
    case 'x': return "Session-Expires";  // RFC 4028
    default: return name;
    }
}

}  // namespace kestrum::sipmsg

namespace {

// Appends copies of src's parameters to dst (param_add's checks: a parameter without name is not copied).
bool clone_params(const list_t *src, list_t *dst) {
    // Entries copied before a failure stay in dst; the callers free the record that holds dst, and
    // the half-filled list goes with it. A null entry or one without name fails the whole copy, so
    // a shortened list is not passed off as complete.
    int n = list_size(src);
    for (int i = 0; i < n; ++i) {
        auto *from = static_cast<const sip_param_t *>(list_get(src, i));
        if (from == nullptr || from->name == nullptr) return false;
        bool ok = false;
        sip_param_t *p = copy_record<sip_param_t>({{&sip_param_t::name, from->name}, {&sip_param_t::value, from->value}}, &ok);
        // Two failures are told apart: nullptr means there is no record to clean up, while a
        // record with ok false may hold some of its texts and must be freed.
        if (p == nullptr) return false;
        if (!ok || list_add(dst, p, -1) < 0) {
            param_free(p);
            com_free(p);
            return false;
        }
    }
    return true;
}

// Deep copy of a URI into a new record; nullptr on failure (nothing leaked).
sip_url_t *copy_url(const sip_url_t *src) {
    bool ok = false;
    sip_url_t *u = copy_record<sip_url_t>({{&sip_url_t::scheme, src->scheme},
                                           {&sip_url_t::user, src->user},
                                           {&sip_url_t::password, src->password},
                                           {&sip_url_t::host, src->host},
                                           {&sip_url_t::port, src->port},
                                           {&sip_url_t::opaque, src->opaque}},
                                          &ok);
    if (u == nullptr) return nullptr;
    // The chain stops at the first failure, and url_free then releases the texts and lists as far
    // as they were filled.
    ok = ok && clone_params(&src->params, &u->params) && clone_params(&src->headers, &u->headers);
    if (!ok) {
        url_free(u);
        com_free(u);
        return nullptr;
    }
    return u;
}

sip_from_t *copy_addr(const sip_from_t *src) {
    bool ok = false;
    sip_from_t *a = copy_record<sip_from_t>({{&sip_from_t::display_name, src->display_name}}, &ok);
    if (a == nullptr) return nullptr;
    ok = ok && clone_params(&src->params, &a->params);
    if (ok && src->url != nullptr) {
        // Stored in the record before the test, so from_free finds either a whole URI or nullptr,
        // not a half-made one.
        a->url = copy_url(src->url);
        ok = a->url != nullptr;
    }
    if (!ok) {
        from_free(a);
        com_free(a);
        return nullptr;
    }
    return a;
}

sip_via_t *copy_via(const sip_via_t *src) {
    bool ok = false;
    sip_via_t *v = copy_record<sip_via_t>({{&sip_via_t::version, src->version},
                                           {&sip_via_t::protocol, src->protocol},
                                           {&sip_via_t::host, src->host},
                                           {&sip_via_t::port, src->port},
                                           {&sip_via_t::comment, src->comment}},
                                          &ok);
    if (v == nullptr) return nullptr;
    ok = ok && clone_params(&src->params, &v->params);
    if (!ok) {
        via_free(v);
        com_free(v);
        return nullptr;
    }
    return v;
}

// Gives the clone functions their shared result rules: a null source and a failed copy both set
// *copy to nullptr and return -1. fn must clean up after its own failures, because the caller gets
// nothing back that it could free.
template <class T, class Copy>
int clone_out(const T *src, T **copy, Copy &&fn) {
    if (copy == nullptr) return -1;
    *copy = src == nullptr ? nullptr : fn(src);
    return *copy == nullptr ? -1 : 0;
}

bool clone_addr_list(const list_t *src, list_t *dst) {
    int n = list_size(src);
    for (int i = 0; i < n; ++i) {
        sip_from_t *a = copy_addr(static_cast<const sip_from_t *>(list_get(src, i)));
        if (a == nullptr) return false;
        // Addresses already added stay in dst for the caller to free; only the one the list did
        // not take is freed here.
        if (list_add(dst, a, -1) < 0) {
            from_free(a);
            com_free(a);
            return false;
        }
    }
    return true;
}

// Shared by the positional getters. A null message arrives as a null list, and a nullptr from
// list_get becomes -1. *out points at the record in the list and is no copy, so the caller must
// not free it.
template <class T>
int get_at(const list_t *list, int pos, T **out) {
    if (out == nullptr) return -1;
    *out = static_cast<T *>(list_get(list, pos));
    return *out == nullptr ? -1 : 0;
}

// The "tag" parameter's value (name compared ignoring case): nullptr when
// there is none, "" for a tag without value.
const char *tag_or_empty(const sip_from_t *a) {
    int n = list_size(&a->params);
    for (int i = 0; i < n; ++i) {
        auto *p = static_cast<const sip_param_t *>(list_get(&a->params, i));
        const char *name = p->name;
        // The && chain stops at the first mismatch, so a short name is not read past its
        // terminator: for t, name[1] is the terminator and name[2] stays unread. The test of
        // name[3] rejects longer names such as tags.
        if (name != nullptr && lower(name[0]) == 't' && lower(name[1]) == 'a' && lower(name[2]) == 'g' &&
            name[3] == '\0')
            return p->value != nullptr ? p->value : "";
    }
    return nullptr;
}

// Exact equality where a NULL text equals only another NULL (the stack's
// base layer has the same rule under the same name; this library lies beneath it).
bool equal_or_both_null(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

extern "C" {

int parser_init(void) { return 0; }

/* ---- parameters ---- */

int param_add(list_t *params, const char *name, const char *value) {
    if (params == nullptr || name == nullptr) return -1;
    auto *p = new_record<sip_param_t>();
    if (p == nullptr) return -1;
    // list_add comes last: if a step fails, the list has not taken p, and freeing it here leaves
    // no dangling entry. A null value is passed on and not refused, since SIP has parameters
    // without one, such as lr.
    if (!dup_field(&p->name, name) || !dup_field(&p->value, value) || list_add(params, p, -1) < 0) {
        param_free(p);
        com_free(p);
        return -1;
    }
    return 0;
}

// Stops at the first match in list order. The result still belongs to params and must not be freed
// on its own.
int param_get_byname(const list_t *params, const char *name, sip_param_t **param) {
    if (param == nullptr) return -1;
    *param = nullptr;
    if (params == nullptr || name == nullptr) return -1;
    int n = list_size(params);
    for (int i = 0; i < n; ++i) {
        auto *p = static_cast<sip_param_t *>(list_get(params, i));
        if (ieq(p->name, name)) {
            *param = p;
            return 0;
        }
    }
    return -1;
}

// Releases the texts but not the record. Nulling the pointers keeps a second call from releasing
// the same texts again; the other free functions follow this pattern.
void param_free(sip_param_t *param) {
    if (param == nullptr) return;
    release_field(param->name);
    release_field(param->value);
    param->name = param->value = nullptr;
}

/* ---- URI ---- */

int url_init(sip_url_t **url) {
    if (url == nullptr) return -1;
    *url = new_record<sip_url_t>();
    return *url == nullptr ? -1 : 0;
}

void url_free(sip_url_t *url) {
    if (url == nullptr) return;
    release_field(url->scheme);
    release_field(url->user);
    release_field(url->password);
    release_field(url->host);
    release_field(url->port);
    release_field(url->opaque);
    url->scheme = url->user = url->password = url->host = url->port = url->opaque = nullptr;
    free_param_list(&url->params);
    free_param_list(&url->headers);
}

int url_clone(const sip_url_t *url, sip_url_t **copy) { return clone_out(url, copy, copy_url); }

/* ---- From / To / Contact / Route / Record-Route ---- */

int from_init(sip_from_t **from) {
    if (from == nullptr) return -1;
    *from = new_record<sip_from_t>();
    return *from == nullptr ? -1 : 0;
}

void from_free(sip_from_t *from) {
    if (from == nullptr) return;
    release_field(from->display_name);
    from->display_name = nullptr;
    if (from->url != nullptr) {
        // url_free reaches the URI's texts and lists through the record, so it must run before the
        // record itself is released.
        url_free(from->url);
        release_field(from->url);
        from->url = nullptr;
    }
    free_param_list(&from->params);
}

int from_clone(const sip_from_t *from, sip_from_t **copy) { return clone_out(from, copy, copy_addr); }

// Returns 0 for a match and -1 otherwise, also when an address or its URI is missing. Display
// names, passwords and parameters other than tag play no part.
int from_compare(const sip_from_t *a, const sip_from_t *b) {
    if (a == nullptr || b == nullptr || a->url == nullptr || b->url == nullptr) return -1;
    const sip_url_t *ua = a->url, *ub = b->url;
    // One opaque side is enough to come here. If the other has no opaque text, a text meets a null
    // and the addresses differ.
    if (ua->opaque != nullptr || ub->opaque != nullptr) {
        // Only scheme and opaque text exist for other schemes: compare those.
        if (!equal_or_both_null(ua->opaque, ub->opaque)) return -1;
    } else {
        // The user is compared exactly and the port as text, so a missing port differs from 5060
        // although SIP uses that port by default.
        if (!equal_or_both_null(ua->user, ub->user)) return -1;
        if (!ieq(ua->host, ub->host)) return -1;
        if (!equal_or_both_null(ua->port, ub->port)) return -1;
    }
    const char *ta = tag_or_empty(a);
    const char *tb = tag_or_empty(b);
    // Tags decide only when both sides have one, so an address without tag matches one with any
    // tag, as with the To of a first request. A tag without value is an empty text and differs
    // from abc.
    if (ta != nullptr && tb != nullptr && std::strcmp(ta, tb) != 0) return -1;
    return 0;
}

// To, Contact, Route and Record-Route are sip_from_t under other names, which is why even their
// double pointers can be passed on. A change to the from functions therefore changes these as
// well.
int to_init(sip_to_t **to) { return from_init(to); }
void to_free(sip_to_t *to) { from_free(to); }
int to_clone(const sip_to_t *to, sip_to_t **copy) { return from_clone(to, copy); }
int contact_init(sip_contact_t **contact) { return from_init(contact); }
void contact_free(sip_contact_t *contact) { from_free(contact); }
int contact_clone(const sip_contact_t *contact, sip_contact_t **copy) { return from_clone(contact, copy); }
int route_init(sip_route_t **route) { return from_init(route); }
void route_free(sip_route_t *route) { from_free(route); }
int route_clone(const sip_route_t *route, sip_route_t **copy) { return from_clone(route, copy); }
int record_route_init(sip_record_route_t **rr) { return from_init(rr); }
void record_route_free(sip_record_route_t *rr) { from_free(rr); }
int record_route_clone(const sip_record_route_t *rr, sip_record_route_t **copy) { return from_clone(rr, copy); }

/* ---- Via ---- */

int via_init(sip_via_t **via) {
    if (via == nullptr) return -1;
    *via = new_record<sip_via_t>();
    return *via == nullptr ? -1 : 0;
}

void via_free(sip_via_t *via) {
    if (via == nullptr) return;
    release_field(via->version);
    release_field(via->protocol);
    release_field(via->host);
    release_field(via->port);
    release_field(via->comment);
    via->version = via->protocol = via->host = via->port = via->comment = nullptr;
    free_param_list(&via->params);
}

int via_clone(const sip_via_t *via, sip_via_t **copy) { return clone_out(via, copy, copy_via); }

// Returns the record's own text, not a copy: the caller must not free it, and it is gone after
// via_free.
char *via_get_protocol(const sip_via_t *via) { return via == nullptr ? nullptr : via->protocol; }

/* ---- Call-ID ---- */

int call_id_init(sip_call_id_t **call_id) {
    if (call_id == nullptr) return -1;
    *call_id = new_record<sip_call_id_t>();
    return *call_id == nullptr ? -1 : 0;
}

void call_id_free(sip_call_id_t *call_id) {
    if (call_id == nullptr) return;
    release_field(call_id->number);
    release_field(call_id->host);
    call_id->number = call_id->host = nullptr;
}

int call_id_clone(const sip_call_id_t *call_id, sip_call_id_t **copy) {
    // The return type is spelled out because the lambda returns both nullptr and a pointer, from
    // which no single type can be deduced.
    return clone_out(call_id, copy, [](const sip_call_id_t *src) -> sip_call_id_t * {
        bool ok = false;
        sip_call_id_t *c = copy_record<sip_call_id_t>(
            {{&sip_call_id_t::number, src->number}, {&sip_call_id_t::host, src->host}}, &ok);
        if (c == nullptr) return nullptr;
        if (!ok) {
            call_id_free(c);
            com_free(c);
            return nullptr;
        }
        return c;
    });
}

char *call_id_get_number(const sip_call_id_t *call_id) { return call_id == nullptr ? nullptr : call_id->number; }
char *call_id_get_host(const sip_call_id_t *call_id) { return call_id == nullptr ? nullptr : call_id->host; }

/* ---- CSeq ---- */

int cseq_init(sip_cseq_t **cseq) {
    if (cseq == nullptr) return -1;
    *cseq = new_record<sip_cseq_t>();
    return *cseq == nullptr ? -1 : 0;
}

void cseq_free(sip_cseq_t *cseq) {
    if (cseq == nullptr) return;
    release_field(cseq->number);
    release_field(cseq->method);
    cseq->number = cseq->method = nullptr;
}

int cseq_clone(const sip_cseq_t *cseq, sip_cseq_t **copy) {
    return clone_out(cseq, copy, [](const sip_cseq_t *src) -> sip_cseq_t * {
        bool ok = false;
        sip_cseq_t *c = copy_record<sip_cseq_t>({{&sip_cseq_t::number, src->number}, {&sip_cseq_t::method, src->method}}, &ok);
        if (c == nullptr) return nullptr;
        if (!ok) {
            cseq_free(c);
            com_free(c);
            return nullptr;
        }
        return c;
    });
}

/* ---- whole messages ---- */

int message_init(sip_message_t **msg) {
    if (msg == nullptr) return -1;
    *msg = new_record<sip_message_t>();
    if (*msg == nullptr) return -1;
    // The lists are prepared at once, so message_free can walk them even when nothing was added.
    list_init(&(*msg)->vias);
    list_init(&(*msg)->routes);
    list_init(&(*msg)->record_routes);
    list_init(&(*msg)->contacts);
    list_init(&(*msg)->headers);
    return 0;
}

void message_free(sip_message_t *msg) {
    if (msg == nullptr) return;
    // Made before the first release because it is given sip_version, which is released and nulled
    // below. It lasts to the end of the function and so spans the releases that follow.
    const kestrum::records::release_scope scope(msg, msg->sip_version);
    release_field(msg->sip_method);
    release_field(msg->sip_version);
    release_field(msg->status_code);
    release_field(msg->reason_phrase);
    msg->sip_method = msg->sip_version = msg->status_code = msg->reason_phrase = nullptr;
    if (msg->req_uri != nullptr) {
        url_free(msg->req_uri);
        release_field(msg->req_uri);
        msg->req_uri = nullptr;
    }
    free_via_list(&msg->vias);
    free_addr_list(&msg->routes);
    free_addr_list(&msg->record_routes);
    free_addr_list(&msg->contacts);
    // from_free, call_id_free and cseq_free return at once on null, so absent headers need no
    // test. Contents go before their record, as they are reached through it.
    from_free(msg->from);
    release_field(msg->from);
    from_free(msg->to);
    release_field(msg->to);
    call_id_free(msg->call_id);
    release_field(msg->call_id);
    cseq_free(msg->cseq);
    release_field(msg->cseq);
    msg->from = msg->to = nullptr;
    msg->call_id = nullptr;
    msg->cseq = nullptr;
    free_header_list(&msg->headers);
    release_field(msg->body);
    msg->body = nullptr;
    msg->body_length = 0;
}

// Builds the copy in m and hands it to *copy only once it is complete. After the first failure ok
// stays false, the later steps are skipped, and message_free releases whatever part exists.
int message_clone(const sip_message_t *msg, sip_message_t **copy) {
    if (copy == nullptr) return -1;
    *copy = nullptr;
    if (msg == nullptr) return -1;
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) return -1;
    bool ok = dup_field(&m->sip_method, msg->sip_method) && dup_field(&m->sip_version, msg->sip_version) &&
              dup_field(&m->status_code, msg->status_code) && dup_field(&m->reason_phrase, msg->reason_phrase);
    if (ok && msg->req_uri != nullptr) ok = (m->req_uri = copy_url(msg->req_uri)) != nullptr;
    for (int i = 0; ok && i < list_size(&msg->vias); ++i) {
        sip_via_t *v = copy_via(static_cast<const sip_via_t *>(list_get(&msg->vias, i)));
        if (v == nullptr || list_add(&m->vias, v, -1) < 0) {
            // v is either null, which via_free accepts, or a whole copy that m does not hold and
            // message_free would miss.
            via_free(v);
            com_free(v);
            ok = false;
        }
    }
    ok = ok && clone_addr_list(&msg->routes, &m->routes) && clone_addr_list(&msg->record_routes, &m->record_routes) &&
         clone_addr_list(&msg->contacts, &m->contacts);
    if (ok && msg->from != nullptr) ok = (m->from = copy_addr(msg->from)) != nullptr;
    if (ok && msg->to != nullptr) ok = (m->to = copy_addr(msg->to)) != nullptr;
    if (ok && msg->call_id != nullptr) ok = call_id_clone(msg->call_id, &m->call_id) == 0;
    if (ok && msg->cseq != nullptr) ok = cseq_clone(msg->cseq, &m->cseq) == 0;
    for (int i = 0; ok && i < list_size(&msg->headers); ++i) {
        auto *src = static_cast<const sip_header_t *>(list_get(&msg->headers, i));
        auto *h = new_record<sip_header_t>();
        ok = h != nullptr && list_add(&m->headers, h, -1) >= 0;
        // Here h is null or outside the list. Once added it belongs to m, so a text copy that
        // fails below must not free it: message_free finds it in the list, and it would be freed
        // twice.
        if (!ok) com_free(h);
        ok = ok && dup_field(&h->name, src->name) && dup_field(&h->value, src->value);
    }
    if (ok && msg->body != nullptr) ok = message_set_body(m, msg->body, msg->body_length) == 0;
    if (!ok) {
        message_free(m);
        com_free(m);
        return -1;
    }
    *copy = m;
    return 0;
}

/* ---- getters ---- */

int message_get_via(const sip_message_t *msg, int pos, sip_via_t **out) {
    return get_at(msg == nullptr ? nullptr : &msg->vias, pos, out);
}
int message_get_route(const sip_message_t *msg, int pos, sip_route_t **out) {
    return get_at(msg == nullptr ? nullptr : &msg->routes, pos, out);
}
int message_get_record_route(const sip_message_t *msg, int pos, sip_record_route_t **out) {
    return get_at(msg == nullptr ? nullptr : &msg->record_routes, pos, out);
}
int message_get_contact(const sip_message_t *msg, int pos, sip_contact_t **out) {
    return get_at(msg == nullptr ? nullptr : &msg->contacts, pos, out);
}

// pos counts from 0 among the headers of this name, not among the whole list. A negative pos is
// refused, as the countdown below would start past 0.
int message_get_header(const sip_message_t *msg, const char *name, int pos, sip_header_t **header) {
    if (header == nullptr) return -1;
    *header = nullptr;
    if (msg == nullptr || name == nullptr || pos < 0) return -1;
    sv wanted = long_header_name(sv(name));
    int n = list_size(&msg->headers);
    for (int i = 0; i < n; ++i) {
        auto *h = static_cast<sip_header_t *>(list_get(&msg->headers, i));
        // pos-- runs only for a matching name, as && works from left to right. With Subject, Event
        // and s in the list, name subject and pos 1, the first match lowers pos to 0, Event is
        // passed over, and s, widened to Subject, is returned.
        if (h->name != nullptr && ieq(long_header_name(sv(h->name)), wanted) && pos-- == 0) {
            *header = h;
            return 0;
        }
    }
    return -1;
}

}  // extern "C"
