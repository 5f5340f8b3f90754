/*
 * options_client sip:user@ADDR:PORT: sends one OPTIONS over UDP from a free port of 127.0.0.1 through
 * a client transaction of a Kestrum stack run with the embedding kit, and prints the answer. The
 * transaction retransmits on timer E and gives up on timer F (160 s here). Exit status 0 for a 2xx, 1 for
 * another final answer or an error, 2 when no answer came; 1 also when a block of the libraries is left.
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <kestrum/proto2.h>

static volatile sig_atomic_t stop_signal = 0;
static int status = 0; /* the status code of the final answer, 0 while none came, -1 for an error */
static int ended = 0;  /* the transaction ended (with or without an answer) */

static void on_signal(int sig) { stop_signal = sig; }

/* A fresh random token (tags, branch, Call-ID; RFC 3261 wants them unique): /dev/urandom, else rand(). */
static void random_token(char *out, size_t size) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[32] = {0};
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

/* An OPTIONS for uri from 127.0.0.1:port (RFC 3261 8.1.1, 11): taken by stack_send_request. NULL on failure. */
static sip_message_t *make_options(const char *uri, unsigned port) {
    char branch[17], tag[11], call_id[21], via[96], from[96], to[300];
    sip_message_t *msg = NULL;
    random_token(branch, sizeof branch);
    random_token(tag, sizeof tag);
    random_token(call_id, sizeof call_id);
    snprintf(via, sizeof via, "SIP/2.0/UDP 127.0.0.1:%u;branch=z9hG4bK%s;rport", port, branch);
    snprintf(from, sizeof from, "<sip:options@127.0.0.1:%u>;tag=%s", port, tag);
    if (strlen(uri) + 3 > sizeof to || message_init(&msg) != 0) return NULL;
    snprintf(to, sizeof to, "<%s>", uri);
    if (message_set_method(msg, "OPTIONS") != 0 || message_set_version(msg, "SIP/2.0") != 0 ||
        message_set_uri(msg, uri) != 0 || message_append_via(msg, via) != 0 || message_set_from(msg, from) != 0 ||
        message_set_to(msg, to) != 0 || message_set_call_id(msg, call_id) != 0 ||
        message_set_cseq(msg, "1 OPTIONS") != 0 || message_append_header(msg, "Max-Forwards", "70") != 0 ||
        message_append_header(msg, "Accept", "application/sdp") != 0) {
        message_free(msg);
        com_free(msg);
        return NULL;
    }
    return msg;
}

/* Slot 0, every send. A request without Route has host NULL: it goes to its Request-URI (RFC 3261 8.1.2). */
static int on_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) {
    struct sockaddr_in to = {.sin_family = AF_INET};
    char *text = NULL;
    size_t length = 0;
    (void)t;
    if (host == NULL && msg->req_uri != NULL) {
        host = msg->req_uri->host;
        port = msg->req_uri->port != NULL ? atoi(msg->req_uri->port) : 5060;
    }
    to.sin_port = htons((unsigned short)port);
    if (host == NULL || inet_pton(AF_INET, host, &to.sin_addr) != 1 || message_to_str(msg, &text, &length) != 0)
        return -1;
    ssize_t sent = sendto(out_socket, text, length, 0, (struct sockaddr *)&to, sizeof to);
    com_free(text);
    return sent == (ssize_t)length ? 0 : -1;
}

static void on_provisional(transaction_t *t, sip_message_t *response) {
    (void)t;
    printf("provisional: %s %s\n", response->status_code, response->reason_phrase);
}

/* The final-response notices (2xx to 6xx): the answer, printed whole. */
static void on_final(transaction_t *t, sip_message_t *response) {
    char *text = NULL;
    (void)t;
    status = atoi(response->status_code);
    if (message_to_str(response, &text, NULL) == 0) printf("answer:\n%s", text);
    com_free(text);
}

static void on_transport_error(transaction_t *t, int error) {
    (void)t;
    fprintf(stderr, "options_client: the request could not be sent (%d)\n", error);
}

/* The kill notice: the transaction ended (timer K after the answer, timer F or a send error without). */
static void on_kill(transaction_t *t) {
    ended = 1;
    transaction_release(t);
}

int main(int argc, char **argv) {
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t size = sizeof at;
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sip_stack_t *stack = NULL;
    if (argc != 2 || sock < 0 || bind(sock, (struct sockaddr *)&at, sizeof at) != 0 ||
        getsockname(sock, (struct sockaddr *)&at, &size) != 0 || global_init() != 0 || stack_init(&stack) != 0) {
        fprintf(stderr, "usage: options_client sip:user@ADDR:PORT\n");
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    const stack_callbacks_t cb = {.size = sizeof cb, .send_message = on_send, /* the slots not named stay NULL */
        .ic_kill_transaction = transaction_release, .is_kill_transaction = transaction_release,
        .nc_kill_transaction = on_kill, .ns_kill_transaction = transaction_release,
        .nc_1xx_received = on_provisional, .nc_2xx_received = on_final, .nc_3xx_received = on_final,
        .nc_4xx_received = on_final, .nc_5xx_received = on_final, .nc_6xx_received = on_final,
        .nc_transport_error = on_transport_error};
    stack_set_callbacks(stack, &cb);

    /* The request is sent on the socket given as the connection when stack_run executes it. */
    sip_message_t *request = make_options(argv[1], ntohs(at.sin_port));
    if (request == NULL || stack_send_request(stack, request, NULL, sock) == 0) {
        fprintf(stderr, "options_client: cannot send an OPTIONS to %s (not a SIP URI?)\n", argv[1]);
        status = -1;
    }
    static char buffer[65535];
    time_t swept = time(NULL);
    while (!stop_signal && status == 0 && !ended) {
        struct pollfd ready = {.fd = sock, .events = POLLIN};
        ssize_t n = poll(&ready, 1, 100) > 0 ? recv(sock, buffer, sizeof buffer, 0) : 0;
        stack_receipt_t r;
        if (n > 0) { /* a response finds its transaction; with no source given, no Via is marked */
            stack_receive(stack, buffer, (size_t)n, NULL, &r);
            event_release(r.event); /* a request refused or an ACK with no transaction: ignored here */
        }
        while (stack_run(stack, 64, 0) > 0) continue; /* the request, the responses, the timer events */
        if (time(NULL) != swept) stack_sweep_all(stack); /* about once a second: timers E, F and K */
        swept = time(NULL);
    }
    if (status == 0) fprintf(stderr, "options_client: no answer from %s\n", argv[1]);
    stack_release_all(stack, NULL); /* the transaction still waiting for timer K */
    stack_free(stack);
    com_free(stack);
    global_release();
    close(sock);
    if (com_live_blocks() != 0) return 1;
    return status >= 200 && status < 300 ? 0 : status == 0 ? 2 : 1;
}
