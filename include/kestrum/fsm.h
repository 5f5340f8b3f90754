/*
 * Kestrum — the four RFC 3261 transaction state machines: INVITE client
 * (17.1.1), INVITE server (17.2.1), non-INVITE client (17.1.2) and
 * non-INVITE server (17.2.2).
 *
 * Each machine has a context record hung off its transaction, timer checks
 * that the timer sweeps call, a process-wide transition table and the
 * actions its rows name. Timers are a length in milliseconds and a start in
 * whole seconds of the library clock (-1: not running); they fire only when
 * the application calls the sweeps.
 *
 * Actions are run by transaction_execute for the row of (state, event type).
 * Ownership words as comlib.h defines them. A message action takes the
 * event's message (stores it in the transaction or releases it) and sets
 * event->message to NULL; the event record is lent and stays the caller's.
 * Called with a NULL transaction an action does nothing, and a message action
 * does nothing without an event; timer actions ignore the event. Callbacks
 * are lent what they receive; a kill-transaction notice is always the last
 * thing an action does, so the transaction may be released inside it.
 */
#ifndef KESTRUM_FSM_H
#define KESTRUM_FSM_H

#include <stdint.h>

#include <kestrum/event.h>
#include <kestrum/export.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- per-transaction contexts --------------------------------------------- */

/* INVITE client: timers A (retransmission), B (timeout), D (wait in COMPLETED) and the destination. */
typedef struct invite_client_t {
    int32_t timer_a_length;  /* ms; 2500, doubled at each firing; -1 over TCP */
    int32_t timer_a_start;   /* s; -1 when not running */
    int32_t timer_b_length;  /* ms; 160000; -1 once fired */
    int32_t timer_b_start;   /* s; creation time; -1 once fired */
    int32_t timer_d_length;  /* ms; 160000, 0 over TCP; -1 once fired */
    int32_t timer_d_start;   /* s; set on entering COMPLETED */
    char *destination_host;  /* owned; NULL until known */
    int32_t destination_port;
} invite_client_t;

/* INVITE server: timers G (final response retransmission), H (wait for ACK), I (wait in CONFIRMED). */
typedef struct invite_server_t {
    int32_t timer_g_length;  /* ms; 2500, doubled and capped at 4000; -1 over TCP (never starts) */
    int32_t timer_g_start;
    int32_t timer_h_length;  /* ms; 160000 */
    int32_t timer_h_start;
    int32_t timer_i_length;  /* ms; 25000, 0 over TCP */
    int32_t timer_i_start;
    int32_t flag;            /* 0 or -1, see invite_server_set_flag; not read by the library */
} invite_server_t;

/* non-INVITE client: timers E (retransmission), F (timeout), K (wait in COMPLETED) and the destination. */
typedef struct noninvite_client_t {
    int32_t timer_e_length;  /* ms; 2500, then capped at 4000; -1 over TCP */
    int32_t timer_e_start;
    int32_t timer_f_length;  /* ms; 160000 */
    int32_t timer_f_start;
    int32_t timer_k_length;  /* ms; 25000, 0 over TCP */
    int32_t timer_k_start;
    char *destination_host;  /* owned; NULL when the request had no Route */
    int32_t destination_port;
} noninvite_client_t;

/* non-INVITE server: timer J (wait in COMPLETED). */
typedef struct noninvite_server_t {
    int32_t timer_j_length;  /* ms; 160000, 0 over TCP */
    int32_t timer_j_start;
} noninvite_server_t;

/* ---- operations shared by both client kinds --------------------------------- */

/* Releases the host text a client context holds; does not take the context. 0; -1 for a NULL context. */
KESTRUM_PROTO2_API int client_free(void *context);
/* Replaces a client context's destination: frees the held host, takes host (no copy; may be NULL). 0; -1 for a NULL context. */
KESTRUM_PROTO2_API int client_set_destination(void *context, char *host, int port);

/* ---- operations shared by both server kinds --------------------------------- */

/* A server context owns nothing and is not taken: 0, or -1 for a NULL context. */
KESTRUM_PROTO2_API int server_free(void *context);

/* ---- INVITE client ------------------------------------------------------------ */

/* Gives the context for an outgoing INVITE (lent) in *out. 0; -1 when allocation fails or the INVITE has no Via with a protocol. */
KESTRUM_PROTO2_API int invite_client_init(invite_client_t **out, sip_stack_t *stack, sip_message_t *invite);
/* Gives a new EVT_TIMER_A event for transaction_id when timer A ran out in IC_CALLING, else NULL. */
KESTRUM_PROTO2_API sip_event_t *invite_client_need_timer_a(invite_client_t *context, state_t state, int32_t transaction_id);
/* Gives a new EVT_TIMER_B event when timer B ran out in IC_CALLING, else NULL. */
KESTRUM_PROTO2_API sip_event_t *invite_client_need_timer_b(invite_client_t *context, state_t state, int32_t transaction_id);
/* Gives a new EVT_TIMER_D event when timer D ran out in IC_COMPLETED, else NULL. */
KESTRUM_PROTO2_API sip_event_t *invite_client_need_timer_d(invite_client_t *context, state_t state, int32_t transaction_id);
/* Builds the process-wide INVITE client transition table (12 rows); does nothing when it exists. */
KESTRUM_PROTO2_API void invite_client_fsm_load(void);
/* Lends the process-wide INVITE client table, or NULL before invite_client_fsm_load (or after a failed build). */
KESTRUM_PROTO2_API transition_table_t *invite_client_fsm_get(void);
/* Releases the INVITE client table; it must not be used afterwards. */
KESTRUM_PROTO2_API void invite_client_fsm_free(void);
/* Gives a new ACK for a 3xx-6xx response (lent) to the transaction's INVITE, or NULL on failure. */
KESTRUM_PROTO2_API sip_message_t *invite_client_build_ack(transaction_t *transaction, sip_message_t *response);
/* Action (IC_IDLE, EVT_SND_INVITE): takes, stores and sends the INVITE. */
KESTRUM_PROTO2_API void invite_client_snd_invite(transaction_t *transaction, sip_event_t *event);
/* Action (IC_CALLING, EVT_TIMER_A): doubles timer A and retransmits the INVITE. */
KESTRUM_PROTO2_API void invite_client_timeout_a(transaction_t *transaction, sip_event_t *event);
/* Action (IC_CALLING, EVT_TIMER_B): ends the transaction. */
KESTRUM_PROTO2_API void invite_client_timeout_b(transaction_t *transaction, sip_event_t *event);
/* Action (IC_CALLING/IC_PROCEEDING, EVT_RCV_1XX): takes, stores and reports a provisional response. */
KESTRUM_PROTO2_API void invite_client_rcv_1xx(transaction_t *transaction, sip_event_t *event);
/* Action (IC_CALLING/IC_PROCEEDING/IC_COMPLETED, EVT_RCV_2XX): takes, stores and reports a 2xx; no ACK is sent. */
KESTRUM_PROTO2_API void invite_client_rcv_2xx(transaction_t *transaction, sip_event_t *event);
/* Action (IC_CALLING/IC_PROCEEDING, EVT_RCV_3456XX): takes the response, builds and sends the ACK, reports the response. */
KESTRUM_PROTO2_API void invite_client_rcv_3456xx(transaction_t *transaction, sip_event_t *event);
/* Action (IC_COMPLETED, EVT_TIMER_D): ends the transaction. */
KESTRUM_PROTO2_API void invite_client_timeout_d(transaction_t *transaction, sip_event_t *event);
/* Action (IC_COMPLETED, EVT_RCV_3456XX): takes and releases the repeated response, sends the ACK again. */
KESTRUM_PROTO2_API void invite_client_resend_ack(transaction_t *transaction, sip_event_t *event);

/* ---- INVITE server ------------------------------------------------------------ */

/* Gives the context for a received INVITE (lent) in *out. 0; -1 when allocation fails or the INVITE has no Via with a protocol. */
KESTRUM_PROTO2_API int invite_server_init(invite_server_t **out, sip_stack_t *stack, sip_message_t *invite);
/* Sets flag to -1 for a non-zero value, else 0. 0; -1 for a NULL context. */
KESTRUM_PROTO2_API int invite_server_set_flag(invite_server_t *context, int value);
/* Gives a new EVT_TIMER_G event when timer G ran out in IS_COMPLETED, else NULL. */
KESTRUM_PROTO2_API sip_event_t *invite_server_need_timer_g(invite_server_t *context, state_t state, int32_t transaction_id);
/* Gives a new EVT_TIMER_H event when timer H ran out in IS_COMPLETED, else NULL. */
KESTRUM_PROTO2_API sip_event_t *invite_server_need_timer_h(invite_server_t *context, state_t state, int32_t transaction_id);
/* Gives a new EVT_TIMER_I event when timer I ran out in IS_CONFIRMED, else NULL. */
KESTRUM_PROTO2_API sip_event_t *invite_server_need_timer_i(invite_server_t *context, state_t state, int32_t transaction_id);
/* Builds the process-wide INVITE server transition table (11 rows); does nothing when it exists. */
KESTRUM_PROTO2_API void invite_server_fsm_load(void);
/* Lends the process-wide INVITE server table, or NULL when not built. */
KESTRUM_PROTO2_API transition_table_t *invite_server_fsm_get(void);
/* Releases the INVITE server table. */
KESTRUM_PROTO2_API void invite_server_fsm_free(void);
/*
 * Gives a new message holding copies of message's From, To, Call-ID and
 * CSeq (message is lent) and of every Via of the transaction's INVITE,
 * start line empty; NULL on failure.
 */
KESTRUM_PROTO2_API sip_message_t *invite_server_build_response(transaction_t *transaction, sip_message_t *message);
/* Action (IS_IDLE/IS_PROCEEDING/IS_COMPLETED, EVT_RCV_INVITE): takes the INVITE: reports it, or answers a repeat with the last response. */
KESTRUM_PROTO2_API void invite_server_rcv_invite(transaction_t *transaction, sip_event_t *event);
/* Action (IS_COMPLETED, EVT_TIMER_G): sends the final response again. */
KESTRUM_PROTO2_API void invite_server_timeout_g(transaction_t *transaction, sip_event_t *event);
/* Action (IS_COMPLETED, EVT_TIMER_H): ends the transaction (no ACK came). */
KESTRUM_PROTO2_API void invite_server_timeout_h(transaction_t *transaction, sip_event_t *event);
/* Action (IS_CONFIRMED, EVT_TIMER_I): ends the transaction. */
KESTRUM_PROTO2_API void invite_server_timeout_i(transaction_t *transaction, sip_event_t *event);
/* Action (IS_PROCEEDING, EVT_SND_1XX): takes, stores and sends a provisional response. */
KESTRUM_PROTO2_API void invite_server_snd_1xx(transaction_t *transaction, sip_event_t *event);
/* Action (IS_PROCEEDING, EVT_SND_2XX): takes, stores and sends a 2xx, starts timers G and H. */
KESTRUM_PROTO2_API void invite_server_snd_2xx(transaction_t *transaction, sip_event_t *event);
/* Action (IS_PROCEEDING, EVT_SND_3456XX): takes, stores and sends a 3xx-6xx, starts timers G and H. */
KESTRUM_PROTO2_API void invite_server_snd_3456xx(transaction_t *transaction, sip_event_t *event);
/* Action (IS_COMPLETED/IS_CONFIRMED, EVT_RCV_ACK): takes and stores the ACK, (re)starts timer I. */
KESTRUM_PROTO2_API void invite_server_rcv_ack(transaction_t *transaction, sip_event_t *event);

/* ---- non-INVITE client ---------------------------------------------------------- */

/* Gives the context for an outgoing request (lent) in *out. 0; -1 when allocation fails or the request has no Via with a protocol. */
KESTRUM_PROTO2_API int noninvite_client_init(noninvite_client_t **out, sip_stack_t *stack, sip_message_t *request);
/* Gives a new EVT_TIMER_E event when timer E ran out in NC_TRYING or NC_PROCEEDING, else NULL. */
KESTRUM_PROTO2_API sip_event_t *noninvite_client_need_timer_e(noninvite_client_t *context, state_t state, int32_t transaction_id);
/* Gives a new EVT_TIMER_F event when timer F ran out in NC_TRYING or NC_PROCEEDING, else NULL. */
KESTRUM_PROTO2_API sip_event_t *noninvite_client_need_timer_f(noninvite_client_t *context, state_t state, int32_t transaction_id);
/* Gives a new EVT_TIMER_K event when timer K ran out in NC_COMPLETED, else NULL. */
KESTRUM_PROTO2_API sip_event_t *noninvite_client_need_timer_k(noninvite_client_t *context, state_t state, int32_t transaction_id);
/* Builds the process-wide non-INVITE client transition table (12 rows); does nothing when it exists. */
KESTRUM_PROTO2_API void noninvite_client_fsm_load(void);
/* Lends the process-wide non-INVITE client table, or NULL when not built. */
KESTRUM_PROTO2_API transition_table_t *noninvite_client_fsm_get(void);
/* Releases the non-INVITE client table. */
KESTRUM_PROTO2_API void noninvite_client_fsm_free(void);
/* Action (NC_IDLE, EVT_SND_REQUEST): takes, stores and sends the request. */
KESTRUM_PROTO2_API void noninvite_client_snd_request(transaction_t *transaction, sip_event_t *event);
/* Action (NC_TRYING/NC_PROCEEDING, EVT_TIMER_E): retransmits the request. */
KESTRUM_PROTO2_API void noninvite_client_timeout_e(transaction_t *transaction, sip_event_t *event);
/* Action (NC_TRYING/NC_PROCEEDING, EVT_TIMER_F): ends the transaction. */
KESTRUM_PROTO2_API void noninvite_client_timeout_f(transaction_t *transaction, sip_event_t *event);
/* Action (NC_COMPLETED, EVT_TIMER_K): ends the transaction. */
KESTRUM_PROTO2_API void noninvite_client_timeout_k(transaction_t *transaction, sip_event_t *event);
/* Action (NC_TRYING/NC_PROCEEDING, EVT_RCV_1XX): takes, stores and reports a provisional response. */
KESTRUM_PROTO2_API void noninvite_client_rcv_1xx(transaction_t *transaction, sip_event_t *event);
/* Action (NC_TRYING/NC_PROCEEDING, EVT_RCV_2XX/EVT_RCV_3456XX): takes, stores and reports the final response, starts timer K. */
KESTRUM_PROTO2_API void noninvite_client_rcv_final(transaction_t *transaction, sip_event_t *event);

/* ---- non-INVITE server ---------------------------------------------------------- */

/* Gives the context for a received request (lent) in *out. 0; -1 when allocation fails or the request has no Via with a protocol. */
KESTRUM_PROTO2_API int noninvite_server_init(noninvite_server_t **out, sip_stack_t *stack, sip_message_t *request);
/* Gives a new EVT_TIMER_J event when timer J ran out in NS_COMPLETED, else NULL. */
KESTRUM_PROTO2_API sip_event_t *noninvite_server_need_timer_j(noninvite_server_t *context, state_t state, int32_t transaction_id);
/* Builds the process-wide non-INVITE server transition table (10 rows); does nothing when it exists. */
KESTRUM_PROTO2_API void noninvite_server_fsm_load(void);
/* Lends the process-wide non-INVITE server table, or NULL when not built. */
KESTRUM_PROTO2_API transition_table_t *noninvite_server_fsm_get(void);
/* Releases the non-INVITE server table. */
KESTRUM_PROTO2_API void noninvite_server_fsm_free(void);
/* Action (NS_IDLE/NS_PROCEEDING/NS_COMPLETED, EVT_RCV_REQUEST): takes the request: reports it, or answers a repeat with the last response. */
KESTRUM_PROTO2_API void noninvite_server_rcv_request(transaction_t *transaction, sip_event_t *event);
/* Action (NS_TRYING/NS_PROCEEDING, EVT_SND_1XX): takes, stores and sends a provisional response. */
KESTRUM_PROTO2_API void noninvite_server_snd_1xx(transaction_t *transaction, sip_event_t *event);
/* Action (NS_TRYING/NS_PROCEEDING, EVT_SND_2XX/EVT_SND_3456XX): takes, stores and sends the final response, starts timer J. */
KESTRUM_PROTO2_API void noninvite_server_snd_final(transaction_t *transaction, sip_event_t *event);
/* Action (NS_COMPLETED, EVT_TIMER_J): ends the transaction. */
KESTRUM_PROTO2_API void noninvite_server_timeout_j(transaction_t *transaction, sip_event_t *event);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_FSM_H */
