// Events for the kit: release with the message, parse from a buffer and a length.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/kit.h>
#include <kestrum/message.h>

#include "arena_estimate.h"

namespace {

kestrum::base::arena_ratio g_ratio{3 * 256};

sip_event_t *parse_event(const char *buffer, size_t length) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0 || msg == nullptr) return nullptr;
    if (message_parse_buffer(msg, buffer, length) != 0) {
        message_free(msg);
        com_free(msg);
        return nullptr;
    }
    sip_event_t *event = event_new_incoming(msg);
    if (event == nullptr) {
        message_free(msg);
        com_free(msg);
    }
    return event;
}

}  // namespace

extern "C" {

void event_release(sip_event_t *event) {
    if (event == nullptr) return;
    if (event->message != nullptr) {
        message_free(event->message);
        com_free(event->message);
    }
    com_free(event);
}

sip_event_t *event_parse_buffer(const char *buffer, size_t length) {
    if (buffer == nullptr) return nullptr;
    // The event, the message record and its pieces in one arena: the parse
    // goes on in the arena opened here.
    const kestrum::base::arena_ratio_scope arena(g_ratio, length, sizeof(sip_message_t) + sizeof(sip_event_t) + 32);
    return parse_event(buffer, length);
}

}  // extern "C"
