/*
 * options_responder: a SIP responder over UDP built on the Kestrum stack.
 *
 * It binds a UDP port, parses every datagram, notes where a request really
 * came from in its top Via (received, rport: RFC 3261 18.2.1, RFC 3581), finds
 * or creates the server transaction, and answers OPTIONS with 200 (any other
 * request with 501) from the request notice. The four timer sweeps run once a
 * second. It stops after N answered OPTIONS or on SIGINT / SIGTERM, releases
 * every transaction, event and the stack, and checks that no block of the
 * libraries is left.
 *
 *   options_responder [--bind ADDR] [--port PORT] [--count N]
 *
 * ADDR is an IPv4 address (127.0.0.1 by default); PORT 0 (the default) picks a
 * free port. Once bound it prints "listening on ADDR:PORT". N 0 (the default)
 * runs until a signal. Exit status 0, or 1 on an error or a leaked block.
 *
 * One thread does everything: receiving, the lookup, executing events, the
 * sweeps and releasing transactions, as the library wants the lookup, the
 * execution and the release of a stack's transactions on one thread.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <kestrum/proto2.h>

#define MAX_DATAGRAM 65535

/* The application's state, reached from the callbacks through the stack's application pointer. */
typedef struct responder_t {
    int sock;            /* the bound UDP socket */
    sip_stack_t *stack;  /* the one stack */
    long answered;       /* OPTIONS answered with 200 */
    long limit;          /* stop after this many answers; 0 for no limit */
} responder_t;

static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int sig) { stop_signal = sig; }

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- messages ------------------------------------------------------------ */

static void release_message(sip_message_t *msg) {
    message_free(msg);
    com_free(msg);
}

/* An event owns its message: both go. */
static void release_event(sip_event_t *ev) {
    if (ev == NULL) return;
    release_message(ev->message);
    com_free(ev);
}

/* Sets a Via parameter to value, adding it when absent. 0 or -1. */
static int set_param(list_t *params, const char *name, const char *value) {
    sip_param_t *param = NULL;
    char *copy;
    if (param_get_byname(params, name, &param) != 0) return param_add(params, name, value);
    copy = com_strdup(value, 0, 0);
    if (copy == NULL) return -1;
    com_free(param->value);
    param->value = copy;
    return 0;
}

/*
 * RFC 3261 18.2.1 and RFC 3581 4: received when the source address differs
 * from the Via's host (always when rport is asked for), and the source port in
 * rport. Responses go where the top Via then says.
 */
static void note_source(sip_message_t *request, const struct sockaddr_in *from) {
    sip_via_t *via = NULL;
    sip_param_t *rport = NULL;
    char host[INET_ADDRSTRLEN];
    char port[8];
    int wants_rport;
    if (message_get_via(request, 0, &via) != 0) return;
    if (inet_ntop(AF_INET, &from->sin_addr, host, sizeof host) == NULL) return;
    snprintf(port, sizeof port, "%u", (unsigned)ntohs(from->sin_port));
    wants_rport = param_get_byname(&via->params, "rport", &rport) == 0;
    if (wants_rport || via->host == NULL || strcmp(via->host, host) != 0) set_param(&via->params, "received", host);
    if (wants_rport) set_param(&via->params, "rport", port);
}

/* The address a response goes to by its top Via: received or host, then rport or port or 5060. 0 or -1. */
static int via_destination(const sip_message_t *msg, const char **host, int *port) {
    sip_via_t *via = NULL;
    sip_param_t *p = NULL;
    if (message_get_via(msg, 0, &via) != 0) return -1;
    *host = via->host;
    if (param_get_byname(&via->params, "received", &p) == 0 && p->value != NULL) *host = p->value;
    *port = via->port != NULL ? atoi(via->port) : 5060;
    if (param_get_byname(&via->params, "rport", &p) == 0 && p->value != NULL) *port = atoi(p->value);
    return *host != NULL ? 0 : -1;
}

/*
 * A fresh random token for To tags (RFC 3261 wants them unique across
 * processes and restarts): bytes of /dev/urandom, or of rand() where that
 * cannot be read.
 */
static void random_token(char *out, size_t size) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[64];
    size_t i, got = 0;
    FILE *source = fopen("/dev/urandom", "rb");
    if (size > sizeof bytes) size = sizeof bytes;
    if (source != NULL) {
        got = fread(bytes, 1, size, source);
        fclose(source);
    }
    for (i = got; i < size; ++i) bytes[i] = (unsigned char)rand();
    for (i = 0; i + 1 < size; ++i) out[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
    out[size - 1] = '\0';
}

/*
 * A response to request (RFC 3261 8.2.6): its Vias, From, To with a tag of
 * ours when it has none, Call-ID and CSeq, and the given status. NULL on failure.
 */
static sip_message_t *response_to(const sip_message_t *request, const char *code, const char *reason) {
    sip_message_t *response = NULL;
    sip_param_t *tag = NULL;
    char to_tag[11];
    int i;
    if (message_init(&response) != 0) return NULL;
    if (message_set_version(response, "SIP/2.0") != 0 || message_set_status_code(response, code) != 0 ||
        message_set_reason_phrase(response, reason) != 0)
        goto failed;
    for (i = 0; i < list_size(&request->vias); ++i) {
        sip_via_t *copy = NULL;
        if (via_clone(list_get(&request->vias, i), &copy) != 0) goto failed;
        if (list_add(&response->vias, copy, -1) < 0) {
            via_free(copy);
            com_free(copy);
            goto failed;
        }
    }
    if (from_clone(request->from, &response->from) != 0 || to_clone(request->to, &response->to) != 0 ||
        call_id_clone(request->call_id, &response->call_id) != 0 || cseq_clone(request->cseq, &response->cseq) != 0)
        goto failed;
    if (param_get_byname(&response->to->params, "tag", &tag) != 0) {
        random_token(to_tag, sizeof to_tag);
        if (param_add(&response->to->params, "tag", to_tag) != 0) goto failed;
    }
    return response;
failed:
    release_message(response);
    return NULL;
}

/* Prints msg and sends it to host:port (IPv4). 0, or an errno value. */
static int send_message(int sock, const sip_message_t *msg, const char *host, int port) {
    struct sockaddr_in to;
    char *text = NULL;
    size_t length = 0;
    ssize_t sent;
    int error;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (host == NULL || port <= 0 || port > 65535 || inet_pton(AF_INET, host, &to.sin_addr) != 1) return EHOSTUNREACH;
    if (message_to_str(msg, &text, &length) != 0) return ENOMEM;
    sent = sendto(sock, text, length, 0, (const struct sockaddr *)&to, sizeof to);
    error = sent < 0 ? errno : 0;
    com_free(text);
    if (sent < 0) return error;
    return (size_t)sent == length ? 0 : EMSGSIZE;
}

/* ---- callbacks -------------------------------------------------------------- */

static responder_t *responder_of(transaction_t *t) { return stack_get_application(t->stack); }

/* Slot 0: every send and re-send. For responses host and port come from the top Via. */
static int on_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) {
    (void)out_socket;
    return send_message(responder_of(t)->sock, msg, host, port);
}

/*
 * Request notices: a new request reached its new server transaction. The
 * answer is queued for the transaction (an action is running now) and goes out
 * when the main loop executes it.
 */
static void on_request(transaction_t *t, sip_message_t *request) {
    const int options = strcmp(request->sip_method, "OPTIONS") == 0;
    sip_message_t *response = response_to(request, options ? "200" : "501", options ? "OK" : "Not Implemented");
    sip_event_t *ev;
    if (response != NULL && options) message_append_header(response, "Allow", "OPTIONS");
    if (response == NULL || (ev = event_new_outgoing(response)) == NULL) {
        fprintf(stderr, "options_responder: out of memory answering %s\n", request->sip_method);
        release_message(response);
        return;
    }
    ev->transaction_id = t->id;
    if (transaction_add_event(t, ev) != 0) release_event(ev);
}

static void on_2xx_sent(transaction_t *t, sip_message_t *response) {
    responder_t *r = responder_of(t);
    ++r->answered;
    printf("answered OPTIONS %s with %s %s\n", response->call_id->number, response->status_code,
           response->reason_phrase);
    fflush(stdout);
}

static void on_transport_error(transaction_t *t, int error) {
    fprintf(stderr, "options_responder: transaction %d could not send: %s\n", (int)t->id, strerror(error > 0 ? error : EIO));
}

/* Kill notices: the transaction ended; it is ours to release, here. */
static void on_kill(transaction_t *t) {
    transaction_free(t);
    com_free(t);
}

static void set_callbacks(sip_stack_t *stack) {
    stack_set_cb_send_message(stack, on_send);
    stack_set_cb_is_invite_received(stack, on_request);
    stack_set_cb_is_transport_error(stack, on_transport_error);
    stack_set_cb_is_kill_transaction(stack, on_kill);
    stack_set_cb_ns_register_received(stack, on_request);
    stack_set_cb_ns_bye_received(stack, on_request);
    stack_set_cb_ns_options_received(stack, on_request);
    stack_set_cb_ns_info_received(stack, on_request);
    stack_set_cb_ns_cancel_received(stack, on_request);
    stack_set_cb_ns_notify_received(stack, on_request);
    stack_set_cb_ns_subscribe_received(stack, on_request);
    stack_set_cb_ns_other_request_received(stack, on_request);
    stack_set_cb_ns_2xx_sent(stack, on_2xx_sent);
    stack_set_cb_ns_transport_error(stack, on_transport_error);
    stack_set_cb_ns_kill_transaction(stack, on_kill);
    /* The responder makes no client transactions; a client's kill notice would release it the same way. */
    stack_set_cb_ic_kill_transaction(stack, on_kill);
    stack_set_cb_nc_kill_transaction(stack, on_kill);
}

/* ---- the loop --------------------------------------------------------------- */

/* Runs ev on t; an event the machine ignores stays ours. */
static void execute(transaction_t *t, sip_event_t *ev) {
    if (transaction_execute(t, ev) == 0) release_event(ev);
}

/* Answers a request that gets no transaction, without one (RFC 3261 8.2.6). */
static void reply_stateless(responder_t *r, const sip_message_t *request, const char *code, const char *reason) {
    const char *host = NULL;
    int port = 0;
    sip_message_t *response = response_to(request, code, reason);
    if (response != NULL && via_destination(response, &host, &port) == 0)
        send_message(r->sock, response, host, port);
    release_message(response);
}

/* One received message: find its transaction or make one, and run it there. */
static void dispatch_received(responder_t *r, sip_event_t *ev) {
    sip_message_t *msg = ev->message;
    transaction_t *t = stack_find_transaction(r->stack, ev);
    if (t != NULL) {
        execute(t, ev);
    } else if (msg->sip_method == NULL || ev->type == EVT_RCV_ACK) {
        /* A response for no transaction (RFC 3261 17.1.3), or an ACK for a 2xx: no dialogs here. */
        release_event(ev);
    } else if ((t = stack_create_transaction(r->stack, ev)) != NULL) {
        execute(t, ev);
    } else {
        fprintf(stderr, "options_responder: %s refused with 503: transaction table full\n", msg->sip_method);
        reply_stateless(r, msg, "503", "Service Unavailable");
        release_event(ev);
    }
}

/* Reads one datagram and hands it on; drops what is not a usable SIP message. */
static void receive_one(responder_t *r) {
    static char buffer[MAX_DATAGRAM];
    struct sockaddr_in from;
    socklen_t from_length = sizeof from;
    sip_message_t *msg = NULL;
    sip_event_t *ev;
    ssize_t got = recvfrom(r->sock, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &from_length);
    if (got <= 0) return;
    if (message_init(&msg) != 0) return;
    if (message_parse_buffer(msg, buffer, (size_t)got) != 0) {
        fprintf(stderr, "options_responder: dropped %ld bytes: not a SIP message\n", (long)got);
        release_message(msg);
        return;
    }
    if (list_size(&msg->vias) == 0 || msg->from == NULL || msg->to == NULL || msg->call_id == NULL ||
        msg->cseq == NULL) {
        fprintf(stderr, "options_responder: dropped a message without Via, From, To, Call-ID or CSeq\n");
        release_message(msg);
        return;
    }
    if (msg->sip_method != NULL) note_source(msg, &from);
    ev = event_new_incoming(msg);
    if (ev == NULL) {
        release_message(msg);
        return;
    }
    dispatch_received(r, ev);
}

/* Executes what the library queued: responses for transactions, and the sweeps' timer events. */
static void run_queued(sip_stack_t *stack) {
    sip_event_t *ev;
    while ((ev = fifo_tryget(&stack->events)) != NULL) {
        transaction_t *t = NULL;
        if (ev->table_kind >= 0 && ev->table_kind < TXN_KIND_COUNT && ev->slot >= 0 && ev->slot < TXN_TABLE_SIZE)
            t = stack->tables[ev->table_kind][ev->slot];
        if (t != NULL && t->id == ev->transaction_id)
            execute(t, ev);
        else
            release_event(ev); /* its transaction ended meanwhile; the slot may hold a newer one */
    }
}

static void sweep(sip_stack_t *stack) {
    stack_sweep_invite_client(stack);
    stack_sweep_invite_server(stack);
    stack_sweep_noninvite_client(stack);
    stack_sweep_noninvite_server(stack);
}

/* Shut-down: queued events, then every transaction still in a table, then the stack. */
static void release_stack(sip_stack_t *stack) {
    sip_event_t *ev;
    int kind, slot;
    while ((ev = fifo_tryget(&stack->events)) != NULL) release_event(ev);
    for (kind = 0; kind < TXN_KIND_COUNT; ++kind) {
        for (slot = 0; slot <= stack->highest[kind] && slot < TXN_TABLE_SIZE; ++slot) {
            transaction_t *t = stack->tables[kind][slot];
            if (t == NULL) continue;
            transaction_free(t);
            com_free(t);
        }
    }
    stack_free(stack);
    com_free(stack);
}

static int open_socket(const char *address, int port) {
    struct sockaddr_in at;
    socklen_t length = sizeof at;
    char shown[INET_ADDRSTRLEN];
    int sock;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address, &at.sin_addr) != 1) {
        fprintf(stderr, "options_responder: %s is not an IPv4 address\n", address);
        return -1;
    }
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || bind(sock, (struct sockaddr *)&at, sizeof at) != 0 ||
        getsockname(sock, (struct sockaddr *)&at, &length) != 0) {
        fprintf(stderr, "options_responder: cannot bind %s:%d: %s\n", address, port, strerror(errno));
        if (sock >= 0) close(sock);
        return -1;
    }
    inet_ntop(AF_INET, &at.sin_addr, shown, sizeof shown);
    printf("listening on %s:%u\n", shown, (unsigned)ntohs(at.sin_port));
    fflush(stdout);
    return sock;
}

static int serve(responder_t *r) {
    int64_t next_sweep = now_ms() + 1000;
    while (!stop_signal && (r->limit == 0 || r->answered < r->limit)) {
        struct pollfd ready;
        int64_t wait = next_sweep - now_ms();
        int n;
        ready.fd = r->sock;
        ready.events = POLLIN;
        ready.revents = 0;
        n = poll(&ready, 1, wait > 0 ? (int)wait : 0);
        if (n < 0 && errno != EINTR) {
            perror("options_responder: poll");
            return 1;
        }
        if (n > 0 && (ready.revents & POLLIN)) receive_one(r);
        if (now_ms() >= next_sweep) {
            sweep(r->stack);
            next_sweep = now_ms() + 1000;
        }
        run_queued(r->stack);
    }
    return 0;
}

static int usage(void) {
    fprintf(stderr, "usage: options_responder [--bind ADDR] [--port PORT] [--count N]\n");
    return 1;
}

int main(int argc, char **argv) {
    responder_t r;
    const char *address = "127.0.0.1";
    int port = 0;
    int rc, i;
    size_t left;
    struct sigaction action;

    memset(&r, 0, sizeof r);
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc)
            address = argv[++i];
        else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            r.limit = atol(argv[++i]);
        else
            return usage();
    }
    if (port < 0 || port > 65535 || r.limit < 0) return usage();

    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal; /* no SA_RESTART: poll returns at once */
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    r.sock = open_socket(address, port);
    if (r.sock < 0) return 1;
    global_init();
    if (stack_init(&r.stack) != 0) {
        fprintf(stderr, "options_responder: cannot create the stack\n");
        global_release();
        close(r.sock);
        return 1;
    }
    stack_set_application(r.stack, &r);
    set_callbacks(r.stack);

    rc = serve(&r);
    if (stop_signal) printf("stopping on signal %d\n", (int)stop_signal);
    printf("answered %ld OPTIONS\n", r.answered);

    release_stack(r.stack);
    close(r.sock);
    global_release();
    left = com_live_blocks();
    if (left != 0) {
        fprintf(stderr, "options_responder: %lu blocks still allocated\n", (unsigned long)left);
        return 1;
    }
    return rc;
}
