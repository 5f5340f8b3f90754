/*
 * Kestrum SDP negotiation (RFC 3264 offer/answer over RFC 4566 bodies).
 *
 * One process-wide configuration (negotiation_t) says what every SDP the
 * library builds carries: origin and connection lines, the local audio and
 * video ports, the supported payloads of each kind and the application's
 * callbacks. negotiation_init creates it, the setters fill it,
 * negotiation_free releases it. A negotiation_ctx_t per call holds the remote
 * offer and, after negotiation_answer, the local answer.
 *
 * Ownership (takes, copies, lends, gives as comlib.h defines them): the text
 * setters and payload adders take the texts they are given (blocks from
 * com_alloc/com_strdup). Every text the library puts into an SDP object is a
 * fresh copy owned by that object. No operation acquires a lock; the configuration must not be changed while another thread builds
 * an SDP. Every operation that needs the configuration answers -1 (or NULL)
 * while it does not exist.
 */
#ifndef KESTRUM_NEGOTIATION_H
#define KESTRUM_NEGOTIATION_H

#include <stdint.h>

#include <kestrum/comlib.h>
#include <kestrum/export.h>
#include <kestrum/sdp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most codecs an endpoint_media_t carries. */
#define ENDPOINT_MAX_CODECS 32
/* Size of the address text of endpoint_media_t, terminator included. */
#define ENDPOINT_ADDR_SIZE 20
/* Size of the fmtp text of endpoint_codec_t, terminator included. */
#define ENDPOINT_FMTP_SIZE 24

/* One supported payload (codec). Every text is owned by the entry; NULL when not set. */
typedef struct payload_t {
    char *payload;         /* payload number text ("8", "101"): the format token and lookup key */
    char *number_of_ports; /* number-of-ports part of an offered media line */
    char *proto;           /* transport protocol of a media line opened for this list ("RTP/AVP") */
    char *c_nettype;       /* media-level c= line added with this payload (only when set) */
    char *c_addrtype;
    char *c_addr;
    char *c_ttl;
    char *c_addr_count;
    char *a_rtpmap; /* value of the "rtpmap" attribute added with this payload */
    char *a_fmtp;   /* value of the "fmtp" attribute (video payloads only) */
} payload_t;

/* Per-call negotiation state. */
typedef struct negotiation_ctx_t {
    void *application;         /* the application's own pointer; never read by the library */
    sdp_message_t *remote_sdp; /* the offer to answer; owned by the context */
    sdp_message_t *local_sdp;  /* the answer, stored by negotiation_answer; owned by the context */
} negotiation_ctx_t;

/*
 * Callbacks. Every pointer they receive is lent, valid only during the call;
 * the texts belong to the SDP objects. All run on the caller's thread, inside
 * the operation that builds the SDP. Every slot is optional: a slot left NULL
 * is skipped (an accept callback left NULL refuses every payload of its kind).
 */
/* Optional. Fires four times (fill_1 to fill_4) right after the s= line of an answer or offer; result ignored. */
typedef int (*negotiation_cb_session_fill_t)(negotiation_ctx_t *ctx, sdp_message_t *sdp);
/* Optional. Fires right after the t= line of an answer or of negotiation_make_offer, media_position -1; result ignored. */
typedef int (*negotiation_cb_session_attributes_t)(negotiation_ctx_t *ctx, sdp_message_t *sdp, int media_position);
/*
 * Optional (NULL refuses every audio payload). Fires while answering, for an offered audio payload found in the audio list: the offered
 * line's port and number-of-ports texts (nports may be NULL), the audio payloads accepted so
 * far, the payload text and the offer's origin address (may be NULL). 0 accepts it.
 */
typedef int (*negotiation_cb_accept_audio_t)(negotiation_ctx_t *ctx, const char *port, const char *nports,
                                             int accepted, const char *payload, const char *origin_addr);
/* Optional (NULL refuses). As the audio one for a video payload, plus the offer's fmtp value for it (NULL when none). 0 accepts. */
typedef int (*negotiation_cb_accept_video_t)(negotiation_ctx_t *ctx, const char *port, const char *nports,
                                             int accepted, const char *payload, const char *origin_addr,
                                             const char *fmtp);
/* Optional (NULL refuses). Fires while answering, for an offered payload of another media type in the other list. 0 accepts. */
typedef int (*negotiation_cb_accept_other_t)(negotiation_ctx_t *ctx, const char *media_type, const char *port,
                                             const char *nports, const char *payload);
/*
 * Optional. Fires while answering, for an accepted media line that is neither exactly "audio"
 * nor "video" (media_position: its index in the answer). Gives the port text, which the answer
 * takes (a com_alloc/com_strdup block); NULL, or no callback, puts port "0".
 */
typedef char *(*negotiation_cb_other_port_t)(negotiation_ctx_t *ctx, int media_position);
/* Spare slots 25 and 26: stored by their setters, never called by the library (neither required nor optional). */
typedef void (*negotiation_cb_spare_t)(void);

/* The process-wide configuration. Texts are owned by it; NULL when not set. */
typedef struct negotiation_t {
    char *o_username; /* o= line: user name, session id, version, network type, address type, address */
    char *o_session_id;
    char *o_session_version;
    char *o_nettype;
    char *o_addrtype;
    char *o_addr;
    char *c_nettype; /* session-level c= line; when NULL answers and negotiation_make_offer add none */
    char *c_addrtype;
    char *c_addr;
    char *c_ttl;
    char *c_addr_count;
    char *audio_port; /* port of an accepted audio line of an answer and of negotiation_offer_text */
    char *video_port;
    list_t *audio_payloads; /* payload_t *, in the order they were added */
    list_t *video_payloads;
    list_t *other_payloads; /* payloads of any media type other than audio and video */
    negotiation_cb_session_fill_t cb_session_fill_1;
    negotiation_cb_session_fill_t cb_session_fill_2;
    negotiation_cb_session_fill_t cb_session_fill_3;
    negotiation_cb_session_fill_t cb_session_fill_4;
    negotiation_cb_session_attributes_t cb_session_attributes;
    negotiation_cb_accept_audio_t cb_accept_audio;
    negotiation_cb_accept_video_t cb_accept_video;
    negotiation_cb_accept_other_t cb_accept_other;
    negotiation_cb_spare_t cb_spare_1;
    negotiation_cb_spare_t cb_spare_2;
    negotiation_cb_other_port_t cb_other_port;
} negotiation_t;

/* One codec an endpoint offers (32 bytes). */
typedef struct endpoint_codec_t {
    int32_t payload;                /* payload number */
    uint32_t reserved;              /* not read by the library */
    char fmtp[ENDPOINT_FMTP_SIZE];  /* offered as an "fmtp" value when not empty; read within its size */
} endpoint_codec_t;

/* What negotiation_offer_text_for_endpoint offers; only read by the library. */
typedef struct endpoint_media_t {
    char addr[ENDPOINT_ADDR_SIZE]; /* address of the session-level c= line; read within its size */
    int32_t audio_port;
    int32_t video_port;
    uint32_t codec_count; /* valid entries of codecs; at most ENDPOINT_MAX_CODECS are read */
    endpoint_codec_t codecs[ENDPOINT_MAX_CODECS];
} endpoint_media_t;

/* ---- configuration ------------------------------------------------------ */

/* Creates the empty configuration (replacing none): 0, or -1 when it exists already or cannot be allocated. */
KESTRUM_PROTO2_API int negotiation_init(void);
/* Releases the configuration with its texts and payloads; does nothing without one. */
KESTRUM_PROTO2_API void negotiation_free(void);

/*
 * Text setters: take the text and release the one held before (unless it is the same
 * block). 0, or -1 without a configuration (the text then stays the caller's).
 */
KESTRUM_PROTO2_API int negotiation_set_o_username(char *text);
KESTRUM_PROTO2_API int negotiation_set_o_session_id(char *text);
KESTRUM_PROTO2_API int negotiation_set_o_session_version(char *text);
KESTRUM_PROTO2_API int negotiation_set_o_nettype(char *text);
KESTRUM_PROTO2_API int negotiation_set_o_addrtype(char *text);
KESTRUM_PROTO2_API int negotiation_set_o_addr(char *text);
KESTRUM_PROTO2_API int negotiation_set_c_nettype(char *text);
KESTRUM_PROTO2_API int negotiation_set_c_addrtype(char *text);
KESTRUM_PROTO2_API int negotiation_set_c_addr(char *text);
KESTRUM_PROTO2_API int negotiation_set_c_ttl(char *text);
KESTRUM_PROTO2_API int negotiation_set_c_addr_count(char *text);
KESTRUM_PROTO2_API int negotiation_set_audio_port(char *text);
KESTRUM_PROTO2_API int negotiation_set_video_port(char *text);

/* Callback setters: store the callback (NULL clears it; every slot is optional, see above). 0, or -1 without a configuration. */
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_1(negotiation_cb_session_fill_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_2(negotiation_cb_session_fill_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_3(negotiation_cb_session_fill_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_session_fill_4(negotiation_cb_session_fill_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_session_attributes(negotiation_cb_session_attributes_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_accept_audio(negotiation_cb_accept_audio_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_accept_video(negotiation_cb_accept_video_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_accept_other(negotiation_cb_accept_other_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_spare_1(negotiation_cb_spare_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_spare_2(negotiation_cb_spare_t cb);
KESTRUM_PROTO2_API int negotiation_set_cb_other_port(negotiation_cb_other_port_t cb);

/* ---- payload lists ------------------------------------------------------ */

/*
 * Appends an audio payload whose entry takes the nine texts (any may be NULL but the
 * payload number). 0, or -1 (nothing taken) without a configuration, without a payload
 * number or when allocation fails.
 */
KESTRUM_PROTO2_API int negotiation_add_audio_payload(char *payload, char *number_of_ports, char *proto,
                                                     char *c_nettype, char *c_addrtype, char *c_addr,
                                                     char *c_ttl, char *c_addr_count, char *a_rtpmap);
/* As negotiation_add_audio_payload (takes the texts) on the video list; a_fmtp is taken only when not empty. */
KESTRUM_PROTO2_API int negotiation_add_video_payload(char *payload, char *number_of_ports, char *proto,
                                                     char *c_nettype, char *c_addrtype, char *c_addr,
                                                     char *c_ttl, char *c_addr_count, char *a_rtpmap,
                                                     char *a_fmtp);
/* As negotiation_add_audio_payload (takes the texts) on the list of other media types. */
KESTRUM_PROTO2_API int negotiation_add_other_payload(char *payload, char *number_of_ports, char *proto,
                                                     char *c_nettype, char *c_addrtype, char *c_addr,
                                                     char *c_ttl, char *c_addr_count, char *a_rtpmap);
/* Empty the audio / video / other list (the list stays usable): 0, or -1 without a configuration. */
KESTRUM_PROTO2_API int negotiation_remove_audio_payloads(void);
KESTRUM_PROTO2_API int negotiation_remove_video_payloads(void);
KESTRUM_PROTO2_API int negotiation_remove_other_payloads(void);
/* Empties the audio, video and other lists; does nothing without a configuration. */
KESTRUM_PROTO2_API void negotiation_remove_all_payloads(void);
/*
 * Lends the first entry of the audio / video / other list whose payload number text equals
 * payload exactly ("10" does not find "101"); NULL when none, for NULL or without a
 * configuration. The entry stays the configuration's.
 */
KESTRUM_PROTO2_API payload_t *negotiation_find_audio_payload(const char *payload);
KESTRUM_PROTO2_API payload_t *negotiation_find_video_payload(const char *payload);
KESTRUM_PROTO2_API payload_t *negotiation_find_other_payload(const char *payload);

/* Gives an entry with all ten texts NULL in *entry: 0, or -1 (and *entry NULL). */
KESTRUM_PROTO2_API int payload_init(payload_t **entry);
/* Releases the ten texts of an entry; does not take the entry record. NULL is harmless. */
KESTRUM_PROTO2_API void payload_free(payload_t *entry);

/* ---- negotiation context ------------------------------------------------ */

/* Gives an empty context in *ctx: 0, or -1 (and *ctx NULL). */
KESTRUM_PROTO2_API int negotiation_ctx_init(negotiation_ctx_t **ctx);
/* Releases the remote and local SDP the context holds; does not take the record (com_free it). NULL is harmless. */
KESTRUM_PROTO2_API void negotiation_ctx_free(negotiation_ctx_t *ctx);
/* Lends back the application pointer, or NULL for a NULL context. */
KESTRUM_PROTO2_API void *negotiation_ctx_get_app(negotiation_ctx_t *ctx);
/* Stores the application pointer (never read or released): 0, or -1 for a NULL context. */
KESTRUM_PROTO2_API int negotiation_ctx_set_app(negotiation_ctx_t *ctx, void *application);
/* Lends the remote SDP (the context owns it), or NULL. */
KESTRUM_PROTO2_API sdp_message_t *negotiation_ctx_get_remote_sdp(negotiation_ctx_t *ctx);
/*
 * Takes sdp as the remote SDP: 0, or -1 for a NULL context (sdp stays the caller's). An SDP
 * stored before is not released (get it out first; setting NULL hands ownership back).
 */
KESTRUM_PROTO2_API int negotiation_ctx_set_remote_sdp(negotiation_ctx_t *ctx, sdp_message_t *sdp);
/* Lends the local SDP (the context owns it), or NULL. */
KESTRUM_PROTO2_API sdp_message_t *negotiation_ctx_get_local_sdp(negotiation_ctx_t *ctx);
/* As negotiation_ctx_set_remote_sdp (takes sdp) for the local SDP. */
KESTRUM_PROTO2_API int negotiation_ctx_set_local_sdp(negotiation_ctx_t *ctx, sdp_message_t *sdp);

/* ---- answering an offer ------------------------------------------------- */

/*
 * Answers the context's remote SDP. 200: the context takes the answer as its local SDP (one
 * stored before is not released: get it out first); 406: the offer's version does not begin with
 * "0"; 415: no offered media line could be accepted; -1: no context, no remote SDP, no
 * configuration, an offer without a t= line or a media line without a type, or an allocation
 * failure. On any result but 200 the context is unchanged.
 */
KESTRUM_PROTO2_API int negotiation_answer(negotiation_ctx_t *ctx);
/*
 * Adds the session-level lines of an answer to offer (lent) into *answer (v=, o=, s=, the
 * fill callbacks, c=, t=, the attributes callback), copying every text. 0, or -1 (lines added so stay).
 */
KESTRUM_PROTO2_API int negotiation_answer_session(negotiation_ctx_t *ctx, sdp_message_t *offer,
                                                  sdp_message_t **answer);
/*
 * Adds one media line to *answer per media line of offer (lent), with port "0" and the accepted
 * payloads (at most one audio and one video payload in all). 0, or -1 (lines added so stay).
 */
KESTRUM_PROTO2_API int negotiation_answer_media(negotiation_ctx_t *ctx, sdp_message_t *offer,
                                                sdp_message_t **answer);
/*
 * Lends the value of the "fmtp" attribute that media line media_pos of sdp gives for its payload at
 * payload_pos (the attribute's own text, whose first token is that payload), or NULL.
 */
KESTRUM_PROTO2_API char *negotiation_find_fmtp(sdp_message_t *sdp, int media_pos, int payload_pos);

/* ---- building offers ---------------------------------------------------- */

/*
 * Gives an offer of every configured audio and video payload in *offer; copies the port texts
 * (each needed only when its list is not empty). 0; -1 with *offer NULL
 * when nothing could be built (no configuration, a needed port missing, allocation failure);
 * -1 with the partly built object in *offer (the caller releases it) when a line cannot be
 * added. ctx is only handed to the callbacks.
 */
KESTRUM_PROTO2_API int negotiation_make_offer(negotiation_ctx_t *ctx, sdp_message_t **offer,
                                              const char *audio_port, const char *video_port);
/*
 * Gives the text of an offer of every configured audio and video payload on the configured
 * ports (release it with com_free), with t=0 0 and the configured session-level c= line when a
 * connection network type is configured; NULL without a configuration, when both lists are
 * empty or on any failure.
 */
KESTRUM_PROTO2_API char *negotiation_offer_text(void);
/*
 * Gives the text of an offer of the configured payloads the endpoint (lent) lists (in its
 * order, only payload numbers of the fixed table) on its ports, with a session-level c= line on
 * its address when a connection network type is configured (release it with com_free); NULL for
 * NULL, without a configuration, when both lists are empty or on any failure.
 */
KESTRUM_PROTO2_API char *negotiation_offer_text_for_endpoint(const endpoint_media_t *endpoint);
/* The number of a payload text of the fixed table ("8", "0", "4", "15", "18", "3", "99", "100", "130", "102", "31", "34", "98", "101"), or -1. */
KESTRUM_PROTO2_API int payload_number_from_text(const char *text);

/* ---- hold --------------------------------------------------------------- */

/*
 * Puts the media of sdp on hold: every "recvonly" and "sendrecv" attribute (session and media
 * level) becomes "sendonly" ("inactive" stays), and a session-level "sendonly" is added when
 * some media line (or the session) would otherwise keep no direction. 0, or -1 when that
 * attribute cannot be added (the renames are done).
 */
KESTRUM_PROTO2_API int negotiation_put_on_hold(sdp_message_t *sdp);
/* Takes the media of sdp off hold: every "sendonly" and "recvonly" attribute becomes "sendrecv". Always 0 (NULL: nothing). */
KESTRUM_PROTO2_API int negotiation_take_off_hold(sdp_message_t *sdp);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_NEGOTIATION_H */
