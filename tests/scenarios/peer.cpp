/*
 * Plays both ends of a SIP conversation inside one process. Text comes in through receive, which
 * matches it to a transaction or starts a server one, and goes out through send_request and
 * respond, which queue outgoing events. Link::settle drains the queues of both stacks; messages
 * sent meanwhile are printed, put on the wire and parsed by the other side. Time is the shared
 * fsmtest::g_now, moved on by Link::step, so both sides and the packets' due times follow one
 * clock.
 */
#include "peer.h"

namespace scenario {

sip_message_t *make_response(transaction_t *t, const char *status, const char *reason) {
    if (t == nullptr || t->request == nullptr) return nullptr;
    sip_message_t *r = invite_server_build_response(t, t->request);
    if (r == nullptr) return nullptr;
    sip_param_t *tag = nullptr;
    // The chain stops at the first failure and tests r->to last, so the tag lookup below
    // dereferences it only when it is there.
    bool ok = message_set_version(r, "SIP/2.0") == 0 && message_set_status_code(r, status) == 0 &&
              message_set_reason_phrase(r, reason) == 0 && r->to != nullptr;
    // A 100 carries no tag; everything else gets the dialog's tag (RFC 3261 8.2.6.2).
    if (ok && std::string(status) != "100" && param_get_byname(&r->to->params, "tag", &tag) != 0)
        ok = param_add(&r->to->params, "tag", "b7c4d2") == 0;
    if (!ok) {
        fsmtest::release(r);
        return nullptr;
    }
    return r;
}

bool respond(sip_stack_t *stack, transaction_t *t, const char *status, const char *reason) {
    sip_message_t *r = make_response(t, status, reason);
    if (r == nullptr) return false;
    sip_event_t *event = event_new_outgoing(r);
    if (event == nullptr) {
        fsmtest::release(r);
        return false;
    }
    event->transaction_id = t->id;  // responses are found by id alone
    if (stack_add_event(stack, event) != 0) {
        // The event holds the response by now, so releasing the event is enough; releasing r as
        // well would free it twice.
        fsmtest::release(event);
        return false;
    }
    return true;
}

bool receive(sip_stack_t *stack, const std::string &text) {
    sip_event_t *event = event_parse(text.c_str());
    if (event == nullptr) return false;
    if (stack_add_event(stack, event) == 0) return true;
    if (event->type == EVT_RCV_INVITE || event->type == EVT_RCV_ACK || event->type == EVT_RCV_REQUEST) {
        transaction_t *t = stack_create_transaction(stack, event);
        if (t != nullptr) {
            if (transaction_add_event(t, event) == 0) return true;
            fsmtest::release(event);  // the queue could not grow; the new transaction waits in vain
            return false;
        }
    }
    fsmtest::release(event);  // a stray response, or no transaction could be made
    return false;
}

int32_t send_request(sip_stack_t *stack, const std::string &text) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return 0;
    if (message_parse(msg, text.c_str()) != 0) {
        fsmtest::release(msg);
        return 0;
    }
    sip_event_t *event = event_new_outgoing(msg);
    if (event == nullptr) {
        fsmtest::release(msg);
        return 0;
    }
    transaction_t *t = stack_create_transaction(stack, event);
    if (t == nullptr) {
        fsmtest::release(event);
        return 0;
    }
    if (transaction_add_event(t, event) != 0) {
        fsmtest::release(event);
        return 0;
    }
    return t->id;
}

bool Agent::init() {
    if (stack_init(&stack) != 0) return false;
    fsmtest::install(stack, &rec);
    return true;
}

void Agent::close() {
    if (stack == nullptr) return;
    fsmtest::free_all(stack);
    stack_free(stack);
    com_free(stack);
    stack = nullptr;
}

bool Link::init() {
    for (int i = 0; i < 2; ++i) {
        if (!side[i].init()) return false;
        // The callback keeps this and i, so a Link must stay where it is after init: a copy or
        // move would leave it pointing at the old object.
        side[i].rec.on_send = [this, i](transaction_t *, sip_message_t *msg) {
            char *text = nullptr;
            // The number is taken before printing and dropping, so a lost message uses one up: if
            // message 0 is dropped, the next is still 1.
            const int index = sent++;
            if (message_to_str(msg, &text, nullptr) != 0) return;  // lost on the way out
            std::string printed(text);
            com_free(text);
            if (drop && drop(index, printed)) return;
            wire.push_back(Packet{1 - i, static_cast<int32_t>(fsmtest::g_now + delay), printed});
        };
    }
    return true;
}

void Link::close() {
    for (Agent &a : side) a.close();
    wire.clear();
}

void Link::settle() {
    // The round limit ends the call even when the two sides keep answering each other.
    for (int round = 0; round < 100; ++round) {
        bool busy = false;
        for (Agent &a : side) busy |= fsmtest::drain(a.stack) > 0;
        // The count is fixed before the pass, so a packet put back at the end is not met again in
        // this round; looping until the wire is empty would spin on a delayed packet.
        for (std::size_t n = wire.size(); n > 0; --n) {
            Packet p = wire.front();
            wire.pop_front();
            if (fsmtest::since(p.at, fsmtest::g_now) < 0) {
                wire.push_back(p);
                continue;
            }
            receive(side[p.to].stack, p.text);
            busy = true;
        }
        if (!busy) return;
    }
}

void Link::step() {
    fsmtest::g_now += 1;
    for (Agent &a : side) {
        stack_sweep_invite_client(a.stack);
        stack_sweep_invite_server(a.stack);
        stack_sweep_noninvite_client(a.stack);
        stack_sweep_noninvite_server(a.stack);
    }
    settle();
}

}  // namespace scenario
