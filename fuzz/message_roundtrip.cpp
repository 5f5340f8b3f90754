// libFuzzer target: whatever parses must print, parse back and print the same
// text again; any difference aborts.
#include <kestrum/message.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Returns a message the caller must release, or nullptr. A failed parse may leave the object
// partly filled, so it is freed here before returning.
sip_message_t *parse(const char *text, size_t size) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return nullptr;
    if (message_parse_buffer(msg, text, size) != 0) {
        message_free(msg);
        com_free(msg);
        return nullptr;
    }
    return msg;
}

// message_free alone leaves the structure itself allocated, so com_free has to follow it.
void release(sip_message_t *msg) {
    message_free(msg);
    com_free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sip_message_t *first = parse(reinterpret_cast<const char *>(data), size);
    // Refused input ends the run quietly; the round trip is only demanded of text the parser has
    // accepted once.
    if (first == nullptr) return 0;
    char *text1 = nullptr;
    size_t length1 = 0;
    if (message_to_str(first, &text1, &length1) != 0) std::abort();
    // The printed length is passed on instead of relying on a terminator, so NUL bytes in the text
    // survive into the second parse.
    sip_message_t *second = parse(text1, length1);
    if (second == nullptr) {
        std::fprintf(stderr, "printed text does not parse:\n%.*s\n", static_cast<int>(length1), text1);
        std::abort();
    }
    char *text2 = nullptr;
    size_t length2 = 0;
    if (message_to_str(second, &text2, &length2) != 0) std::abort();
    // Lengths are compared first, so memcmp never reads beyond the shorter text.
    if (length1 != length2 || std::memcmp(text1, text2, length1) != 0) {
        std::fprintf(stderr, "second print differs:\n%.*s\n----\n%.*s\n", static_cast<int>(length1), text1,
                     static_cast<int>(length2), text2);
        std::abort();
    }
    // Equal text could still hide a different split into fields, so body length and the Via and
    // other header counts must agree as well.
    if (first->body_length != second->body_length || list_size(&first->vias) != list_size(&second->vias) ||
        list_size(&first->headers) != list_size(&second->headers))
        std::abort();
    com_free(text1);
    com_free(text2);
    release(first);
    release(second);
    return 0;
}
