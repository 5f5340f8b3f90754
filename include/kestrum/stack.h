/*
 * Kestrum — the stack object, its four transaction tables and their locks,
 * process-wide start and stop, the 67 application callback slots, the
 * transaction lookup and the timer sweeps.
 *
 * The library owns no socket, thread or timer. The application feeds events
 * (stack_add_event), gets them off the stack's FIFO (stack->events, with the
 * common library's fifo_get / fifo_tryget / fifo_timed_get), executes them
 * (transaction_execute), calls the sweeps periodically, and is called back
 * through the slots below to send messages and to hear of every step. The
 * embedding kit (kestrum/kit.h) does that loop in a few calls. Ownership
 * words (takes, copies, lends, gives) as comlib.h defines them.
 *
 * Callbacks a correct application must set: the send callback (slot 0:
 * without it every send fails with -1 and every transaction ends in its
 * transport error) and the four kill-transaction notices (slots 1, 15, 29,
 * 48: the ended transaction is released there, transaction_release fits the
 * slot; left NULL, every ended transaction stays in its table for ever). Every
 * other slot may stay NULL: a NULL slot is skipped. The application hears of
 * requests through the received notices (slots 16, 49-56) and of responses
 * through the received notices of the client kinds (6-12, 39-45).
 *
 * Thread model. The library has no thread; each call runs on its caller's.
 * Four process-wide mutexes, one per transaction kind, guard the tables of
 * every stack: registration, removal, the lookup (stack_add_event,
 * stack_receive), the sweeps and stack_run's look-up of an event's
 * transaction acquire them, never two at once and never while an action or a
 * notice runs. The FIFO is safe between any threads. The machines acquire no
 * lock, so all events of one stack are executed on one thread at a time (the
 * runner: transaction_execute, stack_run) and the notices, which run inside
 * them, are where a transaction may be read, answered (transaction_reply) and
 * released. Beside the runner, at the same time: one receiving thread per
 * stack (stack_receive; two receivers of one stack could both miss the
 * transaction of one retransmission and make two), the sweeps on any thread,
 * stack_send_request, stack_send_direct and stack_wake on any thread. Set the
 * callbacks before those threads start; stack_release_all and stack_free run
 * alone, after they stopped.
 */
#ifndef KESTRUM_STACK_H
#define KESTRUM_STACK_H

#include <stdint.h>

#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/export.h>
#include <kestrum/message.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transaction kinds; they also index every per-kind array of the stack. */
typedef int32_t txn_kind_t;
enum {
    TXN_INVITE_CLIENT = 0,
    TXN_INVITE_SERVER = 1,
    TXN_NONINVITE_CLIENT = 2,
    TXN_NONINVITE_SERVER = 3
};

/* Slots of each transaction table. */
#define TXN_TABLE_SIZE 3000
/* Number of transaction kinds (and tables). */
#define TXN_KIND_COUNT 4
/* Number of application callback slots. */
#define STACK_CALLBACK_COUNT 67

typedef struct transaction_t transaction_t; /* defined in kestrum/transaction.h */
typedef struct sip_stack_t sip_stack_t;

/* A callback slot holds any function pointer; each slot is called with its own form below. */
typedef void (*kestrum_callback_t)(void);

/*
 * Slot 0 (required), the send callback: send msg to host (may be NULL: the callback chooses) and port, with
 * the transaction's out_socket value (the connection the kit stored, kestrum/kit.h). 0 when the
 * message went out; any other value is an error value, handed unchanged to the machine's
 * transport-error notice. The transaction and the message are lent for the duration of the call;
 * for stack_send_direct and stack_reply_stateless the transaction is an unregistered stand-in
 * (id 0) whose stack and out_socket are set. Runs on the runner thread, or on the caller's for those two.
 */
typedef int (*cb_send_message_t)(transaction_t *transaction, sip_message_t *msg, const char *host, int port,
                                 int out_socket);
/*
 * Kill-transaction notice: the transaction reached its terminated state. It is the last thing the
 * action does; the application may release the transaction (transaction_free, then com_free) inside it.
 */
typedef void (*cb_kill_transaction_t)(transaction_t *transaction);
/* Message notice: msg (lent for the call; owned by the transaction or released right after) was sent or received. */
typedef void (*cb_message_t)(transaction_t *transaction, sip_message_t *msg);
/* Transport-error notice: a send failed with error (the send callback's result, or -1). */
typedef void (*cb_transport_error_t)(transaction_t *transaction, int error);

/* The callback slot numbers. Ranges: 1-14 INVITE client, 15-28 INVITE server, 29-47 non-INVITE client, 48-66 non-INVITE server. */
enum {
    CB_SEND_MESSAGE = 0,
    CB_IC_KILL_TRANSACTION = 1,
    CB_IC_INVITE_SENT = 2,
    CB_IC_INVITE_RESENT = 3,
    CB_IC_ACK_SENT = 4,
    CB_IC_ACK_RESENT = 5,
    CB_IC_1XX_RECEIVED = 6,
    CB_IC_2XX_RECEIVED = 7,
    CB_IC_SPARE_8 = 8,
    CB_IC_3XX_RECEIVED = 9,
    CB_IC_4XX_RECEIVED = 10,
    CB_IC_5XX_RECEIVED = 11,
    CB_IC_6XX_RECEIVED = 12,
    CB_IC_3456XX_REPEATED = 13,
    CB_IC_TRANSPORT_ERROR = 14,
    CB_IS_KILL_TRANSACTION = 15,
    CB_IS_INVITE_RECEIVED = 16,
    CB_IS_INVITE_REPEATED = 17,
    CB_IS_ACK_RECEIVED = 18,
    CB_IS_ACK_REPEATED = 19,
    CB_IS_1XX_SENT = 20,
    CB_IS_2XX_SENT = 21,
    CB_IS_2XX_RESENT = 22,
    CB_IS_3XX_SENT = 23,
    CB_IS_4XX_SENT = 24,
    CB_IS_5XX_SENT = 25,
    CB_IS_6XX_SENT = 26,
    CB_IS_3456XX_RESENT = 27,
    CB_IS_TRANSPORT_ERROR = 28,
    CB_NC_KILL_TRANSACTION = 29,
    CB_NC_REGISTER_SENT = 30,
    CB_NC_BYE_SENT = 31,
    CB_NC_OPTIONS_SENT = 32,
    CB_NC_INFO_SENT = 33,
    CB_NC_CANCEL_SENT = 34,
    CB_NC_NOTIFY_SENT = 35,
    CB_NC_SUBSCRIBE_SENT = 36,
    CB_NC_OTHER_REQUEST_SENT = 37,
    CB_NC_REQUEST_RESENT = 38,
    CB_NC_1XX_RECEIVED = 39,
    CB_NC_2XX_RECEIVED = 40,
    CB_NC_SPARE_41 = 41,
    CB_NC_3XX_RECEIVED = 42,
    CB_NC_4XX_RECEIVED = 43,
    CB_NC_5XX_RECEIVED = 44,
    CB_NC_6XX_RECEIVED = 45,
    CB_NC_SPARE_46 = 46,
    CB_NC_TRANSPORT_ERROR = 47,
    CB_NS_KILL_TRANSACTION = 48,
    CB_NS_REGISTER_RECEIVED = 49,
    CB_NS_BYE_RECEIVED = 50,
    CB_NS_OPTIONS_RECEIVED = 51,
    CB_NS_INFO_RECEIVED = 52,
    CB_NS_CANCEL_RECEIVED = 53,
    CB_NS_NOTIFY_RECEIVED = 54,
    CB_NS_SUBSCRIBE_RECEIVED = 55,
    CB_NS_OTHER_REQUEST_RECEIVED = 56,
    CB_NS_REQUEST_REPEATED = 57,
    CB_NS_1XX_SENT = 58,
    CB_NS_2XX_SENT = 59,
    CB_NS_2XX_RESENT = 60,
    CB_NS_3XX_SENT = 61,
    CB_NS_4XX_SENT = 62,
    CB_NS_5XX_SENT = 63,
    CB_NS_6XX_SENT = 64,
    CB_NS_3456XX_RESENT = 65,
    CB_NS_TRANSPORT_ERROR = 66,
};

/* The stack object. Fields in this order; read them directly, change them through the operations. */
struct sip_stack_t {
    void *application;                                      /* opaque pointer for the application */
    transaction_t *tables[TXN_KIND_COUNT][TXN_TABLE_SIZE];  /* by txn_kind_t; NULL is a free slot; not owned */
    int32_t highest[TXN_KIND_COUNT];                        /* upper bound of the occupied slots of each table */
    fifo_t events;                                          /* queued sip_event_t pointers, taken off by the application */
    kestrum_callback_t callbacks[STACK_CALLBACK_COUNT];     /* slots 0..66, NULL when unset */
};

/* ---- process-wide start and stop ------------------------------------------ */

/*
 * Builds the four transition tables, starts the message and common libraries, seeds rand() and
 * creates the four table mutexes. Call once per process before any stack is used. Returns 0.
 */
KESTRUM_PROTO2_API int global_init(void);
/* Releases the transition tables and the table mutexes. Call once, after the last use of the library. */
KESTRUM_PROTO2_API void global_release(void);
/*
 * Sets the seconds clock every timer and birth time of the library reads (for tests and simulations);
 * NULL restores the C runtime's time(). The function may be called from any thread.
 */
KESTRUM_PROTO2_API void global_set_clock(int32_t (*now)(void));
/* Prints the live transaction and dialog counts as two lines on standard output. */
KESTRUM_PROTO2_API void debug_print_counts(void);

/* ---- the stack ------------------------------------------------------------ */

/* Gives an empty stack in *stack (all slots free, no callbacks). 0, or -1 with *stack NULL. */
KESTRUM_PROTO2_API int stack_init(sip_stack_t **stack);
/*
 * Releases the FIFO's storage and forgets the stack's options (stack_set_option, kestrum/kit.h), nothing
 * else: registered transactions and queued events are not touched (drain and release them first). Does not take the record: the caller then releases it with
 * com_free. NULL is harmless.
 */
KESTRUM_PROTO2_API void stack_free(sip_stack_t *stack);
/* Stores the application's opaque pointer (never read or released by the library). */
KESTRUM_PROTO2_API void stack_set_application(sip_stack_t *stack, void *application);
/* Lends back the application's pointer, or NULL for a NULL stack. */
KESTRUM_PROTO2_API void *stack_get_application(const sip_stack_t *stack);

/* ---- tables (called by transaction_init / transaction_free) ---------------- */

/*
 * Registers the transaction in the lowest free slot of its table (which holds the pointer but does not
 * take the record) and writes its slot and table_kind. 0, or -1 when the table is full.
 */
KESTRUM_PROTO2_API int stack_add_invite_client(sip_stack_t *stack, transaction_t *transaction);
/* As stack_add_invite_client, INVITE server table. */
KESTRUM_PROTO2_API int stack_add_invite_server(sip_stack_t *stack, transaction_t *transaction);
/* As stack_add_invite_client, non-INVITE client table. */
KESTRUM_PROTO2_API int stack_add_noninvite_client(sip_stack_t *stack, transaction_t *transaction);
/* As stack_add_invite_client, non-INVITE server table. */
KESTRUM_PROTO2_API int stack_add_noninvite_server(sip_stack_t *stack, transaction_t *transaction);
/* Clears the transaction's slot of the INVITE client table (nothing for a slot outside 0..2999). Returns 0. */
KESTRUM_PROTO2_API int stack_remove_invite_client(sip_stack_t *stack, transaction_t *transaction);
/* As stack_remove_invite_client, INVITE server table. */
KESTRUM_PROTO2_API int stack_remove_invite_server(sip_stack_t *stack, transaction_t *transaction);
/* As stack_remove_invite_client, non-INVITE client table. */
KESTRUM_PROTO2_API int stack_remove_noninvite_client(sip_stack_t *stack, transaction_t *transaction);
/* As stack_remove_invite_client, non-INVITE server table. */
KESTRUM_PROTO2_API int stack_remove_noninvite_server(sip_stack_t *stack, transaction_t *transaction);

/* ---- table locks (process-wide, one per kind, not recursive) ----------------
 * The lookup, registration, removal and the sweeps acquire these locks, and so
 * do the message setters of a registered transaction (for the pointer swap
 * only). Do not hold a kind's lock while executing events or releasing
 * transactions of that kind: the mutex is not recursive.
 */

/* Locks the mutex of kind; the mutex result, or 0 without effect for a kind outside 0..3. */
KESTRUM_PROTO2_API int table_lock(txn_kind_t kind);
/* Unlocks the mutex of kind; as table_lock. */
KESTRUM_PROTO2_API int table_unlock(txn_kind_t kind);
/* Locks the INVITE client table mutex; the mutex result. */
KESTRUM_PROTO2_API int invite_client_table_lock(void);
/* Unlocks the INVITE client table mutex; the mutex result. */
KESTRUM_PROTO2_API int invite_client_table_unlock(void);
/* Locks the INVITE server table mutex; the mutex result. */
KESTRUM_PROTO2_API int invite_server_table_lock(void);
/* Unlocks the INVITE server table mutex; the mutex result. */
KESTRUM_PROTO2_API int invite_server_table_unlock(void);
/* Locks the non-INVITE client table mutex; the mutex result. */
KESTRUM_PROTO2_API int noninvite_client_table_lock(void);
/* Unlocks the non-INVITE client table mutex; the mutex result. */
KESTRUM_PROTO2_API int noninvite_client_table_unlock(void);
/* Locks the non-INVITE server table mutex; the mutex result. */
KESTRUM_PROTO2_API int noninvite_server_table_lock(void);
/* Unlocks the non-INVITE server table mutex; the mutex result. */
KESTRUM_PROTO2_API int noninvite_server_table_unlock(void);

/* ---- lookup ----------------------------------------------------------------- */

/*
 * Finds the transaction of a message event (received messages by Call-ID and the RFC 3261 / RFC 2543
 * matching rules, messages to send by event->transaction_id) and, when found, writes its id into the
 * event, stamps it and appends it to stack->events, which takes it: 0. -1 when none was found (or, rarely,
 * when the FIFO could not grow); the event's transaction_id is then unchanged and it stays the caller's.
 */
KESTRUM_PROTO2_API int stack_add_event(sip_stack_t *stack, sip_event_t *event);
/* Lends the transaction stack_add_event would find for the event, or NULL; the event is neither changed nor queued. */
KESTRUM_PROTO2_API transaction_t *stack_find_transaction(sip_stack_t *stack, sip_event_t *event);
/*
 * Gives a new registered transaction for a request event: a server transaction for a received request, a
 * client one for a request to send (INVITE kind when the CSeq method is "INVITE"). The event's
 * transaction_id is set; the event is not queued (use transaction_add_event). NULL, with nothing made,
 * for any other event, for a request whose CSeq method is not exactly its method (RFC 3261 8.1.1.7;
 * an ACK's and a CANCEL's CSeq method are their own), for a first event that has no transition in the
 * idle state of the kind (an ACK, received or to send; "INVITEX", typed as an INVITE but of the
 * non-INVITE kind), or when the transaction cannot be made (table full, memory). The transaction
 * copies what it needs; the event (lent) keeps its message.
 */
KESTRUM_PROTO2_API transaction_t *stack_create_transaction(sip_stack_t *stack, sip_event_t *event);

/* ---- timer sweeps (each event made is queued on stack->events, which takes it) -- */

/* Queues at most one expired-timer event (B, else A, else D) per INVITE client transaction. */
KESTRUM_PROTO2_API void stack_sweep_invite_client(sip_stack_t *stack);
/* Queues at most one expired-timer event (I, else H, else G) per INVITE server transaction. */
KESTRUM_PROTO2_API void stack_sweep_invite_server(sip_stack_t *stack);
/* Queues at most one expired-timer event (K, else F, else E) per non-INVITE client transaction. */
KESTRUM_PROTO2_API void stack_sweep_noninvite_client(sip_stack_t *stack);
/* Queues an EVT_TIMER_J event for every non-INVITE server transaction whose timer J ran out. */
KESTRUM_PROTO2_API void stack_sweep_noninvite_server(sip_stack_t *stack);

/* ---- callback setters ----------------------------------------------------------
 * Each stores the function in its slot (NULL empties it). A slot may be changed at any time; the
 * machines read it when they fire it. Each slot is marked required (a machine's path fires it without
 * choice: set it before the first transaction of its kind runs) or optional (a notice the application
 * may do without). This library skips a NULL slot of either mark, and a NULL send callback counts as
 * a failed send with the error value -1, so nothing calls through NULL; of the required ones, the send
 * slot and the four kill slots are those a correct application cannot leave empty (see the top). Callbacks run on the thread that executes the
 * event, with no table mutex held, and are lent what they receive. */
/* Slot 0, required, send: every send and re-send of every machine. */
KESTRUM_PROTO2_API void stack_set_cb_send_message(sip_stack_t *stack, cb_send_message_t callback);
/* Slot 1, required, kill: last step of every action that ends in IC_TERMINATED. */
KESTRUM_PROTO2_API void stack_set_cb_ic_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback);
/* Slot 2, optional, message (request): first send of the INVITE succeeded. */
KESTRUM_PROTO2_API void stack_set_cb_ic_invite_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 3, optional, message (request): re-send on timer A succeeded. */
KESTRUM_PROTO2_API void stack_set_cb_ic_invite_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 4, required, message (ACK): ACK sent for the first 3xx-6xx response. */
KESTRUM_PROTO2_API void stack_set_cb_ic_ack_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 5, optional, message (ACK): ACK re-sent for a repeated 3xx-6xx. */
KESTRUM_PROTO2_API void stack_set_cb_ic_ack_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 6, optional, message (response): provisional response received. */
KESTRUM_PROTO2_API void stack_set_cb_ic_1xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 7, optional, message (response): every 2xx received, repeats included. */
KESTRUM_PROTO2_API void stack_set_cb_ic_2xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 8, spare (neither required nor optional): never fired. */
KESTRUM_PROTO2_API void stack_set_cb_ic_spare_8(sip_stack_t *stack, kestrum_callback_t callback);
/* Slot 9, required, message (response): first final response whose status text begins with "3". */
KESTRUM_PROTO2_API void stack_set_cb_ic_3xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 10, required, message (response): status text begins with "4". */
KESTRUM_PROTO2_API void stack_set_cb_ic_4xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 11, required, message (response): status text begins with "5". */
KESTRUM_PROTO2_API void stack_set_cb_ic_5xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 12, required, message (response): any other 3xx-6xx-class response. */
KESTRUM_PROTO2_API void stack_set_cb_ic_6xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 13, optional, message (response): a 3xx-6xx arriving in IC_COMPLETED. */
KESTRUM_PROTO2_API void stack_set_cb_ic_3456xx_repeated(sip_stack_t *stack, cb_message_t callback);
/* Slot 14, required, transport error: a send of the INVITE or the ACK failed. */
KESTRUM_PROTO2_API void stack_set_cb_ic_transport_error(sip_stack_t *stack, cb_transport_error_t callback);
/* Slot 15, required, kill: last step of every action that ends in IS_TERMINATED. */
KESTRUM_PROTO2_API void stack_set_cb_is_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback);
/* Slot 16, required, message (request): first INVITE received in IS_IDLE. */
KESTRUM_PROTO2_API void stack_set_cb_is_invite_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 17, optional, message (the transaction's request): INVITE received again in IS_PROCEEDING or IS_COMPLETED. */
KESTRUM_PROTO2_API void stack_set_cb_is_invite_repeated(sip_stack_t *stack, cb_message_t callback);
/* Slot 18, required, message (ACK): ACK received in IS_COMPLETED. */
KESTRUM_PROTO2_API void stack_set_cb_is_ack_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 19, optional, message (ACK): ACK received again in IS_CONFIRMED. */
KESTRUM_PROTO2_API void stack_set_cb_is_ack_repeated(sip_stack_t *stack, cb_message_t callback);
/* Slot 20, required, message (response): 1xx sent, also re-sent for a repeated INVITE. */
KESTRUM_PROTO2_API void stack_set_cb_is_1xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 21, required, message (response): 2xx sent from IS_PROCEEDING. */
KESTRUM_PROTO2_API void stack_set_cb_is_2xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 22, required, message (response): 2xx re-sent. */
KESTRUM_PROTO2_API void stack_set_cb_is_2xx_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 23, required, message (response): final response whose status text begins with "3" sent. */
KESTRUM_PROTO2_API void stack_set_cb_is_3xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 24, required, message (response): status text begins with "4". */
KESTRUM_PROTO2_API void stack_set_cb_is_4xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 25, required, message (response): status text begins with "5". */
KESTRUM_PROTO2_API void stack_set_cb_is_5xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 26, required, message (response): any other 3xx-6xx-class response. */
KESTRUM_PROTO2_API void stack_set_cb_is_6xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 27, required, message (response): 3xx-6xx response re-sent. */
KESTRUM_PROTO2_API void stack_set_cb_is_3456xx_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 28, required, transport error: a send failed (error value, or -1 when the response has no Via). */
KESTRUM_PROTO2_API void stack_set_cb_is_transport_error(sip_stack_t *stack, cb_transport_error_t callback);
/* Slot 29, required, kill: last step of every action that ends in NC_TERMINATED. */
KESTRUM_PROTO2_API void stack_set_cb_nc_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback);
/* Slot 30, optional, message (request): first send succeeded, method "REGISTER". */
KESTRUM_PROTO2_API void stack_set_cb_nc_register_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 31, optional, message (request): method "BYE". */
KESTRUM_PROTO2_API void stack_set_cb_nc_bye_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 32, optional, message (request): method "OPTIONS". */
KESTRUM_PROTO2_API void stack_set_cb_nc_options_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 33, optional, message (request): method "INFO". */
KESTRUM_PROTO2_API void stack_set_cb_nc_info_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 34, optional, message (request): method "CANCEL". */
KESTRUM_PROTO2_API void stack_set_cb_nc_cancel_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 35, optional, message (request): method "NOTIFY". */
KESTRUM_PROTO2_API void stack_set_cb_nc_notify_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 36, optional, message (request): method "SUBSCRIBE". */
KESTRUM_PROTO2_API void stack_set_cb_nc_subscribe_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 37, optional, message (request): any other method. */
KESTRUM_PROTO2_API void stack_set_cb_nc_other_request_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 38, optional, message (request): re-send on timer E succeeded. */
KESTRUM_PROTO2_API void stack_set_cb_nc_request_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 39, optional, message (response): provisional response received. */
KESTRUM_PROTO2_API void stack_set_cb_nc_1xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 40, required, message (response): 2xx received. */
KESTRUM_PROTO2_API void stack_set_cb_nc_2xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 41, spare (neither required nor optional): never fired. */
KESTRUM_PROTO2_API void stack_set_cb_nc_spare_41(sip_stack_t *stack, kestrum_callback_t callback);
/* Slot 42, required, message (response): final response whose status text begins with "3". */
KESTRUM_PROTO2_API void stack_set_cb_nc_3xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 43, required, message (response): status text begins with "4". */
KESTRUM_PROTO2_API void stack_set_cb_nc_4xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 44, required, message (response): status text begins with "5". */
KESTRUM_PROTO2_API void stack_set_cb_nc_5xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 45, required, message (response): any other 3xx-6xx-class response. */
KESTRUM_PROTO2_API void stack_set_cb_nc_6xx_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 46, spare (neither required nor optional): never fired. */
KESTRUM_PROTO2_API void stack_set_cb_nc_spare_46(sip_stack_t *stack, kestrum_callback_t callback);
/* Slot 47, required, transport error: a send or re-send failed. */
KESTRUM_PROTO2_API void stack_set_cb_nc_transport_error(sip_stack_t *stack, cb_transport_error_t callback);
/* Slot 48, required, kill: last step of every action that ends in NS_TERMINATED. */
KESTRUM_PROTO2_API void stack_set_cb_ns_kill_transaction(sip_stack_t *stack, cb_kill_transaction_t callback);
/* Slot 49, required, message (request): request received in NS_IDLE, method "REGISTER". */
KESTRUM_PROTO2_API void stack_set_cb_ns_register_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 50, required, message (request): method "BYE". */
KESTRUM_PROTO2_API void stack_set_cb_ns_bye_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 51, required, message (request): method "OPTIONS". */
KESTRUM_PROTO2_API void stack_set_cb_ns_options_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 52, required, message (request): method "INFO". */
KESTRUM_PROTO2_API void stack_set_cb_ns_info_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 53, required, message (request): method "CANCEL". */
KESTRUM_PROTO2_API void stack_set_cb_ns_cancel_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 54, required, message (request): method "NOTIFY". */
KESTRUM_PROTO2_API void stack_set_cb_ns_notify_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 55, required, message (request): method "SUBSCRIBE". */
KESTRUM_PROTO2_API void stack_set_cb_ns_subscribe_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 56, required, message (request): any other method. */
KESTRUM_PROTO2_API void stack_set_cb_ns_other_request_received(sip_stack_t *stack, cb_message_t callback);
/* Slot 57, optional, message (the transaction's request): request received again in NS_PROCEEDING or NS_COMPLETED. */
KESTRUM_PROTO2_API void stack_set_cb_ns_request_repeated(sip_stack_t *stack, cb_message_t callback);
/* Slot 58, required, message (response): 1xx sent, also re-sent for a repeated request. */
KESTRUM_PROTO2_API void stack_set_cb_ns_1xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 59, required, message (response): 2xx sent. */
KESTRUM_PROTO2_API void stack_set_cb_ns_2xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 60, required, message (response): 2xx re-sent for a repeated request. */
KESTRUM_PROTO2_API void stack_set_cb_ns_2xx_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 61, required, message (response): final response whose status text begins with "3" sent. */
KESTRUM_PROTO2_API void stack_set_cb_ns_3xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 62, required, message (response): status text begins with "4". */
KESTRUM_PROTO2_API void stack_set_cb_ns_4xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 63, required, message (response): status text begins with "5". */
KESTRUM_PROTO2_API void stack_set_cb_ns_5xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 64, required, message (response): any other 3xx-6xx-class response. */
KESTRUM_PROTO2_API void stack_set_cb_ns_6xx_sent(sip_stack_t *stack, cb_message_t callback);
/* Slot 65, required, message (response): 3xx-6xx response re-sent for a repeated request. */
KESTRUM_PROTO2_API void stack_set_cb_ns_3456xx_resent(sip_stack_t *stack, cb_message_t callback);
/* Slot 66, required, transport error: a send failed (error value, or -1 when the response has no Via). */
KESTRUM_PROTO2_API void stack_set_cb_ns_transport_error(sip_stack_t *stack, cb_transport_error_t callback);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_STACK_H */
