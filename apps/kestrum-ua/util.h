// Small helpers of the user agent: Call-ID hashing, random tokens, text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <kestrum/message.h>

namespace kua {

// SipHash-2-4 of the Call-ID text ("number@host") under a per-process random key; every message
// of a dialog carries the same Call-ID, and outside senders cannot aim at one stack.
std::uint64_t call_id_hash(std::string_view number, std::string_view host);
// The stack index for a message among n stacks (0 when the message has no Call-ID).
int stack_for_message(const sip_message_t *msg, int n);
// The value of the Call-ID header ("Call-ID" or "i") in a message's text, trimmed; empty when absent.
std::string_view call_id_text(std::string_view message);
// As stack_for_message, from the text before it is parsed (the same stack for "number@host").
int stack_for_text(std::string_view message, int n);

// A random token of hex digits for tags, branches and Call-IDs.
std::string random_token(std::size_t length = 16);
// A new RFC 3261 branch with the magic cookie.
std::string new_branch();

// Non-owning view of a C text, empty for NULL.
inline std::string_view sv(const char *text) { return text ? std::string_view(text) : std::string_view(); }
bool iequals(std::string_view a, std::string_view b);

// The value of a parameter in a list, or NULL when absent or without value.
const char *param_value(const list_t *params, const char *name);
// True when the parameter is present, with or without value.
bool param_present(const list_t *params, const char *name);

// The first line of a SIP message text, without the line end.
std::string_view first_line(std::string_view text);

}  // namespace kua
