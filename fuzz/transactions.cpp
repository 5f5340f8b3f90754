// Stateful fuzz target for the transaction layer. The input is decoded into a
// sequence of steps run against one stack whose FIFO is drained after each
// step: messages received (a small grammar of valid and broken requests and
// responses sharing a few Call-IDs, branches, tags and CSeqs, plus raw bytes),
// requests to send on new client transactions, responses and other messages
// to send on live transactions by id, the clock moved and the sweeps run, a
// send callback that fails in a chosen pattern, allocation failures, and the
// application releasing transactions inside their kill notice, after it, or
// before they end. Every notice is checked (right kind, live transaction, one
// kill notice per transaction, in the terminated state); afterwards every
// transaction still alive is released and no block may remain allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include <kestrum/proto2.h>

#include "../tests/reliability/notices.h"

namespace {

using kestrum::reliability::Notices;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Reader {
    const uint8_t *p;
    std::size_t n;
    uint8_t take() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

constexpr const char *kMethods[] = {"INVITE", "ACK",    "OPTIONS", "BYE",       "CANCEL",
                                    "REGISTER", "INFO", "NOTIFY",  "SUBSCRIBE", "INVITEX"};
constexpr const char *kCallIds[] = {
    "c1@h1", "c2@h1", "c1",
    "7@a-host-name-that-is-much-longer-than-fifty-one-characters.example.com"};
constexpr const char *kBranches[] = {";branch=z9hG4bK.a", ";branch=z9hG4bK.b", ";branch=old2543", ""};
constexpr const char *kFromTags[] = {"", ";tag=f1", ";tag=f2", ";tag=f1;kestrum=kestrumsipstack"};
constexpr const char *kToTags[] = {"", ";tag=t1", ";tag=t2", ";kestrum=kestrumsipstack"};
constexpr const char *kCSeqs[] = {"1", "2", "3", "4294967296"};
constexpr const char *kStatus[] = {"100 Trying",  "180 Ringing",    "183 Progress", "200 OK",
                                   "202 Accepted", "302 Moved",     "404 Not Found", "486 Busy",
                                   "487 Terminated", "500 Error",   "503 Unavailable", "603 Decline",
                                   "699 Other",   "099 Odd",        "999 Odd",      "2 Short"};
constexpr const char *kViaExtras[] = {"", ";rport", ";received=192.0.2.7;rport=6000", ";maddr=239.1.1.1"};
constexpr const char *kRoutes[] = {"", "Route: <sip:proxy.example.com:5070;lr>\r\n",
                                   "Route: <sip:p2.example.com;lr>, <sip:p3.example.com>\r\n",
                                   "Route: <sips:[2001:db8::1]:5061;lr>\r\n"};
constexpr int32_t kClockSteps[] = {0, 1, 1, 1, 2, 3, 4, 5, 7, 11, 16, 25, 33, 65, 161, 5 * 3600, -2};
constexpr int32_t kClockBases[] = {1000, INT32_MAX - 40, -5, 0};

// One message of the grammar. request: a request line, else a status line.
std::string build_message(Reader &r, bool request) {
    const uint8_t a = r.take(), b = r.take(), c = r.take(), d = r.take();
    const int method = (c & 0x0f) % 10;
    const int cseq_method = request ? ((b & 0x80) ? (method + 1) % 10 : method) : (c >> 4) % 10;
    const int drop = d % 32;  // 0..5 break the message
    const int body = (d >> 5) & 3;
    std::string m;
    if (request)
        m = std::string(kMethods[method]) + " sip:bob@example.com SIP/2.0\r\n";
    else
        m = std::string("SIP/2.0 ") + kStatus[c & 0x0f] + "\r\n";
    const char *proto = (b & 0x04) ? "TCP" : "UDP";
    if (drop != 0)
        m += std::string("Via: SIP/2.0/") + proto + " 192.0.2.1:5060" + kBranches[(a >> 2) & 3] +
             kViaExtras[(b >> 3) & 3] + "\r\n";
    if (body == 3) m += "Via: SIP/2.0/UDP 198.51.100.9;branch=z9hG4bK.second\r\n";
    if (drop != 1) m += std::string("From: <sip:alice@example.com>") + kFromTags[(a >> 4) & 3] + "\r\n";
    if (drop != 2) m += std::string("To: <sip:bob@example.com>") + kToTags[(a >> 6) & 3] + "\r\n";
    if (drop != 3) m += std::string("Call-ID: ") + kCallIds[a & 3] + "\r\n";
    if (drop != 4) m += std::string("CSeq: ") + kCSeqs[b & 3] + " " + kMethods[cseq_method] + "\r\n";
    if (request) m += kRoutes[(b >> 5) & 3];
    if (body == 1) return m + "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n";
    if (body == 2) return m + "Content-Length: 900\r\n\r\nv=0\r\n";
    return m + (drop == 5 ? "Content-Length: x\r\n\r\n" : "Content-Length: 0\r\n\r\n");
}

// Raw bytes, alone or after a valid head.
std::string build_raw(Reader &r) {
    const uint8_t head = r.take();
    std::string m;
    if (head % 3 == 1) m = "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK.a\r\n";
    if (head % 3 == 2) m = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK.a\r\nCSeq: 1 INVITE\r\n";
    const std::size_t n = r.take() % 96;
    for (std::size_t i = 0; i < n && r.n > 0; ++i) m += static_cast<char>(r.take());
    return m;
}

sip_message_t *parse(const std::string &text) {
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) return nullptr;
    if (message_parse_buffer(m, text.data(), text.size()) != 0) {
        message_free(m);
        com_free(m);
        return nullptr;
    }
    return m;
}

void release_event(sip_event_t *ev) {
    if (ev == nullptr) return;
    if (ev->message != nullptr) {
        message_free(ev->message);
        com_free(ev->message);
    }
    com_free(ev);
}

void release_transaction(transaction_t *t) {
    transaction_free(t);
    com_free(t);
}

int32_t g_now = 1000;
int32_t fuzz_now() { return g_now; }

// The application: checks every notice and acts as the configuration says.
class App final : public Notices {
public:
    sip_stack_t *stack = nullptr;
    uint8_t fail_mask = 0;      // send k fails when bit k % 8 is set
    int fail_value = -1;
    bool free_in_kill = true;   // release inside the kill notice, else right after the action
    int auto_status = -1;       // answer received requests from inside their notice with kStatus[auto_status]
    unsigned sends = 0;
    std::unordered_set<int32_t> killed;
    std::vector<transaction_t *> deferred;

    void live(transaction_t *t, int slot) {
        check(t != nullptr && killed.count(t->id) == 0);
        if (slot > 0) check(kestrum::reliability::slot_kind(slot) == t->kind);
        check(t->stack == stack);
    }

    int send(transaction_t *t, sip_message_t *msg, const char *, int, int) override {
        live(t, 0);
        check(msg != nullptr);
        char *text = nullptr;
        std::size_t length = 0;
        if (message_to_str(msg, &text, &length) == 0) com_free(text);
        const bool fail = (fail_mask >> (sends++ % 8)) & 1;
        return fail ? fail_value : 0;
    }

    void kill(int slot, transaction_t *t) override {
        live(t, slot);
        check(t->state == kestrum::reliability::terminated_state(t->kind));
        killed.insert(t->id);
        if (free_in_kill)
            release_transaction(t);
        else
            deferred.push_back(t);
    }

    void message(int slot, transaction_t *t, sip_message_t *msg) override {
        live(t, slot);
        check(msg != nullptr);
        const bool received_request = slot == CB_IS_INVITE_RECEIVED ||
                                      (slot >= CB_NS_REGISTER_RECEIVED && slot <= CB_NS_OTHER_REQUEST_RECEIVED);
        if (received_request && auto_status >= 0) respond(t, kStatus[auto_status]);
    }

    void transport_error(int slot, transaction_t *t, int error) override {
        live(t, slot);
        check(error != 0);
    }

    // Queues a response built from the transaction's own headers.
    void respond(transaction_t *t, const char *status) {
        if (t->request == nullptr || t->request->sip_method == nullptr) return;
        sip_message_t *copy = nullptr;
        if (message_clone(t->request, &copy) != 0 || copy == nullptr) return;
        com_free(copy->sip_method);
        copy->sip_method = nullptr;
        if (copy->req_uri != nullptr) {
            url_free(copy->req_uri);
            com_free(copy->req_uri);
            copy->req_uri = nullptr;
        }
        const std::string code(status, 3);
        if (message_set_status_code(copy, code.c_str()) != 0 || message_set_reason_phrase(copy, status + 4) != 0) {
            message_free(copy);
            com_free(copy);
            return;
        }
        sip_event_t *ev = event_new_outgoing(copy);
        if (ev == nullptr) {
            message_free(copy);
            com_free(copy);
            return;
        }
        ev->transaction_id = t->id;
        if (stack_add_event(stack, ev) != 0) release_event(ev);
    }

    void flush_deferred() {
        for (transaction_t *t : deferred) release_transaction(t);
        deferred.clear();
    }

    void dispatch(sip_event_t *ev) {
        // Everything the library queues is stamped with a table and slot.
        check(ev->table_kind >= 0 && ev->table_kind < TXN_KIND_COUNT && ev->slot >= 0 && ev->slot < TXN_TABLE_SIZE);
        transaction_t *t = stack->tables[ev->table_kind][ev->slot];
        if (t == nullptr || t->id != ev->transaction_id) {  // released meanwhile
            release_event(ev);
            return;
        }
        if (transaction_execute(t, ev) == 0) release_event(ev);
        flush_deferred();
    }

    void drain() {
        for (int i = 0; i < 100000; ++i) {
            void *e = fifo_tryget(&stack->events);
            if (e == nullptr) return;
            dispatch(static_cast<sip_event_t *>(e));
        }
        std::abort();  // an event loop that never runs dry
    }

    // A live transaction of one of the kinds in mask (bit per kind), chosen by index; NULL when none.
    transaction_t *pick(uint8_t mask, uint8_t index) {
        std::vector<transaction_t *> all;
        for (int k = 0; k < TXN_KIND_COUNT; ++k) {
            if (!((mask >> k) & 1)) continue;
            for (int s = 0; s <= stack->highest[k] && s < TXN_TABLE_SIZE; ++s)
                if (transaction_t *t = stack->tables[k][s]; t != nullptr && killed.count(t->id) == 0) all.push_back(t);
        }
        return all.empty() ? nullptr : all[index % all.size()];
    }

    void receive(const std::string &text, bool create) {
        sip_event_t *ev = event_parse(text.c_str());
        if (ev == nullptr) return;
        check(ev->type >= EVT_RCV_INVITE && ev->type <= EVT_RCV_3456XX && ev->table_kind == -1);
        if (stack_add_event(stack, ev) == 0) return;
        check(ev->transaction_id == 0);
        if (create) {
            if (transaction_t *t = stack_create_transaction(stack, ev)) {
                check(ev->transaction_id == t->id && t->state == t->kind * 5);
                if (transaction_add_event(t, ev) == 0) return;
            }
        }
        release_event(ev);
    }

    // A message to send: on a new client transaction, or by id on a live (or stale) one.
    void send_new(const std::string &text, uint8_t how, uint8_t index) {
        sip_message_t *m = parse(text);
        if (m == nullptr) return;
        sip_event_t *ev = event_new_outgoing(m);
        if (ev == nullptr) {
            message_free(m);
            com_free(m);
            return;
        }
        check(ev->type >= EVT_SND_INVITE && ev->type <= EVT_SND_3456XX);
        if ((how & 3) == 0 || (how & 3) == 1) {
            if (transaction_t *t = stack_create_transaction(stack, ev)) {
                check(t->kind == TXN_INVITE_CLIENT || t->kind == TXN_NONINVITE_CLIENT);
                if (transaction_add_event(t, ev) == 0) return;
            }
            release_event(ev);
            return;
        }
        transaction_t *t = pick(static_cast<uint8_t>(how >> 2), index);
        ev->transaction_id = t == nullptr ? 0 : (how & 3) == 3 ? t->id + 7 : t->id;
        if (stack_add_event(stack, ev) != 0) release_event(ev);
    }

    void sweep(uint8_t which) {
        if (which & 1) stack_sweep_invite_client(stack);
        if (which & 2) stack_sweep_invite_server(stack);
        if (which & 4) stack_sweep_noninvite_client(stack);
        if (which & 8) stack_sweep_noninvite_server(stack);
    }

    void release_all() {
        drain();
        for (int k = 0; k < TXN_KIND_COUNT; ++k)
            for (int s = 0; s <= stack->highest[k] && s < TXN_TABLE_SIZE; ++s)
                if (transaction_t *t = stack->tables[k][s]) release_transaction(t);
        while (void *e = fifo_tryget(&stack->events)) release_event(static_cast<sip_event_t *>(e));
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    global_init();
    global_set_clock(fuzz_now);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    const std::size_t blocks = com_live_blocks();
    g_now = kClockBases[r.take() % 4];
    App app;
    if (stack_init(&app.stack) != 0) return 0;
    kestrum::reliability::install(app.stack, &app);

    std::string last;
    for (int step = 0; step < 64 && r.n > 0; ++step) {
        const uint8_t op = r.take();
        switch (op % 10) {
        case 0:
        case 1:  // a received request or response of the grammar
            last = build_message(r, op % 10 == 0);
            app.receive(last, (op & 0x10) == 0);
            break;
        case 2:  // the last received text again (a retransmission), or raw bytes
            app.receive((op & 0x10) != 0 && !last.empty() ? last : build_raw(r), (op & 0x20) == 0);
            break;
        case 3:  // a request to send
            app.send_new(build_message(r, true), static_cast<uint8_t>(op >> 4 & 1), 0);
            break;
        case 4: {  // a message to send on a live transaction, mostly a response on a server one
            const uint8_t how = r.take(), index = r.take();
            app.send_new(build_message(r, (how & 0x80) != 0), static_cast<uint8_t>((how | 2) & 0x3f), index);
            break;
        }
        case 5: {  // time passes, the sweeps run
            const uint8_t t = r.take();
            g_now = static_cast<int32_t>(static_cast<uint32_t>(g_now) +
                                         static_cast<uint32_t>(kClockSteps[t % std::size(kClockSteps)]));
            app.sweep(static_cast<uint8_t>((op >> 4) == 0 ? 15 : op >> 4));
            break;
        }
        case 6: {  // the application's behaviour
            const uint8_t v = r.take();
            app.fail_mask = v;
            app.fail_value = (op & 0x10) ? -1 : 111;
            app.free_in_kill = (op & 0x20) == 0;
            app.auto_status = (op & 0x40) ? r.take() % 16 : -1;
            break;
        }
        case 7:  // the application answers a server transaction of its own accord
            if (transaction_t *t = app.pick(0x0a, r.take())) app.respond(t, kStatus[r.take() % 16]);
            break;
        case 8:  // the application releases a live transaction before it ends
            if (transaction_t *t = app.pick(0x0f, r.take())) release_transaction(t);
            break;
        case 9:  // the allocation after the next n fails once, during the next step
            com_fail_after(r.take());
            break;
        }
        if (op % 10 != 9) com_fail_after(-1);
        app.drain();
    }
    com_fail_after(-1);
    app.release_all();
    app.flush_deferred();
    stack_free(app.stack);
    com_free(app.stack);
    app.killed.clear();
    check(com_live_blocks() == blocks);
    return 0;
}
