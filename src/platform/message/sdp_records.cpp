// SDP records: creation, release, deep copy, and the setters and getters used
// by the offer/answer code. Setters own the texts they are handed from the
// moment they are called: on any failure they release them.
#include "sdp_text.h"
#include "field_release.h"

#include <initializer_list>

using kestrum::records::release_field;

namespace kestrum::sdpmsg {

namespace {

// Releases the texts handed to a setter unless they were stored.
class taken_texts {
public:
    // Holds at most six texts, the number sdp_origin_set hands over; there is no bounds check, so
    // a setter with more texts needs a larger texts_ array.
    taken_texts(std::initializer_list<char *> texts) {
        for (char *t : texts) texts_[count_++] = t;
    }
    taken_texts(const taken_texts &) = delete;
    taken_texts &operator=(const taken_texts &) = delete;
    ~taken_texts() {
        // Runs on each return of a setter. Until keep() is called, the texts still belong to the
        // guard, so an early return -1 needs no cleanup of its own.
        if (kept_) return;
        for (int i = 0; i < count_; ++i) com_free(texts_[i]);
    }
    // Ends the guard's ownership of all its texts at once. After this call the setter itself must
    // store or free each of them, including the ones it does not use.
    void keep() { kept_ = true; }

private:
    char *texts_[6] = {};
    int count_ = 0;
    bool kept_ = false;
};

// An optional text that is empty stands for an absent one.
char *empty_as_null(char *text) { return text != nullptr && text[0] == '\0' ? nullptr : text; }

void free_text_list(list_t *l) { list_special_free(l, nullptr); }

// Refuses negative positions, so -1, which means the session level elsewhere, yields nullptr here;
// the upper end is left to list_get. The record comes back non-const even from a const message,
// because sdp_payload_add and sdp_connection_add change what they find through it.
sdp_media_t *media_at(const sdp_message_t *sdp, int pos) {
    if (sdp == nullptr || pos < 0) return nullptr;
    return static_cast<sdp_media_t *>(list_get(&sdp->media, pos));
}

// The attribute list at media_pos (-1: session level), or nullptr.
const list_t *attributes_at(const sdp_message_t *sdp, int media_pos) {
    if (sdp == nullptr) return nullptr;
    if (media_pos == -1) return &sdp->attributes;
    // Any position other than -1 is taken as a media index: 0 is the first m= section, while -2
    // gives nullptr through media_at.
    sdp_media_t *m = media_at(sdp, media_pos);
    return m == nullptr ? nullptr : &m->attributes;
}

// Appends element to list; releases it through release_fn and com_free on failure.
template <class T>
int append(list_t *list, T *element, void (*release_fn)(T *)) {
    // By now the element owns the texts handed to the setter, whose guard has been told to keep
    // them. Releasing the element here is therefore what frees them on failure, and the caller can
    // return the result as it is.
    if (list_add(list, element, -1) < 0) {
        release_fn(element);
        com_free(element);
        return -1;
    }
    return 0;
}

// ---- deep copy -------------------------------------------------------------

// Copies a text that may be NULL; false when a non-NULL text could not be copied.
bool copy_text(const char *src, char **dst) {
    *dst = nullptr;
    if (src == nullptr) return true;
    *dst = com_strdup(src, 0, 0);
    return *dst != nullptr;
}

// Appends to dst, which must already be an initialised list. On failure the copies made so far
// stay in dst, and the owner of dst has to release them.
bool copy_text_list(const list_t *src, list_t *dst) {
    for (int i = 0; i < list_size(src); ++i) {
        char *t = nullptr;
        // A null entry counts as copied and is handed to list_add as null, not skipped.
        if (!copy_text(static_cast<const char *>(list_get(src, i)), &t)) return false;
        if (list_add(dst, t, -1) < 0) {
            com_free(t);
            return false;
        }
    }
    return true;
}

// Copies a list of records with copy_one(src, dst) into a zeroed destination block.
template <class T, class Copy>
bool copy_record_list(const list_t *src, list_t *dst, void (*release_fn)(T *), Copy copy_one) {
    for (int i = 0; i < list_size(src); ++i) {
        auto *from = static_cast<const T *>(list_get(src, i));
        auto *to = static_cast<T *>(com_alloc(0, 0, sizeof(T)));
        if (to == nullptr) return false;
        // The copy stops at the first field that fails, and release_fn then looks at every field.
        // Zeroing first makes the fields that were not reached read as null instead of leftover
        // memory.
        std::memset(static_cast<void *>(to), 0, sizeof(T));
        // A null source entry becomes an all-zero record instead of being dropped, so the entries
        // after it keep their positions.
        bool ok = from == nullptr || copy_one(from, to);
        // Only this one record is released here. Records already appended belong to dst and are
        // released with the object that holds it.
        if (!ok || list_add(dst, to, -1) < 0) {
            release_fn(to);
            com_free(to);
            return false;
        }
    }
    return true;
}

// The chain of && stops at the first failed copy and leaves the record partly filled. That is fine
// because copy_record_list passes a zeroed record and releases it on false; the other copy
// functions for records rely on the same.
bool copy_connection(const sdp_connection_t *s, sdp_connection_t *d) {
    return copy_text(s->nettype, &d->nettype) && copy_text(s->addrtype, &d->addrtype) &&
           copy_text(s->addr, &d->addr) && copy_text(s->ttl, &d->ttl) && copy_text(s->count, &d->count);
}

bool copy_bandwidth(const sdp_bandwidth_t *s, sdp_bandwidth_t *d) {
    return copy_text(s->type, &d->type) && copy_text(s->value, &d->value);
}

bool copy_attribute(const sdp_attribute_t *s, sdp_attribute_t *d) {
    return copy_text(s->name, &d->name) && copy_text(s->value, &d->value);
}

bool copy_time(const sdp_time_t *s, sdp_time_t *d) {
    // Must come before the first copy that can fail: on false, time_release goes through repeats,
    // which has to be an initialised list by then.
    list_init(&d->repeats);
    return copy_text(s->start, &d->start) && copy_text(s->stop, &d->stop) && copy_text_list(&s->repeats, &d->repeats);
}

bool copy_media(const sdp_media_t *s, sdp_media_t *d) {
    // All four lists are set up before any text is copied, since a failure at the very first field
    // already sends the record through media_release, which frees all four.
    list_init(&d->payloads);
    list_init(&d->connections);
    list_init(&d->bandwidths);
    list_init(&d->attributes);
    return copy_text(s->type, &d->type) && copy_text(s->port, &d->port) && copy_text(s->nports, &d->nports) &&
           copy_text(s->proto, &d->proto) && copy_text_list(&s->payloads, &d->payloads) &&
           copy_text(s->information, &d->information) &&
           copy_record_list(&s->connections, &d->connections, connection_release, copy_connection) &&
           copy_record_list(&s->bandwidths, &d->bandwidths, bandwidth_release, copy_bandwidth) &&
           copy_text(s->key, &d->key) &&
           copy_record_list(&s->attributes, &d->attributes, attribute_release, copy_attribute);
}

// Expects d fresh from message_reset, with null texts and initialised lists. On false, d holds a
// partial copy that message_release can free, as sdp_clone does. A text or list added to the
// message must be added here and also in message_release.
bool copy_message(const sdp_message_t *s, sdp_message_t *d) {
    return copy_text(s->version, &d->version) && copy_text(s->origin_username, &d->origin_username) &&
           copy_text(s->origin_session_id, &d->origin_session_id) &&
           copy_text(s->origin_session_version, &d->origin_session_version) &&
           copy_text(s->origin_nettype, &d->origin_nettype) && copy_text(s->origin_addrtype, &d->origin_addrtype) &&
           copy_text(s->origin_addr, &d->origin_addr) && copy_text(s->session_name, &d->session_name) &&
           copy_text(s->information, &d->information) && copy_text(s->uri, &d->uri) &&
           copy_text_list(&s->emails, &d->emails) && copy_text_list(&s->phones, &d->phones) &&
           copy_record_list(&s->connections, &d->connections, connection_release, copy_connection) &&
           copy_record_list(&s->bandwidths, &d->bandwidths, bandwidth_release, copy_bandwidth) &&
           copy_record_list(&s->times, &d->times, time_release, copy_time) && copy_text(s->zone, &d->zone) &&
           copy_text(s->key, &d->key) &&
           copy_record_list(&s->attributes, &d->attributes, attribute_release, copy_attribute) &&
           copy_record_list(&s->media, &d->media, media_release, copy_media);
}

}  // namespace

// ---- release ---------------------------------------------------------------

void connection_release(sdp_connection_t *c) {
    // Releases the five texts but not the record's own block; append and copy_record_list free
    // that block separately with com_free. The other record release functions divide the work in
    // the same way.
    release_field(c->nettype);
    release_field(c->addrtype);
    release_field(c->addr);
    release_field(c->ttl);
    release_field(c->count);
    c->nettype = c->addrtype = c->addr = c->ttl = c->count = nullptr;
}

// Needs repeats to be an initialised list, so whoever creates a time record must call list_init on
// it before anything can fail.
void time_release(sdp_time_t *t) {
    release_field(t->start);
    release_field(t->stop);
    t->start = t->stop = nullptr;
    free_text_list(&t->repeats);
}

void bandwidth_release(sdp_bandwidth_t *b) {
    release_field(b->type);
    release_field(b->value);
    b->type = b->value = nullptr;
}

void attribute_release(sdp_attribute_t *a) {
    release_field(a->name);
    release_field(a->value);
    a->name = a->value = nullptr;
}

void media_release(sdp_media_t *m) {
    release_field(m->type);
    release_field(m->port);
    release_field(m->nports);
    release_field(m->proto);
    release_field(m->information);
    release_field(m->key);
    m->type = m->port = m->nports = m->proto = m->information = m->key = nullptr;
    free_text_list(&m->payloads);
    // Connections, bandwidths and attributes hold texts of their own, so each list gets a callback
    // that releases an entry's fields; the cast turns the untyped list entry back into its record.
    list_special_free(&m->connections, [](void *p) { connection_release(static_cast<sdp_connection_t *>(p)); });
    list_special_free(&m->bandwidths, [](void *p) { bandwidth_release(static_cast<sdp_bandwidth_t *>(p)); });
    list_special_free(&m->attributes, [](void *p) { attribute_release(static_cast<sdp_attribute_t *>(p)); });
}

// Overwrites without freeing, so it is meant for a new record or one whose contents were just
// released; used on a filled message it would leak every text and list. The memset has to come
// first, as it would wipe lists that were already initialised.
void message_reset(sdp_message_t *sdp) {
    std::memset(static_cast<void *>(sdp), 0, sizeof(*sdp));
    list_init(&sdp->emails);
    list_init(&sdp->phones);
    list_init(&sdp->connections);
    list_init(&sdp->bandwidths);
    list_init(&sdp->times);
    list_init(&sdp->attributes);
    list_init(&sdp->media);
}

void message_release(sdp_message_t *sdp) {
    const kestrum::records::release_scope scope(sdp, sdp->version);
    char *texts[] = {sdp->version,        sdp->origin_username, sdp->origin_session_id, sdp->origin_session_version,
                     sdp->origin_nettype, sdp->origin_addrtype, sdp->origin_addr,       sdp->session_name,
                     sdp->information,    sdp->uri,             sdp->zone,              sdp->key};
    // The array holds copies of the pointers, so the message still points at released texts until
    // message_reset at the end clears them.
    for (char *t : texts) release_field(t);
    free_text_list(&sdp->emails);
    free_text_list(&sdp->phones);
    list_special_free(&sdp->connections, [](void *p) { connection_release(static_cast<sdp_connection_t *>(p)); });
    list_special_free(&sdp->bandwidths, [](void *p) { bandwidth_release(static_cast<sdp_bandwidth_t *>(p)); });
    list_special_free(&sdp->times, [](void *p) { time_release(static_cast<sdp_time_t *>(p)); });
    list_special_free(&sdp->attributes, [](void *p) { attribute_release(static_cast<sdp_attribute_t *>(p)); });
    list_special_free(&sdp->media, [](void *p) { media_release(static_cast<sdp_media_t *>(p)); });
    // Leaves a valid empty message instead of dangling pointers. The object can be filled again or
    // released a second time; sdp_parse relies on this step to empty the caller's object before it
    // assigns the new contents.
    message_reset(sdp);
}

// Returns an empty section that is not yet in any list, so the caller owns the block until
// list_add succeeds. Both the parser and sdp_media_add start from it.
sdp_media_t *media_new() {
    auto *m = static_cast<sdp_media_t *>(com_alloc(0, 0, sizeof(sdp_media_t)));
    if (m == nullptr) return nullptr;
    std::memset(static_cast<void *>(m), 0, sizeof(*m));
    list_init(&m->payloads);
    list_init(&m->connections);
    list_init(&m->bandwidths);
    list_init(&m->attributes);
    return m;
}

}  // namespace kestrum::sdpmsg

using namespace kestrum::sdpmsg;

extern "C" {

// ---- object ----------------------------------------------------------------

int sdp_init(sdp_message_t **sdp) {
    if (sdp == nullptr) return -1;
    *sdp = static_cast<sdp_message_t *>(com_alloc(0, 0, sizeof(sdp_message_t)));
    // On failure the caller's pointer has already been overwritten with nullptr.
    if (*sdp == nullptr) return -1;
    message_reset(*sdp);
    return 0;
}

void sdp_free(sdp_message_t *sdp) {
    // Empties the message but does not free the block that sdp_init allocated. The caller still
    // owns that block and may reuse it or free it, as sdp_clone does with com_free on its error
    // path.
    if (sdp != nullptr) message_release(sdp);
}

int sdp_clone(const sdp_message_t *sdp, sdp_message_t **copy) {
    if (copy == nullptr) return -1;
    *copy = nullptr;
    if (sdp == nullptr) return -1;
    sdp_message_t *d = nullptr;
    if (sdp_init(&d) != 0) return -1;
    // The copy is built in a local pointer and handed out only when complete, so on failure the
    // caller sees nullptr and never a partial message.
    if (!copy_message(sdp, d)) {
        message_release(d);
        com_free(d);
        return -1;
    }
    *copy = d;
    return 0;
}

// ---- setters ---------------------------------------------------------------

int sdp_version_set(sdp_message_t *sdp, char *version) {
    // The guard comes before the first check, so the text is released even when sdp is null.
    taken_texts guard{version};
    // Validation runs before the old value is touched: a refused text leaves the stored version as
    // it was.
    if (sdp == nullptr || !valid(version, field::text)) return -1;
    guard.keep();
    com_free(sdp->version);
    sdp->version = version;
    return 0;
}

int sdp_origin_set(sdp_message_t *sdp, char *username, char *session_id, char *session_version, char *nettype,
                   char *addrtype, char *addr) {
    taken_texts guard{username, session_id, session_version, nettype, addrtype, addr};
    if (sdp == nullptr) return -1;
    // All six words are checked before any is stored, so the origin is replaced as a whole or not
    // at all. They are checked as tokens because the o= line is split at blanks: a blank inside
    // one would make seven words, which the parser refuses.
    for (const char *t : {username, session_id, session_version, nettype, addrtype, addr})
        if (!valid(t, field::token)) return -1;
    guard.keep();
    com_free(sdp->origin_username);
    com_free(sdp->origin_session_id);
    com_free(sdp->origin_session_version);
    com_free(sdp->origin_nettype);
    com_free(sdp->origin_addrtype);
    com_free(sdp->origin_addr);
    sdp->origin_username = username;
    sdp->origin_session_id = session_id;
    sdp->origin_session_version = session_version;
    sdp->origin_nettype = nettype;
    sdp->origin_addrtype = addrtype;
    sdp->origin_addr = addr;
    return 0;
}

int sdp_session_name_set(sdp_message_t *sdp, char *name) {
    taken_texts guard{name};
    if (sdp == nullptr || !valid(name, field::text)) return -1;
    guard.keep();
    com_free(sdp->session_name);
    sdp->session_name = name;
    return 0;
}

int sdp_time_add(sdp_message_t *sdp, char *start, char *stop) {
    taken_texts guard{start, stop};
    if (sdp == nullptr || !valid(start, field::token) || !valid(stop, field::token)) return -1;
    auto *t = static_cast<sdp_time_t *>(com_alloc(0, 0, sizeof(sdp_time_t)));
    if (t == nullptr) return -1;
    // From here the time record takes over the texts, and a failed append frees them through
    // time_release. The block is not zeroed, so each field has to be assigned before append.
    guard.keep();
    t->start = start;
    t->stop = stop;
    list_init(&t->repeats);
    return append(&sdp->times, t, time_release);
}

int sdp_connection_add(sdp_message_t *sdp, int media_pos, char *nettype, char *addrtype, char *addr, char *ttl,
                       char *count) {
    taken_texts guard{nettype, addrtype, addr, ttl, count};
    if (sdp == nullptr) return -1;
    list_t *target = nullptr;
    // Position -1 adds to the session's own connections; other values must name an existing media
    // section.
    if (media_pos == -1) {
        target = &sdp->connections;
    } else {
        sdp_media_t *m = media_at(sdp, media_pos);
        if (m == nullptr) return -1;
        target = &m->connections;
    }
    char *kept_ttl = empty_as_null(ttl);
    char *kept_count = empty_as_null(count);
    // The printer applies the same test to each connection and fails the whole print if one does
    // not pass, so a bad combination is refused while it is being added.
    if (!connection_valid(nettype, addrtype, addr, kept_ttl, kept_count)) return -1;
    auto *c = static_cast<sdp_connection_t *>(com_alloc(0, 0, sizeof(sdp_connection_t)));
    if (c == nullptr) return -1;
    guard.keep();
    // An empty ttl is stored as null, and nothing else would free its text now that the guard has
    // let go. With ttl "" kept_ttl is null and differs from ttl, so the text is freed; with "127"
    // or null the two are equal and nothing is freed here.
    if (kept_ttl != ttl) com_free(ttl);
    if (kept_count != count) com_free(count);
    c->nettype = nettype;
    c->addrtype = addrtype;
    c->addr = addr;
    c->ttl = kept_ttl;
    c->count = kept_count;
    return append(target, c, connection_release);
}

int sdp_media_add(sdp_message_t *sdp, char *type, char *port, char *nports, char *proto) {
    taken_texts guard{type, port, nports, proto};
    // An empty nports means no port count, so the m= line prints as "5004" and not as "5004/".
    char *kept_nports = empty_as_null(nports);
    if (sdp == nullptr || !valid(type, field::token) || !valid(port, field::plain_token) ||
        (kept_nports != nullptr && !valid(kept_nports, field::token)) || !valid(proto, field::token))
        return -1;
    sdp_media_t *m = media_new();
    if (m == nullptr) return -1;
    guard.keep();
    if (kept_nports != nports) com_free(nports);
    m->type = type;
    m->port = port;
    m->nports = kept_nports;
    m->proto = proto;
    return append(&sdp->media, m, media_release);
}

// A payload has no record of its own: the text itself is the list entry. keep() therefore comes
// after list_add, so that if adding fails the guard still frees the text.
int sdp_payload_add(sdp_message_t *sdp, int media_pos, char *text) {
    taken_texts guard{text};
    sdp_media_t *m = media_at(sdp, media_pos);
    if (m == nullptr || !valid(text, field::token)) return -1;
    if (list_add(&m->payloads, text, -1) < 0) return -1;
    guard.keep();
    return 0;
}

int sdp_attr_add(sdp_message_t *sdp, int media_pos, char *name, char *value) {
    taken_texts guard{name, value};
    // The cast only undoes the const that attributes_at adds for the getters; the message itself
    // came in as non-const.
    auto *target = const_cast<list_t *>(attributes_at(sdp, media_pos));
    // A null value makes a bare attribute such as "a=sendrecv". Unlike ttl, count and nports, an
    // empty value is not turned into null here; the printer writes the ':' for any value that is
    // not null.
    if (target == nullptr || !valid(name, field::attr_name) || (value != nullptr && !valid(value, field::text)))
        return -1;
    auto *a = static_cast<sdp_attribute_t *>(com_alloc(0, 0, sizeof(sdp_attribute_t)));
    if (a == nullptr) return -1;
    guard.keep();
    a->name = name;
    a->value = value;
    return append(target, a, attribute_release);
}

// ---- getters ---------------------------------------------------------------

char *sdp_time_start_get(const sdp_message_t *sdp, int time_pos) {
    if (sdp == nullptr) return nullptr;
    auto *t = static_cast<sdp_time_t *>(list_get(&sdp->times, time_pos));
    return t == nullptr ? nullptr : t->start;
}

char *sdp_time_stop_get(const sdp_message_t *sdp, int time_pos) {
    if (sdp == nullptr) return nullptr;
    auto *t = static_cast<sdp_time_t *>(list_get(&sdp->times, time_pos));
    return t == nullptr ? nullptr : t->stop;
}

char *sdp_media_type_get(const sdp_message_t *sdp, int media_pos) {
    sdp_media_t *m = media_at(sdp, media_pos);
    return m == nullptr ? nullptr : m->type;
}

char *sdp_media_port_get(const sdp_message_t *sdp, int media_pos) {
    sdp_media_t *m = media_at(sdp, media_pos);
    return m == nullptr ? nullptr : m->port;
}

// Null means either that there is no such section or that its m= line gave no count: "5004/2" is
// stored as port "5004" and nports "2", while "5004" leaves nports null.
char *sdp_media_nports_get(const sdp_message_t *sdp, int media_pos) {
    sdp_media_t *m = media_at(sdp, media_pos);
    return m == nullptr ? nullptr : m->nports;
}

char *sdp_media_proto_get(const sdp_message_t *sdp, int media_pos) {
    sdp_media_t *m = media_at(sdp, media_pos);
    return m == nullptr ? nullptr : m->proto;
}

char *sdp_payload_get(const sdp_message_t *sdp, int media_pos, int pos) {
    sdp_media_t *m = media_at(sdp, media_pos);
    return m == nullptr ? nullptr : static_cast<char *>(list_get(&m->payloads, pos));
}

char *sdp_attr_field_get(const sdp_message_t *sdp, int media_pos, int pos) {
    auto *a = static_cast<sdp_attribute_t *>(list_get(attributes_at(sdp, media_pos), pos));
    return a == nullptr ? nullptr : a->name;
}

// Null is returned for a missing attribute and also for one without a value, such as "a=sendrecv";
// sdp_attr_field_get tells the two apart. For "a=rtpmap:0 PCMU/8000" the value is "0 PCMU/8000",
// as the parser splits at the first ':' only.
char *sdp_attr_value_get(const sdp_message_t *sdp, int media_pos, int pos) {
    auto *a = static_cast<sdp_attribute_t *>(list_get(attributes_at(sdp, media_pos), pos));
    return a == nullptr ? nullptr : a->value;
}

int sdp_media_eol(const sdp_message_t *sdp, int media_pos) {
    // A null message reports the end, so a loop over its media sections stops before the first
    // one.
    if (sdp == nullptr) return 1;
    if (media_pos == -1) return 0;  // the session level always exists
    return list_eol(&sdp->media, media_pos);
}

}  // extern "C"
