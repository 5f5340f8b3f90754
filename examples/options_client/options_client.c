/*
 * options_client: sends one OPTIONS over UDP through a Kestrum client
 * transaction and prints the answer.
 *
 *   options_client sip:user@ADDR:PORT [--bind ADDR]
 *
 * ADDR is an IPv4 address. The request goes to the Request-URI's host and port
 * (5060 when none) from a free port of --bind (127.0.0.1 by default). The
 * transaction retransmits on timer E and gives up on timer F (32 s); the four
 * timer sweeps run once a second. Exit status 0 for a 2xx answer, 1 for any
 * other final answer or an error, 2 when no answer came (timeout or transport
 * error). At the end everything is released and no block may be left.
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
typedef struct client_t {
    int sock;           /* the bound UDP socket */
    sip_stack_t *stack; /* the one stack */
    int status;         /* status code of the final answer; 0 while none */
    int failed;         /* the transaction ended without a final answer */
} client_t;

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

/*
 * A fresh random token for tags, branches and the Call-ID (RFC 3261 wants them unique across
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
 * An OPTIONS for uri from local_host:local_port (RFC 3261 8.1.1 and 11): a
 * Via with a new branch and rport, From with a tag, To, Call-ID, CSeq,
 * Max-Forwards, Contact and Accept. NULL on failure.
 */
static sip_message_t *make_options(const char *uri, const char *local_host, unsigned local_port) {
    sip_message_t *msg = NULL;
    char branch[17], tag[11], call_id[21];
    char via[128], from[128], contact[128], call_id_value[96], to[300];
    random_token(branch, sizeof branch);
    random_token(tag, sizeof tag);
    random_token(call_id, sizeof call_id);
    snprintf(via, sizeof via, "SIP/2.0/UDP %s:%u;branch=z9hG4bK%s;rport", local_host, local_port, branch);
    snprintf(from, sizeof from, "<sip:options@%s:%u>;tag=%s", local_host, local_port, tag);
    snprintf(contact, sizeof contact, "<sip:options@%s:%u>", local_host, local_port);
    snprintf(call_id_value, sizeof call_id_value, "%s@%s", call_id, local_host);
    if (strlen(uri) + 3 > sizeof to) return NULL;
    snprintf(to, sizeof to, "<%s>", uri);
    if (message_init(&msg) != 0) return NULL;
    if (message_set_method(msg, "OPTIONS") != 0 || message_set_version(msg, "SIP/2.0") != 0 ||
        message_set_uri(msg, uri) != 0 || message_append_via(msg, via) != 0 || message_set_from(msg, from) != 0 ||
        message_set_to(msg, to) != 0 || message_set_call_id(msg, call_id_value) != 0 ||
        message_set_cseq(msg, "1 OPTIONS") != 0 || message_append_header(msg, "Max-Forwards", "70") != 0 ||
        message_append_contact(msg, contact) != 0 || message_append_header(msg, "Accept", "application/sdp") != 0) {
        release_message(msg);
        return NULL;
    }
    return msg;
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

static client_t *client_of(transaction_t *t) { return stack_get_application(t->stack); }

/*
 * Slot 0: every send and re-send. host is the first Route's host, NULL when
 * the request has none: it then goes to the Request-URI (RFC 3261 8.1.2).
 */
static int on_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) {
    (void)out_socket;
    if (host == NULL && msg->req_uri != NULL) {
        host = msg->req_uri->host;
        port = msg->req_uri->port != NULL ? atoi(msg->req_uri->port) : 5060;
    }
    return send_message(client_of(t)->sock, msg, host, port);
}

static void on_provisional(transaction_t *t, sip_message_t *response) {
    (void)t;
    printf("provisional: %s %s\n", response->status_code, response->reason_phrase);
}

/* Final-response notices (2xx to 6xx): the answer, printed whole. */
static void on_final(transaction_t *t, sip_message_t *response) {
    char *text = NULL;
    client_t *c = client_of(t);
    c->status = atoi(response->status_code);
    if (message_to_str(response, &text, NULL) == 0) {
        printf("answer:\n%s", text);
        com_free(text);
    }
    fflush(stdout);
}

static void on_transport_error(transaction_t *t, int error) {
    fprintf(stderr, "options_client: cannot send the request: %s\n", strerror(error > 0 ? error : EIO));
    client_of(t)->failed = 1;
}

/* Kill notice: the transaction ended (timer K after an answer, or timer F without one). */
static void on_kill(transaction_t *t) {
    client_t *c = client_of(t);
    if (c->status == 0) c->failed = 1;
    transaction_free(t);
    com_free(t);
}

static void set_callbacks(sip_stack_t *stack) {
    stack_set_cb_send_message(stack, on_send);
    stack_set_cb_nc_1xx_received(stack, on_provisional);
    stack_set_cb_nc_2xx_received(stack, on_final);
    stack_set_cb_nc_3xx_received(stack, on_final);
    stack_set_cb_nc_4xx_received(stack, on_final);
    stack_set_cb_nc_5xx_received(stack, on_final);
    stack_set_cb_nc_6xx_received(stack, on_final);
    stack_set_cb_nc_transport_error(stack, on_transport_error);
    stack_set_cb_nc_kill_transaction(stack, on_kill);
}

/* ---- the loop --------------------------------------------------------------- */

/* Runs ev on t; an event the machine ignores stays ours. */
static void execute(transaction_t *t, sip_event_t *ev) {
    if (transaction_execute(t, ev) == 0) release_event(ev);
}

/* Reads one datagram; a response goes to its transaction, anything else is dropped. */
static void receive_one(client_t *c) {
    static char buffer[MAX_DATAGRAM];
    sip_message_t *msg = NULL;
    sip_event_t *ev;
    transaction_t *t;
    ssize_t got = recv(c->sock, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    if (message_init(&msg) != 0) return;
    if (message_parse_buffer(msg, buffer, (size_t)got) != 0 || msg->sip_method != NULL) {
        release_message(msg); /* not SIP, or a request: this client serves none */
        return;
    }
    ev = event_new_incoming(msg);
    if (ev == NULL) {
        release_message(msg);
        return;
    }
    t = stack_find_transaction(c->stack, ev);
    if (t != NULL)
        execute(t, ev);
    else
        release_event(ev); /* a response for no transaction of ours (RFC 3261 17.1.3) */
}

/* Executes what the library queued: the request, and the sweeps' timer events. */
static void run_queued(sip_stack_t *stack) {
    sip_event_t *ev;
    while ((ev = fifo_tryget(&stack->events)) != NULL) {
        transaction_t *t = NULL;
        if (ev->table_kind >= 0 && ev->table_kind < TXN_KIND_COUNT && ev->slot >= 0 && ev->slot < TXN_TABLE_SIZE)
            t = stack->tables[ev->table_kind][ev->slot];
        if (t != NULL && t->id == ev->transaction_id)
            execute(t, ev);
        else
            release_event(ev); /* its transaction ended meanwhile */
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

/* Binds a free UDP port of address; the socket, or -1. *port receives the port. */
static int open_socket(const char *address, unsigned *port) {
    struct sockaddr_in at;
    socklen_t length = sizeof at;
    int sock;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &at.sin_addr) != 1) {
        fprintf(stderr, "options_client: %s is not an IPv4 address\n", address);
        return -1;
    }
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || bind(sock, (struct sockaddr *)&at, sizeof at) != 0 ||
        getsockname(sock, (struct sockaddr *)&at, &length) != 0) {
        fprintf(stderr, "options_client: cannot bind %s: %s\n", address, strerror(errno));
        if (sock >= 0) close(sock);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return sock;
}

/* Sends the OPTIONS through a new client transaction. 0, or -1 with a reason printed. */
static int start_request(client_t *c, const char *uri, const char *local_host, unsigned local_port) {
    sip_message_t *request = make_options(uri, local_host, local_port);
    sip_event_t *ev;
    transaction_t *t;
    if (request == NULL) {
        fprintf(stderr, "options_client: cannot build an OPTIONS for %s (not a SIP URI?)\n", uri);
        return -1;
    }
    ev = event_new_outgoing(request); /* the event takes the message */
    if (ev == NULL) {
        release_message(request);
        return -1;
    }
    t = stack_create_transaction(c->stack, ev);
    if (t == NULL) {
        fprintf(stderr, "options_client: cannot create the client transaction\n");
        release_event(ev);
        return -1;
    }
    execute(t, ev); /* sends it: on_send runs now */
    return 0;
}

static void wait_for_answer(client_t *c) {
    int64_t next_sweep = now_ms() + 1000;
    while (!stop_signal && c->status == 0 && !c->failed) {
        struct pollfd ready;
        int64_t wait = next_sweep - now_ms();
        int n;
        ready.fd = c->sock;
        ready.events = POLLIN;
        ready.revents = 0;
        n = poll(&ready, 1, wait > 0 ? (int)wait : 0);
        if (n < 0 && errno != EINTR) {
            perror("options_client: poll");
            c->failed = 1;
            return;
        }
        if (n > 0 && (ready.revents & POLLIN)) receive_one(c);
        if (now_ms() >= next_sweep) {
            sweep(c->stack);
            next_sweep = now_ms() + 1000;
        }
        run_queued(c->stack);
    }
}

static int usage(void) {
    fprintf(stderr, "usage: options_client sip:user@ADDR:PORT [--bind ADDR]\n");
    return 1;
}

int main(int argc, char **argv) {
    client_t c;
    const char *uri = NULL;
    const char *address = "127.0.0.1";
    unsigned local_port = 0;
    int rc, i;
    size_t left;
    struct sigaction action;

    memset(&c, 0, sizeof c);
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc)
            address = argv[++i];
        else if (uri == NULL && argv[i][0] != '-')
            uri = argv[i];
        else
            return usage();
    }
    if (uri == NULL) return usage();

    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    c.sock = open_socket(address, &local_port);
    if (c.sock < 0) return 1;
    global_init();
    if (stack_init(&c.stack) != 0) {
        fprintf(stderr, "options_client: cannot create the stack\n");
        global_release();
        close(c.sock);
        return 1;
    }
    stack_set_application(c.stack, &c);
    set_callbacks(c.stack);

    if (start_request(&c, uri, address, local_port) != 0) {
        rc = 1;
    } else {
        wait_for_answer(&c);
        if (c.status >= 200 && c.status < 300) {
            rc = 0;
        } else if (c.status != 0) {
            rc = 1;
        } else {
            fprintf(stderr, "options_client: no answer from %s\n", uri);
            rc = 2;
        }
    }

    release_stack(c.stack);
    close(c.sock);
    global_release();
    left = com_live_blocks();
    if (left != 0) {
        fprintf(stderr, "options_client: %lu blocks still allocated\n", (unsigned long)left);
        return 1;
    }
    return rc;
}
