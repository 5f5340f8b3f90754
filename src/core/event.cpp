// Events: the four constructors and the two classifiers.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/message.h>

#include <cstring>

namespace {

// Classifies by the start line only: requests by method prefix (so "INVITEX"
// counts as INVITE), responses by the first character of the status text.
event_type_t classify(const sip_message_t *msg, event_type_t base) {
    // A status text alone makes a message a response, even when a method is set too. A NULL
    // message takes the request path and ends as base + 2.
    if (msg == nullptr || msg->status_code == nullptr) {
        const char *method = msg == nullptr ? nullptr : msg->sip_method;
        if (method != nullptr && std::strncmp(method, "INVITE", 6) == 0) return base;
        if (method != nullptr && std::strncmp(method, "ACK", 3) == 0) return base + 1;
        return base + 2;
    }
    // "180" gives base + 3 and "486" gives base + 5; an empty status text also falls to the
    // default.
    switch (msg->status_code[0]) {
    case '1': return base + 3;
    case '2': return base + 4;
    default: return base + 5;
    }
}

sip_event_t *new_message_event(sip_message_t *msg, event_type_t type) {
    if (msg == nullptr) return nullptr;
    // Starts from the timer constructor for its defaults. When this fails the message is not
    // released and stays with the caller.
    sip_event_t *event = event_new_timer(type, 0);
    if (event == nullptr) return nullptr;
    event->message = msg;
    return event;
}

}  // namespace

extern "C" {

event_type_t event_type_incoming(const sip_message_t *msg) { return classify(msg, EVT_RCV_INVITE); }

event_type_t event_type_outgoing(const sip_message_t *msg) { return classify(msg, EVT_SND_INVITE); }

sip_event_t *event_new_timer(event_type_t type, int32_t transaction_id) {
    // Each of the six fields is assigned below, so nothing depends on the allocator clearing the
    // memory.
    auto *event = static_cast<sip_event_t *>(com_alloc(0, 0, sizeof(sip_event_t)));
    if (event == nullptr) return nullptr;
    event->type = type;
    event->table_kind = -1;
    event->slot = -1;
    event->transaction_id = transaction_id;
    event->message = nullptr;
    event->reserved = 0;
    return event;
}

sip_event_t *event_new_incoming(sip_message_t *msg) { return new_message_event(msg, event_type_incoming(msg)); }

sip_event_t *event_new_outgoing(sip_message_t *msg) { return new_message_event(msg, event_type_outgoing(msg)); }

sip_event_t *event_parse(const char *text) {
    if (text == nullptr) return nullptr;
    // The type depends on the parsed start line, so it stays a placeholder until parsing succeeds.
    sip_event_t *event = event_new_timer(EVT_UNCLASSIFIED, 0);
    if (event == nullptr) return nullptr;
    if (message_init(&event->message) != 0 || event->message == nullptr) {
        com_free(event);
        return nullptr;
    }
    if (message_parse(event->message, text) != 0) {
        // The contents go first, then the message record, then the event, because each pointer is
        // read from the record freed after it.
        message_free(event->message);
        com_free(event->message);
        com_free(event);
        return nullptr;
    }
    event->type = event_type_incoming(event->message);
    return event;
}

}  // extern "C"
