// Shared fixture of the stack core tests: the library started, one stack with
// a recording send callback, the clock hook under the test's control, and
// builders of SIP message text.
#pragma once

#include "kestrum_test.h"

#include <kestrum/proto2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::test {

// What the fake callbacks saw (single-threaded tests only).
struct Recorded {
    struct Send {
        int32_t transaction_id;
        std::string host;
        int port;
        int out_socket;
    };
    std::vector<Send> sends;
    std::vector<int32_t> kills;  // ids, in order
    int send_result = 0;
    bool free_in_kill = true;    // release the transaction inside its kill notice
};
extern Recorded recorded;
extern int32_t fake_now;

int record_send(transaction_t *t, sip_message_t *msg, const char *host, int port, int out_socket);
void record_kill(transaction_t *t);
int32_t read_fake_clock();

class CoreTest : public LeakChecked {
protected:
    void SetUp() override;
    void TearDown() override;

    // Parses text into an incoming event; fails the test when it does not parse.
    sip_event_t *incoming(const std::string &text);
    // Parses text and makes it an outgoing event (transaction_id 0).
    sip_event_t *outgoing(const std::string &text);
    // Releases an event that was never executed, with its message.
    static void drop(sip_event_t *event);
    // Takes every queued event off the FIFO.
    std::vector<sip_event_t *> drain();
    // Executes every queued event against the transaction in its slot (when its id still matches).
    int run_queue();
    // Makes a transaction of kind from message text.
    transaction_t *make(txn_kind_t kind, const std::string &text);

    sip_stack_t *stack = nullptr;
};

// Message text builders. Every argument may be empty to leave the part out.
struct Req {
    std::string method = "OPTIONS";
    std::string call_id = "1234@pc33.atlanta.com";
    std::string branch = "z9hG4bK776asdhds";
    std::string cseq_number = "1";
    std::string cseq_method{};  // defaults to method
    std::string from_tag = "1928301774";
    std::string to_tag{};
    std::string via_host = "pc33.atlanta.com";
    std::string via_extra{};    // appended to the Via parameters, e.g. ";sent-by=x"
    std::string from_extra{};   // appended to the From header
    std::string to_extra{};
    std::string route{};        // Route header value
    bool tcp = false;
    std::string text() const;
};

struct Resp {
    std::string status = "200";
    std::string call_id = "1234@pc33.atlanta.com";
    std::string branch = "z9hG4bK776asdhds";
    std::string cseq_number = "1";
    std::string cseq_method = "OPTIONS";
    std::string from_tag = "1928301774";
    std::string to_tag = "a6c85cf";
    std::string via_host = "pc33.atlanta.com";
    bool with_via = true;
    std::string text() const;
};

}  // namespace kestrum::test
