// The receive path of the kit: parse, refuse what no transaction may take
// (with the status to answer statelessly), mark the top Via with the source
// (RFC 3261 18.2.1, RFC 3581 4), find the transaction or make a server
// transaction carrying the connection, and queue.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/kit.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "core_internal.h"

#include <cstdio>
#include <cstring>

namespace {

bool equal_ignoring_case(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// The sent-by host is the source address: equal ignoring case, an IPv6
// reference compared without its brackets.
bool same_host(const char *via_host, const char *source) {
    if (via_host == nullptr) return false;
    const std::size_t n = std::strlen(via_host);
    if (n >= 2 && via_host[0] == '[' && via_host[n - 1] == ']') {
        const std::size_t m = std::strlen(source);
        if (m != n - 2) return false;
        for (std::size_t i = 0; i < m; ++i) {
            char x = via_host[i + 1], y = source[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }
    return equal_ignoring_case(via_host, source);
}

// Gives the parameter this value, replacing the one a peer may have put there. 0 or -1.
int set_param(list_t *params, const char *name, const char *value) {
    sip_param_t *param = nullptr;
    if (param_get_byname(params, name, &param) == 0 && param != nullptr) {
        char *copy = com_strdup(value, 0, 0);
        if (copy == nullptr) return -1;
        com_free(param->value);
        param->value = copy;
        return 0;
    }
    return param_add(params, name, value) == 0 ? 0 : -1;
}

// RFC 3261 18.2.1: "received" when the sent-by host is not the source address;
// RFC 3581 4: with "rport" present, "received" always and "rport" the source port.
int mark_source(sip_via_t *via, const stack_source_t *source) {
    if (source == nullptr || source->host == nullptr || source->host[0] == '\0') return 0;
    sip_param_t *rport = nullptr;
    const bool symmetric = param_get_byname(&via->params, "rport", &rport) == 0 && rport != nullptr;
    if (symmetric || !same_host(via->host, source->host)) {
        if (set_param(&via->params, "received", source->host) != 0) return -1;
    }
    if (symmetric && source->port > 0) {
        char port[16];
        std::snprintf(port, sizeof port, "%d", static_cast<int>(source->port));
        if (set_param(&via->params, "rport", port) != 0) return -1;
    }
    return 0;
}

// The table a received message is looked up in (as the stack's lookup does).
txn_kind_t received_kind(const sip_message_t *msg) {
    const char *method = msg->cseq != nullptr ? msg->cseq->method : nullptr;
    const bool invite =
        method != nullptr && (std::strcmp(method, "INVITE") == 0 || std::strcmp(method, "ACK") == 0);
    if (msg->status_code != nullptr) return invite ? TXN_INVITE_CLIENT : TXN_NONINVITE_CLIENT;
    return invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER;
}

enum class found { none, queued, unqueued };

// Finds the event's transaction and queues the event for it under the table
// mutex, so that the transaction cannot be released in between.
found find_and_queue(sip_stack_t *stack, sip_event_t *event, stack_receipt_t *r) {
    const txn_kind_t kind = received_kind(event->message);
    table_lock(kind);
    transaction_t *t = kestrum::core::search_stack_table(stack, kind, event);
    found result = found::none;
    if (t != nullptr) {
        event->transaction_id = t->id;
        result = transaction_add_event(t, event) == 0 ? found::queued : found::unqueued;
        if (result == found::queued) {
            r->kind = kind;
            r->transaction_id = t->id;
        } else {
            event->transaction_id = 0;
        }
    }
    table_unlock(kind);
    return result;
}

stack_receive_result_t finish(stack_receipt_t *r, stack_receive_result_t result) {
    r->result = result;
    return result;
}

stack_receive_result_t drop(stack_receipt_t *r, sip_event_t *event, stack_receive_result_t result) {
    event_release(event);
    return finish(r, result);
}

// A refused request: an ACK is never answered, anything else is handed back with its status.
stack_receive_result_t refuse(stack_receipt_t *r, sip_event_t *event, int32_t status, const char *reason) {
    if (event->type == EVT_RCV_ACK) return drop(r, event, STACK_RECEIVE_DISCARDED);
    r->status = status;
    r->reason = reason;
    r->event = event;
    return finish(r, STACK_RECEIVE_REFUSED);
}

// A result with no transaction and no event, told through receipt when there is one.
stack_receive_result_t nothing_received(stack_receipt_t *receipt, stack_receive_result_t result) {
    if (receipt != nullptr) {
        receipt->result = result;
        receipt->kind = -1;
        receipt->transaction_id = 0;
        receipt->status = 0;
        receipt->reason = nullptr;
        receipt->event = nullptr;
    }
    return result;
}

const char *missing_header(const sip_message_t *msg) {
    if (msg->from == nullptr) return "Missing From";
    if (msg->to == nullptr) return "Missing To";
    if (msg->call_id == nullptr || msg->call_id->number == nullptr) return "Missing Call-ID";
    if (msg->cseq == nullptr || msg->cseq->number == nullptr || msg->cseq->method == nullptr)
        return "Missing CSeq";
    return nullptr;
}

}  // namespace

extern "C" {

stack_receive_result_t stack_receive_event(sip_stack_t *stack, sip_event_t *event, const stack_source_t *source,
                                           stack_receipt_t *receipt) {
    stack_receipt_t local;
    stack_receipt_t *r = receipt != nullptr ? receipt : &local;
    if (stack == nullptr || event == nullptr) return nothing_received(r, STACK_RECEIVE_ERROR);
    nothing_received(r, STACK_RECEIVE_ERROR);  // every field set; the result is set again below
    sip_message_t *msg = event->message;
    if (msg == nullptr || event->type < EVT_RCV_INVITE || event->type > EVT_RCV_3456XX)
        return drop(r, event, STACK_RECEIVE_NOT_SIP);

    if (msg->status_code != nullptr) {
        if (find_and_queue(stack, event, r) == found::queued) return finish(r, STACK_RECEIVE_QUEUED);
        return drop(r, event, STACK_RECEIVE_RESPONSE_NO_TRANSACTION);
    }

    // A request. Without a Via no response can be routed (RFC 3261 18.2.2).
    sip_via_t *via = nullptr;
    if (message_get_via(msg, 0, &via) != 0 || via == nullptr) return drop(r, event, STACK_RECEIVE_DISCARDED);
    if (mark_source(via, source) != 0) return refuse(r, event, 503, "Service Unavailable");
    if (!equal_ignoring_case(msg->sip_version, "SIP/2.0")) return refuse(r, event, 505, "Version Not Supported");
    if (const char *missing = missing_header(msg)) return refuse(r, event, 400, missing);
    if (msg->sip_method == nullptr || std::strcmp(msg->sip_method, msg->cseq->method) != 0)
        return refuse(r, event, 400, "CSeq Method Mismatch");

    switch (find_and_queue(stack, event, r)) {
    case found::queued: return finish(r, STACK_RECEIVE_QUEUED);
    case found::unqueued: return refuse(r, event, 503, "Service Unavailable");
    case found::none: break;
    }
    if (event->type == EVT_RCV_ACK) {
        r->event = event;
        return finish(r, STACK_RECEIVE_ACK_NO_TRANSACTION);
    }
    if (kestrum::core::creation_kind(event) < 0) return refuse(r, event, 400, "Unusable Method");
    transaction_t *t = stack_create_transaction(stack, event);
    if (t == nullptr) return refuse(r, event, 503, "Service Unavailable");
    const int32_t connection = source != nullptr ? source->connection : 0;
    table_lock(t->kind);  // read under it by stack_connection_failed on the runner thread
    transaction_set_in_socket(t, connection);
    transaction_set_out_socket(t, connection);
    table_unlock(t->kind);
    const txn_kind_t kind = t->kind;
    const int32_t id = t->id;
    if (transaction_add_event(t, event) != 0) {
        transaction_release(t);
        event->transaction_id = 0;
        return refuse(r, event, 503, "Service Unavailable");
    }
    r->kind = kind;
    r->transaction_id = id;
    return finish(r, kind == TXN_INVITE_SERVER ? STACK_RECEIVE_NEW_INVITE_SERVER : STACK_RECEIVE_NEW_NONINVITE_SERVER);
}

stack_receive_result_t stack_receive(sip_stack_t *stack, const char *buffer, size_t length,
                                     const stack_source_t *source, stack_receipt_t *receipt) {
    if (stack == nullptr || buffer == nullptr) return nothing_received(receipt, STACK_RECEIVE_ERROR);
    sip_event_t *event = event_parse_buffer(buffer, length);
    if (event == nullptr) return nothing_received(receipt, STACK_RECEIVE_NOT_SIP);
    return stack_receive_event(stack, event, source, receipt);
}

}  // extern "C"
