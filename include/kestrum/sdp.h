/*
 * Kestrum SDP records (RFC 4566): parser, printer, clone, and the setters and
 * getters the negotiation uses. Part of the message library.
 *
 * Ownership words as comlib.h defines them. Setters take the texts they are
 * given (blocks from com_alloc or com_strdup), also when they fail: a
 * failing setter releases them. A setter
 * fails for a missing position, a NULL required text (such as a copy that
 * could not be made), or a text the line could not carry and parse back: a
 * line break anywhere, an empty word or a blank inside a word (types, ports,
 * protocols, payloads, addresses, times, origin fields), '/' in a port or an
 * address part, ':' in an attribute name. Getters lend the object's own
 * text (valid until the object changes), or NULL past the end. A media position of -1 means the session level.
 */
#ifndef KESTRUM_SDP_H
#define KESTRUM_SDP_H

#include <kestrum/comlib.h>
#include <kestrum/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* c= line. */
typedef struct sdp_connection_t {
    char *nettype;  /* "IN" */
    char *addrtype; /* "IP4" / "IP6" */
    char *addr;
    char *ttl;   /* NULL when absent */
    char *count; /* NULL when absent */
} sdp_connection_t;

/* t= line with its r= lines. */
typedef struct sdp_time_t {
    char *start;
    char *stop;
    list_t repeats; /* char *: the text of each r= line */
} sdp_time_t;

/* b= line. */
typedef struct sdp_bandwidth_t {
    char *type;
    char *value;
} sdp_bandwidth_t;

/* a= line. */
typedef struct sdp_attribute_t {
    char *name;
    char *value; /* NULL for a property attribute such as sendonly */
} sdp_attribute_t;

/* m= section. */
typedef struct sdp_media_t {
    char *type;  /* "audio", "video", ... */
    char *port;  /* the caller may replace this text */
    char *nports; /* NULL when absent */
    char *proto; /* "RTP/AVP" */
    list_t payloads;    /* char *: format list */
    char *information;  /* i=, NULL when absent */
    list_t connections; /* sdp_connection_t * */
    list_t bandwidths;  /* sdp_bandwidth_t * */
    char *key;          /* k=, NULL when absent */
    list_t attributes;  /* sdp_attribute_t * */
} sdp_media_t;

/* A whole session description. */
typedef struct sdp_message_t {
    char *version; /* v= */
    char *origin_username;
    char *origin_session_id;
    char *origin_session_version;
    char *origin_nettype;
    char *origin_addrtype;
    char *origin_addr;
    char *session_name; /* s= */
    char *information;  /* i= */
    char *uri;          /* u= */
    list_t emails;      /* char *: e= */
    list_t phones;      /* char *: p= */
    list_t connections; /* sdp_connection_t *: session-level c= */
    list_t bandwidths;  /* sdp_bandwidth_t * */
    list_t times;       /* sdp_time_t * */
    char *zone;         /* z= */
    char *key;          /* k= */
    list_t attributes;  /* sdp_attribute_t *: session level */
    list_t media;       /* sdp_media_t * */
} sdp_message_t;

/* Gives an empty SDP object in *sdp. 0, or -1 with *sdp NULL. */
KESTRUM_PROTO1_API int sdp_init(sdp_message_t **sdp);
/* Releases everything the object owns; does not take the record (com_free it). NULL is harmless. */
KESTRUM_PROTO1_API void sdp_free(sdp_message_t *sdp);
/* Gives a deep copy of sdp in *copy. 0, or -1 with *copy NULL. */
KESTRUM_PROTO1_API int sdp_clone(const sdp_message_t *sdp, sdp_message_t **copy);
/*
 * Parses NUL-terminated SDP text (lent; CRLF or LF line ends). 0 replaces the
 * object's contents with copies; -1 (text that is not one SDP description) leaves the object as it was.
 */
KESTRUM_PROTO1_API int sdp_parse(sdp_message_t *sdp, const char *text);
/*
 * Gives the object printed as a new text in *text (CRLF line ends, RFC 4566
 * line order). 0, or -1 with *text NULL when allocation fails or a field written
 * straight into the records could not be parsed back (see the setters' rules).
 */
KESTRUM_PROTO1_API int sdp_to_str(const sdp_message_t *sdp, char **text);

/* Sets v= (takes version). 0 or -1. */
KESTRUM_PROTO1_API int sdp_version_set(sdp_message_t *sdp, char *version);
/* Sets the six fields of o= (takes the six texts). 0 or -1. */
KESTRUM_PROTO1_API int sdp_origin_set(sdp_message_t *sdp, char *username, char *session_id,
                                      char *session_version, char *nettype, char *addrtype, char *addr);
/* Sets s= (takes name). 0 or -1. */
KESTRUM_PROTO1_API int sdp_session_name_set(sdp_message_t *sdp, char *name);
/* Appends a t= line (takes start and stop). 0 or -1. */
KESTRUM_PROTO1_API int sdp_time_add(sdp_message_t *sdp, char *start, char *stop);
/*
 * Appends a c= line at media_pos (-1: session level), taking its five texts; ttl and count may be NULL
 * (an empty text counts as NULL). IP4 needs a ttl for a count; for IP6 a lone
 * suffix is the count, so IP6 has no ttl without a count. 0 or -1.
 */
KESTRUM_PROTO1_API int sdp_connection_add(sdp_message_t *sdp, int media_pos, char *nettype, char *addrtype,
                                          char *addr, char *ttl, char *count);
/* Appends an m= line, taking its four texts (nports may be NULL; an empty text counts as NULL). 0 or -1. */
KESTRUM_PROTO1_API int sdp_media_add(sdp_message_t *sdp, char *type, char *port, char *nports, char *proto);
/* Appends a payload format to the media line at media_pos (takes text). 0 or -1. */
KESTRUM_PROTO1_API int sdp_payload_add(sdp_message_t *sdp, int media_pos, char *text);
/* Appends an a= line at media_pos (-1: session level), taking name and value (may be NULL). 0 or -1. */
KESTRUM_PROTO1_API int sdp_attr_add(sdp_message_t *sdp, int media_pos, char *name, char *value);

/* Lends the start time of the time_pos-th t= line, or NULL. */
KESTRUM_PROTO1_API char *sdp_time_start_get(const sdp_message_t *sdp, int time_pos);
/* Lends the stop time of the time_pos-th t= line, or NULL. */
KESTRUM_PROTO1_API char *sdp_time_stop_get(const sdp_message_t *sdp, int time_pos);
/* Lends the media type of the media line at media_pos, or NULL. */
KESTRUM_PROTO1_API char *sdp_media_type_get(const sdp_message_t *sdp, int media_pos);
/* Lends the port text of the media line at media_pos, or NULL. */
KESTRUM_PROTO1_API char *sdp_media_port_get(const sdp_message_t *sdp, int media_pos);
/* Lends the port count text of the media line at media_pos, or NULL. */
KESTRUM_PROTO1_API char *sdp_media_nports_get(const sdp_message_t *sdp, int media_pos);
/* Lends the protocol text of the media line at media_pos, or NULL. */
KESTRUM_PROTO1_API char *sdp_media_proto_get(const sdp_message_t *sdp, int media_pos);
/* Lends the pos-th payload of the media line at media_pos, or NULL. */
KESTRUM_PROTO1_API char *sdp_payload_get(const sdp_message_t *sdp, int media_pos, int pos);
/* Lends the name of the pos-th attribute at media_pos (-1: session level), or NULL. */
KESTRUM_PROTO1_API char *sdp_attr_field_get(const sdp_message_t *sdp, int media_pos, int pos);
/* Lends the value of the pos-th attribute at media_pos (-1: session level), or NULL. */
KESTRUM_PROTO1_API char *sdp_attr_value_get(const sdp_message_t *sdp, int media_pos, int pos);
/* Non-zero when media_pos names no media line (past the last, below -1, NULL sdp); 0 for -1 (session level). */
KESTRUM_PROTO1_API int sdp_media_eol(const sdp_message_t *sdp, int media_pos);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_SDP_H */
