// Whole conversations in process: stacks whose application answers requests
// the way a simple user agent does, and a simulated link between two stacks
// that carries printed messages and can drop or delay them.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "../fsm/fsm_harness.h"

namespace scenario {

using fsmtest::Recorder;

// A response to the transaction's request: the request's From, To (tagged), Call-ID,
// CSeq and Vias, with status and reason. NULL when it cannot be made.
sip_message_t *make_response(transaction_t *t, const char *status, const char *reason);
// Builds a response and queues it on the transaction as an outgoing event. False when it could not be made.
bool respond(sip_stack_t *stack, transaction_t *t, const char *status, const char *reason);

// Hands received text to the stack as an application does: parse, look up, and for an
// unmatched request create a server transaction. False when the text was dropped.
bool receive(sip_stack_t *stack, const std::string &text);
// Makes a client transaction for the request text and queues its event. The transaction's id, or 0.
int32_t send_request(sip_stack_t *stack, const std::string &text);

// One user agent: a stack with the recording callbacks.
struct Agent {
    sip_stack_t *stack = nullptr;
    Recorder rec;
    bool init();
    void close();  // releases its transactions, queued events and the stack
};

// Two agents joined by a link. Messages sent by one are printed and delivered to the
// other `delay` seconds later (0: at the next step), unless drop says otherwise.
struct Link {
    struct Packet {
        int to;  // 0 or 1
        int32_t at;
        std::string text;
    };
    Agent side[2];
    std::deque<Packet> wire;
    int delay = 0;
    int sent = 0;                                                  // messages put on the link so far
    std::function<bool(int index, const std::string &text)> drop;  // index counts every message sent

    bool init();
    void close();
    // Delivers what is due and executes everything queued on both sides, until quiet.
    void settle();
    // One simulated second: clock forward, sweeps, deliveries.
    void step();
    void run(int seconds) {
        for (int i = 0; i < seconds; ++i) step();
    }
};

}  // namespace scenario
