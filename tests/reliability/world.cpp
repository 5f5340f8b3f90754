/*
 * Plays both the application and the network for one stack, so that transactions run to their end
 * without sockets. A request text is parsed, given a transaction and queued; step takes events off
 * the stack's FIFO and executes them, and the stack reports back through send, message,
 * transport_error and kill. Answers made in send and message go in again as new events, while
 * sweep lets timers act on world_clock. The callbacks count into a Record that outlives its
 * transaction, and verify judges those counts afterwards. Kind, transport and answers all follow
 * from the transaction's index.
 */
#include "world.h"

#include <string>

namespace kestrum::reliability {

std::atomic<int32_t> world_clock{100000};
int32_t read_world_clock() { return world_clock.load(std::memory_order_relaxed); }

namespace {

bool client_kind(txn_kind_t k) { return k == TXN_INVITE_CLIENT || k == TXN_NONINVITE_CLIENT; }
bool invite_kind(txn_kind_t k) { return k == TXN_INVITE_CLIENT || k == TXN_INVITE_SERVER; }
// Every fifth index uses TCP. Since the kind follows i % 4, the TCP share moves through all kinds:
// 4, 9, 14 and 19 have kinds 0, 1, 2 and 3.
const char *proto_of(int i) { return i % 5 == 4 ? "TCP" : "UDP"; }

// The headers every message of transaction i shares.
std::string common(int i, txn_kind_t kind, const char *cseq_method, const char *to_tag) {
    // The index makes the branch and Call-ID unique, and the prefix c or s keeps client and server
    // apart. Requests and responses must both be built here, since a response is matched by the
    // branch and CSeq method of its request.
    const std::string n = std::to_string(i);
    const bool client = client_kind(kind);
    return std::string("Via: SIP/2.0/") + proto_of(i) + (client ? " 192.0.2.99:5060" : " 192.0.2.1:5060") +
           ";branch=z9hG4bK-" + (client ? "c" : "s") + n + "\r\n" +
           "From: <sip:alice@example.com>;tag=a" + n + "\r\n" +
           "To: <sip:bob@example.com>" + (to_tag ? std::string(";tag=") + to_tag : std::string()) + "\r\n" +
           "Call-ID: " + (client ? "c" : "s") + n + "@example.com\r\n" +
           "CSeq: 1 " + cseq_method + "\r\n";
}

std::string request_text(int i, txn_kind_t kind) {
    // verify expects the first notice that belongs to these methods, and message answers only
    // INVITE and OPTIONS, so a change of method has to be made there too.
    const char *method = invite_kind(kind) ? "INVITE" : kind == TXN_NONINVITE_CLIENT ? "REGISTER" : "OPTIONS";
    std::string m = std::string(method) + " sip:bob@example.com SIP/2.0\r\n" + common(i, kind, method, nullptr);
    if (client_kind(kind)) m += "Route: <sip:192.0.2.2:5070;lr>\r\n";
    return m + "Content-Length: 0\r\n\r\n";
}

std::string response_text(int i, txn_kind_t kind, const char *status) {
    const char *method = invite_kind(kind) ? "INVITE" : kind == TXN_NONINVITE_CLIENT ? "REGISTER" : "OPTIONS";
    return std::string("SIP/2.0 ") + status + "\r\n" + common(i, kind, method, "b") + "Content-Length: 0\r\n\r\n";
}

std::string ack_text(int i) {
    // The ACK repeats the branch and CSeq number of the INVITE, which ties it to that server
    // transaction; only the CSeq method differs.
    return "ACK sip:bob@example.com SIP/2.0\r\n" + common(i, TXN_INVITE_SERVER, "ACK", "b") +
           "Content-Length: 0\r\n\r\n";
}

void release_event(sip_event_t *ev) {
    if (ev == nullptr) return;
    if (ev->message != nullptr) {
        message_free(ev->message);
        com_free(ev->message);
    }
    com_free(ev);
}

Record *record_of(transaction_t *t) { return static_cast<Record *>(transaction_get_application(t)); }

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Shared by all World objects and reset by each constructor, so two worlds alive at once would mix
// their counts.
std::atomic<int> g_violations{0};

}  // namespace

World::World(int count) : count_(count), records_(new Record[static_cast<std::size_t>(count)]) {
    for (int i = 0; i < count; ++i) {
        records_[static_cast<std::size_t>(i)].index = i;
        records_[static_cast<std::size_t>(i)].kind = static_cast<txn_kind_t>(i % 4);
    }
    g_violations = 0;
    if (stack_init(&stack_) == 0) install(stack_, this);
}

World::~World() {
    if (stack_ == nullptr) return;
    // Queued events and live transactions are reached through the stack, so they have to go before
    // it does.
    release_all();
    stack_free(stack_);
    com_free(stack_);
}

// Returns 1 when started, 0 when the stack refused a transaction, and -1 on an error. A refused
// index keeps started false and may be tried again.
int World::start(int i) {
    Record &r = record(i);
    sip_event_t *ev = event_parse(request_text(i, r.kind).c_str());
    if (ev == nullptr) return -1;
    if (client_kind(r.kind)) ev->type = event_type_outgoing(ev->message);
    transaction_t *t = stack_create_transaction(stack_, ev);
    if (t == nullptr) {
        release_event(ev);
        return 0;
    }
    if (t->kind != r.kind) ++g_violations;
    // The record must be complete before the event is queued: another thread may execute it at
    // once, and the callbacks look up the record and compare its id. For the same reason t is not
    // touched after a successful add, as it may already be freed.
    transaction_set_application(t, &r);
    r.id = t->id;
    r.started = true;
    if (transaction_add_event(t, ev) != 0) {
        release_event(ev);
        return -1;
    }
    return 1;
}

// True means that an event was taken, even if it was dropped or put back. With claim set, several
// threads may call this at once; without it, no other thread may be executing.
bool World::step(bool claim, int wait_ms) {
    void *e = wait_ms > 0 ? fifo_timed_get(&stack_->events, wait_ms) : fifo_tryget(&stack_->events);
    if (e == nullptr) return false;
    auto *ev = static_cast<sip_event_t *>(e);
    const int32_t kind = ev->table_kind;
    if (kind < 0 || kind >= TXN_KIND_COUNT || ev->slot < 0 || ev->slot >= TXN_TABLE_SIZE) {
        ++g_violations;  // everything the library queues is stamped
        release_event(ev);
        return true;
    }
    if (claim) table_lock(kind);
    transaction_t *t = stack_->tables[kind][ev->slot];
    Record *r = nullptr;
    // A slot can be reused, so the id decides whether the event still belongs to the transaction
    // found there.
    if (t != nullptr && t->id == ev->transaction_id) {
        r = record_of(t);
        bool expected = false;
        if (claim && !r->busy.compare_exchange_strong(expected, true)) {
            // Another executor is running this transaction, so the event goes back into the queue
            // for a later step.
            if (fifo_add(&stack_->events, ev) != 0) release_event(ev);
            table_unlock(kind);
            return true;
        }
    } else {
        t = nullptr;
    }
    if (claim) table_unlock(kind);
    if (t == nullptr) {  // its transaction ended meanwhile
        release_event(ev);
        return true;
    }
    if (transaction_execute(t, ev) == 0) release_event(ev);
    // Executing may have led to kill, which frees t. The busy flag therefore lives in the record,
    // and t is not used here.
    if (claim) r->busy = false;
    return true;
}

void World::drain() {
    while (step(false)) {
    }
}

void World::sweep() {
    stack_sweep_invite_client(stack_);
    stack_sweep_invite_server(stack_);
    stack_sweep_noninvite_client(stack_);
    stack_sweep_noninvite_server(stack_);
}

void World::release_all() {
    while (void *e = fifo_tryget(&stack_->events)) release_event(static_cast<sip_event_t *>(e));
    for (int k = 0; k < TXN_KIND_COUNT; ++k)
        for (int s = 0; s < TXN_TABLE_SIZE; ++s)
            if (transaction_t *t = stack_->tables[k][s]) {
                transaction_free(t);
                com_free(t);
            }
}

std::string World::verify(int i) const {
    const Record &r = records_[static_cast<std::size_t>(i)];
    auto fail = [&](const std::string &what) {
        return "transaction " + std::to_string(i) + " (kind " + std::to_string(r.kind) + "): " + what;
    };
    // The count is not kept per transaction, so a single violation fails every index.
    if (g_violations != 0) return "notices broke the rules " + std::to_string(g_violations.load()) + " times";
    if (!r.started) return r.kills == 0 ? "" : fail("ended without starting");
    if (r.kills != 1) return fail(std::to_string(r.kills.load()) + " kill notices");
    for (txn_kind_t k = 0; k < TXN_KIND_COUNT; ++k)
        if (r.notices[kill_slot(k)] != (k == r.kind ? 1 : 0)) return fail("kill notice on the wrong slot");
    if (r.failed_sends > 1) return fail("sent again after a failed send");
    if (r.errors != r.failed_sends) return fail(std::to_string(r.failed_sends.load()) + " failed sends, " +
                                                std::to_string(r.errors.load()) + " transport-error notices");
    const int first = r.kind == TXN_INVITE_CLIENT ? CB_IC_INVITE_SENT
                      : r.kind == TXN_NONINVITE_CLIENT ? CB_NC_REGISTER_SENT
                      : r.kind == TXN_INVITE_SERVER ? CB_IS_INVITE_RECEIVED
                                                    : CB_NS_OPTIONS_RECEIVED;
    // A client whose very first send failed never reports it as sent. If the first send worked and
    // a retransmission failed, sends is 2 and the notice is still expected once.
    const bool first_send_failed = client_kind(r.kind) && r.failed_sends == 1 && r.sends == 1;
    if (r.notices[first] != (first_send_failed ? 0 : 1)) return fail("first notice fired " +
                                                                    std::to_string(r.notices[first].load()) + " times");
    return "";
}

bool World::fail_now(Record &r) {
    if (fail_per_mille_ <= 0) return false;
    // Hashing index and send count, not drawing from a shared generator, makes the outcome
    // independent of thread timing. The inputs stay distinct while a transaction has fewer than
    // 131 sends.
    const uint64_t h = mix(static_cast<uint64_t>(r.index) * 131 + static_cast<uint64_t>(r.sends.load()));
    return static_cast<int>(h % 1000) < fail_per_mille_;
}

int World::send(transaction_t *t, sip_message_t *msg, const char *, int, int) {
    Record *r = record_of(t);
    if (r == nullptr || msg == nullptr) {
        ++g_violations;
        return -1;
    }
    if (r->kills != 0 || r->failed_sends != 0) ++g_violations;  // nothing is sent after the end or a failure
    const bool fail = fail_now(*r);
    ++r->sends;
    if (fail) {
        ++r->failed_sends;
        return 111;
    }
    // The network answers the first request or final response that went out.
    const int i = r->index, variant = (i / 4) % 4;
    // Dividing by 4 first removes the kind, so all four kinds get each variant: indexes 20 to 23
    // give 5 % 4 = 1. A request has no status code and is not a final response.
    const bool final_response = msg->status_code != nullptr && msg->status_code[0] != '1';
    // exchange lets only one send be answered, so retransmissions get nothing. A server's 180
    // stops at the first condition and leaves the flag for the final response.
    if ((client_kind(r->kind) || final_response) && !r->answered.exchange(true)) {
        switch (r->kind) {
        case TXN_INVITE_CLIENT:
            if (variant == 0) deliver(response_text(i, r->kind, "486 Busy Here"));
            if (variant == 1) {
                deliver(response_text(i, r->kind, "180 Ringing"));
                deliver(response_text(i, r->kind, "200 OK"));
            }
            if (variant == 3) {
                deliver(response_text(i, r->kind, "100 Trying"));
                deliver(response_text(i, r->kind, "603 Decline"));
            }
            break;  // variant 2: lost, timer B ends it
        case TXN_NONINVITE_CLIENT:
            if (variant == 0 || variant == 3) deliver(response_text(i, r->kind, "200 OK"));
            if (variant == 1) deliver(response_text(i, r->kind, "100 Trying"));  // then timer F
            break;
        case TXN_INVITE_SERVER:
            if (variant % 2 == 0) deliver(ack_text(i));  // else timer H ends it
            break;
        default:
            break;
        }
    }
    return 0;
}

void World::deliver(const std::string &text) {
    sip_event_t *ev = event_parse(text.c_str());
    if (ev == nullptr) {
        ++g_violations;
        return;
    }
    if (stack_add_event(stack_, ev) != 0) release_event(ev);
}

void World::answer(transaction_t *t, Record &r) {
    auto respond = [&](const char *status) {
        sip_event_t *ev = event_parse(response_text(r.index, r.kind, status).c_str());
        if (ev == nullptr) {
            ++g_violations;
            return;
        }
        ev->type = event_type_outgoing(ev->message);
        // The response names its transaction by id.
        ev->transaction_id = t->id;
        if (stack_add_event(stack_, ev) != 0) release_event(ev);
    };
    if (r.kind == TXN_NONINVITE_SERVER) return respond("200 OK");
    switch ((r.index / 4) % 3) {
    case 0:
        return respond("200 OK");
    case 1:
        return respond("486 Busy Here");
    default:
        respond("180 Ringing");
        return respond("603 Decline");
    }
}

void World::kill(int slot, transaction_t *t) {
    Record *r = record_of(t);
    if (r == nullptr) {
        ++g_violations;
        return;
    }
    // These checks read t and so must come before it is freed below. For kind 2 the expected state
    // is 2 * 5 + 4 = 14.
    if (slot_kind(slot) != t->kind || t->state != terminated_state(t->kind) || t->id != r->id) ++g_violations;
    ++r->notices[slot];
    ++r->kills;
    ++ended_;
    transaction_free(t);
    com_free(t);
}

void World::message(int slot, transaction_t *t, sip_message_t *msg) {
    Record *r = record_of(t);
    if (r == nullptr) {
        ++g_violations;
        return;
    }
    if (slot_kind(slot) != t->kind || msg == nullptr || r->kills != 0) ++g_violations;
    ++r->notices[slot];
    // Repeated requests arrive on other slots, so each server transaction is answered once.
    if (slot == CB_IS_INVITE_RECEIVED || slot == CB_NS_OPTIONS_RECEIVED) answer(t, *r);
}

void World::transport_error(int slot, transaction_t *t, int error) {
    Record *r = record_of(t);
    if (r == nullptr) {
        ++g_violations;
        return;
    }
    // The error must be the very value that send returned.
    if (slot_kind(slot) != t->kind || error != 111 || r->kills != 0) ++g_violations;
    ++r->notices[slot];
    ++r->errors;
}

}  // namespace kestrum::reliability
