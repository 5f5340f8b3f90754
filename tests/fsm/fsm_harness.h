// Test harness for the transaction machines: a stack whose 67 callback slots
// all record into a journal (slot, the transaction's state at that moment,
// the message's start line), a send callback with scripted results, the
// library clock moved by hand, and helpers that sweep and execute queued
// events the way an application does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <kestrum/proto2.h>

#include "kestrum_test.h"

namespace fsmtest {

// One callback fired.
struct Call {
    int slot;
    state_t state;     // the transaction's state while the callback ran
    std::string line;  // "INVITE" / "ACK" / "486" ...: method or status of the message, "" without one
    int error = 0;     // transport-error notices
    std::string host;  // send callback: destination (null host as "(null)")
    int port = 0;
    int32_t when = 0;  // the library clock at the call
};

// The library clock, moved by the tests.
extern int32_t g_now;
int32_t fake_clock();

// Everything one stack's callbacks see. Reached through the stack's application pointer.
struct Recorder {
    std::vector<Call> calls;
    std::vector<int> send_results;  // results of the next sends, in order; 0 once used up
    bool free_on_kill = true;       // release the transaction inside its kill notice
    int kills = 0;
    std::vector<std::string> sent_texts;                          // every message sent, printed
    std::function<void(transaction_t *, sip_message_t *)> on_send;  // runs after a successful send
    std::function<void(transaction_t *, int slot, sip_message_t *)> on_message;  // runs after a message notice

    // Slots of the calls, in order, optionally only those of one slot range.
    std::vector<int> slots() const;
    // Calls to the given slot.
    std::vector<Call> of(int slot) const;
    int count(int slot) const;
    void clear() { calls.clear(); sent_texts.clear(); }
};

// Fills every slot of stack with the recording callbacks and makes rec its recorder.
void install(sip_stack_t *stack, Recorder *rec);

// A parsed message; fails the test when the text does not parse.
sip_message_t *parse(const std::string &text);
void release(sip_message_t *msg);
void release(sip_event_t *event);

// Executes every queued event of stack against the transaction its stamp names
// (events whose transaction is gone are released). Returns how many ran.
int drain(sip_stack_t *stack);
// The four sweeps, then drain.
void tick(sip_stack_t *stack);
// Advances the clock one second at a time (wrapping like a 32-bit clock) and ticks at each.
void run_seconds(sip_stack_t *stack, int seconds);
// Seconds from base to when on the wrapping 32-bit clock.
inline int32_t since(int32_t base, int32_t when) {
    return static_cast<int32_t>(static_cast<uint32_t>(when) - static_cast<uint32_t>(base));
}
// The clock instants, relative to base, of the calls to slot.
std::vector<int32_t> instants(const Recorder &rec, int slot, int32_t base);

// Releases every transaction still registered in the stack.
void free_all(sip_stack_t *stack);

// ---- message texts ----------------------------------------------------------------

// An INVITE from alice to bob over transport with the given extra header lines ("Route: <...>\r\n").
std::string invite_text(const std::string &transport = "UDP", const std::string &extra = "");
// A request of method (non-INVITE) over transport.
std::string request_text(const std::string &method, const std::string &transport = "UDP",
                         const std::string &extra = "");
// A response with status to a request of method, Via as the requests above (or via when given).
std::string response_text(const std::string &status, const std::string &method, const std::string &transport = "UDP",
                          const std::string &via = "");

// ---- the fixture --------------------------------------------------------------------

class MachineTest : public kestrum::test::LeakChecked {
protected:
    void SetUp() override;
    void TearDown() override;

    // A transaction made from an event (created by stack_create_transaction), the event executed.
    transaction_t *start(sip_event_t *event);
    // Executes a new event on t; returns transaction_execute's result.
    int feed(transaction_t *t, sip_event_t *event);
    // The transaction registered under id, or NULL once it is gone.
    transaction_t *find(int32_t id) const;

    sip_stack_t *stack = nullptr;
    Recorder rec;
};

}  // namespace fsmtest
