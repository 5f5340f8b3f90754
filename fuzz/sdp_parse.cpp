// libFuzzer target: any bytes given to sdp_parse. The text is copied into a
// block of exactly its size plus the terminating NUL, so that a read past the
// end is caught. A parsed description is printed and cloned, and parsed again
// with one allocation failing; nothing may leak on any path.
#include <kestrum/sdp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check_no_leak(std::size_t before) {
    if (com_live_blocks() != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    if (size != 0) std::memcpy(text, data, size);
    text[size] = '\0';

    std::size_t before = com_live_blocks();
    sdp_message_t *sdp = nullptr;
    if (sdp_init(&sdp) == 0) {
        if (sdp_parse(sdp, text) == 0) {
            char *printed = nullptr;
            if (sdp_to_str(sdp, &printed) != 0) std::abort();  // a parsed description always prints
            com_free(printed);
            sdp_message_t *copy = nullptr;
            if (sdp_clone(sdp, &copy) != 0) std::abort();
            sdp_free(copy);
            com_free(copy);

            // The same text again with one allocation failing somewhere.
            sdp_message_t *again = nullptr;
            if (sdp_init(&again) == 0) {
                com_fail_after(static_cast<long>(size % 97));
                (void)sdp_parse(again, text);
                com_fail_after(-1);
                sdp_free(again);
                com_free(again);
            }
        }
        sdp_free(sdp);
        com_free(sdp);
    }
    check_no_leak(before);
    std::free(text);
    return 0;
}
