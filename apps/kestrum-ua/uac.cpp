/*
 * Sends SIP requests on behalf of a calling thread and blocks it until each has an outcome. run()
 * queues an Op, has the request built and sent in a job posted to stack 0, and waits on cv_;
 * on_response() and on_end() find the same Op through the transaction and finish it. invite() must
 * get a 2xx before reinvite() or bye() can send, because their requests are made from the dialog
 * that answer creates. lock_ guards outcomes and the flags that waiters read. Requests from the
 * peer are answered in on_request(), where a matching BYE also wakes wait_remote_bye().
 */
#include "uac.h"

#include <chrono>

#include "media.h"
#include "sipmsg.h"
#include "util.h"

namespace kua {

// The two negative codes are no SIP statuses, so they are caught first. A 404 with the reason "Not
// Found" reads "404 Not Found".
std::string Outcome::describe() const {
    if (status == kTimeout) return "timeout: no final response";
    if (status == kTransportError) return "transport error: the request could not be sent";
    return std::to_string(status) + " " + reason;
}

// The Call-ID and From tag are drawn once and kept for the object's life. agent_ is still null
// here, so attach() must come before the first request.
ClientRole::ClientRole(std::string target_uri, std::string user, Proto proto)
    : target_(std::move(target_uri)), user_(std::move(user)), proto_(proto) {
    call_id_ = random_token(16);
    from_tag_ = random_token(10);
}

// build runs inside the posted job, not in the caller. A null request from it and a failed send
// both finish the Op as kTransportError, so the caller does not sit out the timeout.
Outcome ClientRole::run(const std::string &method, int timeout_ms, std::function<sip_message_t *(Op &)> build) {
    auto op = std::make_shared<Op>();
    op->method = method;
    {
        // ops_ keeps the Op alive: the transaction holds only the raw pointer from op.get(), and a
        // response may arrive after run() has timed out and returned. The scope ends before post()
        // because the job takes lock_ itself on failure.
        std::lock_guard guard(lock_);
        ops_.push_back(op);
    }
    StackCtx &sc = agent_->stack(0);  // one Call-ID per client: every request of it goes to one stack
    agent_->post(sc, [this, &sc, op, build] {
        sip_message_t *req = build(*op);
        if (!req || agent_->send_request(sc, req, op.get()) < 0) {
            std::lock_guard guard(lock_);
            op->out.status = Outcome::kTransportError;
            op->done = true;
            cv_.notify_all();
        }
    });
    std::unique_lock lk(lock_);
    // The predicate covers an Op finished before the wait begins as well as wakeups meant for
    // another waiter, since all share cv_. After a timeout a late response still fills the Op, but
    // nobody reads it.
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return op->done; })) {
        Outcome o;
        o.status = Outcome::kTimeout;
        return o;
    }
    return op->out;
}

// Each OPTIONS has a Call-ID of its own, so CSeq 1 is right every time and the shared cseq_ is
// left alone.
Outcome ClientRole::options(int timeout_ms) {
    return run("OPTIONS", timeout_ms, [this](Op &) {
        RequestFields s;
        s.method = "OPTIONS";
        s.uri = target_;
        s.from = "<sip:" + user_ + "@" + uri_host(agent_->host()) + ">;tag=" + from_tag_;
        s.to = "<" + target_ + ">";
        s.call_id = random_token(16);
        s.cseq = 1;
        s.via = agent_->via(proto_, new_branch());
        s.contact = agent_->contact(user_, proto_);
        s.headers = {{"Accept", "application/sdp"}};
        return make_request(s);
    });
}

// All registrations of this client share one Call-ID, apart from the call's, and take rising
// numbers from cseq_, so a registrar can tell a refresh from a stale request.
Outcome ClientRole::register_aor(const std::string &aor, int expires, int timeout_ms) {
    return run("REGISTER", timeout_ms, [this, aor, expires](Op &) {
        RequestFields s;
        s.method = "REGISTER";
        // RFC 3261 10.2: the Request-URI names the registrar's domain, without user part.
        auto at = target_.find('@');
        s.uri = at == std::string::npos ? target_ : "sip:" + target_.substr(at + 1);
        s.from = "<" + aor + ">;tag=" + from_tag_;
        s.to = "<" + aor + ">";
        s.call_id = call_id_ + "-reg";
        s.cseq = ++cseq_;
        s.via = agent_->via(proto_, new_branch());
        s.contact = agent_->contact(user_, proto_);
        s.headers = {{"Expires", std::to_string(expires)}};
        return make_request(s);
    });
}

Outcome ClientRole::invite(int timeout_ms) {
    return run("INVITE", timeout_ms, [this](Op &op) -> sip_message_t * {
        // An empty offer gives no request, which run() reports as kTransportError.
        op.sdp = make_offer(sdp_version_, false);
        if (op.sdp.empty()) return nullptr;
        RequestFields s;
        s.method = "INVITE";
        s.uri = target_;
        s.from = "<sip:" + user_ + "@" + uri_host(agent_->host()) + ">;tag=" + from_tag_;
        s.to = "<" + target_ + ">";
        s.call_id = call_id_;
        s.cseq = ++cseq_;
        s.via = agent_->via(proto_, new_branch());
        s.contact = agent_->contact(user_, proto_);
        s.headers = {{"Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS"}};
        s.body = op.sdp;
        s.content_type = "application/sdp";
        return make_request(s);
    });
}

// Takes no lock: send_ack() calls it with lock_ held, and std::mutex is not recursive. Each call
// uses up one CSeq number; without a dialog it returns null and uses none.
sip_message_t *ClientRole::in_dialog_request(const std::string &method) {
    if (!dialog_) return nullptr;
    return make_dialog_request(dialog_, method, ++cseq_, agent_->via(proto_, new_branch()),
                               agent_->contact(user_, proto_));
}

Outcome ClientRole::reinvite(bool hold, int timeout_ms) {
    return run("INVITE", timeout_ms, [this, hold](Op &op) -> sip_message_t * {
        // The version rises before the offer is made, so the first re-INVITE after the initial
        // offer (version 1) carries version 2.
        op.sdp = make_offer(++sdp_version_, hold);
        sip_message_t *req = op.sdp.empty() ? nullptr : in_dialog_request("INVITE");
        if (!req) return nullptr;
        message_append_header(req, "Content-Type", "application/sdp");
        message_set_body(req, op.sdp.data(), op.sdp.size());
        // held_ is remembered for peer_reinvite(), which must offer the same hold state when the
        // peer sends no offer. Both flags change only once the request is built.
        held_ = hold;
        reinviting_ = true;
        return req;
    });
}

Outcome ClientRole::bye(int timeout_ms) {
    return run("BYE", timeout_ms, [this](Op &) { return in_dialog_request("BYE"); });
}

// remote_bye_ is never reset, so a BYE that came before this call returns true at once.
bool ClientRole::wait_remote_bye(int ms) {
    std::unique_lock lk(lock_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return remote_bye_; });
}

// Stays true after a BYE from either side, as the dialog is released only in on_shutdown().
bool ClientRole::in_dialog() {
    std::lock_guard guard(lock_);
    return dialog_ != nullptr;
}

// The caller must hold lock_ and have filled op.out, since a waiter copies it as soon as it sees
// done.
void ClientRole::finish(Op &op) {
    op.done = true;
    cv_.notify_all();
}

// The caller holds lock_.
void ClientRole::send_ack(StackCtx &sc, transaction_t *t, sip_message_t *resp) {
    // RFC 3261 13.2.2.4: the ACK for a 2xx is a new request of the dialog, with the INVITE's CSeq number.
    if (!resp->cseq || !dialog_) return;
    const unsigned saved = cseq_;
    // in_dialog_request() increments cseq_ first, so it is set one below the INVITE's number and
    // restored afterwards. For an INVITE sent with CSeq 4, cseq_ goes to 3, the ACK gets 4, and
    // the next request still continues from the saved value.
    cseq_ = static_cast<unsigned>(com_atoi(resp->cseq->number)) - 1;
    sip_message_t *ack = in_dialog_request("ACK");
    cseq_ = saved;
    if (!ack) return;
    std::string host;
    int port = 5060;
    sip_route_t *route = nullptr;
    // The first Route entry, if there is one, decides where the ACK goes, with 5060 when it names
    // no port.
    if (message_get_route(ack, 0, &route) == 0 && route && route->url) {
        host = route->url->host ? route->url->host : "";
        port = route->url->port ? com_atoi(route->url->port) : 5060;
    }
    sc.agent->send_direct(ack, host.empty() ? nullptr : host.c_str(), port, t->out_socket);
    release_message(ack);
}

void ClientRole::on_response(StackCtx &sc, transaction_t *t, sip_message_t *resp) {
    auto *op = static_cast<Op *>(transaction_get_application(t));
    const int code = status_of(resp);
    const bool invite = t->kind == TXN_INVITE_CLIENT;
    if (invite && code >= 200 && code < 300) {
        // This scope must close before lock_ is taken again below. The dialog has to exist before
        // send_ack(), which builds the ACK from it; a 2xx to a re-INVITE finds it there and
        // refreshes it.
        std::lock_guard guard(lock_);
        if (!dialog_) {
            dialog_t *d = nullptr;
            if (dialog_init_as_uac(&d, resp) == 0) dialog_ = d;
        } else if (dialog_match_as_uac(dialog_, resp) == 0) {
            dialog_update_as_uac(dialog_, resp);
        }
        send_ack(sc, t, resp);  // also for every retransmission of the 2xx
    }
    // A refused re-INVITE ends the glare window too; otherwise each later re-INVITE from the peer
    // would get 491.
    if (invite && code >= 200) reinviting_ = false;
    if (!op) return;
    std::lock_guard guard(lock_);
    if (op->done) return;
    // A provisional code is recorded without ending the wait: after 100, 180 and 200, provisional
    // holds 100 and 180 and status is 200.
    if (code < 200) {
        op->out.provisional.push_back(code);
        return;
    }
    op->out.status = code;
    op->out.reason = resp->reason_phrase ? resp->reason_phrase : "";
    if (resp->body) op->out.body.assign(resp->body, resp->body_length);
    for (int i = 0; i < list_size(&resp->contacts); ++i) {
        char *text = nullptr;
        // contact_to_str() allocates the text, which is copied and then freed here.
        if (contact_to_str(static_cast<sip_contact_t *>(list_get(&resp->contacts, i)), &text) == 0 && text) {
            op->out.contacts.emplace_back(text);
            com_free(text);
        }
    }
    finish(*op);
}

// Ends the Ops that got no final response; one already done keeps its result.
void ClientRole::on_end(StackCtx &, transaction_t *t) {
    if (t->kind == TXN_INVITE_CLIENT) reinviting_ = false;
    auto *op = static_cast<Op *>(transaction_get_application(t));
    if (!op) return;
    std::lock_guard guard(lock_);
    if (op->done) return;
    op->out.status = op->transport_error ? Outcome::kTransportError : Outcome::kTimeout;
    finish(*op);
}

// Only marks the Op. The waiter is woken by on_end(), which reads the mark to tell a transport
// error from a timeout.
void ClientRole::on_transport_error(StackCtx &, transaction_t *t, int) {
    auto *op = static_cast<Op *>(transaction_get_application(t));
    std::lock_guard guard(lock_);
    if (op) op->transport_error = true;
}

void ClientRole::on_request(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    const std::string method = req->sip_method ? req->sip_method : "";
    if (method == "INVITE") {
        peer_reinvite(sc, t, req);
        return;
    }
    int code = 501;
    if (method == "OPTIONS") code = 200;
    if (method == "BYE") {
        std::lock_guard guard(lock_);
        // Only a BYE that matches the dialog (0 means a match) sets the flag and wakes the waiter;
        // a stray one gets 481 and changes nothing.
        if (dialog_ && dialog_match_as_uas(dialog_, req) == 0) {
            code = 200;
            remote_bye_ = true;
            cv_.notify_all();
        } else {
            code = 481;
        }
    }
    if (sip_message_t *r = sc.agent->build_response(t, code)) {
        if (code == 200 && method == "OPTIONS") {
            message_append_header(r, "Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS");
            message_append_header(r, "Accept", "application/sdp");
        }
        sc.agent->respond(sc, t, r);
    }
}

// State is checked and changed under lock_, and the response is built after its release from the
// local code, sdp and tag.
void ClientRole::peer_reinvite(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    int code = 200;
    std::string sdp, tag = random_token(10);
    {
        std::lock_guard guard(lock_);
        if (!dialog_ || dialog_match_as_uas(dialog_, req) != 0) {
            code = 481;  // no such call (RFC 3261 12.2.2)
        } else if (reinviting_) {
            code = 491;  // glare: our own re-INVITE is pending (RFC 3261 14.2)
        } else {
            tag = sv(dialog_->local_tag);
            dialog_update_cseq_as_uas(dialog_, req);
            dialog_update_contact(dialog_, req);
            if (req->body && req->body_length) {
                // The next version is only tried here and is committed below on a 200. From
                // version 2, an accepted offer is answered with 3 and sdp_version_ becomes 3; a
                // refused one leaves it at 2.
                Answer a = answer_offer(std::string(req->body, req->body_length), sdp_version_ + 1);
                code = a.code;
                sdp = a.sdp;
            } else {  // no offer: ours goes in the 200, the answer in the ACK (RFC 3261 14.2)
                sdp = make_offer(sdp_version_ + 1, held_);
                code = sdp.empty() ? 500 : 200;
            }
            if (code == 200) {
                ++sdp_version_;
                ++peer_reinvites_;
                last_direction_ = sdp_direction(sdp);
            }
        }
    }
    sip_message_t *r = sc.agent->build_response(t, code, tag);
    if (!r) return;
    if (code == 200) copy_record_route(req, r);  // in the dialog: the kit copies them only for a new one
    if (code == 491) message_append_header(r, "Retry-After", "1");
    if (code == 200) {
        message_append_contact(r, agent_->contact(user_, proto_).c_str());
        message_append_header(r, "Content-Type", "application/sdp");
        message_set_body(r, sdp.data(), sdp.size());
    }
    sc.agent->respond(sc, t, r);
}

int ClientRole::peer_reinvites() {
    std::lock_guard guard(lock_);
    return peer_reinvites_;
}

std::string ClientRole::last_answer_direction() {
    std::lock_guard guard(lock_);
    return last_direction_;
}

// The pointer is cleared so that in_dialog() turns false and in_dialog_request() yields null
// instead of touching freed memory.
void ClientRole::on_shutdown(StackCtx &) {
    std::lock_guard guard(lock_);
    if (dialog_) {
        dialog_free(dialog_);
        com_free(dialog_);
        dialog_ = nullptr;
    }
}

}  // namespace kua
