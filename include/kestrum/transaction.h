/*
 * Kestrum — the transaction record, the table-driven engine and the
 * matching rules of the lookup.
 *
 * A transaction is one RFC 3261 transaction of one of four kinds. It is made
 * by transaction_init (or stack_create_transaction), driven by events through
 * transaction_execute, and released by the application with transaction_free
 * and com_free, typically inside the kind's kill-transaction notice.
 * Ownership words (takes, copies, lends, gives) as comlib.h defines them.
 */
#ifndef KESTRUM_TRANSACTION_H
#define KESTRUM_TRANSACTION_H

#include <stdint.h>

#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/export.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transaction states, numbered through the four kinds so that a state alone tells the kind. */
typedef int32_t state_t;
enum {
    IC_IDLE = 0,
    IC_CALLING = 1,
    IC_PROCEEDING = 2,
    IC_COMPLETED = 3,
    IC_TERMINATED = 4,
    IS_IDLE = 5,
    IS_PROCEEDING = 6,
    IS_COMPLETED = 7,
    IS_CONFIRMED = 8,
    IS_TERMINATED = 9,
    NC_IDLE = 10,
    NC_TRYING = 11,
    NC_PROCEEDING = 12,
    NC_COMPLETED = 13,
    NC_TERMINATED = 14,
    NS_IDLE = 15,
    NS_TRYING = 16,
    NS_PROCEEDING = 17,
    NS_COMPLETED = 18,
    NS_TERMINATED = 19
};

/* Size of transaction_t.call_id_host: a Call-ID host longer than 51 characters is cut to its first 51. */
#define TXN_CALL_ID_HOST_SIZE 52

/* The per-kind context records (invite_client_t ... noninvite_server_t) are defined in kestrum/fsm.h. */
struct invite_client_t;
struct invite_server_t;
struct noninvite_client_t;
struct noninvite_server_t;

/* A transition action: runs for one (state, event type) pair; must not release the event record. */
typedef void (*transition_action_t)(transaction_t *transaction, sip_event_t *event);

/* One row of a transition table. */
typedef struct transition_t {
    state_t state;
    event_type_t type;
    transition_action_t action;
} transition_t;

/* A kind's transition table: rows (transition_t *) in the order they were added. */
typedef struct transition_table_t {
    list_t *rows;
} transition_table_t;

/* The transaction record. Fields in this order; read them directly, change them through the setters. */
struct transaction_t {
    void *application;            /* opaque pointer for the application */
    int32_t id;                   /* unique in the process, from 1 */
    sip_via_t *via;               /* owned copy of the top Via of the creating message */
    sip_from_t *from;             /* owned copy of its From */
    sip_to_t *to;                 /* owned copy of its To (NULL when it could not be copied) */
    sip_call_id_t *call_id;       /* owned copy of its Call-ID (or NULL) */
    sip_cseq_t *cseq;             /* owned copy of its CSeq (or NULL) */
    sip_message_t *request;       /* the transaction's request, owned; NULL until stored */
    sip_message_t *last_response; /* the last response, owned; NULL until stored */
    sip_message_t *ack;           /* the ACK, owned; NULL until stored */
    state_t state;
    int32_t birth;                /* creation time, seconds of the library clock */
    int32_t in_socket;            /* free for the application; never read by the library (the kit stores the connection of the request) */
    int32_t out_socket;           /* handed unchanged to the send callback (the kit stores the connection to answer on) */
    sip_stack_t *stack;           /* the owning stack (not owned) */
    txn_kind_t kind;
    struct invite_client_t *invite_client;       /* exactly the context of the transaction's kind is set */
    struct invite_server_t *invite_server;
    struct noninvite_client_t *noninvite_client;
    struct noninvite_server_t *noninvite_server;
    int32_t slot;                 /* index in its table */
    txn_kind_t table_kind;        /* kind of the table holding it */
    int32_t call_id_number;       /* the Call-ID number read like atoi */
    char call_id_host[TXN_CALL_ID_HOST_SIZE]; /* the Call-ID host (at most 51 characters), "" when none */
    /* Private to the library, after the documented fields: the "branch" of via, cached for the lookup. */
    const sip_via_t *lookup_via;  /* the Via the cache was made from */
    const char *lookup_branch;    /* its branch value ("" for a branch without value), NULL when none */
    int32_t lookup_branch_length;
    /* Private: under STACK_OPTION_PRINT_RESPONSE, the final response printed in place of last_response
       (printed_length bytes and a NUL; NULL when none). Re-sends parse it afresh. */
    int32_t printed_length;
    char *printed_response;
    /* Private: under STACK_OPTION_RELEASE_FROM_TO, the tags of the From and To copies an INVITE server
       transaction let go after its 2xx (the lookup still compares them with the ACK); NULL otherwise. */
    char *kept_tags;
};

/* ---- creation and release ------------------------------------------------------ */

/*
 * Gives a transaction of kind (outside 0..2 counts as 3) for stack from the message that starts it
 * (copies its top Via, From, To, Call-ID and CSeq; msg is lent), creates the kind's context and
 * registers it in the kind's table. 0 with *transaction set; -1 when allocation
 * fails, the message has no Via, the Via or From cannot be copied, the context cannot be made or the
 * table is full (nothing is left allocated; an id is consumed).
 */
KESTRUM_PROTO2_API int transaction_init(transaction_t **transaction, txn_kind_t kind, sip_stack_t *stack,
                                        sip_message_t *msg);
/*
 * Unregisters the transaction and releases everything it owns; does not take the record (com_free it).
 * 0, or -1 for NULL. Safe inside the transaction's kill-transaction notice.
 */
KESTRUM_PROTO2_API int transaction_free(transaction_t *transaction);
/* As transaction_free without unregistering it or lowering the live count. 0, or -1 for NULL. */
KESTRUM_PROTO2_API int transaction_free_detached(transaction_t *transaction);

/* ---- engine ----------------------------------------------------------------------- */

/*
 * Stamps the event with the transaction's table_kind and slot and appends it to its stack's FIFO, which
 * takes it: 0. -1 when it cannot be queued (NULL arguments, no stack, the FIFO cannot grow); the event
 * then stays the caller's.
 */
KESTRUM_PROTO2_API int transaction_add_event(transaction_t *transaction, sip_event_t *event);
/*
 * Takes the event, runs it through the transition table of the transaction's kind and releases it (and
 * its message when no action took it): 1. Also 1 when no row of the transaction's state takes the event
 * (a second 200 queued for a completed transaction, say; or a NULL transaction): nothing ran, and the
 * event and its message were released all the same. For an EVT_IGNORED event, and for a NULL event:
 * 0, nothing touched, the event stays the caller's. The transaction (lent) is not touched after the
 * action returns. Call it for one stack's events on one thread at a time (see the thread model in stack.h).
 */
KESTRUM_PROTO2_API int transaction_execute(transaction_t *transaction, sip_event_t *event);
/* Lends the first row of table for (state, type), or NULL. */
KESTRUM_PROTO2_API transition_t *transition_find(event_type_t type, state_t state, transition_table_t *table);
/* Runs the action of the first row for (state, type) with (transaction, event): 0; -1 when no row matched. */
KESTRUM_PROTO2_API int transition_run(event_type_t type, state_t state, transition_table_t *table, sip_event_t *event,
                                      transaction_t *transaction);

/* ---- accessors (each -1 for a NULL transaction, else 0 unless said) ---------------- */

/* Stores state (a relaxed atomic store: sweeps read it from other threads). */
KESTRUM_PROTO2_API int transaction_set_state(transaction_t *transaction, state_t state);
/*
 * Takes msg as the request; the message held before, if another one, is released. To keep a message
 * held, clear the field first. For a NULL transaction msg stays the caller's.
 */
KESTRUM_PROTO2_API int transaction_set_request(transaction_t *transaction, sip_message_t *msg);
/* As transaction_set_request (takes msg), for last_response. */
KESTRUM_PROTO2_API int transaction_set_last_response(transaction_t *transaction, sip_message_t *msg);
/* As transaction_set_request (takes msg), for ack. */
KESTRUM_PROTO2_API int transaction_set_ack(transaction_t *transaction, sip_message_t *msg);
/* Stores the application's in_socket value. */
KESTRUM_PROTO2_API int transaction_set_in_socket(transaction_t *transaction, int32_t value);
/* Stores the out_socket value handed to the send callback. */
KESTRUM_PROTO2_API int transaction_set_out_socket(transaction_t *transaction, int32_t value);
/* Stores the stack the transaction belongs to (lent for the transaction's life, never released by it). */
KESTRUM_PROTO2_API int transaction_set_stack(transaction_t *transaction, sip_stack_t *stack);
/* Stores the application's opaque pointer (never read or released by the library). */
KESTRUM_PROTO2_API int transaction_set_application(transaction_t *transaction, void *application);
/* Lends the application's pointer back, or NULL for a NULL transaction. */
KESTRUM_PROTO2_API void *transaction_get_application(const transaction_t *transaction);
/*
 * Copies via, then releases the copy held before. -1 when the copy fails (or via is NULL): the
 * field is then NULL.
 */
KESTRUM_PROTO2_API int transaction_set_via(transaction_t *transaction, const sip_via_t *via);
/* As transaction_set_via (copies from), for from. */
KESTRUM_PROTO2_API int transaction_set_from(transaction_t *transaction, const sip_from_t *from);
/* As transaction_set_via (copies to), for to. */
KESTRUM_PROTO2_API int transaction_set_to(transaction_t *transaction, const sip_to_t *to);
/* As transaction_set_via (copies cseq), for cseq. */
KESTRUM_PROTO2_API int transaction_set_cseq(transaction_t *transaction, const sip_cseq_t *cseq);
/*
 * Copies call_id and, when the copy succeeds, releases the one held before and sets
 * call_id_number and call_id_host. 0 also when the copy fails (nothing changes); -1 for NULL transaction.
 */
KESTRUM_PROTO2_API int transaction_set_call_id(transaction_t *transaction, const sip_call_id_t *call_id);

/*
 * The destination of a client transaction: lends the host text (NULL until known) and gives the port: 0.
 * -1 for a server or NULL transaction, with *host NULL and *port 0. Either output may be NULL.
 */
KESTRUM_PROTO2_API int transaction_get_destination(const transaction_t *transaction, const char **host, int *port);

/* ---- matching rules of the lookup -------------------------------------------------- */

/*
 * Lends the first transaction of table (slots 0..highest) the event belongs to: received requests by the
 * Call-ID keys and transaction_match_request, received responses by the keys and
 * transaction_match_response, messages to send by event->transaction_id. NULL when none.
 */
KESTRUM_PROTO2_API transaction_t *transaction_table_search(int32_t highest, transaction_t **table,
                                                           const sip_event_t *event);
/* 0 when the received response belongs to this client transaction (branch and CSeq method), else -1. */
KESTRUM_PROTO2_API int transaction_match_response(const transaction_t *transaction, const sip_message_t *response);
/* 0 when the received request belongs to this server transaction (RFC 3261 17.2.3, else RFC 2543 rules), else -1. */
KESTRUM_PROTO2_API int transaction_match_request(const transaction_t *transaction, const sip_message_t *request);
/* 0 when both Call-IDs have equal number texts and equal (or both absent) hosts, else -1. */
KESTRUM_PROTO2_API int call_id_match(const sip_call_id_t *a, const sip_call_id_t *b);
/* 0 when the CSeq numbers are equal texts and the methods agree (INVITE and ACK agree), else -1; a is the transaction's. */
KESTRUM_PROTO2_API int cseq_match(const sip_cseq_t *a, const sip_cseq_t *b);
/* 0 when the "tag" parameters agree (both absent, or equal), else -1. */
KESTRUM_PROTO2_API int from_tag_match(const sip_from_t *a, const sip_from_t *b);
/* As from_tag_match, for To headers. */
KESTRUM_PROTO2_API int to_tag_match(const sip_to_t *a, const sip_to_t *b);
/* 0 when the two Vias print to the same text, else -1 (also when one is missing or cannot be printed). */
KESTRUM_PROTO2_API int via_match(const sip_via_t *a, const sip_via_t *b);
/* 0 when the "USER" parameters agree (both absent, or b's value begins with a's), else -1. */
KESTRUM_PROTO2_API int user_param_match(const sip_from_t *a, const sip_from_t *b);
/* 0 when p1 equals p2 and q1 equals q2 by from_compare (all four present), else -1. */
KESTRUM_PROTO2_API int from_to_match(const sip_from_t *p1, const sip_from_t *q1, const sip_from_t *p2,
                                     const sip_from_t *q2);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_TRANSACTION_H */
