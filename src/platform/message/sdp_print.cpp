// SDP printer: writes the lines of RFC 4566 in their order with CRLF ends.
// The description is walked once to check every field while writing into a
// buffer on the stack and adding up the length; the text is then copied into a
// block of exactly that size (a text longer than the buffer is walked a second
// time, writing into the block).
// A field that could not be parsed back (a line break inside it, a blank
// inside a word, a missing word) makes the print fail instead of producing
// text that would read differently.
#include "sdp_text.h"

namespace kestrum::sdpmsg {
namespace {

// The first walk: validates and measures, and writes into its buffer while
// the text fits (once a piece does not fit, none after it does).
class measure {
public:
    measure(char *buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void raw(sv s) { add(s.data(), s.size()); }
    void put(const char *text, field kind) {
        if (text == nullptr) {
            ok_ = false;
            return;
        }
        std::ptrdiff_t n = checked_length(text, kind);
        if (n < 0) ok_ = false;
        else add(text, static_cast<std::size_t>(n));
    }
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }
    std::size_t length() const { return length_; }
    // Whether the whole text is in the buffer.
    bool fits() const { return length_ <= capacity_; }

private:
    void add(const char *p, std::size_t n) {
        if (length_ <= capacity_ && n <= capacity_ - length_ && n != 0) std::memcpy(buffer_ + length_, p, n);
        length_ += n;
    }
    char *buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    bool ok_ = true;
};

// The second walk, for a text longer than the first walk's buffer.
class writer {
public:
    explicit writer(char *out) : out_(out) {}
    void raw(sv s) {
        std::memcpy(out_, s.data(), s.size());
        out_ += s.size();
    }
    void put(const char *text, field) {
        std::size_t n = std::strlen(text);
        std::memcpy(out_, text, n);
        out_ += n;
    }
    void fail() {}
    char *end() const { return out_; }

private:
    char *out_;
};

constexpr sv crlf = "\r\n";

template <class Out>
void text_line(Out &out, sv prefix, const char *text) {
    if (text == nullptr) return;
    out.raw(prefix);
    out.put(text, field::text);
    out.raw(crlf);
}

template <class Out>
void text_lines(Out &out, sv prefix, const list_t *list) {
    for (int i = 0; i < list_size(list); ++i) {
        auto *t = static_cast<const char *>(list_get(list, i));
        if (t == nullptr) out.fail();
        else text_line(out, prefix, t);
    }
}

template <class Out>
void connections(Out &out, const list_t *list) {
    for (int i = 0; i < list_size(list); ++i) {
        auto *c = static_cast<const sdp_connection_t *>(list_get(list, i));
        if (c == nullptr || !connection_valid(c->nettype, c->addrtype, c->addr, c->ttl, c->count)) {
            out.fail();
            continue;
        }
        out.raw("c=");
        out.put(c->nettype, field::token);
        out.raw(" ");
        out.put(c->addrtype, field::token);
        out.raw(" ");
        out.put(c->addr, field::plain_token);
        if (c->ttl != nullptr) {
            out.raw("/");
            out.put(c->ttl, field::plain_token);
        }
        if (c->count != nullptr) {
            out.raw("/");
            out.put(c->count, field::plain_token);
        }
        out.raw(crlf);
    }
}

template <class Out>
void bandwidths(Out &out, const list_t *list) {
    for (int i = 0; i < list_size(list); ++i) {
        auto *b = static_cast<const sdp_bandwidth_t *>(list_get(list, i));
        if (b == nullptr) {
            out.fail();
            continue;
        }
        out.raw("b=");
        out.put(b->type, field::attr_name);
        if (b->value != nullptr) {
            out.raw(":");
            out.put(b->value, field::text);
        }
        out.raw(crlf);
    }
}

template <class Out>
void attributes(Out &out, const list_t *list) {
    for (int i = 0; i < list_size(list); ++i) {
        auto *a = static_cast<const sdp_attribute_t *>(list_get(list, i));
        if (a == nullptr) {
            out.fail();
            continue;
        }
        out.raw("a=");
        out.put(a->name, field::attr_name);
        if (a->value != nullptr) {
            out.raw(":");
            out.put(a->value, field::text);
        }
        out.raw(crlf);
    }
}

// An origin field that was never set prints as "-", so the line keeps its six words.
template <class Out>
void origin_word(Out &out, const char *text, bool last) {
    out.put(text == nullptr ? "-" : text, field::token);
    out.raw(last ? crlf : sv(" "));
}

template <class Out>
void print(Out &out, const sdp_message_t *sdp) {
    // v= opens every description; an object without a version still prints one.
    text_line(out, "v=", sdp->version == nullptr ? "0" : sdp->version);
    const char *origin[6] = {sdp->origin_username, sdp->origin_session_id, sdp->origin_session_version,
                             sdp->origin_nettype,  sdp->origin_addrtype,   sdp->origin_addr};
    bool has_origin = false;
    for (const char *t : origin) has_origin = has_origin || t != nullptr;
    if (has_origin) {
        out.raw("o=");
        for (int i = 0; i < 6; ++i) origin_word(out, origin[i], i == 5);
    }
    text_line(out, "s=", sdp->session_name);
    text_line(out, "i=", sdp->information);
    text_line(out, "u=", sdp->uri);
    text_lines(out, "e=", &sdp->emails);
    text_lines(out, "p=", &sdp->phones);
    connections(out, &sdp->connections);
    bandwidths(out, &sdp->bandwidths);
    for (int i = 0; i < list_size(&sdp->times); ++i) {
        auto *t = static_cast<const sdp_time_t *>(list_get(&sdp->times, i));
        if (t == nullptr) {
            out.fail();
            continue;
        }
        out.raw("t=");
        out.put(t->start, field::token);
        out.raw(" ");
        out.put(t->stop, field::token);
        out.raw(crlf);
        text_lines(out, "r=", &t->repeats);
    }
    text_line(out, "z=", sdp->zone);
    text_line(out, "k=", sdp->key);
    attributes(out, &sdp->attributes);
    for (int i = 0; i < list_size(&sdp->media); ++i) {
        auto *m = static_cast<const sdp_media_t *>(list_get(&sdp->media, i));
        if (m == nullptr) {
            out.fail();
            continue;
        }
        out.raw("m=");
        out.put(m->type, field::token);
        out.raw(" ");
        out.put(m->port, field::plain_token);
        if (m->nports != nullptr) {
            out.raw("/");
            out.put(m->nports, field::token);
        }
        out.raw(" ");
        out.put(m->proto, field::token);
        for (int p = 0; p < list_size(&m->payloads); ++p) {
            out.raw(" ");
            out.put(static_cast<const char *>(list_get(&m->payloads, p)), field::token);
        }
        out.raw(crlf);
        text_line(out, "i=", m->information);
        connections(out, &m->connections);
        bandwidths(out, &m->bandwidths);
        text_line(out, "k=", m->key);
        attributes(out, &m->attributes);
    }
}

}  // namespace
}  // namespace kestrum::sdpmsg

using namespace kestrum::sdpmsg;

extern "C" int sdp_to_str(const sdp_message_t *sdp, char **text) {
    if (text == nullptr) return -1;
    *text = nullptr;
    if (sdp == nullptr) return -1;
    char scratch[4096];
    measure m(scratch, sizeof scratch);
    print(m, sdp);
    if (!m.ok()) return -1;
    auto *buffer = static_cast<char *>(com_alloc(0, 0, m.length() + 1));
    if (buffer == nullptr) return -1;
    if (m.fits()) {
        std::memcpy(buffer, scratch, m.length());
    } else {
        writer w(buffer);
        print(w, sdp);
    }
    buffer[m.length()] = '\0';
    *text = buffer;
    return 0;
}
