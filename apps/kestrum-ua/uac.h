// The user agent client: REGISTER, OPTIONS and a call (INVITE, ACK, re-INVITE
// for hold, BYE) driven from the main thread, which waits for each outcome.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent.h"

namespace kua {

struct Outcome {
    int status = 0;  // final status code; kTimeout or kTransportError when none came
    std::string reason;
    std::string body;
    std::vector<int> provisional;  // the 1xx codes seen, in order
    std::vector<std::string> contacts;  // Contact values of the final response
    static constexpr int kTimeout = -1;
    static constexpr int kTransportError = -2;
    bool ok() const { return status >= 200 && status < 300; }
    std::string describe() const;
};

class ClientRole : public Role {
public:
    // uri: the target (Request-URI of the first request); user: our user name.
    ClientRole(std::string target_uri, std::string user, Proto proto);
    void attach(Agent *agent) { agent_ = agent; }

    Outcome options(int timeout_ms);
    Outcome register_aor(const std::string &aor, int expires, int timeout_ms);
    // INVITE with an SDP offer; on a 2xx the dialog is made and the ACK sent.
    Outcome invite(int timeout_ms);
    // re-INVITE in the dialog, putting the call on hold (sendonly) or taking it off.
    Outcome reinvite(bool hold, int timeout_ms);
    Outcome bye(int timeout_ms);
    // Waits up to ms for the peer's BYE; true when it came. Meanwhile the peer's re-INVITEs and
    // OPTIONS are answered on the worker.
    bool wait_remote_bye(int ms);
    bool in_dialog();

    void on_request(StackCtx &sc, transaction_t *t, sip_message_t *req) override;
    void on_response(StackCtx &sc, transaction_t *t, sip_message_t *resp) override;
    void on_end(StackCtx &sc, transaction_t *t) override;
    void on_transport_error(StackCtx &sc, transaction_t *t, int error) override;
    void on_shutdown(StackCtx &sc) override;

private:
    struct Op {
        std::string method;
        Outcome out;
        bool done = false;
        bool transport_error = false;
        std::string sdp;  // offer sent (INVITE)
    };
    Outcome run(const std::string &method, int timeout_ms, std::function<sip_message_t *(Op &)> build);
    sip_message_t *in_dialog_request(const std::string &method);
    void send_ack(StackCtx &sc, transaction_t *t, sip_message_t *resp);
    void finish(Op &op);

    std::string target_, user_;
    Proto proto_;
    Agent *agent_ = nullptr;
    std::string call_id_, from_tag_;
    unsigned cseq_ = 0, sdp_version_ = 1;
    bool held_ = false;
    dialog_t *dialog_ = nullptr;  // under the stack's run lock
    std::string last_ack_;  // the ACK for the INVITE's 2xx, resent for its retransmissions
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Op>> ops_;
    bool remote_bye_ = false;
    // Our re-INVITE is in progress (under the run lock): a re-INVITE from the peer meanwhile is glare.
    bool reinviting_ = false;
    // A re-INVITE from the peer (target refresh, hold or resume): 200 with our answer, 488, 491 or 481.
    void peer_reinvite(StackCtx &sc, transaction_t *t, sip_message_t *req);

public:
    // Re-INVITEs from the peer answered 200 so far, and the direction of the last answer.
    int peer_reinvites();
    std::string last_answer_direction();

private:
    int peer_reinvites_ = 0;
    std::string last_direction_;
};

}  // namespace kua
