// Helpers shared by dialog creation, matching and update.
#pragma once

#include <string_view>

#include <kestrum/dialog.h>

#include "records.h"
#include "text.h"

namespace kestrum::dialog {

using base::nonempty_tag;
using base::present_and_equal;

// Whether the dialog's Call-ID text equals the text form of call_id
// ("number@host", or "number" without host), compared without building it.
inline bool call_id_equal(const char *text, const sip_call_id_t *call_id) {
    if (text == nullptr || call_id == nullptr || call_id->number == nullptr) return false;
    std::string_view held(text);
    std::string_view number(call_id->number);
    if (held.substr(0, number.size()) != number) return false;
    held.remove_prefix(number.size());
    if (call_id->host == nullptr) return held.empty();
    return !held.empty() && held.front() == '@' && held.substr(1) == std::string_view(call_id->host);
}

// Whether the status text of a response begins with "2".
inline bool is_2xx(const sip_message_t *response) {
    return response->status_code != nullptr && response->status_code[0] == '2';
}

// Releases a route set made by clone_route_set (entries and list head).
void free_route_set(list_t *route_set);

// A new list holding clones of the Record-Route entries of message, in the
// order they stand. nullptr when an allocation fails; nothing is then left
// allocated.
list_t *clone_route_set(const sip_message_t *message);

// A clone of the first Contact of message into *out (nullptr when it has
// none). 0, or -1 when the clone fails.
int clone_first_contact(const sip_message_t *message, sip_contact_t **out);

// Releases a Contact clone and its record.
void free_contact(sip_contact_t *contact);

}  // namespace kestrum::dialog
