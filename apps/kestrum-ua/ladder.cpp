/*
 * Draws the exchange between two agents as a text ladder on stdout: messages as arrows, state
 * changes beside the agent they belong to, notes in between. Each printing method holds lock_ for
 * its whole line, so output from several threads does not mix. LadderWatch supplies the state
 * changes by comparing the transaction tables with the states it last printed; scan() finds
 * changes in live transactions, and ended() prints the last one and forgets the transaction.
 */
#include "ladder.h"

#include <cstdio>

namespace kua {

namespace {
// Width in characters of the space between the two vertical bars.
constexpr int kArrow = 58;
}

// The table must follow the order of state_t, five states per kind; LadderWatch::seen() relies on
// the same spacing.
const char *state_name(state_t s) {
    static const char *const names[] = {"IC_IDLE",       "IC_CALLING",    "IC_PROCEEDING", "IC_COMPLETED",
                                        "IC_TERMINATED", "IS_IDLE",       "IS_PROCEEDING", "IS_COMPLETED",
                                        "IS_CONFIRMED",  "IS_TERMINATED", "NC_IDLE",       "NC_TRYING",
                                        "NC_PROCEEDING", "NC_COMPLETED",  "NC_TERMINATED", "NS_IDLE",
                                        "NS_TRYING",     "NS_PROCEEDING", "NS_COMPLETED",  "NS_TERMINATED"};
    return s >= 0 && s < 20 ? names[s] : "?";
}

const char *kind_name(int kind) {
    static const char *const names[] = {"IC", "IS", "NC", "NS"};
    return kind >= 0 && kind < 4 ? names[kind] : "??";
}

Ladder::Ladder(std::string left, std::string right) : left_(std::move(left)), right_(std::move(right)) {}

// Takes no lock, since message() calls it while holding lock_.
double Ladder::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void Ladder::header(const std::string &left_addr, const std::string &right_addr) {
    std::lock_guard guard(lock_);
    std::string l = left_ + " " + left_addr, r = right_ + " " + right_addr;
    // Names and addresses share 60 columns: lengths 20 and 18 leave a gap of 22. Longer ones still
    // get one space.
    int pad = kArrow + 2 - static_cast<int>(l.size()) - static_cast<int>(r.size());
    std::printf("  time   %s%*s%s\n", l.c_str(), pad > 1 ? pad : 1, "", r.c_str());
    std::fflush(stdout);
}

void Ladder::message(const std::string &from, const std::string &to, const std::string &line) {
    std::lock_guard guard(lock_);
    // A line over 50 characters becomes 47 plus "...". At 50, at is 4 and the padded label covers
    // positions 3 to 54, which leaves three characters at each end for the dashes and arrowhead.
    std::string label = line.size() > kArrow - 8 ? line.substr(0, kArrow - 11) + "..." : line;
    // One matching name is enough to point right; when neither matches, the arrow points left.
    const bool right = from == left_ || to == right_;
    std::string arrow(kArrow, '-');
    std::size_t at = (kArrow - label.size()) / 2;
    arrow.replace(at - 1, label.size() + 2, " " + label + " ");
    if (right)
        arrow.back() = '>';
    else
        arrow.front() = '<';
    std::printf("%6.3f  |%s|\n", now(), arrow.c_str());
    std::fflush(stdout);
}

void Ladder::state(const std::string &agent, const char *kind, int32_t id, state_t before, state_t after) {
    std::lock_guard guard(lock_);
    char text[128];
    std::snprintf(text, sizeof text, "%s#%d %s -> %s", kind, id, state_name(before), state_name(after));
    // Left agent's text starts at the left bar; any other agent's is right-aligned against the
    // right bar.
    if (agent == left_)
        std::printf("        | %s\n", text);
    else
        std::printf("        %*s |\n", kArrow, text);
    std::fflush(stdout);
}

void Ladder::note(const std::string &text) {
    std::lock_guard guard(lock_);
    std::printf("        : %s\n", text.c_str());
    std::fflush(stdout);
}

// A transaction not seen yet is in the idle state of its kind (IC_IDLE, IS_IDLE, NC_IDLE, NS_IDLE).
state_t LadderWatch::seen(const transaction_t *t) const {
    const auto it = states_.find(t->id);
    // For kind 2 this gives 10, which is NC_IDLE.
    return it != states_.end() ? it->second : static_cast<state_t>(t->kind * 5);
}

// Reports one change per transaction and scan, so states passed through between two scans are not
// shown. The table lock is held while printing, so lock_ is taken inside it; code holding lock_
// must not ask for a table lock.
void LadderWatch::scan(Ladder &ladder, const std::string &agent, sip_stack_t *stack) {
    for (txn_kind_t kind = 0; kind < TXN_KIND_COUNT; ++kind) {
        table_lock(kind);
        for (int slot = 0; slot <= stack->highest[kind] && slot < TXN_TABLE_SIZE; ++slot) {
            const transaction_t *t = stack->tables[kind][slot];
            if (!t || t->state == seen(t)) continue;
            // Printed before the map is updated, because seen() must still return the old state.
            ladder.state(agent, kind_name(kind), t->id, seen(t), t->state);
            states_[t->id] = t->state;
        }
        table_unlock(kind);
    }
}

// Catches a change made since the last scan. Erasing the entry keeps the map from growing with
// every transaction.
void LadderWatch::ended(Ladder &ladder, const std::string &agent, const transaction_t *t) {
    if (t->state != seen(t)) ladder.state(agent, kind_name(t->kind), t->id, seen(t), t->state);
    states_.erase(t->id);
}

}  // namespace kua
