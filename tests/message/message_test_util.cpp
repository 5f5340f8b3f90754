#include "message_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>

namespace kestrum::test {

// rc keeps its initial -1 when message_init fails, so a test that checks rc == 0 covers both
// steps. A failed parse still leaves msg set, and the destructor releases it.
parsed::parsed(std::string_view text) {
    if (message_init(&msg) == 0) rc = message_parse_buffer(msg, text.data(), text.size());
}

parsed::~parsed() {
    // Two steps, contents first and then the struct itself; in the other order message_free would
    // read memory already given back.
    message_free(msg);
    com_free(msg);
}

std::string print(const sip_message_t *msg) {
    char *text = nullptr;
    size_t length = 0;
    if (message_to_str(msg, &text, &length) != 0) return "<print failed>";
    // The explicit length keeps a NUL byte inside a body in the copy, where a plain C string
    // conversion would stop at it. The copy must be made before text is freed.
    std::string out(text, length);
    com_free(text);
    return out;
}

std::string param(const list_t *params, const char *name) {
    sip_param_t *p = nullptr;
    if (param_get_byname(params, name, &p) != 0) return "<none>";
    // A present but empty value comes back as "", which stays distinct from both placeholders.
    return p->value == nullptr ? "<novalue>" : p->value;
}

std::string str(const char *s) { return s == nullptr ? "<null>" : s; }

namespace {
#if defined(_WIN32)
std::size_t page() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}
#else
std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
#endif
// Rounds down to whole pages and adds two: one for the remainder and one for the guard. With
// 4096-byte pages, length 10 gives 0 + 2 = 2 pages and length 4096 gives 1 + 2 = 3, so the data
// always fits before the guard page.
std::size_t span(std::size_t length) { return (length / page() + 2) * page(); }
}  // namespace

const char *guarded_copy(std::string_view bytes) {
    std::size_t total = span(bytes.size());
#if defined(_WIN32)
    char *base = static_cast<char *>(VirtualAlloc(nullptr, total, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (base == nullptr) return nullptr;
    DWORD old = 0;
    // The guard is the last page of the mapping; the pages before it stay writable for the copy
    // below.
    VirtualProtect(base + total - page(), page(), PAGE_NOACCESS, &old);
#else
    void *mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    char *base = static_cast<char *>(mem);
    mprotect(base + total - page(), page(), PROT_NONE);
#endif
    // Places the data so that its last byte touches the guard page. With 4096-byte pages and 10
    // bytes, total is 8192 and start is base + 4086, so start + 10 is exactly the guard at base +
    // 4096. The result therefore has no particular alignment.
    char *start = base + total - page() - bytes.size();
    // An empty view may carry a null data pointer, which memcpy must not get. The returned pointer
    // is then the guard page itself, so reading even one byte faults.
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    return start;
}

// length must be the one given to guarded_copy, since both the mapping size and its base are
// worked out from it.
void guarded_free(const char *p, std::size_t length) {
    std::size_t total = span(length);
    char *end = const_cast<char *>(p) + length;  // start of the guard page
#if defined(_WIN32)
    // MEM_RELEASE requires the exact base address from VirtualAlloc and a size of 0. One page past
    // the guard's start is the end of the mapping, and subtracting total leads back to the base:
    // base + 4096 + 4096 - 8192 for a 10-byte copy.
    VirtualFree(end + page() - total, 0, MEM_RELEASE);
#else
    munmap(end + page() - total, total);
#endif
}

std::pair<long, std::size_t> frame_by_prefix(const std::string &in) {
    // Starts at one byte, so an empty input makes no call and yields {0, 0}. A new mapping for
    // each prefix puts the guard right behind byte n, which catches a parser that peeks at bytes
    // not yet received.
    for (std::size_t n = 1; n <= in.size(); ++n) {
        const char *g = guarded_copy(std::string_view(in.data(), n));
        long r = message_frame_length(g, n);
        guarded_free(g, n);
        // A negative answer ends the search just as a positive one does; the copy is already
        // released by then.
        if (r != 0) return {r, n};
    }
    // Zero for the whole input means that no prefix, the full text included, got a definite
    // answer.
    return {0, in.size()};
}

// Content-Length has to follow any edit of a body, counting CRLF as two bytes: the INVITE body is
// 5 + 63 + 5 + 22 + 7 + 25 + 22 = 149. Tests may index the array, so the order matters too. The
// extern declaration in the header gives this const array external linkage.
const char *const k_typical[10] = {
    // INVITE with SDP
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com;transport=udp>\r\n"
    "Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 149\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n",
    // 100 Trying
    "SIP/2.0 100 Trying\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // 180 Ringing
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // 200 OK with SDP
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 138\r\n"
    "\r\n"
    "v=0\r\n"
    "o=bob 2890844527 2890844527 IN IP4 biloxi.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.4\r\n"
    "t=0 0\r\n"
    "m=audio 3456 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n",
    // ACK
    "ACK sip:bob@192.0.2.4 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bKnashds9\r\n"
    "Route: <sip:p1.example.com;lr>\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // BYE
    "BYE sip:alice@pc33.atlanta.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 192.0.2.4:5060;branch=z9hG4bKnashds10\r\n"
    "Max-Forwards: 70\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "To: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 231 BYE\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // 200 for BYE
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/TCP 192.0.2.4:5060;branch=z9hG4bKnashds10;received=192.0.2.4\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "To: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 231 BYE\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // REGISTER
    "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=456248\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:bob@192.0.2.4>;expires=7200\r\n"
    "Expires: 7200\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // OPTIONS
    "OPTIONS sip:carol@chicago.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKhjhs8ass877\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:carol@chicago.example.com>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "CSeq: 63104 OPTIONS\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
    "Accept: application/sdp\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // compact form
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "v: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKkjshdyff\r\n"
    "t: Bob <sip:bob@biloxi.example.com>\r\n"
    "f: Alice <sip:alice@atlanta.example.com>;tag=88sja8x\r\n"
    "i: 987asjd97y7atg\r\n"
    "CSeq: 986759 INVITE\r\n"
    "m: <sip:alice@pc33.atlanta.example.com>\r\n"
    "c: application/sdp\r\n"
    "k: 100rel\r\n"
    "l: 0\r\n"
    "\r\n",
};

}  // namespace kestrum::test
