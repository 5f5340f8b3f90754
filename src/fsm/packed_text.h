// The packed form of a final response that a completed server transaction
// keeps for re-sending (STACK_OPTION_PRINT_RESPONSE). A BYE's 200 lives as
// long as timer J and most of its bytes are the same few SIP words, so the
// header lines keep each of the commonest ones as a single byte:
//  - the status line is kept byte for byte (the lookup reads the status class
//    after its first space), only its control bytes escaped;
//  - after it, up to the empty line that ends the headers, each word of a
//    fixed table (a line break with a header name, ";branch=z9hG4bK",
//    "<sip:", ...) becomes one control byte, a host, user or tag seen a
//    little earlier (the Via's host again in From, To and Call-ID) becomes a
//    three-byte repeat, and a control byte of the text that a word, a repeat
//    or the escape uses is kept behind the escape byte;
//  - the body after the empty line is kept as it is.
// Unpacking gives back exactly the bytes that were packed, whatever they are.
#pragma once

#include <cstddef>

namespace kestrum::fsm {

// The packed text of the length bytes at text as a com_alloc block of
// *packed_length bytes and a NUL; nullptr when no memory.
char *pack_text(const char *text, std::size_t length, std::size_t *packed_length);

// A copy of the length bytes at text in a com_alloc block (and a NUL) when
// the copy is its own packed form, which is when no byte of it is one the
// packed form reads as a code; nullptr otherwise or without memory. For a
// text kept only briefly (an INVITE's final response until its ACK), where
// packing would cost more than the bytes it saves.
char *copy_unpacked(const char *text, std::size_t length);

// The bytes of the packed text at packed (length bytes) that hold its status line, its line break excluded.
std::size_t packed_status_line(const char *packed, std::size_t length);

// The text packed in the length bytes at packed as a com_alloc block of
// *length_out bytes and a NUL; nullptr when no memory.
char *unpack_text(const char *packed, std::size_t length, std::size_t *length_out);

}  // namespace kestrum::fsm
