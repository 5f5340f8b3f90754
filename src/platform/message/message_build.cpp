// Builders and the text entry points of the header parsers. A setter parses
// or copies its new value first and replaces the old one only on success.
#include "message_internal.h"

using namespace kestrum::sipmsg;

namespace {

// Replaces *field with a copy of text; the old value stays on failure.
int replace_text(char **field, sv text) {
    // The copy is made before the old block is freed, so text may even be a view into the value it
    // replaces.
    char *copy = dup(text);
    if (copy == nullptr) return -1;
    com_free(*field);
    *field = copy;
    return 0;
}

// Text without CR, LF or NUL, so it cannot break the line it is printed on.
bool single_line(sv s) {
    // An empty text passes, so an empty reason phrase or header value is accepted.
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool is_token(sv s) {
    // Without this test the loop would let an empty name or method through.
    if (s.empty()) return false;
    for (char c : s)
        if (!is(c, C_TOKEN)) return false;
    return true;
}

// Parses text into a fresh record and swaps it into *slot only when the whole parse succeeds;
// until then the message keeps its old record. A null text is refused here, so the setters that
// pass their value straight on need no test of their own.
template <class T, class Parse, class Free>
int replace_record(T **slot, const char *text, Parse &&parse, Free &&release) {
    if (text == nullptr) return -1;
    T *r = new_record<T>();
    if (r == nullptr) return -1;
    if (!parse(r, sv(text))) {
        // A parse can fail half way with some fields already set. release frees what the record
        // holds, com_free the record block itself, so both are needed, in this order.
        release(r);
        com_free(r);
        return -1;
    }
    if (*slot != nullptr) {
        release(*slot);
        com_free(*slot);
    }
    *slot = r;
    return 0;
}

int set_addr(sip_from_t **slot, const char *text) {
    return replace_record(slot, text, [](sip_from_t *a, sv s) { return parse_addr(a, s, false); }, from_free);
}

// Adds the addresses in text to the list, all or none. With 2 entries in the list and a text whose
// third address is bad, the list is cut back to keep = 2.
int append_addr_values(list_t *list, const char *text, bool contact) {
    if (text == nullptr) return -1;
    int keep = list_size(list);
    if (!append_addrs(list, sv(text), contact)) {
        truncate_addr_list(list, keep);
        return -1;
    }
    // An entry without a url may only stand alone. The loop covers the old entries as well as the
    // new: if the list holds one such entry, adding a normal contact makes the size 2, the old
    // entry fails the test and the new one is dropped again.
    if (contact && list_size(list) > 1) {
        for (int i = 0; i < list_size(list); ++i)
            if (static_cast<sip_contact_t *>(list_get(list, i))->url == nullptr) {
                truncate_addr_list(list, keep);
                return -1;
            }
    }
    return 0;
}

// Unlike replace_record this fills the caller's own record in place. Nothing is released here on
// failure, so anything the parser left in the record stays with the caller.
template <class T, class Parse>
int parse_into(T *record, const char *text, Parse &&parse) {
    if (record == nullptr || text == nullptr) return -1;
    return parse(record, sv(text)) ? 0 : -1;
}

}  // namespace

extern "C" {

/* ---- per-header parsers ---- */

int url_parse(sip_url_t *url, const char *text) { return parse_into(url, text, parse_url); }

int from_parse(sip_from_t *from, const char *text) {
    return parse_into(from, text, [](sip_from_t *a, sv s) { return parse_addr(a, s, false); });
}
int to_parse(sip_to_t *to, const char *text) { return from_parse(to, text); }
int route_parse(sip_route_t *route, const char *text) { return from_parse(route, text); }
int record_route_parse(sip_record_route_t *rr, const char *text) { return from_parse(rr, text); }
// Differs from from_parse only in the last argument of parse_addr, which is true for contacts.
int contact_parse(sip_contact_t *contact, const char *text) {
    return parse_into(contact, text, [](sip_from_t *a, sv s) { return parse_addr(a, s, true); });
}
int via_parse(sip_via_t *via, const char *text) { return parse_into(via, text, parse_via); }
int call_id_parse(sip_call_id_t *call_id, const char *text) { return parse_into(call_id, text, parse_call_id); }
int cseq_parse(sip_cseq_t *cseq, const char *text) { return parse_into(cseq, text, parse_cseq); }

/* ---- builders ---- */

int message_set_method(sip_message_t *msg, const char *method) {
    // Makes the message a request. The status fields are dropped only after the new method is
    // stored, so a failed call leaves a response as it was.
    if (msg == nullptr || method == nullptr || !is_token(sv(method))) return -1;
    if (replace_text(&msg->sip_method, sv(method)) != 0) return -1;
    com_free(msg->status_code);
    com_free(msg->reason_phrase);
    // The setters free the old pointer they find in a field, so one left here after com_free would
    // be freed twice.
    msg->status_code = msg->reason_phrase = nullptr;
    return 0;
}

int message_set_version(sip_message_t *msg, const char *version) {
    if (msg == nullptr || version == nullptr || version[0] == '\0') return -1;
    sv v(version);
    // Refuses spaces and control characters. The cast matters where char is signed: byte 0xC3
    // would be -61 there and wrongly count as below 0x20.
    for (char c : v)
        if (static_cast<unsigned char>(c) <= 0x20) return -1;
    return replace_text(&msg->sip_version, v);
}

int message_set_uri(sip_message_t *msg, const char *uri) {
    if (msg == nullptr) return -1;
    return replace_record(&msg->req_uri, uri, parse_url, url_free);
}

// Makes the message a response: the counterpart of message_set_method, dropping the method and the
// request URI. The reason phrase is kept.
int message_set_status_code(sip_message_t *msg, const char *code) {
    if (msg == nullptr || code == nullptr) return -1;
    sv c(code);
    // The size is tested first, so the three index reads stay in range. "200" passes, "20" and
    // "2000" do not.
    if (c.size() != 3 || !is_digit(c[0]) || !is_digit(c[1]) || !is_digit(c[2])) return -1;
    if (replace_text(&msg->status_code, c) != 0) return -1;
    com_free(msg->sip_method);
    msg->sip_method = nullptr;
    // A URI set before the status code is lost here and has to be set again if the message is
    // turned back into a request.
    if (msg->req_uri != nullptr) {
        url_free(msg->req_uri);
        com_free(msg->req_uri);
        msg->req_uri = nullptr;
    }
    return 0;
}

int message_set_reason_phrase(sip_message_t *msg, const char *reason) {
    if (msg == nullptr || reason == nullptr || !single_line(sv(reason))) return -1;
    return replace_text(&msg->reason_phrase, sv(reason));
}

// msg is tested before the address of its field is taken; a null value is caught in
// replace_record.
int message_set_from(sip_message_t *msg, const char *value) { return msg ? set_addr(&msg->from, value) : -1; }
int message_set_to(sip_message_t *msg, const char *value) { return msg ? set_addr(&msg->to, value) : -1; }

int message_set_call_id(sip_message_t *msg, const char *value) {
    return msg ? replace_record(&msg->call_id, value, parse_call_id, call_id_free) : -1;
}

int message_set_cseq(sip_message_t *msg, const char *value) {
    return msg ? replace_record(&msg->cseq, value, parse_cseq, cseq_free) : -1;
}

// One value may hold several entries, so a failure cuts the list back to its former size, as
// append_addr_values does.
int message_append_via(sip_message_t *msg, const char *value) {
    if (msg == nullptr || value == nullptr) return -1;
    int keep = list_size(&msg->vias);
    if (!append_vias(&msg->vias, sv(value))) {
        truncate_via_list(&msg->vias, keep);
        return -1;
    }
    return 0;
}

int message_append_route(sip_message_t *msg, const char *value) {
    return msg ? append_addr_values(&msg->routes, value, false) : -1;
}
int message_append_record_route(sip_message_t *msg, const char *value) {
    return msg ? append_addr_values(&msg->record_routes, value, false) : -1;
}
int message_append_contact(sip_message_t *msg, const char *value) {
    return msg ? append_addr_values(&msg->contacts, value, true) : -1;
}

int message_append_header(sip_message_t *msg, const char *name, const char *value) {
    if (msg == nullptr || name == nullptr || value == nullptr) return -1;
    sv n(name);
    sv v(value);
    // Tested before the header is handed on, so a value with a line break is refused for the
    // interpreted headers too.
    if (!is_token(n) || !single_line(v)) return -1;
    // Headers the record interprets go to their fields, so that the message
    // prints as it reads back; Content-Length is computed by the printer.
    sv canonical = long_header_name(n);
    if (ieq(canonical, "Via")) return message_append_via(msg, value);
    if (ieq(canonical, "Route")) return message_append_route(msg, value);
    if (ieq(canonical, "Record-Route")) return message_append_record_route(msg, value);
    if (ieq(canonical, "Contact")) return message_append_contact(msg, value);
    // message_set_from would replace an existing value. Appending must not, so a second From, To,
    // Call-ID or CSeq fails and the first one stays.
    if (ieq(canonical, "From")) return msg->from == nullptr ? message_set_from(msg, value) : -1;
    if (ieq(canonical, "To")) return msg->to == nullptr ? message_set_to(msg, value) : -1;
    if (ieq(canonical, "Call-ID")) return msg->call_id == nullptr ? message_set_call_id(msg, value) : -1;
    if (ieq(canonical, "CSeq")) return msg->cseq == nullptr ? message_set_cseq(msg, value) : -1;
    if (ieq(canonical, "Content-Length")) return -1;
    auto *h = new_record<sip_header_t>();
    if (h == nullptr) return -1;
    h->name = dup(n);
    h->value = dup(trim(v));
    // list_add runs only when both copies exist. Until it succeeds the header belongs to this
    // function, which then has to free both strings and the record; afterwards the list holds it.
    if (h->name == nullptr || h->value == nullptr || list_add(&msg->headers, h, -1) < 0) {
        com_free(h->name);
        com_free(h->value);
        com_free(h);
        return -1;
    }
    return 0;
}

// Copies length bytes, so a body may contain NULs. Null data or a zero length clears the body.
int message_set_body(sip_message_t *msg, const char *data, size_t length) {
    if (msg == nullptr) return -1;
    char *copy = nullptr;
    if (data != nullptr && length > 0) {
        copy = dup(sv(data, length));
        if (copy == nullptr) return -1;
    }
    com_free(msg->body);
    msg->body = copy;
    // Follows the copy, not the argument: null data with length 5 gives body_length 0, so the
    // length never promises bytes that are not there.
    msg->body_length = copy != nullptr ? length : 0;
    return 0;
}

}  // extern "C"
