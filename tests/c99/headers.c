/* Compiled as strict C99: the public headers must contain no C++. */
#include <kestrum/proto2.h>

/* Declares, fills and reads public records in plain C, so a header construct that C rejects stops
   the build. */
int kestrum_c99_headers_compile(void);
int kestrum_c99_headers_compile(void) {
    list_t list;
    sip_message_t *msg = 0;
    sdp_message_t *sdp = 0;
    stack_callbacks_t callbacks;
    stack_receipt_t receipt;
    stack_source_t source = {0, 5060, 0};
    list.size = 0;
    list.priv = 0;
    callbacks.size = sizeof callbacks;
    callbacks.ns_kill_transaction = transaction_release;
    receipt.result = STACK_RECEIVE_QUEUED;
    /* Each local feeds the sum, so none is left unused. */
    return list.size + (msg != 0) + (sdp != 0) + (int)(callbacks.size != 0) + receipt.result + source.port;
}
