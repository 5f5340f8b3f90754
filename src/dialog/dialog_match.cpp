// Dialog matching and update (RFC 3261 12.2).
#include <kestrum/dialog.h>

#include "dialog_util.h"

using namespace kestrum::dialog;

namespace {

// Party headers compared with the message library's rule: user, host and
// port, and tags where both have one. A missing header equals nothing.
bool party_equal(const sip_from_t *held, const sip_from_t *received) {
    return held != nullptr && received != nullptr && from_compare(held, received) == 0;
}

// The message fields every matcher needs.
bool has_match_headers(const sip_message_t *m) {
    return m != nullptr && m->call_id != nullptr && m->from != nullptr && m->to != nullptr;
}

}  // namespace

extern "C" {

KESTRUM_PROTO2_API int dialog_match_as_uac(const dialog_t *dialog, const sip_message_t *message) {
    if (dialog == nullptr || !has_match_headers(message)) return -1;
    // The Call-ID decides first, before any tag is looked at.
    if (!call_id_equal(dialog->call_id, message->call_id)) return -1;
    // This side sent the request: the From tag is our local tag.
    const char *from_tag = nonempty_tag(message->from);
    if (from_tag == nullptr || dialog->local_tag == nullptr) return -1;
    if (!present_and_equal(from_tag, dialog->local_tag)) return -1;
    const char *to_tag = nonempty_tag(message->to);
    if (to_tag != nullptr) {
        // The dialog id holds the remote tag, null included (RFC 3261 12.1.2,
        // 12.2): a To tag is another dialog than one whose remote tag is null.
        return dialog->remote_tag != nullptr && present_and_equal(to_tag, dialog->remote_tag) ? 0 : -1;
    }
    if (dialog->remote_tag != nullptr) return -1;
    // Neither side has a remote tag (an RFC 2543 peer): compare the party headers.
    return party_equal(dialog->local_uri, message->from) && party_equal(dialog->remote_uri, message->to) ? 0 : -1;
}

KESTRUM_PROTO2_API int dialog_match_as_uas(const dialog_t *dialog, const sip_message_t *request) {
    if (dialog == nullptr || !has_match_headers(request)) return -1;
    if (!call_id_equal(dialog->call_id, request->call_id)) return -1;
    // Only the presence of a local tag counts; the request's To tag is not compared.
    if (dialog->local_tag == nullptr) return -1;
    if (dialog->remote_tag != nullptr) {
        const char *from_tag = nonempty_tag(request->from);
        return from_tag != nullptr && present_and_equal(from_tag, dialog->remote_tag) ? 0 : -1;
    }
    // The peer sent no tag when the dialog was made (RFC 2543): the party
    // headers decide. Dialog identity rests on Call-ID and tags only, so no
    // other From parameter (such as "index") changes this comparison.
    return party_equal(dialog->remote_uri, request->from) && party_equal(dialog->local_uri, request->to) ? 0 : -1;
}

KESTRUM_PROTO2_API int dialog_update_contact(dialog_t *dialog, const sip_message_t *message) {
    if (dialog == nullptr || message == nullptr) return -1;
    // Copy the new target first, so that a failed copy keeps the one held.
    sip_contact_t *target = nullptr;
    if (clone_first_contact(message, &target) != 0) return -1;
    free_contact(dialog->remote_contact);
    dialog->remote_contact = target;
    return 0;
}

KESTRUM_PROTO2_API int dialog_update_as_uac(dialog_t *dialog, const sip_message_t *response) {
    if (dialog == nullptr || response == nullptr) return -1;
    // Everything is copied before anything changes: a failure leaves the dialog as it was.
    sip_contact_t *target = nullptr;
    if (clone_first_contact(response, &target) != 0) return -1;
    list_t *routes = nullptr;
    const bool take_routes = dialog->state == DIALOG_EARLY && list_size(dialog->route_set) == 0 &&
                             list_size(&response->record_routes) > 0;
    if (take_routes) {
        // The route set of an early dialog is taken from the first response
        // that carries one, in the order it stands there, as at creation.
        routes = clone_route_set(response);
        if (routes == nullptr) {
            free_contact(target);
            return -1;
        }
    }

    free_contact(dialog->remote_contact);
    dialog->remote_contact = target;
    if (routes != nullptr) {
        free_route_set(dialog->route_set);
        dialog->route_set = routes;
    }
    if (is_2xx(response)) dialog->state = DIALOG_CONFIRMED;
    return 0;
}

KESTRUM_PROTO2_API int dialog_update_tag_as_uac(dialog_t *dialog, const sip_message_t *response) {
    if (dialog == nullptr || response == nullptr || response->to == nullptr) return -1;
    const char *tag = nonempty_tag(response->to);
    char *copy = nullptr;
    if (tag != nullptr && (copy = com_strdup(tag, 0, 0)) == nullptr) return -1;
    com_free(dialog->remote_tag);
    dialog->remote_tag = copy;
    return 0;
}

KESTRUM_PROTO2_API int dialog_update_cseq_as_uas(dialog_t *dialog, const sip_message_t *request) {
    if (dialog == nullptr || request == nullptr || request->cseq == nullptr || request->cseq->number == nullptr)
        return -1;
    dialog->remote_cseq = com_atoi(request->cseq->number);
    return 0;
}

KESTRUM_PROTO2_API void dialog_set_state(dialog_t *dialog, int32_t state) {
    if (dialog != nullptr) dialog->state = state;
}

}  // extern "C"
