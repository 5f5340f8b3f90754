/*
 * Kestrum — the embedding kit: the event loop every application writes,
 * done once in the library on top of the operations of event.h, stack.h and
 * transaction.h (which keep their behaviour; the kit only adds).
 *
 * The loop on the kit, for a UDP responder:
 *
 *     stack_callbacks_t cb;                    set what the application hears
 *     memset(&cb, 0, sizeof cb);
 *     cb.size = sizeof cb;
 *     cb.send_message = my_send;               required
 *     cb.ic_kill_transaction = cb.is_kill_transaction =
 *         cb.nc_kill_transaction = cb.ns_kill_transaction = transaction_release;
 *     cb.ns_options_received = on_options;     calls transaction_reply(t, 200, NULL, NULL)
 *     stack_set_callbacks(stack, &cb);
 *
 *     receive thread:  n = recvfrom(...);
 *                      stack_source_t src = {peer_ip, peer_port, socket_id};
 *                      switch (stack_receive(stack, buf, n, &src, &r)) {
 *                      case STACK_RECEIVE_REFUSED:
 *                          stack_reply_stateless(stack, r.event->message, r.status, r.reason, src.connection);
 *                          event_release(r.event); break;
 *                      case STACK_RECEIVE_ACK_NO_TRANSACTION:
 *                          (the dialog layer's ACK for a 2xx) event_release(r.event); break;
 *                      default: break;
 *                      }
 *     worker thread:   while (running) stack_run(stack, 64, 100);
 *     every second:    stack_sweep_all(stack);
 *     shut-down:       stack_release_all(stack, NULL); stack_free(stack); com_free(stack);
 *
 * Connections. The application names the connection (socket, TCP
 * connection, anything it can look up again) a message came on by a 32-bit
 * id of its own choosing, passed in stack_source_t.connection. The kit
 * stores it in the documented fields transaction_t.in_socket (where the
 * request came from) and transaction_t.out_socket (where answers go), and
 * the send callback receives out_socket as its last argument: so a response
 * leaves on the connection its request came on. The event record is not
 * used for it (sip_event_t.reserved stays 0 and unread).
 *
 * Threads: see the thread model in stack.h. In short: stack_receive on one
 * thread per stack at a time, stack_run on one thread per stack at a time
 * (the runner; the reply functions are called there, typically inside the
 * notices), stack_sweep_all on any thread at any time, stack_release_all
 * alone.
 *
 * Ownership words (takes, copies, lends, gives) as comlib.h defines them.
 */
#ifndef KESTRUM_KIT_H
#define KESTRUM_KIT_H

#include <stddef.h>
#include <stdint.h>

#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/export.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- events ------------------------------------------------------------------ */

/*
 * Takes an event and releases it with the message it owns (message_free, com_free, com_free). NULL is harmless.
 * Use it for every event that came back to the application (a receipt's event, an event no
 * transaction took). Any thread; the event must not be queued.
 */
KESTRUM_PROTO2_API void event_release(sip_event_t *event);
/*
 * Parses the length bytes at buffer (no terminator needed; a datagram as received) and gives a new
 * incoming event owning the message, as event_parse does for text. NULL when the bytes are not one
 * SIP message or memory runs out; nothing is then left allocated. The buffer is lent: not kept.
 * Any thread.
 */
KESTRUM_PROTO2_API sip_event_t *event_parse_buffer(const char *buffer, size_t length);

/* ---- callbacks ------------------------------------------------------------------ */

/*
 * Every callback slot of the stack as a named member, in slot order, each marked required or
 * optional as in stack.h (and the three spares). Set size to
 * sizeof(stack_callbacks_t) of the header you compile with; members past size are taken as NULL,
 * so a program built against an older, shorter struct keeps working. See stack.h for which slots
 * a correct application must set (send_message and the four kill notices); the rest may stay NULL.
 */
typedef struct stack_callbacks_t {
    size_t size; /* sizeof(stack_callbacks_t) as the caller knows it */
    cb_send_message_t send_message;                  /* slot 0, required */
    cb_kill_transaction_t ic_kill_transaction;       /* slot 1, required */
    cb_message_t ic_invite_sent;                     /* 2, optional */
    cb_message_t ic_invite_resent;                   /* 3, optional */
    cb_message_t ic_ack_sent;                        /* 4, required */
    cb_message_t ic_ack_resent;                      /* 5, optional */
    cb_message_t ic_1xx_received;                    /* 6, optional */
    cb_message_t ic_2xx_received;                    /* 7, optional */
    kestrum_callback_t ic_spare_8;                   /* 8, spare: never fired */
    cb_message_t ic_3xx_received;                    /* 9, required */
    cb_message_t ic_4xx_received;                    /* 10, required */
    cb_message_t ic_5xx_received;                    /* 11, required */
    cb_message_t ic_6xx_received;                    /* 12, required */
    cb_message_t ic_3456xx_repeated;                 /* 13, optional */
    cb_transport_error_t ic_transport_error;         /* 14, required */
    cb_kill_transaction_t is_kill_transaction;       /* 15, required */
    cb_message_t is_invite_received;                 /* 16, required */
    cb_message_t is_invite_repeated;                 /* 17, optional */
    cb_message_t is_ack_received;                    /* 18, required */
    cb_message_t is_ack_repeated;                    /* 19, optional */
    cb_message_t is_1xx_sent;                        /* 20, required */
    cb_message_t is_2xx_sent;                        /* 21, required */
    cb_message_t is_2xx_resent;                      /* 22, required */
    cb_message_t is_3xx_sent;                        /* 23, required */
    cb_message_t is_4xx_sent;                        /* 24, required */
    cb_message_t is_5xx_sent;                        /* 25, required */
    cb_message_t is_6xx_sent;                        /* 26, required */
    cb_message_t is_3456xx_resent;                   /* 27, required */
    cb_transport_error_t is_transport_error;         /* 28, required */
    cb_kill_transaction_t nc_kill_transaction;       /* 29, required */
    cb_message_t nc_register_sent;                   /* 30, optional */
    cb_message_t nc_bye_sent;                        /* 31, optional */
    cb_message_t nc_options_sent;                    /* 32, optional */
    cb_message_t nc_info_sent;                       /* 33, optional */
    cb_message_t nc_cancel_sent;                     /* 34, optional */
    cb_message_t nc_notify_sent;                     /* 35, optional */
    cb_message_t nc_subscribe_sent;                  /* 36, optional */
    cb_message_t nc_other_request_sent;              /* 37, optional */
    cb_message_t nc_request_resent;                  /* 38, optional */
    cb_message_t nc_1xx_received;                    /* 39, optional */
    cb_message_t nc_2xx_received;                    /* 40, required */
    kestrum_callback_t nc_spare_41;                  /* 41, spare: never fired */
    cb_message_t nc_3xx_received;                    /* 42, required */
    cb_message_t nc_4xx_received;                    /* 43, required */
    cb_message_t nc_5xx_received;                    /* 44, required */
    cb_message_t nc_6xx_received;                    /* 45, required */
    kestrum_callback_t nc_spare_46;                  /* 46, spare: never fired */
    cb_transport_error_t nc_transport_error;         /* 47, required */
    cb_kill_transaction_t ns_kill_transaction;       /* 48, required */
    cb_message_t ns_register_received;               /* 49, required */
    cb_message_t ns_bye_received;                    /* 50, required */
    cb_message_t ns_options_received;                /* 51, required */
    cb_message_t ns_info_received;                   /* 52, required */
    cb_message_t ns_cancel_received;                 /* 53, required */
    cb_message_t ns_notify_received;                 /* 54, required */
    cb_message_t ns_subscribe_received;              /* 55, required */
    cb_message_t ns_other_request_received;          /* 56, required */
    cb_message_t ns_request_repeated;                /* 57, optional */
    cb_message_t ns_1xx_sent;                        /* 58, required */
    cb_message_t ns_2xx_sent;                        /* 59, required */
    cb_message_t ns_2xx_resent;                      /* 60, required */
    cb_message_t ns_3xx_sent;                        /* 61, required */
    cb_message_t ns_4xx_sent;                        /* 62, required */
    cb_message_t ns_5xx_sent;                        /* 63, required */
    cb_message_t ns_6xx_sent;                        /* 64, required */
    cb_message_t ns_3456xx_resent;                   /* 65, required */
    cb_transport_error_t ns_transport_error;         /* 66, required */
} stack_callbacks_t;

/*
 * Sets all 67 slots of stack from callbacks: each member wholly inside callbacks->size bytes is
 * stored in its slot, every other slot is set to NULL. 0; -1 with nothing changed for a NULL
 * argument, a size too small to hold send_message, or a size larger than this library's
 * stack_callbacks_t (the caller expects slots this library cannot call). The struct is lent: its
 * pointers are copied into the slots, the struct itself is not kept. Call it before the stack is used on other threads (slots are read without a lock).
 */
KESTRUM_PROTO2_API int stack_set_callbacks(sip_stack_t *stack, const stack_callbacks_t *callbacks);
/*
 * Takes a transaction and releases it (transaction_free, then com_free); NULL is harmless. Its form is that of a
 * kill-transaction notice, so it can be stored in the four kill slots directly. Runner thread.
 */
KESTRUM_PROTO2_API void transaction_release(transaction_t *transaction);

/* ---- receive -------------------------------------------------------------------------- */

/* Where received bytes came from. */
typedef struct stack_source_t {
    const char *host;   /* source address as text (IPv4 dotted, IPv6 without brackets); NULL: Via left as is */
    int32_t port;       /* source port; 0 or less: no rport value is written */
    int32_t connection; /* the application's id of the socket or connection; see "Connections" above */
} stack_source_t;

/* What stack_receive did. Switch on it; the receipt says more. */
typedef int32_t stack_receive_result_t;
enum {
    /* Bad arguments (NULL stack or buffer): nothing done. */
    STACK_RECEIVE_ERROR = -1,
    /* Queued for the transaction it belongs to (a retransmission, an ACK for a 3xx-6xx, a response). */
    STACK_RECEIVE_QUEUED = 0,
    /* A request that starts a new INVITE server transaction: made, connection stored, request queued. */
    STACK_RECEIVE_NEW_INVITE_SERVER = 1,
    /* As above, a new non-INVITE server transaction (CANCEL included: the application pairs it). */
    STACK_RECEIVE_NEW_NONINVITE_SERVER = 2,
    /* An ACK no transaction took (the ACK for a 2xx): receipt->event is handed to the application. */
    STACK_RECEIVE_ACK_NO_TRANSACTION = 3,
    /* A response no client transaction took (RFC 3261 17.1.3, 18.1.2): released. */
    STACK_RECEIVE_RESPONSE_NO_TRANSACTION = 4,
    /* The bytes are not one SIP message (or memory ran out while parsing): nothing kept. */
    STACK_RECEIVE_NOT_SIP = 5,
    /*
     * A request the stack refuses: answer it statelessly with receipt->status and receipt->reason
     * (stack_reply_stateless); receipt->event holds it, now the application's.
     *   505 a SIP version other than 2.0 (RFC 3261 21.5.6);
     *   400 a missing From, To, Call-ID or CSeq, a CSeq method other than the request method
     *       (RFC 3261 8.1.1.7), a method no transaction kind can start;
     *   503 the transaction table of its kind is full, or memory ran out (RFC 3261 21.5.4).
     */
    STACK_RECEIVE_REFUSED = 6,
    /* A request the stack refuses but must not answer: an ACK that would be refused, a request with
     * no Via (nowhere to send a response). Released. */
    STACK_RECEIVE_DISCARDED = 7
};

/* The details of one stack_receive. */
typedef struct stack_receipt_t {
    stack_receive_result_t result; /* as returned */
    txn_kind_t kind;               /* QUEUED and NEW_*: kind of the transaction; else -1 */
    int32_t transaction_id;        /* QUEUED and NEW_*: its id; else 0 */
    int32_t status;                /* REFUSED: 400, 503 or 505; else 0 */
    const char *reason;            /* REFUSED: static reason phrase naming the fault; else NULL */
    sip_event_t *event;            /* ACK_NO_TRANSACTION and REFUSED: the event, the caller's to release; else NULL */
} stack_receipt_t;

/*
 * Hands length received bytes (no terminator needed) from source to the stack: parses them, and
 * for a request checks version and mandatory headers, marks the top Via with the source
 * (RFC 3261 18.2.1 "received" when the sent-by host is not the source address or when "rport" is
 * present; RFC 3581 "rport" given the source port when present), finds the transaction, or makes
 * a server transaction whose in_socket and out_socket are source->connection, and queues the
 * event for it. Returns the result (also in *receipt when receipt is not NULL). The buffer and
 * source are lent; a REFUSED or ACK_NO_TRANSACTION receipt gives its event. A transaction that already exists keeps its connection. The returned
 * transaction id may already be gone when the call returns, if another thread runs the stack.
 * Call for one stack from one thread at a time (see stack.h); source may be NULL (no marking,
 * connection 0).
 */
KESTRUM_PROTO2_API stack_receive_result_t stack_receive(sip_stack_t *stack, const char *buffer, size_t length,
                                                        const stack_source_t *source, stack_receipt_t *receipt);
/*
 * As stack_receive for an event already parsed (event_parse, event_parse_buffer or
 * event_new_incoming), which it takes: it ends queued, released or given back in receipt->event. For an
 * event that is not a received message: STACK_RECEIVE_NOT_SIP, released. STACK_RECEIVE_ERROR (the
 * event stays the caller's) for a NULL stack or event.
 */
KESTRUM_PROTO2_API stack_receive_result_t stack_receive_event(sip_stack_t *stack, sip_event_t *event,
                                                              const stack_source_t *source,
                                                              stack_receipt_t *receipt);

/* ---- responses and requests -------------------------------------------------------- */

/*
 * Gives in *response a new response (release it with message_free, com_free) to request (lent):
 * "SIP/2.0", status (100..699), reason (NULL: the usual phrase of the status), every Via in order,
 * From, To, Call-ID and CSeq copied. The To gets a tag when it has none and the status is not 100:
 * to_tag when given, else a fresh random one. 0; -1 with *response NULL for a NULL argument, a
 * status out of range, a request without Via, or memory running out. Extra headers and a body go
 * in with the message setters. Any thread; request is only read.
 */
KESTRUM_PROTO2_API int request_build_response(const sip_message_t *request, int status, const char *reason,
                                              const char *to_tag, sip_message_t **response);
/*
 * As request_build_response (gives *response) for the request of a server transaction (transaction->request, stored
 * when its first event ran): the To tag is, in order, the tag the request's To already has, to_tag,
 * the tag of the transaction's last response (so 180 and 200 of one INVITE carry the same tag), a
 * fresh one (none for 100). The Record-Route headers are copied for a response that makes a dialog
 * (RFC 3261 12.1.1: status 101..299 to an INVITE, SUBSCRIBE or REFER outside a dialog). 0; -1 with
 * *response NULL for a client or NULL transaction, one without request, or as request_build_response.
 * Runner thread (the transaction's request may change while its events run).
 */
KESTRUM_PROTO2_API int transaction_build_response(const transaction_t *transaction, int status, const char *reason,
                                                  const char *to_tag, sip_message_t **response);
/*
 * Queues response (taken in every case: queued, or released on failure) as the outgoing event
 * for transaction; it is sent when stack_run executes it. 0; -1 for a NULL argument, a message
 * that is not a response, or a FIFO that cannot grow. The transaction must be alive: runner thread,
 * typically inside one of its notices.
 */
KESTRUM_PROTO2_API int transaction_queue_response(transaction_t *transaction, sip_message_t *response);
/* transaction_build_response, then transaction_queue_response (which takes it): 0, or -1 when either fails (nothing left over). */
KESTRUM_PROTO2_API int transaction_reply(transaction_t *transaction, int status, const char *reason,
                                         const char *to_tag);
/*
 * Sends request (taken in every case) in a new client transaction of stack: INVITE kind for
 * CSeq method INVITE, else non-INVITE. The transaction's application pointer is set to application
 * and its in_socket and out_socket to connection before the event is queued. The id of the new
 * transaction (never 0), or 0 when nothing was sent: NULL arguments, a request whose method and
 * CSeq method differ or that no client transaction can start (an ACK: send an ACK for a 2xx with
 * stack_send_direct), a full table, memory running out. Any thread.
 */
KESTRUM_PROTO2_API int32_t stack_send_request(sip_stack_t *stack, sip_message_t *request, void *application,
                                              int32_t connection);
/*
 * Sends msg outside any transaction (an ACK for a 2xx, a stateless response) through the send
 * callback, at once, on the calling thread. The callback gets a stand-in transaction record lent
 * for the call (id 0, not registered; stack, in_socket and out_socket set to stack and connection,
 * everything else zero) and the destination a transaction would choose: for a request the host and
 * port of its first Route (5060 when none is named; host NULL without Route), for a response its
 * top Via (maddr, received, host; rport, port, 5060). msg is lent. The send callback's
 * result (0 sent), or -1 for NULL arguments, a response without Via or no send callback. Any thread:
 * called beside a runner, the send callback then runs on two threads at once.
 */
KESTRUM_PROTO2_API int stack_send_direct(sip_stack_t *stack, const sip_message_t *msg, int32_t connection);
/*
 * Answers request statelessly (RFC 3261 8.2.6): request_build_response with a fresh To tag, then
 * stack_send_direct on connection, then releases the response. The send result, or -1 when the
 * response cannot be built. request is lent. Never answer an ACK. Any thread, as
 * stack_send_direct (the send callback may then run on two threads at once).
 */
KESTRUM_PROTO2_API int stack_reply_stateless(sip_stack_t *stack, const sip_message_t *request, int status,
                                             const char *reason, int32_t connection);

/*
 * Tells the stack that the application lost a connection (a TCP connection closed by the peer,
 * a connect that failed, output that did not drain in time): every live transaction whose
 * out_socket is connection hears it as its transport-error notice with error, then ends
 * (terminated state, then its kill notice), as if its own send had failed (RFC 3261 17.1.4,
 * 17.2.4). Transactions on other connections are untouched. Returns the number of transactions
 * ended, or -1 for a NULL stack. Runner thread only (the notices run inside this call).
 */
KESTRUM_PROTO2_API int stack_connection_failed(sip_stack_t *stack, int32_t connection, int error);

/* ---- run, sweep, release -------------------------------------------------------------- */

/*
 * Takes up to max_events events off the stack's FIFO, waiting up to timeout_ms milliseconds for
 * the first (0 or less: no wait) and taking the rest only if already queued, and executes each against the
 * transaction it was queued for: that transaction is looked up by the event's table_kind and slot
 * under the table lock and must still carry the event's transaction_id; the lock is released
 * before the event runs. Events no transaction takes (their transaction ended, a table_kind out
 * of range, an EVT_IGNORED wake-up, an event no transition takes) are released. Returns the
 * number of events taken off (0 on timeout), -1 for a NULL stack or max_events below 1. Runner
 * thread only: one thread per stack at a time. The notices run on this thread, inside this call.
 */
KESTRUM_PROTO2_API int stack_run(sip_stack_t *stack, int max_events, int timeout_ms);
/* Queues an EVT_IGNORED event so that a stack_run waiting on another thread returns. 0, or -1. Any thread. */
KESTRUM_PROTO2_API int stack_wake(sip_stack_t *stack);
/* The four timer sweeps (INVITE client, INVITE server, non-INVITE client, non-INVITE server). Any thread. */
KESTRUM_PROTO2_API void stack_sweep_all(sip_stack_t *stack);
/*
 * For shut-down: releases every queued event and every transaction of stack (each is first lent
 * to before_release when it is not NULL, which must not release it; no notice fires), leaving the
 * stack empty and usable; then stack_free and com_free release the stack itself. NULL is harmless.
 * Call it alone: no other thread may use the stack meanwhile.
 */
KESTRUM_PROTO2_API void stack_release_all(sip_stack_t *stack, cb_kill_transaction_t before_release);

/* ---- options -------------------------------------------------------------------------- */

/*
 * Four options for memory, all 0 (off) by default: a server transaction then keeps its request, its last response
 * parsed, its copies of From and To, and an INVITE server transaction its ACK, until it is released. They
 * let a completed server transaction of the stack go of what it no longer needs:
 *  STACK_OPTION_RELEASE_REQUEST: its request (transaction->request becomes NULL) right after the notice
 *    that its final response was sent (NS 2xx-6xx sent, IS 2xx sent, IS 3xx-6xx sent) has returned. A
 *    retransmitted request is still matched (by the transaction's own copies of the top Via, From, To,
 *    Call-ID and CSeq) and answered with last_response; the repeated-request notices (NS request
 *    repeated, IS INVITE repeated) then get the retransmission's own message, lent for the notice,
 *    instead of the stored request. transaction_build_response and transaction_reply give -1 for such a
 *    transaction (which takes no further response anyway), invite_server_build_response copies no Via.
 *  STACK_OPTION_RELEASE_ACK: for the INVITE kind, the ACK (transaction->ack becomes NULL) right after each
 *    ACK notice (received or repeated) has returned; later ACKs still match and fire their notice with
 *    their own message.
 *  STACK_OPTION_PRINT_RESPONSE: its final response, at the same moment as STACK_OPTION_RELEASE_REQUEST,
 *    is printed once (or the text the send callback offered is taken: transaction_keep_sent_text) and
 *    kept as text, packed (common SIP words and repeated hosts of its header lines shortened; an INVITE
 *    server transaction, which keeps it until the ACK, keeps a plain copy where one needs no escape); the parsed
 *    message is released (transaction->last_response becomes NULL). Each later re-send (a repeated
 *    request, a retransmitted INVITE, timer G) parses the text into a fresh message, sends it as before
 *    and lends it to the resent notice only; it is released after the notice. Once an ACK has moved an
 *    INVITE server transaction to IS_CONFIRMED, where nothing is re-sent, only the status line of the
 *    text is kept. A response that cannot be printed (no memory) stays parsed. The ACK for a 2xx still
 *    matches.
 *    transaction_build_response on such a transaction no longer reuses the response's To tag (the
 *    transaction takes no further response anyway). A response the application stores later with
 *    transaction_set_last_response is the one re-sent while it is held.
 *  STACK_OPTION_RELEASE_FROM_TO: its copies of From and To (transaction->from and transaction->to become
 *    NULL), at the same moment as STACK_OPTION_RELEASE_REQUEST, when the top Via of its request has an
 *    RFC 3261 branch ("z9hG4bK..."): retransmissions and the ACK of a 3xx-6xx are then matched by the
 *    branch, sent-by and method alone (RFC 3261 17.2.3), and an INVITE server transaction that sent a
 *    2xx keeps the two tags, with which the ACK of the 2xx is still matched. A transaction made while
 *    the option is on keeps the two copies in memory of their own, which goes with them.
 * Applications that read the request, the last response, the ACK, From or To after those notices (the
 * kill notice and stack_release_all's before_release included) must leave the matching option off.
 */
#define STACK_OPTION_RELEASE_REQUEST 1
#define STACK_OPTION_RELEASE_ACK 2
#define STACK_OPTION_PRINT_RESPONSE 3
#define STACK_OPTION_RELEASE_FROM_TO 4
/*
 * STACK_OPTION_SWEEP_DUE, 0 (off) by default: the sweeps of the stack keep, per slot, the second at which
 * the timers of its transaction can first run out (4 bytes per slot of each swept table, made by the
 * table's first sweep, freed when the option goes off and by stack_free) and examine only the slots
 * whose second has come; they queue the same events at the same sweeps as without it. Turn it on only
 * when the application never writes a transaction's state field nor its context's timer_*_start and
 * timer_*_length fields: the state changes only in the library's actions (events run with
 * transaction_execute, stack_run) or through transaction_set_state, the timers only in the actions.
 * A sweep reads the clock once for the seconds: a second that begins during a sweep is seen by the next.
 */
#define STACK_OPTION_SWEEP_DUE 5

/*
 * Sets option of stack to value (0 or 1), for the transactions whose final response or ACK comes after the
 * call. 0; -1 with nothing changed for a NULL stack, an unknown option or value. Set it
 * before the stack is used on other threads; stack_free forgets it.
 */
KESTRUM_PROTO2_API int stack_set_option(sip_stack_t *stack, int option, int value);
/* The value of option of stack (0 when never set), or -1 for a NULL stack or an unknown option. Any thread. */
KESTRUM_PROTO2_API int stack_get_option(const sip_stack_t *stack, int option);

/*
 * Called from the send callback with the final response msg that it was handed and the text it printed of
 * it (message_to_str): under STACK_OPTION_PRINT_RESPONSE the transaction then keeps a copy of that text
 * instead of printing msg once more after the sent notice. 0 when taken; -1 when the option is off, msg is
 * not the transaction's last response or not a final one, an argument is NULL or empty, or no memory. The
 * caller must leave msg unchanged from the call to the end of the sent notice.
 */
KESTRUM_PROTO2_API int transaction_keep_sent_text(transaction_t *transaction, const sip_message_t *msg,
                                                  const char *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_KIT_H */
