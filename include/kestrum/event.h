/*
 * Kestrum — events and message classification.
 *
 * Everything that drives a transaction is an event: an RFC 3261 timer that
 * ran out, a message received from the network, or a message the application
 * wants to send. Events are created here, stamped and queued on the stack's
 * FIFO by the lookup, transaction_add_event and the timer sweeps, and consumed
 * by transaction_execute, which takes the event. A message event owns its
 * message (ownership words as comlib.h defines them).
 */
#ifndef KESTRUM_EVENT_H
#define KESTRUM_EVENT_H

#include <stdint.h>

#include <kestrum/comlib.h>
#include <kestrum/export.h>
#include <kestrum/message.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event types; the values are fixed (transition tables are keyed on them). */
typedef int32_t event_type_t;
enum {
    EVT_TIMER_A = 0,
    EVT_TIMER_B = 1,
    EVT_TIMER_D = 2,
    EVT_TIMER_E = 3,
    EVT_TIMER_F = 4,
    EVT_TIMER_K = 5,
    EVT_TIMER_G = 6,
    EVT_TIMER_H = 7,
    EVT_TIMER_I = 8,
    EVT_TIMER_J = 9,
    /* 10 is not assigned */
    EVT_RCV_INVITE = 11,
    EVT_RCV_ACK = 12,
    EVT_RCV_REQUEST = 13,
    EVT_RCV_1XX = 14,
    EVT_RCV_2XX = 15,
    EVT_RCV_3456XX = 16,
    EVT_SND_INVITE = 17,
    EVT_SND_ACK = 18,
    EVT_SND_REQUEST = 19,
    EVT_SND_1XX = 20,
    EVT_SND_2XX = 21,
    EVT_SND_3456XX = 22,
    EVT_IGNORED = 23,
    EVT_UNCLASSIFIED = 24
};

/* One event: six 32-bit words on a 32-bit target. Allocated with com_alloc, released with com_free. */
typedef struct sip_event_t {
    event_type_t type;      /* what happened */
    int32_t table_kind;     /* txn_kind_t of the table holding the event's transaction, or -1 */
    int32_t slot;           /* slot of that transaction in its table (0..2999), or -1 */
    int32_t transaction_id; /* id of the event's transaction, 0 for none */
    sip_message_t *message; /* owned message of a message event, NULL for a timer event */
    int32_t reserved;       /* 0; read by nothing (connections travel in the transaction, see kit.h) */
} sip_event_t;

/*
 * Gives a new event of the given type for the given transaction id, with no
 * message and table_kind and slot -1; NULL when allocation fails.
 */
KESTRUM_PROTO2_API sip_event_t *event_new_timer(event_type_t type, int32_t transaction_id);
/*
 * Gives a new event that takes the received message, typed by event_type_incoming, transaction_id 0,
 * table_kind and slot -1. NULL when allocation fails or msg is NULL (the message then stays the caller's).
 */
KESTRUM_PROTO2_API sip_event_t *event_new_incoming(sip_message_t *msg);
/* As event_new_incoming (takes msg on success) for a message to send, typed by event_type_outgoing. */
KESTRUM_PROTO2_API sip_event_t *event_new_outgoing(sip_message_t *msg);
/*
 * Parses one NUL-terminated SIP message (text is lent) and gives a new incoming event owning it
 * (transaction_id 0, table_kind and slot -1). NULL when the text does not parse or
 * allocation fails; nothing is then left allocated. For a buffer and a length, see
 * event_parse_buffer (kit.h); event_release releases an event with its message.
 */
KESTRUM_PROTO2_API sip_event_t *event_parse(const char *text);
/*
 * Classifies a received message: EVT_RCV_INVITE / EVT_RCV_ACK / EVT_RCV_REQUEST for a request
 * (method prefix "INVITE", "ACK", other), EVT_RCV_1XX / EVT_RCV_2XX / EVT_RCV_3456XX for a
 * response by the first character of its status text.
 */
KESTRUM_PROTO2_API event_type_t event_type_incoming(const sip_message_t *msg);
/* As event_type_incoming for a message to send: EVT_SND_INVITE .. EVT_SND_3456XX. */
KESTRUM_PROTO2_API event_type_t event_type_outgoing(const sip_message_t *msg);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_EVENT_H */
