// The process-wide negotiation configuration, its payload lists, payload
// entries and the per-call negotiation context.
#include <cstring>

#include "negotiation_internal.h"

namespace kestrum::negotiation {
namespace {

// Constant-initialised: no global constructor runs for it.
negotiation_t *g_config = nullptr;

// Empties the list but keeps the list_t block, so remove_payloads can use it on a live
// configuration. payload_free releases the texts of each entry.
void release_payloads(list_t *list) {
    if (list == nullptr) return;
    list_special_free(list, [](void *p) { payload_free(static_cast<payload_t *>(p)); });
}

// Takes the pointer by reference so that the field of the configuration is cleared along with the
// block. The entries have to go first, because they are reached through the list.
void release_list(list_t *&list) {
    release_payloads(list);
    com_free(list);
    list = nullptr;
}

// Returns nullptr when the allocation fails; negotiation_init checks its three lists together
// afterwards.
list_t *new_list() {
    auto *list = static_cast<list_t *>(com_alloc(0, 0, sizeof(list_t)));
    if (list != nullptr) list_init(list);
    return list;
}

// Replaces an owned text of the configuration, releasing the one held.
int set_text(char *negotiation_t::*field, char *text) {
    negotiation_t *cfg = g_config;
    // On -1 the text has not been taken over and still belongs to the caller. On 0 the
    // configuration owns it, so it must come from the com_alloc family.
    if (cfg == nullptr) return -1;
    char *&slot = cfg->*field;
    // Setting the pointer already held must not release it, or the slot would be left pointing at
    // freed memory. Passing nullptr releases the old text and makes the field unconfigured again.
    if (slot != text) com_free(slot);
    slot = text;
    return 0;
}

// Callbacks are plain pointers with nothing to release, so the old one is simply overwritten.
// Passing nullptr turns a callback off; for the accept callbacks this means that no payload of
// that media type is accepted.
template <typename Cb>
int set_callback(Cb negotiation_t::*field, Cb cb) {
    negotiation_t *cfg = g_config;
    if (cfg == nullptr) return -1;
    cfg->*field = cb;
    return 0;
}

// Shared by the three negotiation_add_*_payload functions; which selects the list. Ownership of
// the texts passes to the new entry only when the result is 0, so on -1 the caller still has to
// release them.
int append_payload(list_t *negotiation_t::*which, char *payload, char *number_of_ports, char *proto,
                   char *c_nettype, char *c_addrtype, char *c_addr, char *c_ttl, char *c_addr_count,
                   char *a_rtpmap, char *a_fmtp) {
    negotiation_t *cfg = g_config;
    // The payload text is the key find_payload searches by, so an entry without one is refused.
    // The other texts may be nullptr.
    if (cfg == nullptr || payload == nullptr || cfg->*which == nullptr) return -1;
    payload_t *entry = nullptr;
    if (payload_init(&entry) != 0) return -1;
    if (list_add(cfg->*which, entry, -1) < 0) {
        com_free(entry);  // nothing taken over: the texts stay the caller's
        return -1;
    }
    // The texts are stored only after list_add has succeeded. From here on nothing can fail, so
    // the caller never sees -1 for texts that were already taken.
    entry->payload = payload;
    entry->number_of_ports = number_of_ports;
    entry->proto = proto;
    entry->c_nettype = c_nettype;
    entry->c_addrtype = c_addrtype;
    entry->c_addr = c_addr;
    entry->c_ttl = c_ttl;
    entry->c_addr_count = c_addr_count;
    entry->a_rtpmap = a_rtpmap;
    // An empty a_fmtp is treated like none: the field stays nullptr from payload_init, and
    // answer_video then adds no fmtp attribute.
    if (a_fmtp != nullptr && a_fmtp[0] != '\0') entry->a_fmtp = a_fmtp;
    return 0;
}

// Linear search in insertion order, so of two entries with the same payload text the one added
// first is found. The result points into the list and is not a copy.
payload_t *find_payload(const list_t *list, const char *payload) {
    if (payload == nullptr || list == nullptr) return nullptr;
    const std::size_t length = std::strlen(payload);
    for (int i = 0; !list_eol(list, i); ++i) {
        auto *entry = static_cast<payload_t *>(list_get(list, i));
        if (entry == nullptr || entry->payload == nullptr) continue;
        // The lengths are compared first so that a prefix does not match: "9" finds neither "96"
        // nor "97". The comparison is on text, not on numbers, so "08" and "8" differ as well.
        if (std::strlen(entry->payload) == length && std::memcmp(entry->payload, payload, length) == 0)
            return entry;
    }
    return nullptr;
}

// Returns 0 for an empty list too; -1 only means that there is no configuration.
int remove_payloads(list_t *negotiation_t::*which) {
    negotiation_t *cfg = g_config;
    if (cfg == nullptr) return -1;
    release_payloads(cfg->*which);
    return 0;
}

}  // namespace

// The pointer is borrowed and is nullptr before negotiation_init and after negotiation_free, so
// callers test it on each entry and must not keep it beyond negotiation_free.
negotiation_t *config() { return g_config; }

// Only ever sets ok to false, never to true, so one flag can collect the outcome of several calls,
// as copy_all does. The caller must start it as true. A nullptr result with ok still true means
// that the text was absent, not that memory ran out.
char *copy(const char *text, bool &ok) {
    if (text == nullptr) return nullptr;
    char *dup = com_strdup(text, 0, 0);
    if (dup == nullptr) ok = false;
    return dup;
}

}  // namespace kestrum::negotiation

using kestrum::negotiation::g_config;
using kestrum::negotiation::set_callback;
using kestrum::negotiation::set_text;

extern "C" {

KESTRUM_PROTO2_API int negotiation_init(void) {
    // A second call without negotiation_free in between fails and leaves the running configuration
    // as it is.
    if (g_config != nullptr) return -1;
    auto *cfg = static_cast<negotiation_t *>(com_alloc(0, 0, sizeof(negotiation_t)));
    if (cfg == nullptr) return -1;
    // Zeroed fields stand for "not configured" throughout: set_origin writes "-" for them, the
    // session gets no c= line, and accepted_port falls back to "0".
    std::memset(cfg, 0, sizeof *cfg);
    cfg->audio_payloads = kestrum::negotiation::new_list();
    cfg->video_payloads = kestrum::negotiation::new_list();
    cfg->other_payloads = kestrum::negotiation::new_list();
    // The three results are tested together, so some lists may exist while others do not. They are
    // still empty here, so releasing the blocks is enough.
    if (cfg->audio_payloads == nullptr || cfg->video_payloads == nullptr || cfg->other_payloads == nullptr) {
        com_free(cfg->audio_payloads);
        com_free(cfg->video_payloads);
        com_free(cfg->other_payloads);
        com_free(cfg);
        return -1;
    }
    // Published last, so g_config never refers to a configuration that lacks one of its lists;
    // append_payload and the finders rely on them.
    g_config = cfg;
    return 0;
}

KESTRUM_PROTO2_API void negotiation_free(void) {
    negotiation_t *cfg = g_config;
    if (cfg == nullptr) return;
    // Cleared before anything is released, so that config() and the setters already report "no
    // configuration" during the teardown. A later negotiation_init can then start afresh.
    g_config = nullptr;
    // Each owned text of the configuration has to be in this list; a text field added to
    // negotiation_t needs an entry here as well.
    for (char *text : {cfg->o_username, cfg->o_session_id, cfg->o_session_version, cfg->o_nettype,
                       cfg->o_addrtype, cfg->o_addr, cfg->c_nettype, cfg->c_addrtype, cfg->c_addr,
                       cfg->c_ttl, cfg->c_addr_count, cfg->audio_port, cfg->video_port})
        com_free(text);
    kestrum::negotiation::release_list(cfg->audio_payloads);
    kestrum::negotiation::release_list(cfg->video_payloads);
    kestrum::negotiation::release_list(cfg->other_payloads);
    com_free(cfg);
}

// Like the other text setters below, this hands the text over through set_text rather than copying
// it.
KESTRUM_PROTO2_API int negotiation_set_o_username(char *text) { return set_text(&negotiation_t::o_username, text); }
KESTRUM_PROTO2_API int negotiation_set_o_session_id(char *text) { return set_text(&negotiation_t::o_session_id, text); }
KESTRUM_PROTO2_API int negotiation_set_o_session_version(char *text) {
    return set_text(&negotiation_t::o_session_version, text);
}
KESTRUM_PROTO2_API int negotiation_set_o_nettype(char *text) { return set_text(&negotiation_t::o_nettype, text); }
KESTRUM_PROTO2_API int negotiation_set_o_addrtype(char *text) { return set_text(&negotiation_t::o_addrtype, text); }
KESTRUM_PROTO2_API int negotiation_set_o_addr(char *text) { return set_text(&negotiation_t::o_addr, text); }
// This field decides whether negotiation_answer_session writes a session-level c= line. While it
// is nullptr, the other c_ fields are not used.
KESTRUM_PROTO2_API int negotiation_set_c_nettype(char *text) { return set_text(&negotiation_t::c_nettype, text); }
KESTRUM_PROTO2_API int negotiation_set_c_addrtype(char *text) { return set_text(&negotiation_t::c_addrtype, text); }
KESTRUM_PROTO2_API int negotiation_set_c_addr(char *text) { return set_text(&negotiation_t::c_addr, text); }
KESTRUM_PROTO2_API int negotiation_set_c_ttl(char *text) { return set_text(&negotiation_t::c_ttl, text); }
KESTRUM_PROTO2_API int negotiation_set_c_addr_count(char *text) { return set_text(&negotiation_t::c_addr_count, text); }
// Used for an accepted audio line only; rejected lines keep port "0". Each answer gets its own
// copy, so the text here can be replaced between calls.
KESTRUM_PROTO2_API int negotiation_set_audio_port(char *text) { return set_text(&negotiation_t::audio_port, text); }
KESTRUM_PROTO2_API int negotiation_set_video_port(char *text) { return set_text(&negotiation_t::video_port, text); }

// The four fill callbacks run in numeric order, after the version, origin and session name are set
// and before the c= and t= lines are added.
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_1(negotiation_cb_session_fill_t cb) {
    return set_callback(&negotiation_t::cb_session_fill_1, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_2(negotiation_cb_session_fill_t cb) {
    return set_callback(&negotiation_t::cb_session_fill_2, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_3(negotiation_cb_session_fill_t cb) {
    return set_callback(&negotiation_t::cb_session_fill_3, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_4(negotiation_cb_session_fill_t cb) {
    return set_callback(&negotiation_t::cb_session_fill_4, cb);
}
// Called once per answer as the last step of the session part, with -1 as the media position,
// which stands for the session level.
KESTRUM_PROTO2_API int negotiation_set_cb_session_attributes(negotiation_cb_session_attributes_t cb) {
    return set_callback(&negotiation_t::cb_session_attributes, cb);
}
// The callback returns 0 to accept a payload; any other value makes answer_audio go on to the next
// offered one. The video and other callbacks follow the same rule.
KESTRUM_PROTO2_API int negotiation_set_cb_accept_audio(negotiation_cb_accept_audio_t cb) {
    return set_callback(&negotiation_t::cb_accept_audio, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_accept_video(negotiation_cb_accept_video_t cb) {
    return set_callback(&negotiation_t::cb_accept_video, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_accept_other(negotiation_cb_accept_other_t cb) {
    return set_callback(&negotiation_t::cb_accept_other, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_spare_1(negotiation_cb_spare_t cb) {
    return set_callback(&negotiation_t::cb_spare_1, cb);
}
KESTRUM_PROTO2_API int negotiation_set_cb_spare_2(negotiation_cb_spare_t cb) {
    return set_callback(&negotiation_t::cb_spare_2, cb);
}
// The text the callback returns is stored in the answer's media line without a copy, so it must be
// allocated for com_free and given away. Returning nullptr yields port "0" on a line that still
// counts as accepted.
KESTRUM_PROTO2_API int negotiation_set_cb_other_port(negotiation_cb_other_port_t cb) {
    return set_callback(&negotiation_t::cb_other_port, cb);
}

KESTRUM_PROTO2_API int negotiation_add_audio_payload(char *payload, char *number_of_ports, char *proto,
                                                     char *c_nettype, char *c_addrtype, char *c_addr,
                                                     char *c_ttl, char *c_addr_count, char *a_rtpmap) {
    return kestrum::negotiation::append_payload(&negotiation_t::audio_payloads, payload, number_of_ports, proto,
                                             c_nettype, c_addrtype, c_addr, c_ttl, c_addr_count, a_rtpmap,
                                             nullptr);
}

KESTRUM_PROTO2_API int negotiation_add_video_payload(char *payload, char *number_of_ports, char *proto,
                                                     char *c_nettype, char *c_addrtype, char *c_addr,
                                                     char *c_ttl, char *c_addr_count, char *a_rtpmap,
                                                     char *a_fmtp) {
    return kestrum::negotiation::append_payload(&negotiation_t::video_payloads, payload, number_of_ports, proto,
                                             c_nettype, c_addrtype, c_addr, c_ttl, c_addr_count, a_rtpmap,
                                             a_fmtp);
}

// No a_fmtp is taken here. The a_rtpmap is stored with the entry, but answer_other writes no
// attributes to the answer.
KESTRUM_PROTO2_API int negotiation_add_other_payload(char *payload, char *number_of_ports, char *proto,
                                                     char *c_nettype, char *c_addrtype, char *c_addr,
                                                     char *c_ttl, char *c_addr_count, char *a_rtpmap) {
    return kestrum::negotiation::append_payload(&negotiation_t::other_payloads, payload, number_of_ports, proto,
                                             c_nettype, c_addrtype, c_addr, c_ttl, c_addr_count, a_rtpmap,
                                             nullptr);
}

KESTRUM_PROTO2_API int negotiation_remove_audio_payloads(void) {
    return kestrum::negotiation::remove_payloads(&negotiation_t::audio_payloads);
}
KESTRUM_PROTO2_API int negotiation_remove_video_payloads(void) {
    return kestrum::negotiation::remove_payloads(&negotiation_t::video_payloads);
}
KESTRUM_PROTO2_API int negotiation_remove_other_payloads(void) {
    return kestrum::negotiation::remove_payloads(&negotiation_t::other_payloads);
}
// The results are ignored on purpose of the call: without a configuration each step returns -1 and
// changes nothing.
KESTRUM_PROTO2_API void negotiation_remove_all_payloads(void) {
    negotiation_remove_audio_payloads();
    negotiation_remove_video_payloads();
    negotiation_remove_other_payloads();
}

// The entry belongs to the configuration and is valid until the audio payloads are removed or
// negotiation_free runs. The nullptr result covers both an unknown payload and a missing
// configuration.
KESTRUM_PROTO2_API payload_t *negotiation_find_audio_payload(const char *payload) {
    return g_config ? kestrum::negotiation::find_payload(g_config->audio_payloads, payload) : nullptr;
}
KESTRUM_PROTO2_API payload_t *negotiation_find_video_payload(const char *payload) {
    return g_config ? kestrum::negotiation::find_payload(g_config->video_payloads, payload) : nullptr;
}
KESTRUM_PROTO2_API payload_t *negotiation_find_other_payload(const char *payload) {
    return g_config ? kestrum::negotiation::find_payload(g_config->other_payloads, payload) : nullptr;
}

KESTRUM_PROTO2_API int payload_init(payload_t **entry) {
    if (entry == nullptr) return -1;
    *entry = static_cast<payload_t *>(com_alloc(0, 0, sizeof(payload_t)));
    if (*entry == nullptr) return -1;
    // Zeroing makes a fresh entry valid for payload_free at once and lets append_payload skip the
    // fields that are not given.
    std::memset(*entry, 0, sizeof **entry);
    return 0;
}

// Releases the texts an entry owns, not the entry block itself. The pointers are cleared, so a
// second call on the same entry finds nothing left to release.
KESTRUM_PROTO2_API void payload_free(payload_t *entry) {
    if (entry == nullptr) return;
    for (char **text : {&entry->payload, &entry->number_of_ports, &entry->proto, &entry->c_nettype,
                        &entry->c_addrtype, &entry->c_addr, &entry->c_ttl, &entry->c_addr_count,
                        &entry->a_rtpmap, &entry->a_fmtp}) {
        com_free(*text);
        *text = nullptr;
    }
}

// The context starts without messages; a remote one must be set before negotiation_answer, which
// returns -1 otherwise.
KESTRUM_PROTO2_API int negotiation_ctx_init(negotiation_ctx_t **ctx) {
    if (ctx == nullptr) return -1;
    *ctx = static_cast<negotiation_ctx_t *>(com_alloc(0, 0, sizeof(negotiation_ctx_t)));
    if (*ctx == nullptr) return -1;
    (*ctx)->application = nullptr;
    (*ctx)->remote_sdp = nullptr;
    (*ctx)->local_sdp = nullptr;
    return 0;
}

// Releases both messages the context holds, but neither the context block nor the application
// pointer, which is only borrowed.
KESTRUM_PROTO2_API void negotiation_ctx_free(negotiation_ctx_t *ctx) {
    if (ctx == nullptr) return;
    for (sdp_message_t **sdp : {&ctx->remote_sdp, &ctx->local_sdp}) {
        if (*sdp == nullptr) continue;
        // sdp_free releases what the message holds and com_free then releases its block, so the
        // order cannot be swapped.
        sdp_free(*sdp);
        com_free(*sdp);
        *sdp = nullptr;
    }
}

KESTRUM_PROTO2_API void *negotiation_ctx_get_app(negotiation_ctx_t *ctx) {
    return ctx ? ctx->application : nullptr;
}
KESTRUM_PROTO2_API int negotiation_ctx_set_app(negotiation_ctx_t *ctx, void *application) {
    if (ctx == nullptr) return -1;
    ctx->application = application;
    return 0;
}
KESTRUM_PROTO2_API sdp_message_t *negotiation_ctx_get_remote_sdp(negotiation_ctx_t *ctx) {
    return ctx ? ctx->remote_sdp : nullptr;
}
// The pointer is stored as it is, and negotiation_ctx_free later releases the message, so the
// caller must not release it too. A message held before is only overwritten, not released.
KESTRUM_PROTO2_API int negotiation_ctx_set_remote_sdp(negotiation_ctx_t *ctx, sdp_message_t *sdp) {
    if (ctx == nullptr) return -1;
    ctx->remote_sdp = sdp;
    return 0;
}
// After negotiation_answer has returned 200 this is the answer it built. It stays owned by the
// context, so the caller must not free it while the context still holds it.
KESTRUM_PROTO2_API sdp_message_t *negotiation_ctx_get_local_sdp(negotiation_ctx_t *ctx) {
    return ctx ? ctx->local_sdp : nullptr;
}
KESTRUM_PROTO2_API int negotiation_ctx_set_local_sdp(negotiation_ctx_t *ctx, sdp_message_t *sdp) {
    if (ctx == nullptr) return -1;
    ctx->local_sdp = sdp;
    return 0;
}

}  // extern "C"
