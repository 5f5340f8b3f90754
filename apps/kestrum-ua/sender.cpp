// Sending: requests in new client transactions, responses queued to server transactions, and
// every message's way to the wire (UDP, or a TCP connection of the transport).
#include <cstring>
#include <memory>
#include <string_view>

#include "agent.h"
#include "checks.h"
#include "sipmsg.h"
#include "util.h"

namespace kua {

namespace {

// Where a response goes (RFC 3261 18.2.2 with RFC 3581): maddr, received, Via host; rport, Via port, 5060.
void via_destination(const sip_message_t *m, std::string &host, int &port) {
    auto *v = static_cast<sip_via_t *>(list_get(&m->vias, 0));
    if (!v) return;
    const char *maddr = param_value(&v->params, "maddr");
    const char *received = param_value(&v->params, "received");
    const char *rport = param_value(&v->params, "rport");
    host = maddr ? maddr : received ? received : v->host ? v->host : "";
    port = rport ? com_atoi(rport) : v->port ? com_atoi(v->port) : 5060;
}

Proto via_proto(const sip_message_t *m) {
    auto *v = static_cast<sip_via_t *>(list_get(&m->vias, 0));
    return v && v->protocol && iequals(v->protocol, "TCP") ? Proto::Tcp : Proto::Udp;
}

}  // namespace

int32_t Agent::send_request(StackCtx &sc, sip_message_t *request, void *application, int conn) {
    if (!running_) {  // stopping: no new transaction (a role's on_end may ask while the stacks are released)
        release_message(request);
        return -1;
    }
    const bool invite = request && request->cseq && request->cseq->method &&
                        std::strcmp(request->cseq->method, "INVITE") == 0;
    const int32_t id = stack_send_request(sc.stack, request, application, conn);
    if (id == 0) return -1;
    ++counters_.created[invite ? TXN_INVITE_CLIENT : TXN_NONINVITE_CLIENT];
    wake(sc);  // the request is queued: its worker sends it
    return id;
}

sip_message_t *Agent::build_response(const transaction_t *txn, int code, const std::string &to_tag) {
    sip_message_t *r = nullptr;
    if (transaction_build_response(txn, code, nullptr, to_tag.empty() ? nullptr : to_tag.c_str(), &r) != 0)
        return nullptr;
    if (message_append_header(r, "Server", kProduct) != 0 || message_append_header(r, "Supported", kSupported) != 0) {
        release_message(r);
        return nullptr;
    }
    return r;
}

bool Agent::respond(StackCtx &, transaction_t *txn, sip_message_t *response) {
    return transaction_queue_response(txn, response) == 0;
}

bool Agent::respond_to(StackCtx &sc, int32_t txn_id, sip_message_t *response) {
    sip_event_t *ev = event_new_outgoing(response);
    if (!ev) {
        release_message(response);
        return false;
    }
    ev->transaction_id = txn_id;
    if (stack_add_event(sc.stack, ev) != 0) {
        event_release(ev);
        return false;
    }
    wake(sc);
    return true;
}

int Agent::on_send(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket) {
    // Printed once into the library's block, which goes out as it is (no copy of it is made here).
    char *printed = nullptr;
    std::size_t length = 0;
    if (message_to_str(m, &printed, &length) != 0 || printed == nullptr) return EINVAL;
    const std::unique_ptr<char, void (*)(void *)> owner(printed, com_free);
    const std::string_view text(printed, length);
    if (text.empty()) return EINVAL;
    // A final response's text is the one the transaction keeps (STACK_OPTION_PRINT_RESPONSE), not printed again.
    if (m->status_code != nullptr && m->status_code[0] >= '2') transaction_keep_sent_text(t, m, text.data(), text.size());
    // An INVITE server transaction's flag says its final response is a 3xx-6xx: the counters read it
    // in the kill notice, when the completed transaction no longer holds the response itself.
    if (t->invite_server != nullptr && m->status_code != nullptr && m->status_code[0] >= '3')
        invite_server_set_flag(t->invite_server, 1);
    int used = 0;
    const Proto proto = via_proto(m);
    const int sender = static_cast<StackCtx *>(stack_get_application(t->stack))->index;
    int rc = transmit(text, m->sip_method != nullptr, m, host, port, out_socket, proto, &used, sender);
    if (rc == 0 && proto == Proto::Tcp && used != out_socket) transaction_set_out_socket(t, used);
    return rc;
}

int Agent::send_direct(const sip_message_t *msg, const char *host, int port, int conn) {
    const std::string text = to_text(msg);
    if (text.empty()) return EINVAL;
    int used = 0;
    return transmit(text, msg->sip_method != nullptr, msg, host, port, conn, via_proto(msg), &used, -1);
}

int Agent::transmit(std::string_view text, bool request, const sip_message_t *m, const char *host, int port,
                    int conn, Proto proto, int *used_conn, int sender) {
    std::string_view h = host ? host : "";
    int p = port;
    std::string from_via;
    if (h.empty()) {
        if (request && m->req_uri && m->req_uri->host) {
            // No Route: the next hop is the Request-URI (RFC 3261 8.1.2).
            h = m->req_uri->host;
            p = m->req_uri->port ? com_atoi(m->req_uri->port) : 5060;
        } else if (!request) {
            via_destination(m, from_via, p);
            h = from_via;
        }
    }
    // The ladder's line goes out before the message does, so that it precedes what the peer prints.
    if (config_.ladder) config_.ladder->message(config_.name, config_.ladder_peer, std::string(first_line(text)));
    int rc = ENOTCONN;
    Addr to;  // where it went; the connection's peer, read for the trace only, when it went on one
    // A response to a request that came on a connection goes back on it (RFC 3261 18.2.2), whatever
    // its Via says; so does a request the transaction already sent on one.
    if (conn > 0) {
        rc = transport_.send_conn(conn, text, sender);
        if (rc == 0) {
            *used_conn = conn;
            Addr local;
            if (config_.trace && !transport_.conn_addrs(conn, local, to)) to = Addr{};
        }
    }
    if (rc != 0) {
        if (!Addr::parse(h, p, to)) return EHOSTUNREACH;
        if (proto == Proto::Tcp) {
            int c = transport_.connect(to);
            if (c < 0) return ECONNREFUSED;
            rc = transport_.send_conn(c, text, sender);
            *used_conn = c;
        } else {
            rc = transport_.send_udp(to, text);
        }
    }
    if (rc == 0) {
        ++counters_.sent;
        if (config_.trace) log_message(true, text, to.len != 0 ? to.to_string() : std::string(), proto);
    }
    return rc;
}

void Agent::log_message(bool outgoing, std::string_view text, const std::string &peer, Proto proto) {
    if (config_.trace) {
        std::lock_guard guard(log_lock_);
        std::printf("----- %s %s %s/%s (%zu bytes) -----\n%.*s", config_.name.c_str(),
                    outgoing ? "sent to" : "received from", peer.c_str(), proto_name(proto), text.size(),
                    static_cast<int>(text.size()), text.data());
        if (text.empty() || text.back() != '\n') std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace kua
