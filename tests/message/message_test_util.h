// Helpers shared by the message library tests.
#pragma once

#include <kestrum/message.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestrum::test {

// A parsed message that releases itself.
struct parsed {
    sip_message_t *msg = nullptr;
    int rc = -1;
    explicit parsed(std::string_view text);
    ~parsed();
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

// message_to_str as a std::string ("<print failed>" on failure).
std::string print(const sip_message_t *msg);

// The text of a parameter value in a list, "<none>" when absent, "<novalue>" when valueless.
std::string param(const list_t *params, const char *name);

// A text field or "<null>".
std::string str(const char *s);

// Typical messages of a call and registration (INVITE with SDP, 100, 180,
// 200 with SDP, ACK, BYE, 200 for BYE, REGISTER, OPTIONS, compact form).
extern const char *const k_typical[10];

// Copies bytes to the end of a page followed by an unreadable page, so any
// read past the input faults. Release with guarded_free.
const char *guarded_copy(std::string_view bytes);
void guarded_free(const char *p, std::size_t length);

// Feeds message_frame_length growing prefixes of in (each before a guard
// page): the first non-zero answer and the prefix length it came at.
std::pair<long, std::size_t> frame_by_prefix(const std::string &in);

}  // namespace kestrum::test
