// One offer per thread: the send callback runs on the thread that executes
// the send, and the machine keeps the text right after the sent notice on
// that same thread. Every send of a response forgets an earlier offer first
// (whose transaction and message addresses a later pair could reuse), and a
// failed send, a re-send or a transaction that keeps no text forgets its own
// after it: an offer (a com_alloc block) lives from its send to its keeping,
// and one still held when the thread ends goes with the thread.
#include "sent_text.h"

#include <kestrum/comlib.h>
#include <kestrum/kit.h>

#include "packed_text.h"
#include "stack_options.h"

namespace kestrum::fsm {
namespace {

// The offered text is packed once, into the block the machine then keeps.
struct offer {
    const transaction_t *transaction = nullptr;
    const sip_message_t *message = nullptr;
    char *text = nullptr;  // in its kept form (kept_form), a com_alloc block ending in a NUL, or nullptr
    std::size_t length = 0;

    void forget() {
        transaction = nullptr;
        message = nullptr;
        com_free(text);
        text = nullptr;
        length = 0;
    }
    ~offer() { forget(); }
};

thread_local offer t_offer;

}  // namespace

bool take_sent_text(const transaction_t *t, const sip_message_t *msg, char **text, std::size_t *length) {
    offer &o = t_offer;
    if (o.transaction == nullptr) return false;
    if (o.transaction != t || o.message != msg) {
        o.forget();
        return false;
    }
    *text = o.text;
    *length = o.length;
    o.text = nullptr;  // the caller's now
    o.forget();
    return true;
}

char *kept_form(const transaction_t *t, const char *text, std::size_t length, std::size_t *kept_length) {
    if (t->invite_server != nullptr) {
        if (char *copy = copy_unpacked(text, length); copy != nullptr) {
            *kept_length = length;
            return copy;
        }
    }
    return pack_text(text, length, kept_length);
}

void forget_sent_text() {
    offer &o = t_offer;
    if (o.transaction != nullptr) o.forget();
}

}  // namespace kestrum::fsm

extern "C" {

int transaction_keep_sent_text(transaction_t *transaction, const sip_message_t *msg, const char *text,
                               size_t length) {
    kestrum::fsm::offer &o = kestrum::fsm::t_offer;
    o.forget();
    if (transaction == nullptr || msg == nullptr || text == nullptr || length == 0 || transaction->id == 0 ||
        transaction->last_response != msg || msg->status_code == nullptr || msg->status_code[0] < '2' ||
        !kestrum::core::option_on(transaction->stack, STACK_OPTION_PRINT_RESPONSE))
        return -1;
    std::size_t packed_length = 0;
    char *packed = kestrum::fsm::kept_form(transaction, text, length, &packed_length);
    if (packed == nullptr) return -1;
    o.text = packed;
    o.length = packed_length;
    o.transaction = transaction;
    o.message = msg;
    return 0;
}

}  // extern "C"
