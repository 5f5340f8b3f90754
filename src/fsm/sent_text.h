// The text a send callback printed of a final response and offered to the
// library (transaction_keep_sent_text), so that STACK_OPTION_PRINT_RESPONSE
// keeps it instead of printing the response a second time.
#pragma once

#include <kestrum/message.h>
#include <kestrum/transaction.h>

#include <cstddef>

namespace kestrum::fsm {

// Takes the text offered on this thread for msg of t: true with *text (packed
// as packed_text.h says, a com_alloc block ending in a NUL, the caller's) and
// *length set. Whatever
// else was offered is forgotten; false when nothing fits.
bool take_sent_text(const transaction_t *t, const sip_message_t *msg, char **text, std::size_t *length);

// Forgets this thread's offer: before every send of a response, after a
// failed or repeated one, and when the completed transaction keeps no text,
// so that an offer lives only from its send to the keeping right after the
// sent notice, and never reaches another transaction.
void forget_sent_text();

// The text of t's final response in the form t keeps it: packed, or for an
// INVITE server transaction (which keeps it until the ACK, then only its
// status line) a plain copy wherever that is its own packed form; a com_alloc
// block ending in a NUL with *kept_length bytes, nullptr without memory.
char *kept_form(const transaction_t *t, const char *text, std::size_t length, std::size_t *kept_length);

}  // namespace kestrum::fsm
