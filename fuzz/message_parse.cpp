// libFuzzer target: message_parse_buffer and message_frame_length on arbitrary
// bytes, then every read and copy operation on what parsed.
#include <kestrum/message.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The framing check runs on the raw bytes first; the parser then gets the same bytes whatever the
// framing answer was.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    long frame = message_frame_length(text, size);
    // For 10 input bytes the answer may be -1 or 0 to 10; -2 or 11 aborts.
    if (frame < -1 || frame > static_cast<long>(size)) std::abort();

    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return 0;
    if (message_parse_buffer(msg, text, size) == 0) {
        char *out = nullptr;
        size_t length = 0;
        // Only a string longer than the reported length aborts. A shorter one is accepted, since a
        // NUL byte inside the printed text makes strlen stop early.
        if (message_to_str(msg, &out, &length) != 0 || std::strlen(out) > length) std::abort();
        com_free(out);
        sip_message_t *copy = nullptr;
        if (message_clone(msg, &copy) != 0) std::abort();
        message_free(copy);
        com_free(copy);
        sip_via_t *via = nullptr;
        // The first index with no Via ends the loop, so a message without any skips it.
        for (int i = 0; message_get_via(msg, i, &via) == 0; ++i) {
            char *v = nullptr;
            if (via_to_str(via, &v) != 0) std::abort();
            com_free(v);
            sip_param_t *p = nullptr;
            param_get_byname(&via->params, "branch", &p);
            (void)via_get_protocol(via);
        }
        if (msg->call_id != nullptr) {
            char *c = nullptr;
            if (call_id_to_str(msg->call_id, &c) != 0) std::abort();
            com_free(c);
        }
        if (msg->from != nullptr && msg->to != nullptr) (void)from_compare(msg->from, msg->to);
        sip_header_t *h = nullptr;
        (void)message_get_header(msg, "Content-Type", 0, &h);
    }
    // A refused message also arrives here, so whatever a failed parse left behind is released too.
    message_free(msg);
    com_free(msg);
    return 0;
}
