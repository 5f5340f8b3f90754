// The demo's ladder diagram: one line per message sent and per transaction state change, in two
// columns, and the watch that finds the state changes of a stack's transactions after each event.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <kestrum/proto2.h>

namespace kua {

class Ladder {
public:
    Ladder(std::string left, std::string right);
    void message(const std::string &from, const std::string &to, const std::string &line);
    void state(const std::string &agent, const char *kind, int32_t id, state_t before, state_t after);
    void note(const std::string &text);
    void header(const std::string &left_addr, const std::string &right_addr);

private:
    double now() const;
    std::mutex lock_;
    std::string left_, right_;
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// The states last printed for one stack's transactions. Runner thread of that stack only.
class LadderWatch {
public:
    // Prints every transaction of stack whose state moved since it was last seen.
    void scan(Ladder &ladder, const std::string &agent, sip_stack_t *stack);
    // Prints the last move of a transaction that ends now and forgets it.
    void ended(Ladder &ladder, const std::string &agent, const transaction_t *t);

private:
    state_t seen(const transaction_t *t) const;
    std::map<int32_t, state_t> states_;
};

const char *state_name(state_t s);
const char *kind_name(int kind);

}  // namespace kua
