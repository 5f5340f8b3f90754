// Compile-time checks of the negotiation records applications compile
// against: the endpoint records are fixed-size on every target, the others
// are one word per field on 32-bit Windows.
#include <cstddef>

#include <kestrum/negotiation.h>

static_assert(sizeof(endpoint_codec_t) == 32, "endpoint_codec_t is 32 bytes");
static_assert(offsetof(endpoint_codec_t, reserved) == 4 && offsetof(endpoint_codec_t, fmtp) == 8);
static_assert(offsetof(endpoint_media_t, audio_port) == ENDPOINT_ADDR_SIZE);
static_assert(offsetof(endpoint_media_t, video_port) == ENDPOINT_ADDR_SIZE + 4);
static_assert(offsetof(endpoint_media_t, codec_count) == ENDPOINT_ADDR_SIZE + 8);
static_assert(offsetof(endpoint_media_t, codecs) == ENDPOINT_ADDR_SIZE + 12);
static_assert(sizeof(endpoint_media_t) == ENDPOINT_ADDR_SIZE + 12 + 32 * ENDPOINT_MAX_CODECS);

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(payload_t) == 10 * 4, "payload_t is ten words");
static_assert(sizeof(negotiation_ctx_t) == 3 * 4, "negotiation_ctx_t is three words");
static_assert(sizeof(negotiation_t) == 27 * 4, "negotiation_t is 27 words");
static_assert(offsetof(negotiation_t, audio_payloads) == 13 * 4);
static_assert(offsetof(negotiation_t, cb_session_fill_1) == 16 * 4);
static_assert(offsetof(negotiation_t, cb_other_port) == 26 * 4);
#endif
