// Fixture of the kit tests: the library started, one stack whose callbacks
// are set through stack_set_callbacks, a send callback that records what it
// was given (the printed message, destination, connection), the clock hook
// under the test's control.
#pragma once

#include "kestrum_test.h"

#include <kestrum/proto2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::test {

struct Sent {
    int32_t transaction_id;
    std::string text;
    std::string host;
    int port;
    int out_socket;
    int transaction_out_socket;  // the lent record's out_socket
};

class KitTest : public LeakChecked {
public:
    static std::vector<Sent> sent;
    static std::vector<std::string> requests_heard;  // method of every request notice
    static int send_result;

protected:
    void SetUp() override;
    void TearDown() override;

    // Hands text to stack_receive from 192.0.2.9:5071 on the given connection.
    stack_receive_result_t receive(const std::string &text, int32_t connection = 7, stack_receipt_t *receipt = nullptr);
    // Runs the stack until its FIFO is empty; the number of events taken.
    int run_all();
    // The status line of a printed message.
    static std::string first_line(const std::string &text);

    sip_stack_t *stack = nullptr;
    stack_callbacks_t callbacks{};
};

extern int32_t kit_now;

// A request with every mandatory header; fields may be changed before text().
struct Request {
    std::string method = "OPTIONS";
    std::string cseq_method{};  // defaults to method
    std::string version = "SIP/2.0";
    std::string via = "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bK776asdhds;rport";
    std::string call_id = "a84b4c76e66710@pc33.atlanta.com";
    std::string to = "Bob <sip:bob@biloxi.com>";
    std::string extra{};  // more header lines, each ending in CRLF
    bool from = true, with_to = true, with_call_id = true, cseq = true;
    std::string text() const;
    // The request parsed into a message of its own (the caller owns it), NULL when it does not parse.
    sip_message_t *message() const;
};

}  // namespace kestrum::test
