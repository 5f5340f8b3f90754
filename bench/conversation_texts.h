// Pieces shared by the in-process conversation benchmarks: the fixed clock,
// a send callback that prints what it sends as a transport would, the
// library's one-time start, and the texts of the conversation's messages.
#pragma once

#include <benchmark/benchmark.h>

#include <kestrum/proto2.h>

#include <string>

namespace kestrum::bench {

inline int32_t bench_clock() { return 1000000; }

// Prints what it sends, as a transport would.
inline int print_and_send(transaction_t *, sip_message_t *msg, const char *, int, int) {
    char *text = nullptr;
    size_t length = 0;
    if (message_to_str(msg, &text, &length) != 0) return -1;
    benchmark::DoNotOptimize(text);
    com_free(text);
    return 0;
}

// global_init and the fixed clock, once per process.
inline void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    global_init();
    global_set_clock(bench_clock);
}

// Live transactions of one kind in a stack's table.
inline int live_in(const sip_stack_t *stack, txn_kind_t kind) {
    int n = 0;
    for (const transaction_t *t : stack->tables[kind]) n += t != nullptr;
    return n;
}

inline std::string request(const std::string &method, const std::string &call_id, const std::string &branch) {
    return method + " sip:bob@biloxi.example.com SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=" + branch + ";rport\r\n"
                    "Max-Forwards: 70\r\n"
                    "To: Bob <sip:bob@biloxi.example.com>\r\n"
                    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                    "Call-ID: " + call_id + "\r\n"
                    "CSeq: 314159 " + method + "\r\n"
                    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
                    "Content-Length: 0\r\n\r\n";
}

inline std::string response_text(const std::string &status, const std::string &method, const std::string &call_id,
                                 const std::string &branch) {
    return "SIP/2.0 " + status + "\r\n"
           "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=" + branch + ";rport=5060;received=192.0.2.1\r\n"
           "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
           "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 314159 " + method + "\r\n"
           "Contact: <sip:bob@192.0.2.4>\r\n"
           "Content-Length: 0\r\n\r\n";
}

inline const char *const kCallId = "a84b4c76e66710@pc33.atlanta.example.com";
inline const char *const kBranch = "z9hG4bK776asdhds";

// The conversation benchmark's loop: a Stack holding `others` live transactions of kind (made by
// fill), then one conversation of that kind per iteration (converse answers false when a message
// missed its transaction). Every conversation must end its own transactions: the table holds
// `others` again at the end.
template <class Stack, class Texts>
void run_conversations(benchmark::State &state, txn_kind_t kind, int others, void (*fill)(Stack &, txn_kind_t, int),
                       bool (*converse)(Stack &, txn_kind_t, const Texts &)) {
    setup_once();
    Stack s;
    fill(s, kind, others);
    const Texts x;
    for (auto _ : state)
        if (!converse(s, kind, x)) {
            state.SkipWithError("a message found no transaction");
            break;
        }
    if (s.live(kind) != others) state.SkipWithError("the conversation left a transaction behind");
}

}  // namespace kestrum::bench
