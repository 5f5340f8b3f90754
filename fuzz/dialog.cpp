// Stateful fuzz target for dialogs: the input is up to four SIP messages
// separated by lines "%%"; the first byte chooses an allocation to fail.
// Each message that parses is used to create dialogs as caller and callee,
// then every matcher and update runs with every message on every dialog.
// Afterwards all is released and nothing may remain allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <kestrum/proto2.h>

namespace {

constexpr std::string_view kSeparator = "\n%%\n";
constexpr std::size_t kMaxMessages = 4;

sip_message_t *parse(std::string_view text) {
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) return nullptr;
    if (message_parse_buffer(m, text.data(), text.size()) != 0) {
        message_free(m);
        com_free(m);
        return nullptr;
    }
    return m;
}

void release(dialog_t *d) {
    dialog_free(d);
    com_free(d);
}

// A header's "tag" value, when it has a non-empty one.
bool has_tag(const sip_from_t *h) {
    sip_param_t *p = nullptr;
    return h != nullptr && param_get_byname(&h->params, "tag", &p) == 0 && p != nullptr && p->value != nullptr &&
           p->value[0] != '\0';
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::size_t blocks = com_live_blocks();
    // 0: no failure; otherwise fail the allocation after (byte - 1) successes
    // once, somewhere in the dialog operations below.
    const long fail_at = static_cast<long>(data[0]) - 1;
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::vector<sip_message_t *> messages;
    while (messages.size() < kMaxMessages) {
        const std::size_t cut = input.find(kSeparator);
        messages.push_back(parse(input.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + kSeparator.size());
    }

    std::vector<dialog_t *> dialogs;
    com_fail_after(fail_at);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const sip_message_t *m = messages[i];
        if (m == nullptr) continue;
        dialog_t *d = nullptr;
        if (dialog_init_as_uac(&d, m) == 0) {
            check(d != nullptr && d->local_tag != nullptr && d->route_set != nullptr);
            check(dialog_match_as_uac(d, m) == 0);  // a dialog belongs to the response it came from
            dialogs.push_back(d);
        } else {
            check(d == nullptr);
        }
        for (std::size_t j = 0; j < messages.size(); ++j) {
            if (messages[j] == nullptr) continue;
            d = nullptr;
            if (dialog_init_as_uas(&d, messages[j], m) == 0) {
                check(d != nullptr && d->local_tag != nullptr && d->route_set != nullptr);
                if (has_tag(m->from)) check(dialog_match_as_uas(d, m) == 0);
                dialogs.push_back(d);
            } else {
                check(d == nullptr);
            }
        }
    }

    for (dialog_t *d : dialogs) {
        for (const sip_message_t *m : messages) {
            if (m == nullptr) continue;
            const int uac = dialog_match_as_uac(d, m);
            const int uas = dialog_match_as_uas(d, m);
            check((uac == 0 || uac == -1) && (uas == 0 || uas == -1));
            const int32_t state = d->state;
            if (dialog_update_as_uac(d, m) != 0) check(d->state == state);
            dialog_update_contact(d, m);
            dialog_update_tag_as_uac(d, m);
            dialog_update_cseq_as_uas(d, m);
            if (state == DIALOG_CONFIRMED) check(d->state == DIALOG_CONFIRMED);
            check(d->route_set != nullptr && d->local_tag != nullptr);
        }
        dialog_set_state(d, DIALOG_EARLY);
    }
    com_fail_after(-1);

    for (dialog_t *d : dialogs) release(d);
    for (sip_message_t *m : messages) {
        message_free(m);
        com_free(m);
    }
    check(com_live_blocks() == blocks);
    return 0;
}
