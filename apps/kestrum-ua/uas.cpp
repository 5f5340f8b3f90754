/*
 * Answers calls, registrations and OPTIONS, keeping separate call state for each stack. An INVITE
 * becomes a pending entry under its transaction id; answer() turns that into a Call filed by
 * Call-ID and notes it as unacked until on_ack() clears the note. CANCEL acts only while the entry
 * is pending, and a BYE or an INVITE transaction that ends without its ACK releases the Call.
 * REGISTER goes to the store, which INVITEs also consult. The per-stack maps have no lock here and
 * rely on the stack's run lock, while the counters shared by all stacks are atomic.
 */
#include "uas.h"

#include <ctime>
#include <cstring>

#include "checks.h"
#include "media.h"
#include "sipmsg.h"
#include "util.h"

namespace kua {

// highest is an inclusive bound, and null slots below it are skipped. The scan is linear, so
// callers that already have the transaction should pass it on.
transaction_t *find_transaction(StackCtx &sc, int kind, int32_t id) {
    for (int slot = 0; slot <= sc.stack->highest[kind] && slot < TXN_TABLE_SIZE; ++slot) {
        transaction_t *t = sc.stack->tables[kind][slot];
        if (t && t->id == id) return t;
    }
    return nullptr;
}

// A stack count below 1 is raised to 1. Each sc.index must stay below this count, as it indexes
// stacks_ unchecked.
ServerRole::ServerRole(ServeOptions options, int stacks, RegistrarStore *store)
    : options_(options), stacks_(static_cast<std::size_t>(stacks < 1 ? 1 : stacks)),
      store_(store ? store : &own_registrar_) {}

// A 100 is sent without the tag, whatever the caller passed. An OPTIONS 200 gets all four
// capability headers, a 501 just Allow and Accept, and a 200 to a BYE none of them.
void ServerRole::reply(StackCtx &sc, transaction_t *t, int code, const std::string &tag) {
    sip_message_t *r = sc.agent->build_response(t, code, code == 100 ? std::string() : tag);
    if (!r) return;
    if (code == 405 || code == 501 || (code == 200 && method_of(t->request) == "OPTIONS")) {
        message_append_header(r, "Allow", kAllow);
        message_append_header(r, "Accept", "application/sdp");
    }
    if (code == 200 && method_of(t->request) == "OPTIONS") {  // RFC 3261 11.2: what this agent takes
        message_append_header(r, "Accept-Encoding", "identity");
        message_append_header(r, "Accept-Language", "en");
    }
    sc.agent->respond(sc, t, r);
}

void ServerRole::on_request(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    const std::string method = req->sip_method ? req->sip_method : "";
    if (method == "INVITE") {
        // A To tag means the request belongs to an existing dialog; without one the INVITE starts
        // a new call.
        if (!tag_of(req->to).empty())
            reinvite(sc, t, req);
        else
            invite(sc, t, req);
    } else if (method == "OPTIONS") {
        reply(sc, t, 200);
    } else if (method == "REGISTER") {
        reg(sc, t, req);
    } else if (method == "BYE") {
        bye(sc, t, req);
    } else if (method == "CANCEL") {
        cancel(sc, t, req);
    } else {
        reply(sc, t, 501);
    }
}

// The checks run in a fixed order: binding lookup, configured rejection, capacity, then the offer.
// The pending entry is made only after all have passed, so a refused call leaves no state behind.
void ServerRole::invite(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    // One tag serves every response to this INVITE, so the 180 and the later 200 belong to the
    // same dialog.
    const std::string tag = random_token(10);
    // The Request-URI's AOR is looked up (and counted) whatever the flag: this agent answers
    // the call itself. With need_binding an unknown AOR gets 404; an unavailable registrar
    // never refuses a call (a 503 would make a load balancer take every node out).
    std::string ruri_aor;
    if (req->req_uri) {  // the same key as aor_of(To) makes for a REGISTER
        if (req->req_uri->user) ruri_aor = std::string(req->req_uri->user) + "@";
        if (req->req_uri->host) ruri_aor += req->req_uri->host;
    }
    const auto found = store_->find(ruri_aor, std::time(nullptr));
    if (!found.available) ++lookup_failed_;
    else if (found.bindings.empty()) ++unbound_;
    else ++bound_;
    if (options_.need_binding && found.available && found.bindings.empty()) {
        reply(sc, t, 404, tag);
        return;
    }
    // Values below 300, including the default 0, switch the rejection off.
    if (options_.reject_code >= 300) {
        reply(sc, t, options_.reject_code, tag);
        return;
    }
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    // Ringing calls count as well, since each may become a dialog. With a limit of 2000, 1990
    // calls and 10 pending ones already bring a 486. The unacked entries are not added because
    // they refer to members of calls.
    if (ps.calls.size() + ps.pending.size() >= options_.max_dialogs) {  // bounded: refuse clearly
        sip_message_t *busy = sc.agent->build_response(t, 486, tag);
        if (busy) {
            message_set_reason_phrase(busy, "Busy Here (too many calls)");
            message_append_header(busy, "Retry-After", "30");
            sc.agent->respond(sc, t, busy);
        }
        return;
    }
    // Sent before the offer is worked on, so that the caller stops repeating the INVITE over UDP.
    reply(sc, t, 100);
    Answer a;
    if (req->body && req->body_length) {
        // Version 1 matches the sdp_version that answer() stores in the new Call, so the first
        // re-INVITE continues with 2.
        a = answer_offer(std::string(req->body, req->body_length), 1);
    } else {  // no offer in the INVITE: the offer goes in the 200 (RFC 3261 13.2.1)
        a.sdp = make_offer(1, false);
        a.code = a.sdp.empty() ? 500 : 200;
    }
    if (a.code != 200) {
        reply(sc, t, a.code, tag);
        return;
    }
    // Must be stored before answer() can run, directly or from the timer, and before a CANCEL can
    // look for it. The SDP is settled now and sent unchanged in the 200.
    ps.pending[t->id] = Pending{tag, a.sdp};
    sip_message_t *ringing = sc.agent->build_response(t, 180, tag);
    if (ringing) {
        message_append_contact(ringing, sc.agent->contact("kestrum", via_is_tcp(req) ? Proto::Tcp : Proto::Udp).c_str());
        sc.agent->respond(sc, t, ringing);
    }
    // The timer keeps the id and not the pointer, because the transaction may be gone when ringing
    // ends; answer() then looks both the entry and the transaction up afresh.
    const int32_t id = t->id;
    if (options_.ring_ms > 0)
        sc.agent->after(sc, options_.ring_ms, [this, &sc, id] { answer(sc, id); });
    else
        answer(sc, id, t);  // no ring: the transaction is at hand, no table scan for it
}

// Taking the entry out of pending claims the call: a second run for the same id finds nothing, and
// from here on a CANCEL no longer stops it.
void ServerRole::answer(StackCtx &sc, int32_t txn_id, transaction_t *known) {
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    auto it = ps.pending.find(txn_id);
    if (it == ps.pending.end()) return;  // cancelled or ended meanwhile
    Pending p = std::move(it->second);
    ps.pending.erase(it);
    // Without a live transaction there is nothing to send the 200 on, so the call is dropped with
    // its entry already removed.
    transaction_t *t = known ? known : find_transaction(sc, TXN_INVITE_SERVER, txn_id);
    if (!t || !t->request) return;
    sip_message_t *ok = sc.agent->build_response(t, 200, p.tag);
    if (!ok) return;
    const std::string contact = sc.agent->contact("kestrum", via_is_tcp(t->request) ? Proto::Tcp : Proto::Udp);
    message_append_contact(ok, contact.c_str());
    message_append_header(ok, "Content-Type", "application/sdp");
    message_set_body(ok, p.answer.data(), p.answer.size());
    dialog_t *d = nullptr;
    // The dialog is made from the request and the 200, whose tag find_call_entry() later compares
    // with the To tag of incoming requests. It is marked confirmed without waiting for the ACK,
    // which is tracked in unacked.
    if (dialog_init_as_uas(&d, t->request, ok) == 0) {
        dialog_set_state(d, DIALOG_CONFIRMED);
        // Multimap iterators stay valid until their own element is erased, so unacked can keep
        // this one. The local CSeq starts at 0, which gives our first request in the dialog number
        // 1.
        auto it = ps.calls.emplace(d->call_id, Call{d, 1, 0, via_is_tcp(t->request) ? Proto::Tcp : Proto::Udp, txn_id});
        ps.unacked[txn_id] = it;
    }
    ++answered_;
    sc.agent->respond(sc, t, ok);
}

// Several dialogs can share a Call-ID, so every entry under the key is tried. Both the dialog
// match and an exact To tag are required, which keeps a request for one of them from reaching
// another.
ServerRole::Calls::iterator ServerRole::find_call_entry(PerStack &ps, const sip_message_t *req) {
    char *text = nullptr;
    if (!req->call_id || call_id_to_str(req->call_id, &text) != 0 || !text) return ps.calls.end();
    std::string key(text);
    com_free(text);
    auto range = ps.calls.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (dialog_match_as_uas(it->second.dialog, req) == 0 && tag_of(req->to) == sv(it->second.dialog->local_tag))
            return it;
    return ps.calls.end();
}

ServerRole::Call *ServerRole::find_call(PerStack &ps, const sip_message_t *req) {
    auto it = find_call_entry(ps, req);
    return it == ps.calls.end() ? nullptr : &it->second;
}

// Changes an existing call without touching pending or unacked. The Call pointer stays good
// throughout, as nothing here erases from calls.
void ServerRole::reinvite(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    Call *call = find_call(ps, req);
    if (!call) {
        reply(sc, t, 481);
        return;
    }
    dialog_update_cseq_as_uas(call->dialog, req);
    dialog_update_contact(call->dialog, req);
    Answer a;
    if (req->body && req->body_length)
        a = answer_offer(std::string(req->body, req->body_length), ++call->sdp_version);
    else {
        a.sdp = make_offer(++call->sdp_version, false);
        a.code = a.sdp.empty() ? 500 : 200;
    }
    // A refused offer fails only this re-INVITE; the call itself stays in place.
    if (a.code != 200) {
        reply(sc, t, a.code, call->dialog->local_tag);
        return;
    }
    sip_message_t *ok = sc.agent->build_response(t, 200, call->dialog->local_tag);
    if (!ok) return;
    copy_record_route(req, ok);  // in the dialog: the kit copies them only for a dialog-forming response
    message_append_contact(ok, sc.agent->contact("kestrum", via_is_tcp(req) ? Proto::Tcp : Proto::Udp).c_str());
    message_append_header(ok, "Content-Type", "application/sdp");
    message_set_body(ok, a.sdp.data(), a.sdp.size());
    sc.agent->respond(sc, t, ok);
}

// Two transactions are involved: t is the CANCEL's own and gets the 200 or 481, while the INVITE
// it names gets the 487.
void ServerRole::cancel(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    // RFC 3261 9.2: the CANCEL names its INVITE by the top Via branch (and Call-ID).
    auto *via = static_cast<sip_via_t *>(list_get(&req->vias, 0));
    const char *branch = via ? param_value(&via->params, "branch") : nullptr;
    transaction_t *invite = nullptr;
    // A CANCEL without a branch skips the loop and ends in 481. Slots lacking a Via or Call-ID
    // cannot be compared and are passed over.
    for (int slot = 0; branch && slot <= sc.stack->highest[TXN_INVITE_SERVER] && slot < TXN_TABLE_SIZE; ++slot) {
        transaction_t *c = sc.stack->tables[TXN_INVITE_SERVER][slot];
        if (!c || !c->via || !c->call_id || !req->call_id) continue;
        const char *b = param_value(&c->via->params, "branch");
        if (b && std::strcmp(b, branch) == 0 && call_id_match(c->call_id, req->call_id) == 0) {
            invite = c;
            break;
        }
    }
    if (!invite) {
        reply(sc, t, 481);
        return;
    }
    // RFC 3261 9.2: the 200 to the CANCEL carries the To tag of the INVITE's responses.
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    // The pending entry decides whether the CANCEL came in time, since answer() removes it before
    // sending the 200.
    auto it = ps.pending.find(invite->id);
    const bool pending = it != ps.pending.end();
    // The tag is copied, so it is still there for the 487 after the entry is erased. Once the call
    // is answered, it comes from the last response sent instead.
    const std::string tag = pending                   ? it->second.tag
                            : invite->last_response ? tag_of(invite->last_response->to)
                                                    : std::string();
    reply(sc, t, 200, tag);
    if (!pending) return;  // already answered: the CANCEL has no effect
    // Erasing the entry also disarms the ring timer: it still fires, but answer() finds no entry
    // and returns.
    ps.pending.erase(it);
    ++cancelled_;
    if (sip_message_t *r = sc.agent->build_response(invite, 487, tag)) sc.agent->respond(sc, invite, r);
}

// Needs the iterator and not just the Call, because release_call() erases the element. It must not
// be used after that.
void ServerRole::bye(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    const auto it = find_call_entry(ps, req);
    if (it == ps.calls.end()) {
        reply(sc, t, 481);
        return;
    }
    reply(sc, t, 200);
    ++byes_;
    release_call(ps, it);
}

// The unacked entry goes first, as it holds an iterator to the element erased last; left behind,
// it would dangle and on_ack() or on_end() would follow it.
void ServerRole::release_call(PerStack &ps, Calls::iterator it) {
    if (it->second.unacked_id != 0) ps.unacked.erase(it->second.unacked_id);
    dialog_free(it->second.dialog);
    com_free(it->second.dialog);
    ps.calls.erase(it);
}

// An id without an entry is ignored, so a repeated ACK does nothing. unacked_id is reset through
// the entry before that entry is erased.
void ServerRole::on_ack(StackCtx &sc, transaction_t *t, sip_message_t *) {
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    auto u = ps.unacked.find(t->id);
    if (u == ps.unacked.end()) return;
    u->second->second.unacked_id = 0;
    ps.unacked.erase(u);
}

// Gathers all Contacts and hands them to the store in one apply() call, then reads the bindings
// back for the response. A REGISTER without contacts is a query: it skips apply() and just lists
// what is bound.
void ServerRole::reg(StackCtx &sc, transaction_t *t, sip_message_t *req) {
    std::vector<Registrar::Contact> contacts;
    for (int i = 0; i < list_size(&req->contacts); ++i) {
        auto *c = static_cast<sip_contact_t *>(list_get(&req->contacts, i));
        Registrar::Contact rc;
        // A Contact without a URL is taken as "*".
        if (!c->url) {
            rc.star = true;
        } else {
            char *uri = nullptr;
            if (url_to_str(c->url, &uri) != 0 || !uri) continue;
            rc.uri = uri;
            com_free(uri);
            const char *e = param_value(&c->params, "expires");
            // -1 stands for no expires given, which keeps it apart from an explicit 0; the Expires
            // header below uses the same mark.
            rc.expires = e ? com_atoi(e) : -1;
        }
        contacts.push_back(std::move(rc));
    }
    sip_header_t *h = nullptr;
    int header_expires = message_get_header(req, "Expires", 0, &h) == 0 && h ? com_atoi(h->value) : -1;
    char *cid = nullptr;
    std::string call_id;
    if (req->call_id && call_id_to_str(req->call_id, &cid) == 0 && cid) {
        call_id = cid;
        com_free(cid);
    }
    const auto cseq = static_cast<std::uint32_t>(com_atoi(req->cseq ? req->cseq->number : nullptr));
    // One clock reading serves the update, the lookup and the remaining times, so they agree with
    // each other.
    const std::int64_t now = std::time(nullptr);
    const std::string aor = aor_of(req->to);
    using R = Registrar::Result;
    auto result = contacts.empty() ? R::Ok : store_->apply(aor, contacts, header_expires, call_id, cseq, now);
    RegistrarStore::Lookup current;
    if (result == R::Ok) {
        current = store_->find(aor, now);
        // A store that fails on the lookup turns even a plain query or an applied update into a
        // 503, rather than an empty list that would look like no bindings.
        if (!current.available) result = R::Unavailable;
    }
    if (result != R::Ok) {
        // Each refusal says which rule refused it (RFC 3261 10.3 steps 6-7, 21.4.17).
        const auto &l = store_->limits();
        struct Refusal { int code; const char *reason; };
        // Any result not named in the chain falls to the last entry, the 503 for an unavailable
        // store. The two 503s differ in Retry-After: 60 seconds when full, 5 when unavailable.
        const Refusal f = result == R::BadRequest         ? Refusal{400, "Bad Request: Contact * needs Expires 0 alone"}
                          : result == R::StaleCSeq        ? Refusal{500, "Stale CSeq for this Call-ID"}
                          : result == R::IntervalTooBrief ? Refusal{423, "Interval Too Brief"}
                          : result == R::AorFull          ? Refusal{403, "Too many bindings for this address-of-record"}
                          : result == R::UriTooLong       ? Refusal{403, "Contact or address-of-record too long"}
                          : result == R::StoreFull        ? Refusal{503, "Registrar full"}
                                                          : Refusal{503, "Registrar store unavailable"};
        sip_message_t *r = sc.agent->build_response(t, f.code);
        if (!r) return;
        message_set_reason_phrase(r, f.reason);
        if (f.code == 423) message_append_header(r, "Min-Expires", std::to_string(l.min_expires).c_str());
        if (f.code == 503) message_append_header(r, "Retry-After", result == R::StoreFull ? "60" : "5");
        sc.agent->respond(sc, t, r);
        return;
    }
    sip_message_t *ok = sc.agent->build_response(t, 200);
    if (!ok) return;
    // Lists every current binding of the address, not only those in this request. One that expires
    // at now + 3600 is shown with expires=3600.
    for (const auto &b : current.bindings) {
        const std::string value = "<" + b.contact + ">;expires=" + std::to_string(b.expires_at - now);
        message_append_contact(ok, value.c_str());
    }
    sc.agent->respond(sc, t, ok);
}

// An INVITE that ends while still ringing just loses its pending entry, and an acknowledged call
// is no longer in unacked, so neither gets a BYE from here.
void ServerRole::on_end(StackCtx &sc, transaction_t *t) {
    if (t->kind != TXN_INVITE_SERVER) return;
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    ps.pending.erase(t->id);
    auto u = ps.unacked.find(t->id);
    if (u == ps.unacked.end()) return;
    // The INVITE's transaction ended without the ACK for our 2xx (timer H): RFC 3261 13.3.1.4,
    // the session is ended with a BYE and the dialog released.
    auto it = u->second;
    // Cleared along with the map entry, so release_call() does not try to erase it a second time.
    it->second.unacked_id = 0;
    ps.unacked.erase(u);
    ++unacked_;
    Call &call = it->second;
    const std::string via = sc.agent->via(call.proto, new_branch());
    // The BYE is built from the dialog, so it must come before release_call() frees it; call is a
    // reference into the same element and ends with it. No BYE goes out if building it fails, but
    // the call is released all the same.
    if (sip_message_t *bye = make_dialog_request(call.dialog, "BYE", ++call.local_cseq, via,
                                                 sc.agent->contact("kestrum", call.proto)))
        sc.agent->send_request(sc, bye);
    release_call(ps, it);
}

// Call holds a plain pointer and frees nothing itself, so each dialog is released before the maps
// are cleared. No BYE is sent to the peers.
void ServerRole::on_shutdown(StackCtx &sc) {
    auto &ps = stacks_[static_cast<std::size_t>(sc.index)];
    for (auto &[key, call] : ps.calls) {
        dialog_free(call.dialog);
        com_free(call.dialog);
    }
    ps.calls.clear();
    ps.unacked.clear();
    ps.pending.clear();
}

}  // namespace kua
