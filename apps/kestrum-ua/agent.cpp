/*
 * Passes the library's notices to the role with the agent's own bookkeeping around them, and
 * builds the Via and Contact values. A new request must clear uas_refusal before the role sees it;
 * a refused one is counted and answered in its transaction. A failed send leaves its transaction
 * id in a per-thread slot, which the kill notice compares and clears.
 */
#include "agent.h"

#include "checks.h"
#include "sipmsg.h"
#include "util.h"

namespace kua {

void release_message(sip_message_t *m) {
    if (!m) return;
    message_free(m);
    com_free(m);
}

thread_local int32_t Agent::failed_id_ = 0;

// The bound is widened to 64 bits before the multiplication: 60000 ms is 60000000000 ns, past a
// 32-bit int.
Agent::Agent(AgentConfig config, Role *role)
    : config_(std::move(config)), role_(role), lateness_(std::int64_t{config_.shed_after_ms} * 1000000) {
    if (config_.stacks < 1) config_.stacks = 1;
}

Agent::~Agent() { stop(); }

void Agent::on_transport_error(StackCtx &sc, transaction_t *t, int error) {
    ++counters_.transport_errors;
    failed_id_ = t->id;
    role_->on_transport_error(sc, t, error);
}

void Agent::on_kill(StackCtx &sc, transaction_t *t) {
    counters_.ended_transaction(t, failed_id_ == t->id);
    failed_id_ = 0;
    role_->on_end(sc, t);
    if (config_.ladder) sc.watch.ended(*config_.ladder, config_.name, t);
    // Last, because the role and the ladder are still handed t above.
    transaction_release(t);
}

void Agent::on_request(StackCtx &sc, transaction_t *t, sip_message_t *m) {
    std::string unsupported;
    if (const int code = uas_refusal(m, &unsupported)) {
        ++counters_.rejected_uas;
        sip_message_t *r = build_response(t, code);
        if (!r) return;
        if (code == 420) message_append_header(r, "Unsupported", unsupported.c_str());
        respond(sc, t, r);
        return;
    }
    role_->on_request(sc, t, m);
}

std::string Agent::via(Proto proto, const std::string &branch) const {
    return std::string("SIP/2.0/") + proto_name(proto) + " " + uri_host(config_.host) + ":" + std::to_string(port()) +
           ";branch=" + branch + ";rport";
}

std::string Agent::contact(const std::string &user, Proto proto) const {
    return "<sip:" + user + "@" + uri_host(config_.host) + ":" + std::to_string(port()) +
           (proto == Proto::Tcp ? ";transport=tcp" : "") + ">";
}

}  // namespace kua
