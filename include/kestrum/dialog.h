/*
 * Kestrum — SIP dialogs (RFC 3261 section 12).
 *
 * A dialog_t holds what one side of a dialog remembers between transactions:
 * the Call-ID, the local and remote tags, the route set, the CSeq numbers,
 * the two party headers and the remote target. The library keeps no table of
 * dialogs and no transaction touches one: the application makes them from
 * the messages of its transactions, keeps them, reads their fields directly,
 * matches later messages against them and updates them.
 *
 * Life cycle (ownership words as comlib.h defines them): dialog_init_as_uac
 * or dialog_init_as_uas gives a record; dialog_free releases what it owns but
 * does not take the record, which the caller releases with com_free. Every
 * message passed in is lent; a dialog copies what it keeps of it.
 *
 * The operations acquire no lock; a dialog is used by one thread at a time.
 * The number of live dialogs is kept process-wide (atomically) and printed
 * by debug_print_counts.
 */
#ifndef KESTRUM_DIALOG_H
#define KESTRUM_DIALOG_H

#include <stdint.h>

#include <kestrum/comlib.h>
#include <kestrum/export.h>
#include <kestrum/message.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Dialog states; they continue the numbering of the transaction states. */
enum {
    DIALOG_EARLY = 21,    /* made from a response that is not 2xx, until a 2xx confirms it */
    DIALOG_CONFIRMED = 22 /* made or updated from a 2xx response */
};

/* Dialog types. */
enum {
    DIALOG_TYPE_CALLER = 0, /* made by dialog_init_as_uac */
    DIALOG_TYPE_CALLEE = 1  /* made by dialog_init_as_uas */
};

/* Size of the call_id_host buffer: at most 55 characters and the terminator. */
#define DIALOG_CALL_ID_HOST_SIZE 56

/*
 * One side of a dialog. Every pointer belongs to the record and is released
 * by dialog_free. "Local" is this side, "remote" the peer, whichever side
 * made the dialog.
 */
typedef struct dialog_t {
    char *call_id;                 /* Call-ID text ("number@host" or "number") */
    char *local_tag;               /* this side's tag; always set on a live dialog */
    char *remote_tag;              /* the peer's tag, NULL when the peer sent none */
    list_t *route_set;             /* sip_record_route_t *, in the response's Record-Route order (a callee's requests
                                      traverse it first to last, a caller's last to first); never NULL on a live dialog */
    int32_t local_cseq;            /* caller: CSeq number of the creating response; callee: -1 */
    int32_t remote_cseq;           /* caller: -1; callee: CSeq number of the peer's last request */
    sip_to_t *remote_uri;          /* the peer's party header (clone) */
    sip_from_t *local_uri;         /* this side's party header (clone) */
    sip_contact_t *remote_contact; /* remote target (first Contact, clone), NULL when none */
    int32_t spare_1;               /* -1 at creation, not used by the library */
    int32_t type;                  /* DIALOG_TYPE_CALLER or DIALOG_TYPE_CALLEE */
    int32_t state;                 /* DIALOG_EARLY, DIALOG_CONFIRMED or any value set by dialog_set_state */
    int32_t spare_2;               /* 0 at creation, not used by the library */
    int32_t created;               /* creation time, whole seconds of the library clock */
    int32_t spare_3;               /* -1 at creation, not used by the library */
    int32_t initiator;             /* 1 when made as caller, 0 as callee */
    int32_t call_id_number;        /* number part of the Call-ID read like atoi (0 without leading digits) */
    char call_id_host[DIALOG_CALL_ID_HOST_SIZE]; /* host part of the Call-ID, cut at 55 characters; "" when none */
} dialog_t;

/* ---- creation and release ------------------------------------------------ */

/*
 * Gives a dialog as the caller, copied from a response (lent) to a request this
 * side sent (its From is this side, its To the peer). 0 with *out set; -1 with *out
 * NULL when the response lacks a To tag, a From tag, a Call-ID or a CSeq, or
 * an allocation fails. State DIALOG_CONFIRMED for a 2xx, else DIALOG_EARLY.
 * The route set holds the response's Record-Route entries in the order they
 * stand in the response (as for the callee): a caller builds the Route
 * headers of its requests from the last entry to the first (RFC 3261
 * 12.1.2). The remote target is the response's first Contact.
 */
KESTRUM_PROTO2_API int dialog_init_as_uac(dialog_t **out, const sip_message_t *response);

/*
 * Gives a dialog as the callee, copied from a received request and the response
 * this side sends to it (both lent), which must carry this side's To tag. 0 with *out set; -1
 * with *out NULL when the request is NULL, the response lacks a To tag, a
 * From, a Call-ID or a CSeq, or an allocation fails. A From without tag gives a NULL remote_tag.
 * The route set is the response's Record-Route in order; the remote target
 * is the request's first Contact.
 */
KESTRUM_PROTO2_API int dialog_init_as_uas(dialog_t **out, const sip_message_t *request,
                                          const sip_message_t *response);

/*
 * Releases everything the dialog owns and lowers the live count; does not
 * take the record (release it with com_free). NULL, or a record already
 * released, is ignored.
 */
KESTRUM_PROTO2_API void dialog_free(dialog_t *dialog);

/* ---- matching -------------------------------------------------------------- */

/*
 * Whether a response (lent) to a request this side sent belongs to the dialog: same
 * Call-ID, From tag equal to local_tag, To tag equal to remote_tag (a To tag
 * never matches a dialog without remote tag); with neither tag, From and To
 * equal to local_uri and remote_uri. 0 when it belongs, -1 when not (also
 * for a NULL argument or a message without Call-ID, From or To).
 */
KESTRUM_PROTO2_API int dialog_match_as_uac(const dialog_t *dialog, const sip_message_t *message);

/*
 * Whether a request (lent) received from the peer belongs to the dialog: same
 * Call-ID, a local tag present, and From tag equal to remote_tag; on a
 * dialog without remote tag, From and To equal to remote_uri and local_uri.
 * 0 when it belongs, -1 when not (also for a NULL argument or a request
 * without Call-ID, From or To).
 */
KESTRUM_PROTO2_API int dialog_match_as_uas(const dialog_t *dialog, const sip_message_t *request);

/* ---- updates ---------------------------------------------------------------- */

/*
 * Brings the dialog up to date from a response (lent) to a request this side
 * sent: the remote target becomes a copy of its first Contact (none when it has
 * none); an early dialog with an empty route set copies its Record-Route (in response order, as
 * at creation); a 2xx confirms the dialog. 0, or -1 when a copy fails or an
 * argument is NULL, in which case the dialog is left unchanged.
 */
KESTRUM_PROTO2_API int dialog_update_as_uac(dialog_t *dialog, const sip_message_t *response);

/*
 * Replaces the remote tag with a copy of the response's To tag (NULL when its
 * To has none; the response is lent). 0, or -1 when the copy fails, the response has no To or an argument
 * is NULL; the tag held is then kept.
 */
KESTRUM_PROTO2_API int dialog_update_tag_as_uac(dialog_t *dialog, const sip_message_t *response);

/*
 * Target refresh: the remote target becomes a copy of the message's (lent) first
 * Contact, or none when the message has no Contact. 0, or -1 when the copy
 * fails or an argument is NULL; the target held is then kept.
 */
KESTRUM_PROTO2_API int dialog_update_contact(dialog_t *dialog, const sip_message_t *message);

/*
 * Stores the CSeq number of a request received from the peer in remote_cseq,
 * whatever the number held (a lower number replaces a higher one). 0, or -1
 * when the request has no CSeq or an argument is NULL (nothing changes).
 */
KESTRUM_PROTO2_API int dialog_update_cseq_as_uas(dialog_t *dialog, const sip_message_t *request);

/* Stores any value in the dialog's state. A NULL dialog is ignored. */
KESTRUM_PROTO2_API void dialog_set_state(dialog_t *dialog, int32_t state);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_DIALOG_H */
