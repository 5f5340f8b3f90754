// Dialog record: creation as caller and callee, release (RFC 3261 12.1).
// Live dialogs are counted in the base, where the debug print reads them.
#include <kestrum/dialog.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "dialog_util.h"
#include "live_counts.h"

namespace kestrum::dialog {
namespace {

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(dialog_t) == 124, "dialog_t layout on 32-bit targets");
#endif

// Frees a header clone (From, To, Contact and Record-Route share one record).
void free_header(sip_from_t *header) {
    if (header == nullptr) return;
    from_free(header);
    com_free(header);
}

// Releases what the record owns, in the documented order, and clears the
// pointers so that a second release finds nothing.
void release_contents(dialog_t *d) {
    free_contact(d->remote_contact);
    d->remote_contact = nullptr;
    free_header(d->local_uri);
    d->local_uri = nullptr;
    free_header(d->remote_uri);
    d->remote_uri = nullptr;
    free_route_set(d->route_set);
    d->route_set = nullptr;
    com_free(d->remote_tag);
    d->remote_tag = nullptr;
    com_free(d->local_tag);
    d->local_tag = nullptr;
    com_free(d->call_id);
    d->call_id = nullptr;
}

// The headers every dialog-forming response must carry.
bool has_dialog_headers(const sip_message_t *m) {
    return m != nullptr && m->from != nullptr && m->to != nullptr && m->call_id != nullptr &&
           m->call_id->number != nullptr && m->cseq != nullptr && m->cseq->number != nullptr;
}

// What differs between the caller's and the callee's record.
struct side {
    int32_t type;
    const sip_from_t *local;   // this side's party header in the response
    const sip_from_t *remote;  // the peer's party header in the response
    const sip_message_t *target_source;  // the message whose first Contact is the remote target
};

// Fills a new record from the response; the tags have been checked by the
// caller. 0 with *out set, or -1 with nothing left allocated and *out null.
int make_dialog(dialog_t **out, const sip_message_t *response, const side &s) {
    auto *d = static_cast<dialog_t *>(com_alloc(0, 0, sizeof(dialog_t)));
    if (d == nullptr) return -1;
    std::memset(d, 0, sizeof *d);

    d->type = s.type;
    d->state = is_2xx(response) ? DIALOG_CONFIRMED : DIALOG_EARLY;
    const char *remote_tag = nonempty_tag(s.remote);
    bool ok = call_id_to_str(response->call_id, &d->call_id) == 0 && d->call_id != nullptr;
    ok = ok && (d->local_tag = com_strdup(nonempty_tag(s.local), 0, 0)) != nullptr;
    ok = ok && (remote_tag == nullptr || (d->remote_tag = com_strdup(remote_tag, 0, 0)) != nullptr);
    ok = ok && (d->route_set = clone_route_set(response)) != nullptr;
    ok = ok && from_clone(s.remote, &d->remote_uri) == 0 && d->remote_uri != nullptr;
    ok = ok && from_clone(s.local, &d->local_uri) == 0 && d->local_uri != nullptr;
    ok = ok && clone_first_contact(s.target_source, &d->remote_contact) == 0;
    if (!ok) {
        release_contents(d);
        com_free(d);
        return -1;
    }

    const int32_t cseq = com_atoi(response->cseq->number);
    d->local_cseq = s.type == DIALOG_TYPE_CALLER ? cseq : -1;
    d->remote_cseq = s.type == DIALOG_TYPE_CALLER ? -1 : cseq;
    d->spare_1 = -1;
    d->spare_2 = 0;
    d->spare_3 = -1;
    d->call_id_number = com_atoi(call_id_get_number(response->call_id));
    base::copy_cut(d->call_id_host, call_id_get_host(response->call_id));  // cut at 55 characters
    d->initiator = s.type == DIALOG_TYPE_CALLER ? 1 : 0;
    d->created = base::now();
    base::live_dialogs.fetch_add(1, std::memory_order_relaxed);
    *out = d;
    return 0;
}

}  // namespace

void free_contact(sip_contact_t *contact) {
    if (contact == nullptr) return;
    contact_free(contact);
    com_free(contact);
}

void free_route_set(list_t *route_set) {
    if (route_set == nullptr) return;
    list_special_free(route_set, [](void *entry) { record_route_free(static_cast<sip_record_route_t *>(entry)); });
    com_free(route_set);
}

list_t *clone_route_set(const sip_message_t *message) {
    auto *list = static_cast<list_t *>(com_alloc(0, 0, sizeof(list_t)));
    if (list == nullptr) return nullptr;
    if (list_init(list) != 0) {
        com_free(list);
        return nullptr;
    }
    const int count = list_size(&message->record_routes);
    for (int i = 0; i < count; ++i) {
        auto *entry = static_cast<const sip_record_route_t *>(list_get(&message->record_routes, i));
        sip_record_route_t *copy = nullptr;
        if (entry == nullptr || from_clone(entry, &copy) != 0 || copy == nullptr) {
            free_route_set(list);
            return nullptr;
        }
        if (list_add(list, copy, -1) < 0) {
            record_route_free(copy);
            com_free(copy);
            free_route_set(list);
            return nullptr;
        }
    }
    return list;
}

int clone_first_contact(const sip_message_t *message, sip_contact_t **out) {
    *out = nullptr;
    if (message == nullptr) return 0;
    auto *first = static_cast<const sip_contact_t *>(list_get(&message->contacts, 0));
    if (first == nullptr) return 0;
    sip_contact_t *copy = nullptr;
    if (contact_clone(first, &copy) != 0 || copy == nullptr) return -1;
    *out = copy;
    return 0;
}

}  // namespace kestrum::dialog

using namespace kestrum::dialog;

extern "C" {

KESTRUM_PROTO2_API int dialog_init_as_uac(dialog_t **out, const sip_message_t *response) {
    if (out == nullptr) return -1;
    *out = nullptr;
    // No dialog without the peer's To tag and this side's From tag.
    if (!has_dialog_headers(response) || nonempty_tag(response->to) == nullptr || nonempty_tag(response->from) == nullptr)
        return -1;
    return make_dialog(out, response, side{DIALOG_TYPE_CALLER, response->from, response->to, response});
}

KESTRUM_PROTO2_API int dialog_init_as_uas(dialog_t **out, const sip_message_t *request,
                                          const sip_message_t *response) {
    if (out == nullptr) return -1;
    *out = nullptr;
    // The response must already carry this side's To tag; the peer's From tag may be missing.
    if (request == nullptr || !has_dialog_headers(response) || nonempty_tag(response->to) == nullptr) return -1;
    return make_dialog(out, response, side{DIALOG_TYPE_CALLEE, response->to, response->from, request});
}

KESTRUM_PROTO2_API void dialog_free(dialog_t *dialog) {
    if (dialog == nullptr || dialog->call_id == nullptr) return;  // null, or already released
    release_contents(dialog);
    kestrum::base::live_dialogs.fetch_sub(1, std::memory_order_relaxed);
}

}  // extern "C"
