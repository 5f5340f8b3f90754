/* Compiled as strict C99: the public headers must contain no C++. */
#include <kestrum/proto2.h>

int kestrum_c99_headers_compile(void);
int kestrum_c99_headers_compile(void) {
    list_t list;
    sip_message_t *msg = 0;
    sdp_message_t *sdp = 0;
    list.size = 0;
    list.priv = 0;
    return list.size + (msg != 0) + (sdp != 0);
}
