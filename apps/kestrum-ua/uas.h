// The user agent server of `kestrum-ua serve` (and the callee of the demo).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent.h"
#include "registrar.h"

namespace kua {

struct ServeOptions {
    int ring_ms = 0;      // how long an INVITE rings (180 sent) before the 200
    int reject_code = 0;  // answer every new INVITE with this final code
    bool need_binding = false;  // an INVITE whose Request-URI has no binding gets 404
    std::size_t max_dialogs = 2000;  // live dialogs per stack (answered or ringing); 486 beyond
};

class ServerRole : public Role {
public:
    // store: where REGISTERs go (NULL: a memory store of the role's own); it must outlive the role.
    ServerRole(ServeOptions options, int stacks, RegistrarStore *store = nullptr);
    void on_request(StackCtx &sc, transaction_t *t, sip_message_t *req) override;
    void on_ack(StackCtx &sc, transaction_t *t, sip_message_t *ack) override;
    void on_end(StackCtx &sc, transaction_t *t) override;
    void on_shutdown(StackCtx &sc) override;
    RegistrarStore &registrar() { return *store_; }
    // INVITEs whose Request-URI AOR had bindings, had none, or found the registrar unavailable.
    std::uint64_t bound() const { return bound_; }
    std::uint64_t unbound() const { return unbound_; }
    std::uint64_t lookup_failed() const { return lookup_failed_; }
    // Calls answered (200 to an initial INVITE), cancelled, rejected; dialogs ended by BYE.
    std::uint64_t answered() const { return answered_; }
    std::uint64_t cancelled() const { return cancelled_; }
    std::uint64_t byes() const { return byes_; }
    // Answered calls whose ACK never came (timer H): released, ended with a BYE.
    std::uint64_t unacked() const { return unacked_; }
    // Live dialogs of one stack (under its run lock, or after stop).
    std::size_t dialogs(int stack) const { return stacks_[static_cast<std::size_t>(stack)].calls.size(); }

private:
    struct Pending {
        std::string tag;
        std::string answer;
    };
    struct Call {
        dialog_t *dialog = nullptr;
        unsigned sdp_version = 1;
        unsigned local_cseq = 0;
        Proto proto = Proto::Udp;
        int32_t unacked_id = 0;  // its INVITE transaction's id while in `unacked`, else 0
    };
    using Calls = std::multimap<std::string, Call>;
    struct PerStack {
        std::map<int32_t, Pending> pending;  // INVITE server transaction id -> call not yet answered
        Calls calls;  // Call-ID -> confirmed or early dialogs
        std::map<int32_t, Calls::iterator> unacked;  // INVITE server transaction id -> call answered, no ACK yet
    };
    void release_call(PerStack &ps, Calls::iterator it);
    void invite(StackCtx &sc, transaction_t *t, sip_message_t *req);
    void reinvite(StackCtx &sc, transaction_t *t, sip_message_t *req);
    // The 200 to a pending INVITE; known: its transaction when at hand (else looked up by id).
    void answer(StackCtx &sc, int32_t txn_id, transaction_t *known = nullptr);
    void cancel(StackCtx &sc, transaction_t *t, sip_message_t *req);
    void bye(StackCtx &sc, transaction_t *t, sip_message_t *req);
    void reg(StackCtx &sc, transaction_t *t, sip_message_t *req);
    void reply(StackCtx &sc, transaction_t *t, int code, const std::string &tag = {});
    Call *find_call(PerStack &ps, const sip_message_t *req);
    Calls::iterator find_call_entry(PerStack &ps, const sip_message_t *req);  // ps.calls.end() when none

    ServeOptions options_;
    std::vector<PerStack> stacks_;
    Registrar own_registrar_;
    RegistrarStore *store_;
    std::atomic<std::uint64_t> answered_{0}, cancelled_{0}, byes_{0}, unacked_{0};
    std::atomic<std::uint64_t> bound_{0}, unbound_{0}, lookup_failed_{0};
};

// A transaction of the stack's table by id, or NULL (under that stack's run lock).
transaction_t *find_transaction(StackCtx &sc, int kind, int32_t id);

}  // namespace kua
