// Pieces shared by the four transaction machines.
#include "fsm_common.h"

#include <string_view>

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

int send_last_response(transaction_t *t) {
    const char *host = nullptr;
    int port = 0;
    if (base::response_destination(t->last_response, &host, &port) != 0) return -1;
    return fire_send(t, t->last_response, host, port);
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
