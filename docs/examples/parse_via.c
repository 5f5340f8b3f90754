/* The README's embedding example, built and run by the test suite. */
#include <stdio.h>
#include <string.h>
#include <kestrum/proto2.h>

/* Parses an OPTIONS request held in a string, prints fields of its first Via and its CSeq, and
   releases it. The message must be initialised before parsing, and either step failing ends the
   program with status 1. The CSeq number is kept as text, so it prints with %s as 63104. */
int main(void) {
    const char *text =
        "OPTIONS sip:carol@chicago.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKhjhs8ass877\r\n"
        "Max-Forwards: 70\r\n"
        "To: <sip:carol@chicago.com>\r\n"
        "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
        "Call-ID: a84b4c76e66710\r\n"
        "CSeq: 63104 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    sip_message_t *msg = NULL;
    sip_via_t *via = NULL;
    if (message_init(&msg) != 0 || message_parse(msg, text) != 0) return 1;
    message_get_via(msg, 0, &via);
    printf("top Via %s/%s %s, CSeq %s %s\n", via->version, via->protocol, via->host,
           msg->cseq->number, msg->cseq->method);
    message_free(msg);
    com_free(msg);
    return 0;
}
