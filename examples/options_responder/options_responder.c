/* options_responder [PORT [COUNT]]: answers OPTIONS with 200 (other requests 501) on UDP 127.0.0.1:PORT
 * (0: a free one) with the Kestrum kit until COUNT answers or SIGINT/SIGTERM; 1 on an error or a block left. */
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
static long answered = 0;
static void on_signal(int sig) { stop_signal = sig; }

/* Slot 0, every send: out_socket is the connection given to stack_receive, here the socket itself. */
static int on_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket) {
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    char *text = NULL;
    size_t length = 0;
    (void)t;
    if (host == NULL || inet_pton(AF_INET, host, &to.sin_addr) != 1 || message_to_str(msg, &text, &length) != 0)
        return -1;
    ssize_t sent = sendto(out_socket, text, length, 0, (struct sockaddr *)&to, sizeof to);
    com_free(text);
    return sent == (ssize_t)length ? 0 : -1;
}

/* The request notices: a new server transaction holds the request; queue its answer. */
static void on_request(transaction_t *t, sip_message_t *request) {
    const int options = strcmp(request->sip_method, "OPTIONS") == 0;
    if (transaction_reply(t, options ? 200 : 501, NULL, NULL) == 0 && options) ++answered;
}

static void receive_one(sip_stack_t *stack, int sock) {
    static char buffer[65535];
    char host[INET_ADDRSTRLEN];
    struct sockaddr_in from;
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &size);
    if (n <= 0 || inet_ntop(AF_INET, &from.sin_addr, host, sizeof host) == NULL) return;
    stack_source_t source = {host, ntohs(from.sin_port), sock};
    stack_receipt_t r;
    if (stack_receive(stack, buffer, (size_t)n, &source, &r) == STACK_RECEIVE_REFUSED) /* 400, 505, 503 */
        stack_reply_stateless(stack, r.event->message, r.status, r.reason, source.connection);
    event_release(r.event); /* the event of REFUSED and of ACK_NO_TRANSACTION (the ACK for a 2xx) is ours */
}

int main(int argc, char **argv) {
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t size = sizeof at;
    const long limit = argc > 2 ? atol(argv[2]) : 0;
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sip_stack_t *stack = NULL;
    at.sin_port = htons((unsigned short)(argc > 1 ? atoi(argv[1]) : 0));
    if (argc > 3 || sock < 0 || bind(sock, (struct sockaddr *)&at, sizeof at) != 0 ||
        getsockname(sock, (struct sockaddr *)&at, &size) != 0 || global_init() != 0 || stack_init(&stack) != 0) {
        fprintf(stderr, "usage: options_responder [FREE-PORT [COUNT]]: cannot start\n");
        return 1;
    }
    printf("listening on 127.0.0.1:%u\n", (unsigned)ntohs(at.sin_port));
    fflush(stdout);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    const stack_callbacks_t cb = {.size = sizeof cb, .send_message = on_send, /* the slots not named stay NULL */
        .ic_kill_transaction = transaction_release, .is_kill_transaction = transaction_release,
        .nc_kill_transaction = transaction_release, .ns_kill_transaction = transaction_release,
        .is_invite_received = on_request, .ns_register_received = on_request, .ns_bye_received = on_request,
        .ns_options_received = on_request, .ns_info_received = on_request, .ns_cancel_received = on_request,
        .ns_notify_received = on_request, .ns_subscribe_received = on_request, .ns_other_request_received = on_request};
    stack_set_callbacks(stack, &cb);

    time_t swept = time(NULL);
    while (!stop_signal && (limit == 0 || answered < limit)) {
        struct pollfd ready = {.fd = sock, .events = POLLIN};
        if (poll(&ready, 1, 100) > 0) receive_one(stack, sock);
        while (stack_run(stack, 64, 0) > 0) continue; /* the requests, their answers, the timer events */
        if (time(NULL) != swept) stack_sweep_all(stack); /* about once a second */
        swept = time(NULL);
    }
    if (stop_signal) printf("stopping on signal %d\n", (int)stop_signal);
    printf("answered %ld OPTIONS\n", answered);
    stack_release_all(stack, NULL); /* transactions still waiting for their timers, queued events */
    stack_free(stack);
    com_free(stack);
    global_release();
    close(sock);
    return com_live_blocks() == 0 ? 0 : 1;
}
