// libFuzzer target: parse -> print -> parse -> print. Whatever sdp_parse
// accepts must print as text that parses again and prints identically, and a
// clone must print the same text.
#include <kestrum/sdp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Parses text into a new object; nullptr when refused.
sdp_message_t *parse(const char *text) {
    sdp_message_t *sdp = nullptr;
    if (sdp_init(&sdp) != 0) std::abort();
    if (sdp_parse(sdp, text) != 0) {
        sdp_free(sdp);
        com_free(sdp);
        return nullptr;
    }
    return sdp;
}

char *print(const sdp_message_t *sdp) {
    char *text = nullptr;
    if (sdp_to_str(sdp, &text) != 0 || text == nullptr) std::abort();
    return text;
}

void release(sdp_message_t *sdp) {
    sdp_free(sdp);
    com_free(sdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    if (size != 0) std::memcpy(text, data, size);
    text[size] = '\0';
    std::size_t before = com_live_blocks();

    if (sdp_message_t *first = parse(text)) {
        char *printed = print(first);
        sdp_message_t *second = parse(printed);
        if (second == nullptr) std::abort();  // the printed text must parse
        char *reprinted = print(second);
        if (std::strcmp(printed, reprinted) != 0) std::abort();
        sdp_message_t *copy = nullptr;
        if (sdp_clone(first, &copy) != 0) std::abort();
        char *copied = print(copy);
        if (std::strcmp(printed, copied) != 0) std::abort();
        com_free(copied);
        com_free(reprinted);
        com_free(printed);
        release(copy);
        release(second);
        release(first);
    }
    if (com_live_blocks() != before) std::abort();
    std::free(text);
    return 0;
}
