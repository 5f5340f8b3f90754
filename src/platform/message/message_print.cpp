// SIP message printer. Each printer writes into a buffer on the stack while
// counting the bytes, then copies them into a single block of exactly that
// size; a text longer than the buffer is written a second time, into the block.
#include "message_internal.h"

#include <charconv>

using namespace kestrum::sipmsg;

namespace {

// Writes while the bytes fit in its buffer and counts all of them: once a put
// does not fit, none after it does, and n tells the size a block needs.
struct bounded_writer {
    char *base;
    std::size_t capacity;
    std::size_t n = 0;
    void put(sv s) {
        // Testing n <= capacity first keeps the unsigned capacity - n from wrapping. With capacity
        // 4096 and n at 4090, a 10-byte text finds 6 bytes left, is not copied and moves n to
        // 4100, which shuts out later puts too. An empty view may hold a null pointer, which
        // memcpy must not get.
        if (n <= capacity && s.size() <= capacity - n && !s.empty()) std::memcpy(base + n, s.data(), s.size());
        n += s.size();
    }
    void put(char c) {
        if (n < capacity) base[n] = c;
        ++n;
    }
    void put(const char *s) {
        if (s != nullptr) put(sv(s));
    }
};

// Copies without a bounds check, so its block must already have the size that a bounded_writer
// counted for the same text. Both offer the same put overloads, which lets one template print into
// either.
struct writer {
    char *p;
    void put(sv s) {
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put(char c) { *p++ = c; }
    void put(const char *s) {
        if (s != nullptr) put(sv(s));
    }
};

// Puts first before the opening parameter and separator before later ones, so a and b=1 become
// ;a;b=1 with ';' twice, or ?a&b=1 with '?' and '&'. A null value gives the bare name, an empty
// one the name and '='.
template <class S>
void print_params(S &out, const list_t *params, char first, char separator) {
    int n = list_size(params);
    for (int i = 0; i < n; ++i) {
        auto *p = static_cast<const sip_param_t *>(list_get(params, i));
        out.put(i == 0 ? first : separator);
        out.put(p->name);
        if (p->value != nullptr) {
            out.put('=');
            out.put(p->value);
        }
    }
}

template <class S>
void print_url(S &out, const sip_url_t *u) {
    if (u->opaque != nullptr) {
        out.put(u->opaque);
        return;
    }
    out.put(u->scheme != nullptr ? u->scheme : "sip");
    out.put(':');
    if (u->user != nullptr) {
        out.put(u->user);
        if (u->password != nullptr) {
            out.put(':');
            out.put(u->password);
        }
        out.put('@');
    }
    out.put(u->host);
    if (u->port != nullptr) {
        out.put(':');
        out.put(u->port);
    }
    print_params(out, &u->params, ';', ';');
    print_params(out, &u->headers, '?', '&');
}

// An address without URI is printed as its display name, or as * when it has none, and its
// parameters are left out. Otherwise angle brackets keep the URI's parameters apart from those of
// the address: in <sip:a@b;lr>;tag=1, lr belongs to the URI and tag to the address.
template <class S>
void print_addr(S &out, const sip_from_t *a) {
    if (a->url == nullptr) {
        out.put(a->display_name != nullptr ? a->display_name : "*");
        return;
    }
    if (a->display_name != nullptr && a->display_name[0] != '\0') {
        out.put(a->display_name);
        out.put(' ');
    }
    out.put('<');
    print_url(out, a->url);
    out.put('>');
    print_params(out, &a->params, ';', ';');
}

// Version and protocol fall back to 2.0 and UDP, so a record with only the host pbx and port 5060
// gives SIP/2.0/UDP pbx:5060.
template <class S>
void print_via(S &out, const sip_via_t *v) {
    out.put("SIP/");
    out.put(v->version != nullptr ? v->version : "2.0");
    out.put('/');
    out.put(v->protocol != nullptr ? v->protocol : "UDP");
    out.put(' ');
    out.put(v->host);
    if (v->port != nullptr) {
        out.put(':');
        out.put(v->port);
    }
    print_params(out, &v->params, ';', ';');
    if (v->comment != nullptr) {
        out.put(" (");
        out.put(v->comment);
        out.put(')');
    }
}

template <class S>
void print_call_id(S &out, const sip_call_id_t *c) {
    out.put(c->number);
    if (c->host != nullptr) {
        out.put('@');
        out.put(c->host);
    }
}

template <class S>
void print_cseq(S &out, const sip_cseq_t *c) {
    out.put(c->number);
    out.put(' ');
    out.put(c->method);
}

template <class S>
void print_addr_lines(S &out, sv name, const list_t *list) {
    int n = list_size(list);
    for (int i = 0; i < n; ++i) {
        out.put(name);
        print_addr(out, static_cast<const sip_from_t *>(list_get(list, i)));
        out.put("\r\n");
    }
}

// A method selects the request line, its absence the status line. Vias and routes must keep their
// list order, since SIP reads the path from it. Content-Length comes from the argument and closes
// the header part, so the blank line follows it even without a body.
template <class S>
void print_message(S &out, const sip_message_t *m, sv content_length) {
    const sv crlf = "\r\n";
    const char *version = m->sip_version != nullptr ? m->sip_version : "SIP/2.0";
    if (m->sip_method != nullptr) {
        out.put(m->sip_method);
        out.put(' ');
        print_url(out, m->req_uri);
        out.put(' ');
        out.put(version);
    } else {
        out.put(version);
        out.put(' ');
        out.put(m->status_code);
        out.put(' ');
        out.put(m->reason_phrase);
    }
    out.put(crlf);
    int n = list_size(&m->vias);
    for (int i = 0; i < n; ++i) {
        out.put("Via: ");
        print_via(out, static_cast<const sip_via_t *>(list_get(&m->vias, i)));
        out.put(crlf);
    }
    print_addr_lines(out, "Route: ", &m->routes);
    print_addr_lines(out, "Record-Route: ", &m->record_routes);
    if (m->from != nullptr) {
        out.put("From: ");
        print_addr(out, m->from);
        out.put(crlf);
    }
    if (m->to != nullptr) {
        out.put("To: ");
        print_addr(out, m->to);
        out.put(crlf);
    }
    if (m->call_id != nullptr) {
        out.put("Call-ID: ");
        print_call_id(out, m->call_id);
        out.put(crlf);
    }
    if (m->cseq != nullptr) {
        out.put("CSeq: ");
        print_cseq(out, m->cseq);
        out.put(crlf);
    }
    print_addr_lines(out, "Contact: ", &m->contacts);
    n = list_size(&m->headers);
    for (int i = 0; i < n; ++i) {
        auto *h = static_cast<const sip_header_t *>(list_get(&m->headers, i));
        out.put(h->name);
        out.put(": ");
        out.put(h->value);
        out.put(crlf);
    }
    out.put("Content-Length: ");
    out.put(content_length);
    out.put("\r\n\r\n");
    // Passes the length, so zero bytes inside the body are printed and not taken for its end.
    if (m->body != nullptr) out.put(sv(m->body, m->body_length));
}

// Prints with fn(sink) into a new block; 0 or -1.
template <class Fn>
int print_to_block(char **text, std::size_t *length, Fn &&fn) {
    if (text == nullptr) return -1;
    *text = nullptr;
    char scratch[4096];
    bounded_writer b{scratch, sizeof scratch};
    // fn runs once or twice, so it must give the same bytes each time; a longer second run would
    // go past the block.
    fn(b);
    char *block = static_cast<char *>(com_alloc(0, 0, b.n + 1));
    if (block == nullptr) return -1;
    // The terminator goes only into the block, so a text of exactly 4096 bytes still comes from
    // scratch; one of 4097 needs the second pass.
    if (b.n <= sizeof scratch) {
        std::memcpy(block, scratch, b.n);
    } else {
        writer w{block};
        fn(w);
    }
    block[b.n] = '\0';
    *text = block;
    if (length != nullptr) *length = b.n;
    return 0;
}

// Accepts a missing URI because print_addr has a form for it. A URI that is present must have
// opaque text or a host, as print_url would otherwise leave the host empty without reporting it.
bool printable_addr(const sip_from_t *a) {
    return a != nullptr && (a->url == nullptr || (a->url->opaque != nullptr || a->url->host != nullptr));
}

}  // namespace

extern "C" {

int url_to_str(const sip_url_t *url, char **text) {
    // The comma expression clears *text before giving -1, so no old pointer is left there after a
    // refusal.
    if (url == nullptr || (url->opaque == nullptr && url->host == nullptr)) return text ? (*text = nullptr, -1) : -1;
    return print_to_block(text, nullptr, [url](auto &out) { print_url(out, url); });
}

int from_to_str(const sip_from_t *from, char **text) {
    if (!printable_addr(from)) return text ? (*text = nullptr, -1) : -1;
    return print_to_block(text, nullptr, [from](auto &out) { print_addr(out, from); });
}

int to_to_str(const sip_to_t *to, char **text) { return from_to_str(to, text); }
int contact_to_str(const sip_contact_t *contact, char **text) { return from_to_str(contact, text); }
int route_to_str(const sip_route_t *route, char **text) { return from_to_str(route, text); }
int record_route_to_str(const sip_record_route_t *rr, char **text) { return from_to_str(rr, text); }

int via_to_str(const sip_via_t *via, char **text) {
    if (via == nullptr || via->host == nullptr) return text ? (*text = nullptr, -1) : -1;
    return print_to_block(text, nullptr, [via](auto &out) { print_via(out, via); });
}

int call_id_to_str(const sip_call_id_t *call_id, char **text) {
    if (call_id == nullptr || call_id->number == nullptr) return text ? (*text = nullptr, -1) : -1;
    return print_to_block(text, nullptr, [call_id](auto &out) { print_call_id(out, call_id); });
}

int cseq_to_str(const sip_cseq_t *cseq, char **text) {
    if (cseq == nullptr || cseq->number == nullptr || cseq->method == nullptr) return text ? (*text = nullptr, -1) : -1;
    return print_to_block(text, nullptr, [cseq](auto &out) { print_cseq(out, cseq); });
}

// Checks the parts a valid text needs before printing starts, since the printers report no errors.
// On success *text is a com_alloc block that passes to the caller.
int message_to_str(const sip_message_t *msg, char **text, size_t *length) {
    if (text == nullptr) return -1;
    *text = nullptr;
    if (msg == nullptr) return -1;
    // A start line needs a method and Request-URI, or a status code.
    if (msg->sip_method != nullptr) {
        if (msg->req_uri == nullptr || (msg->req_uri->opaque == nullptr && msg->req_uri->host == nullptr)) return -1;
    } else if (msg->status_code == nullptr) {
        return -1;
    }
    for (int i = 0; i < list_size(&msg->vias); ++i)
        if (static_cast<const sip_via_t *>(list_get(&msg->vias, i))->host == nullptr) return -1;
    for (const list_t *l : {&msg->routes, &msg->record_routes, &msg->contacts})
        for (int i = 0; i < list_size(l); ++i)
            if (!printable_addr(static_cast<const sip_from_t *>(list_get(l, i)))) return -1;
    if ((msg->from != nullptr && !printable_addr(msg->from)) || (msg->to != nullptr && !printable_addr(msg->to)))
        return -1;
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room in 24 bytes.
    char digits[24];
    // A null body counts as 0 whatever body_length says, matching print_message, which then prints
    // no body.
    std::size_t body_length = msg->body != nullptr ? msg->body_length : 0;
    auto r = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(body_length));
    sv content_length(digits, static_cast<std::size_t>(r.ptr - digits));
    // content_length only views digits, which works because the lambda runs before this function
    // returns.
    return print_to_block(text, length, [msg, content_length](auto &out) { print_message(out, msg, content_length); });
}

}  // extern "C"
