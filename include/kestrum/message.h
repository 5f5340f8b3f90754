/*
 * Kestrum message library: SIP message records (RFC 3261), their parser,
 * printer, clone, free and compare operations, and builders.
 *
 * Ownership (takes, copies, lends, gives as comlib.h defines them): every
 * text field is its own block from com_alloc/com_strdup and may be replaced
 * by the caller (com_free the old text first). init operations give a
 * record; free operations release what a record owns but do not take the
 * record itself, which the caller releases with com_free. Free operations
 * accept NULL. Texts and records passed in are lent unless a comment says
 * the operation copies or takes them.
 */
#ifndef KESTRUM_MESSAGE_H
#define KESTRUM_MESSAGE_H

#include <stddef.h>

#include <kestrum/comlib.h>
#include <kestrum/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A generic parameter (";name=value") or URI header ("name=value"). */
typedef struct sip_param_t {
    char *name;
    char *value; /* NULL when the parameter has no value */
} sip_param_t;

/* A URI. For a scheme other than sip/sips only scheme and opaque are set. */
typedef struct sip_url_t {
    char *scheme;   /* "sip", "sips", "tel", ... */
    char *user;     /* NULL when absent */
    char *password; /* NULL when absent */
    char *host;     /* IPv6 references keep their brackets */
    char *port;     /* NULL when absent */
    list_t params;  /* sip_param_t *: URI parameters in order */
    list_t headers; /* sip_param_t *: "?name=value&..." in order */
    char *opaque;   /* whole text of a URI that is not sip/sips, else NULL */
} sip_url_t;

/* name-addr or addr-spec with header parameters: From, To, Route, Record-Route, Contact. */
typedef struct sip_from_t {
    char *display_name; /* as received, quotes and escapes kept; NULL when absent; "*" for Contact: * */
    sip_url_t *url;     /* NULL only for Contact: * */
    list_t params;      /* sip_param_t *: header parameters such as tag */
} sip_from_t;
typedef sip_from_t sip_to_t;
typedef sip_from_t sip_route_t;
typedef sip_from_t sip_record_route_t;
typedef sip_from_t sip_contact_t;

/* One Via value. */
typedef struct sip_via_t {
    char *version;  /* "2.0" */
    char *protocol; /* "UDP", "TCP", ... */
    char *host;     /* IPv6 references keep their brackets */
    char *port;     /* NULL when absent */
    char *comment;  /* NULL when absent */
    list_t params;  /* sip_param_t *: branch, received, rport, maddr, ... */
} sip_via_t;

/* Call-ID: number "@" host. */
typedef struct sip_call_id_t {
    char *number;
    char *host; /* NULL when there is no "@host" */
} sip_call_id_t;

/* CSeq: number and method. */
typedef struct sip_cseq_t {
    char *number;
    char *method;
} sip_cseq_t;

/* Any header the message record does not interpret, kept as text. */
typedef struct sip_header_t {
    char *name;  /* as received */
    char *value; /* unfolded, trimmed */
} sip_header_t;

/* A SIP request or response. */
typedef struct sip_message_t {
    char *sip_method;    /* NULL in a response */
    char *sip_version;   /* "SIP/2.0" */
    sip_url_t *req_uri;  /* NULL in a response */
    char *status_code;   /* text, NULL in a request */
    char *reason_phrase; /* NULL in a request; may be empty */
    list_t vias;          /* sip_via_t *, top first */
    list_t routes;        /* sip_route_t * */
    list_t record_routes; /* sip_record_route_t * */
    list_t contacts;      /* sip_contact_t * */
    sip_from_t *from;        /* NULL when absent */
    sip_to_t *to;            /* NULL when absent */
    sip_call_id_t *call_id;  /* NULL when absent */
    sip_cseq_t *cseq;        /* NULL when absent */
    list_t headers;     /* sip_header_t *: every other header in received order (not Content-Length) */
    char *body;         /* NUL-terminated copy of the body, NULL when none */
    size_t body_length; /* bytes of body without the terminator */
} sip_message_t;

/* ---- whole messages ----------------------------------------------------- */

/* Prepares the parser's tables; called once by global_init, safe to call again. Returns 0. */
KESTRUM_PROTO1_API int parser_init(void);

/* Gives an empty message (all lists exist) in *msg. 0, or -1 with *msg NULL. */
KESTRUM_PROTO1_API int message_init(sip_message_t **msg);
/* Releases everything the message owns; does not take the record (com_free it). NULL is harmless. */
KESTRUM_PROTO1_API void message_free(sip_message_t *msg);
/* Gives a deep copy of msg in *copy. 0, or -1 with *copy NULL. */
KESTRUM_PROTO1_API int message_clone(const sip_message_t *msg, sip_message_t **copy);

/*
 * Parses one SIP message from NUL-terminated text (lent) into an empty record
 * from message_init, which copies what it keeps. 0, or -1 when the text is not one well-formed message (the
 * record may then hold a partial result; release it with message_free).
 * CRLFs before the start line are skipped. A second From, To, Call-ID or
 * CSeq is an error; a missing one leaves its field NULL. Content-Length may
 * be smaller than the bytes after the blank line (the body is cut), never
 * larger. A NUL, or a CR or LF that does not fold a line, in the header
 * section is an error, except a quoted-pair holding a NUL, which is dropped
 * from the text (no C text can carry it).
 */
KESTRUM_PROTO1_API int message_parse(sip_message_t *msg, const char *text);
/* As message_parse, over length bytes that need not be NUL-terminated (NUL bytes inside are data). */
KESTRUM_PROTO1_API int message_parse_buffer(sip_message_t *msg, const char *buffer, size_t length);
/*
 * For stream transports: the byte length of the first complete message in
 * buffer (headers, blank line and Content-Length bytes of body; without a
 * Content-Length the body is empty), 0 when more bytes are needed, -1 when
 * the bytes cannot start a SIP message (a broken start line, an unusable
 * Content-Length). A leading keep-alive CRLF (RFC 5626) is a frame of its
 * own: 2 for "\r\n", 1 for a bare "\n". The answer depends only on the bytes
 * up to the end of the frame, so feeding more bytes never changes it. The
 * caller bounds how much it buffers while the answer is 0.
 */
KESTRUM_PROTO1_API long message_frame_length(const char *buffer, size_t length);
/*
 * Gives the message printed as a new NUL-terminated text in *text (release it
 * with com_free) of *length bytes (length may be NULL). Long header
 * names in this order: Via, Route, Record-Route (one line per value), From,
 * To, Call-ID, CSeq, Contact (one line per value), the other headers as
 * kept, and a Content-Length computed from body_length; then the body.
 * 0, or -1 (with *text NULL) when the message has
 * no start line (no method and Request-URI, no status code) or allocation fails.
 */
KESTRUM_PROTO1_API int message_to_str(const sip_message_t *msg, char **text, size_t *length);

/* ---- builders (each copies its text arguments, or parses them into records of its own) */

/* Sets the request method (copies method; makes the message a request). 0 or -1. */
KESTRUM_PROTO1_API int message_set_method(sip_message_t *msg, const char *method);
/* Sets the SIP version text, normally "SIP/2.0" (copies it). 0 or -1. */
KESTRUM_PROTO1_API int message_set_version(sip_message_t *msg, const char *version);
/* Parses uri into a Request-URI of the message's own (copies it). 0, or -1 when it does not parse. */
KESTRUM_PROTO1_API int message_set_uri(sip_message_t *msg, const char *uri);
/* Sets the status code text (copies code; makes the message a response). 0 or -1. */
KESTRUM_PROTO1_API int message_set_status_code(sip_message_t *msg, const char *code);
/* Sets the reason phrase (copies it). 0 or -1. */
KESTRUM_PROTO1_API int message_set_reason_phrase(sip_message_t *msg, const char *reason);
/* Parses a From header value (copies it) and replaces the message's From. 0 or -1. */
KESTRUM_PROTO1_API int message_set_from(sip_message_t *msg, const char *value);
/* Parses a To header value (copies it) and replaces the message's To. 0 or -1. */
KESTRUM_PROTO1_API int message_set_to(sip_message_t *msg, const char *value);
/* Parses a Call-ID value (copies it) and replaces the message's Call-ID. 0 or -1. */
KESTRUM_PROTO1_API int message_set_call_id(sip_message_t *msg, const char *value);
/* Parses a CSeq value ("number METHOD", copied) and replaces the message's CSeq. 0 or -1. */
KESTRUM_PROTO1_API int message_set_cseq(sip_message_t *msg, const char *value);
/* Parses one or more comma-separated Via values and appends copies of them. 0 or -1. */
KESTRUM_PROTO1_API int message_append_via(sip_message_t *msg, const char *value);
/* Parses Route values and appends copies of them. 0 or -1. */
KESTRUM_PROTO1_API int message_append_route(sip_message_t *msg, const char *value);
/* Parses Record-Route values and appends copies of them. 0 or -1. */
KESTRUM_PROTO1_API int message_append_record_route(sip_message_t *msg, const char *value);
/* Parses Contact values and appends copies of them. 0 or -1. */
KESTRUM_PROTO1_API int message_append_contact(sip_message_t *msg, const char *value);
/*
 * Appends a header (copies name and value). A name the record interprets
 * (Via, Route, Record-Route, Contact, From, To, Call-ID, CSeq, also in
 * compact form) is parsed into its field instead; Content-Length is refused,
 * as is a name that is not a token or a value holding CR, LF or NUL. 0 or -1.
 */
KESTRUM_PROTO1_API int message_append_header(sip_message_t *msg, const char *name, const char *value);
/* Lends the pos-th (from 0) uninterpreted header named name (case-insensitive, compact forms equal). 0, else -1 and NULL. */
KESTRUM_PROTO1_API int message_get_header(const sip_message_t *msg, const char *name, int pos, sip_header_t **header);
/* Replaces the body: copies length bytes of data and a NUL (NULL data clears it). 0 or -1. */
KESTRUM_PROTO1_API int message_set_body(sip_message_t *msg, const char *data, size_t length);

/* ---- getters: each lends the entry: 0 when found, -1 and *out NULL when not ---- */

/* Lends the pos-th Via (0 is the top one). */
KESTRUM_PROTO1_API int message_get_via(const sip_message_t *msg, int pos, sip_via_t **out);
/* Lends the pos-th Route. */
KESTRUM_PROTO1_API int message_get_route(const sip_message_t *msg, int pos, sip_route_t **out);
/* Lends the pos-th Record-Route. */
KESTRUM_PROTO1_API int message_get_record_route(const sip_message_t *msg, int pos, sip_record_route_t **out);
/* Lends the pos-th Contact. */
KESTRUM_PROTO1_API int message_get_contact(const sip_message_t *msg, int pos, sip_contact_t **out);

/* ---- per-header operations ---------------------------------------------------
 * <h>_init(&h): gives an empty record (0 / -1).
 * <h>_parse(h, text): parses a header value into an empty record, which copies what it keeps (0 / -1).
 * <h>_to_str(h, &text): gives the printed value as a new text (0 / -1).
 * <h>_clone(h, &copy): gives a deep copy (0 / -1, *copy NULL on failure).
 * <h>_free(h): releases the contents; does not take the record (com_free it); NULL is harmless.
 */

/* Gives an empty URI. */
KESTRUM_PROTO1_API int url_init(sip_url_t **url);
/* Parses a URI ("sip:user:pw@host:port;params?headers", or any other scheme as opaque text). */
KESTRUM_PROTO1_API int url_parse(sip_url_t *url, const char *text);
/* Gives the printed URI. */
KESTRUM_PROTO1_API int url_to_str(const sip_url_t *url, char **text);
/* Gives a deep copy of a URI. */
KESTRUM_PROTO1_API int url_clone(const sip_url_t *url, sip_url_t **copy);
/* Releases a URI's contents (not the record). */
KESTRUM_PROTO1_API void url_free(sip_url_t *url);

/* Gives an empty From. */
KESTRUM_PROTO1_API int from_init(sip_from_t **from);
/* Parses a From value (name-addr or addr-spec, then parameters). */
KESTRUM_PROTO1_API int from_parse(sip_from_t *from, const char *text);
/* Gives the printed From value. */
KESTRUM_PROTO1_API int from_to_str(const sip_from_t *from, char **text);
/* Gives a deep copy of a From (also serves To, Route, Record-Route and Contact records). */
KESTRUM_PROTO1_API int from_clone(const sip_from_t *from, sip_from_t **copy);
/* Releases a From's contents, not the record (interchangeable with to_free). */
KESTRUM_PROTO1_API void from_free(sip_from_t *from);
/*
 * 0 when both URLs have the same user (exact), host (ignoring case) and port
 * text, and their "tag" parameters are equal where both have one; else -1.
 */
KESTRUM_PROTO1_API int from_compare(const sip_from_t *a, const sip_from_t *b);

/* Gives an empty To. */
KESTRUM_PROTO1_API int to_init(sip_to_t **to);
/* Parses a To value. */
KESTRUM_PROTO1_API int to_parse(sip_to_t *to, const char *text);
/* Gives the printed To value. */
KESTRUM_PROTO1_API int to_to_str(const sip_to_t *to, char **text);
/* Gives a deep copy of a To. */
KESTRUM_PROTO1_API int to_clone(const sip_to_t *to, sip_to_t **copy);
/* Releases a To's contents (not the record). */
KESTRUM_PROTO1_API void to_free(sip_to_t *to);

/* Gives an empty Contact. */
KESTRUM_PROTO1_API int contact_init(sip_contact_t **contact);
/* Parses one Contact value ("*" included). */
KESTRUM_PROTO1_API int contact_parse(sip_contact_t *contact, const char *text);
/* Gives the printed Contact value. */
KESTRUM_PROTO1_API int contact_to_str(const sip_contact_t *contact, char **text);
/* Gives a deep copy of a Contact. */
KESTRUM_PROTO1_API int contact_clone(const sip_contact_t *contact, sip_contact_t **copy);
/* Releases a Contact's contents (not the record). */
KESTRUM_PROTO1_API void contact_free(sip_contact_t *contact);

/* Gives an empty Route. */
KESTRUM_PROTO1_API int route_init(sip_route_t **route);
/* Parses one Route value. */
KESTRUM_PROTO1_API int route_parse(sip_route_t *route, const char *text);
/* Gives the printed Route value. */
KESTRUM_PROTO1_API int route_to_str(const sip_route_t *route, char **text);
/* Gives a deep copy of a Route. */
KESTRUM_PROTO1_API int route_clone(const sip_route_t *route, sip_route_t **copy);
/* Releases a Route's contents (not the record). */
KESTRUM_PROTO1_API void route_free(sip_route_t *route);

/* Gives an empty Record-Route. */
KESTRUM_PROTO1_API int record_route_init(sip_record_route_t **rr);
/* Parses one Record-Route value. */
KESTRUM_PROTO1_API int record_route_parse(sip_record_route_t *rr, const char *text);
/* Gives the printed Record-Route value. */
KESTRUM_PROTO1_API int record_route_to_str(const sip_record_route_t *rr, char **text);
/* Gives a deep copy of a Record-Route. */
KESTRUM_PROTO1_API int record_route_clone(const sip_record_route_t *rr, sip_record_route_t **copy);
/* Releases a Record-Route's contents (not the record). */
KESTRUM_PROTO1_API void record_route_free(sip_record_route_t *rr);

/* Gives an empty Via. */
KESTRUM_PROTO1_API int via_init(sip_via_t **via);
/* Parses one Via value ("SIP/2.0/UDP host:port;params (comment)"). */
KESTRUM_PROTO1_API int via_parse(sip_via_t *via, const char *text);
/* Gives the printed Via value. */
KESTRUM_PROTO1_API int via_to_str(const sip_via_t *via, char **text);
/* Gives a deep copy of a Via. */
KESTRUM_PROTO1_API int via_clone(const sip_via_t *via, sip_via_t **copy);
/* Releases a Via's contents (not the record). */
KESTRUM_PROTO1_API void via_free(sip_via_t *via);
/* Lends the Via's transport text ("UDP"), or NULL. */
KESTRUM_PROTO1_API char *via_get_protocol(const sip_via_t *via);

/* Gives an empty Call-ID. */
KESTRUM_PROTO1_API int call_id_init(sip_call_id_t **call_id);
/* Parses a Call-ID value ("number@host" or "number"). */
KESTRUM_PROTO1_API int call_id_parse(sip_call_id_t *call_id, const char *text);
/* Gives the printed Call-ID value. */
KESTRUM_PROTO1_API int call_id_to_str(const sip_call_id_t *call_id, char **text);
/* Gives a deep copy of a Call-ID. */
KESTRUM_PROTO1_API int call_id_clone(const sip_call_id_t *call_id, sip_call_id_t **copy);
/* Releases a Call-ID's contents (not the record). */
KESTRUM_PROTO1_API void call_id_free(sip_call_id_t *call_id);
/* Lends the Call-ID's number text, or NULL. */
KESTRUM_PROTO1_API char *call_id_get_number(const sip_call_id_t *call_id);
/* Lends the Call-ID's host text, or NULL when it has none. */
KESTRUM_PROTO1_API char *call_id_get_host(const sip_call_id_t *call_id);

/* Gives an empty CSeq. */
KESTRUM_PROTO1_API int cseq_init(sip_cseq_t **cseq);
/* Parses a CSeq value ("314159 INVITE"). */
KESTRUM_PROTO1_API int cseq_parse(sip_cseq_t *cseq, const char *text);
/* Gives the printed CSeq value. */
KESTRUM_PROTO1_API int cseq_to_str(const sip_cseq_t *cseq, char **text);
/* Gives a deep copy of a CSeq. */
KESTRUM_PROTO1_API int cseq_clone(const sip_cseq_t *cseq, sip_cseq_t **copy);
/* Releases a CSeq's contents (not the record). */
KESTRUM_PROTO1_API void cseq_free(sip_cseq_t *cseq);

/* ---- parameters ----------------------------------------------------------- */

/* Appends a parameter that copies name and value (value may be NULL). 0 or -1. */
KESTRUM_PROTO1_API int param_add(list_t *params, const char *name, const char *value);
/* Lends the first parameter named name (case-insensitive). 0 when found, else -1 and *param NULL. */
KESTRUM_PROTO1_API int param_get_byname(const list_t *params, const char *name, sip_param_t **param);
/* Releases a parameter's name and value; does not take the record (list_special_free does). */
KESTRUM_PROTO1_API void param_free(sip_param_t *param);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_MESSAGE_H */
