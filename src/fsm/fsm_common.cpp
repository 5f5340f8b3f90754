// Pieces shared by the four transaction machines.
#include "fsm_common.h"

#include <cstdint>
#include <string_view>

#include "packed_text.h"
#include "sent_text.h"
#include "text.h"

namespace kestrum::fsm {

namespace {

// The method words the per-method notices are chosen by, in the order tried.
constexpr std::string_view kMethodWords[] = {"REGISTER", "BYE", "OPTIONS", "INFO", "CANCEL", "NOTIFY", "SUBSCRIBE"};

}  // namespace

bool first_via_is_tcp(const sip_message_t *msg, bool *known) {
    *known = false;
    sip_via_t *via = nullptr;
    if (msg == nullptr || message_get_via(msg, 0, &via) != 0 || via == nullptr) return false;
    const char *protocol = via_get_protocol(via);
    if (protocol == nullptr) return false;
    *known = true;
    // Only the word TCP counts; TLS, SCTP, WS and the rest keep their retransmissions.
    return base::equal_ignoring_case(protocol, "TCP");
}

int method_index(const sip_message_t *msg) {
    constexpr int other = static_cast<int>(std::size(kMethodWords));
    if (msg == nullptr || msg->status_code != nullptr || msg->sip_method == nullptr) return other;
    const std::string_view method = msg->sip_method;
    for (int i = 0; i < other; ++i)
        if (method.starts_with(kMethodWords[i])) return i;
    return other;
}

int send_response(transaction_t *t, sip_message_t *response) {
    const char *host = nullptr;
    int port = 0;
    if (response == nullptr || base::response_destination(response, &host, &port) != 0) return -1;
    forget_sent_text();
    const int rc = fire_send(t, response, host, port);
    if (rc != 0) forget_sent_text();  // a failed send keeps nothing: its offer ends here
    return rc;
}

void print_when_completed(transaction_t *t) {
    const sip_message_t *response = t->last_response;
    if (response == nullptr || response->status_code == nullptr ||
        !core::option_on(t->stack, STACK_OPTION_PRINT_RESPONSE)) {
        forget_sent_text();
        return;
    }
    char *text = nullptr;
    std::size_t length = 0;
    // The send callback may have offered the text it sent (transaction_keep_sent_text), in its kept form already.
    if (!take_sent_text(t, response, &text, &length)) {
        char *printed = nullptr;
        std::size_t printed_length = 0;
        if (message_to_str(response, &printed, &printed_length) != 0 || printed == nullptr) return;
        text = kept_form(t, printed, printed_length, &length);
        com_free(printed);
        if (text == nullptr) return;
    }
    // The lookup reads the status class from the text (the ACK of a 2xx), so
    // a text whose status line does not show it where expected (a version
    // holding a space) is not kept.
    if (length > static_cast<std::size_t>(INT32_MAX) ||
        core::status_class_of_text(text, length) != response->status_code[0]) {
        com_free(text);
        return;
    }
    com_free(t->printed_response);
    t->printed_response = text;
    t->printed_length = static_cast<int32_t>(length);
    // Lookups on other threads read the kept text only once last_response is
    // NULL, which the setter stores under the table mutex after the text.
    transaction_set_last_response(t, nullptr);
}

void resend_last_response(transaction_t *t, const ResentSlots &slots, const Ends &m, bool required) {
    sip_message_t *fresh = nullptr;
    sip_message_t *response = t->last_response;
    if (response == nullptr && t->printed_response != nullptr) {
        const auto kept = static_cast<std::size_t>(t->printed_length);
        // A confirmed INVITE server transaction kept only the status line: it has nothing to re-send.
        if (packed_status_line(t->printed_response, kept) == kept) return;
        std::size_t length = 0;
        char *text = unpack_text(t->printed_response, kept, &length);
        const bool parsed = text != nullptr && message_init(&fresh) == 0 && fresh != nullptr &&
                            message_parse_buffer(fresh, text, length) == 0;
        com_free(text);
        if (!parsed) {
            release_message(fresh);
            return;
        }
        response = fresh;
    }
    if (response == nullptr && !required) return;
    const int r = send_response(t, response);
    forget_sent_text();  // a re-sent response's text is never kept anew
    if (r != 0) {
        release_message(fresh);
        return send_failed(t, r, m);
    }
    switch (status_class(response)) {
    case '1': fire_message(t, slots.provisional, response); break;
    case '2': fire_message(t, slots.success, response); break;
    default: fire_message(t, slots.other, response); break;
    }
    release_message(fresh);
}

transition_table_t *table_build(const transition_t *rows, std::size_t count) {
    auto *table = static_cast<transition_table_t *>(com_alloc(0, 0, sizeof(transition_table_t)));
    if (table == nullptr) return nullptr;
    table->rows = static_cast<list_t *>(com_alloc(0, 0, sizeof(list_t)));
    if (table->rows == nullptr || list_init(table->rows) != 0) {
        com_free(table->rows);
        com_free(table);
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto *row = static_cast<transition_t *>(com_alloc(0, 0, sizeof(transition_t)));
        if (row == nullptr) {
            table_release(table);
            return nullptr;
        }
        *row = rows[i];
        if (list_add(table->rows, row, -1) < 0) {
            com_free(row);
            table_release(table);
            return nullptr;
        }
    }
    return table;
}

void table_release(transition_table_t *table) {
    if (table == nullptr) return;
    if (table->rows != nullptr) {
        while (!list_eol(table->rows, 0)) {
            void *row = list_get(table->rows, 0);
            list_remove(table->rows, 0);
            com_free(row);
        }
        // An emptied list may still hold its storage: list_special_free releases it.
        list_special_free(table->rows, nullptr);
        com_free(table->rows);
    }
    com_free(table);
}

}  // namespace kestrum::fsm
