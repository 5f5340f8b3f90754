/*
 * Turns what happened to a message or transaction into counter increments, and prints the totals
 * as one line. refused() picks its counter by SIP status; ended_transaction() counts by kind and
 * works out from the transaction's last known state whether it ran out of time. The other counters
 * are atomics that callers raise directly, as the receive path does. print() loads them one by
 * one, so a line printed while other threads still count is no single snapshot.
 */
#include "counters.h"

#include <cinttypes>

#include <kestrum/fsm.h>

namespace kua {

// Any status other than 505 and 503 lands in rejected_400.
void Counters::refused(int status) {
    ++(status == 505 ? rejected_505 : status == 503 ? rejected_503 : rejected_400);
}

namespace {

// Gives 0 for a null message or one without a status code, which the caller below reads as "no
// answer yet".
int status_code(const sip_message_t *m) { return m && m->status_code ? com_atoi(m->status_code) : 0; }

bool timed_out(const transaction_t *t) {
    switch (t->kind) {
    case TXN_INVITE_CLIENT:
    // No response gives 0 and a lone 180 gives 180, both a timeout; a 486 is a final answer and is
    // not.
    case TXN_NONINVITE_CLIENT: return status_code(t->last_response) < 200;  // timer B, F
    case TXN_INVITE_SERVER:
        // Timer H fired (it sets its length to -1) after a 3xx-6xx, which the flag marks (the agent's
        // send callback sets it): the response and the ACK themselves may be released by now.
        return t->invite_server != nullptr && t->invite_server->flag != 0 && t->invite_server->timer_h_length == -1;
    default: return false;
    }
}

}  // namespace

void Counters::ended_transaction(const transaction_t *t, bool failed) {
    if (t->kind >= 0 && t->kind < 4) ++ended[t->kind];
    // A client that fails on transport may also lack a final response, so failed is tested first
    // to keep it out of timeouts.
    if (!failed && timed_out(t)) ++timeouts;
}

void Counters::print(std::FILE *out, const std::string &name) const {
    std::fprintf(out,
                 "%s: transactions IC %" PRIu64 " IS %" PRIu64 " NC %" PRIu64 " NS %" PRIu64
                 "; messages sent %" PRIu64 " received %" PRIu64 "; retransmissions sent %" PRIu64
                 " received %" PRIu64 "; failures: timeouts %" PRIu64 " transport %" PRIu64 " rejected-503 %" PRIu64
                 " unparsable %" PRIu64 " rejected-400 %" PRIu64 " stray-responses %" PRIu64
                 " dropped %" PRIu64 " rejected-505 %" PRIu64 " rejected-416/420 %" PRIu64
                 " lost-connections %" PRIu64 " shed %" PRIu64 "; sweep ticks held %" PRIu64
                 "; heap given back %" PRIu64 " KiB in %" PRIu64 " trims\n",
                 name.c_str(), created[0].load(), created[1].load(), created[2].load(), created[3].load(),
                 sent.load(), received.load(), retransmitted.load(), repeats_received.load(), timeouts.load(),
                 transport_errors.load(), rejected_503.load(), unparsable.load(), rejected_400.load(),
                 stray_responses.load(), dropped.load(), rejected_505.load(), rejected_uas.load(),
                 lost_connections.load(), shed.load(), sweeps_held.load(),
                 trimmed_bytes.load() / 1024, trims.load());
}

}  // namespace kua
