/*
 * Drives the transaction machines without network or real time, and journals what they report.
 * Each stack callback appends a Call to the Recorder found through the transaction's stack, so
 * install must run before a transaction executes. Time is the global g_now: run_seconds moves it,
 * tick lets the four sweeps look at it, and drain executes what is queued. The text builders share
 * Via branch, Call-ID and CSeq values, so a built response corresponds to the built request of the
 * same method. MachineTest ties these together and frees transactions, events and stack before the
 * leak check.
 */
#include "fsm_harness.h"

#include <atomic>
#include <utility>

namespace fsmtest {

int32_t g_now = 1000;
int32_t fake_clock() { return std::atomic_ref<int32_t>(g_now).load(std::memory_order_relaxed); }

namespace {

// The callbacks receive no user pointer, only the transaction, so the journal is reached through
// its stack. The cast holds because install stores a Recorder there.
Recorder &recorder_of(transaction_t *t) { return *static_cast<Recorder *>(stack_get_application(t->stack)); }

// The status is tested first, so a response yields its code, such as "486", and a request falls
// through to its method.
std::string line_of(const sip_message_t *m) {
    if (m == nullptr) return "";
    if (m->status_code != nullptr) return m->status_code;
    return m->sip_method != nullptr ? m->sip_method : "";
}

// The state is copied now, which lets a test see that a notice ran before the machine moved on,
// for example IC_IDLE during CB_IC_INVITE_SENT.
Call make_call(int slot, transaction_t *t, const sip_message_t *m) {
    Call c;
    c.slot = slot;
    c.state = std::atomic_ref<state_t>(t->state).load(std::memory_order_relaxed);
    c.line = line_of(m);
    c.when = fake_clock();
    return c;
}

int send_cb(transaction_t *t, sip_message_t *m, const char *host, int port, int out_socket) {
    (void)out_socket;
    Recorder &r = recorder_of(t);
    Call c = make_call(0, t, m);
    c.host = host != nullptr ? host : "(null)";
    c.port = port;
    // Journalled before the result is chosen, so failed sends count as calls too.
    r.calls.push_back(c);
    int result = 0;
    // One scripted result is used up per send: {0, 3} lets the first succeed, fails the second
    // with 3, and later sends return 0.
    if (!r.send_results.empty()) {
        result = r.send_results.front();
        r.send_results.erase(r.send_results.begin());
    }
    // Only successful sends are printed, so sent_texts can be shorter than the list of send calls
    // and its indexes need not match.
    if (result == 0) {
        char *text = nullptr;
        if (message_to_str(m, &text, nullptr) == 0) {
            r.sent_texts.emplace_back(text);
            com_free(text);
        }
        if (r.on_send) r.on_send(t, m);
    }
    return result;
}

// The callback signature carries no slot number, so the slot is baked in as a template argument,
// giving each slot its own function.
template <int S>
void message_cb(transaction_t *t, sip_message_t *m) {
    Recorder &r = recorder_of(t);
    r.calls.push_back(make_call(S, t, m));
    if (r.on_message) r.on_message(t, S, m);
}

template <int S>
void kill_cb(transaction_t *t) {
    // Both the recorder and the journal entry are obtained before the free below, since each reads
    // from t.
    Recorder &r = recorder_of(t);
    r.calls.push_back(make_call(S, t, nullptr));
    ++r.kills;
    // From here the caller's pointer to the transaction dangles; MachineTest::start looks it up
    // again by id for that reason.
    if (r.free_on_kill) {
        transaction_free(t);
        com_free(t);
    }
}

template <int S>
void error_cb(transaction_t *t, int error) {
    Call c = make_call(S, t, nullptr);
    c.error = error;
    recorder_of(t).calls.push_back(c);
}

// Picks the function whose signature fits slot S and casts it to the common stored type. Anything
// that is not the send, a kill or a transport error is treated as a message notice.
template <int S>
kestrum_callback_t slot_function() {
    if constexpr (S == CB_SEND_MESSAGE)
        return reinterpret_cast<kestrum_callback_t>(&send_cb);
    else if constexpr (S == CB_IC_KILL_TRANSACTION || S == CB_IS_KILL_TRANSACTION || S == CB_NC_KILL_TRANSACTION ||
                       S == CB_NS_KILL_TRANSACTION)
        return reinterpret_cast<kestrum_callback_t>(&kill_cb<S>);
    else if constexpr (S == CB_IC_TRANSPORT_ERROR || S == CB_IS_TRANSPORT_ERROR || S == CB_NC_TRANSPORT_ERROR ||
                       S == CB_NS_TRANSPORT_ERROR)
        return reinterpret_cast<kestrum_callback_t>(&error_cb<S>);
    else
        return reinterpret_cast<kestrum_callback_t>(&message_cb<S>);
}

template <std::size_t... I>
void install_all(sip_stack_t *stack, std::index_sequence<I...>) {
    ((stack->callbacks[I] = slot_function<static_cast<int>(I)>()), ...);
}

const char *kInviteHead =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/%T pc33.atlanta.example.com:5066;branch=z9hG4bK776asdhds\r\n";
const char *kCommon =
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n";

// Replaces the first %T only; text without one comes back unchanged.
std::string with_transport(std::string text, const std::string &transport) {
    const auto at = text.find("%T");
    if (at != std::string::npos) text.replace(at, 2, transport);
    return text;
}

}  // namespace

std::vector<int> Recorder::slots() const {
    std::vector<int> out;
    for (const Call &c : calls) out.push_back(c.slot);
    return out;
}

std::vector<Call> Recorder::of(int slot) const {
    std::vector<Call> out;
    for (const Call &c : calls)
        if (c.slot == slot) out.push_back(c);
    return out;
}

int Recorder::count(int slot) const { return static_cast<int>(of(slot).size()); }

// The recorder is not owned by the stack and must outlive its use of the callbacks.
void install(sip_stack_t *stack, Recorder *rec) {
    install_all(stack, std::make_index_sequence<STACK_CALLBACK_COUNT>{});
    stack_set_application(stack, rec);
}

// The caller owns the result and passes it to release or hands it to an event.
sip_message_t *parse(const std::string &text) {
    sip_message_t *msg = nullptr;
    EXPECT_EQ(message_init(&msg), 0);
    if (msg == nullptr) return nullptr;
    if (message_parse(msg, text.c_str()) != 0) {
        ADD_FAILURE() << "does not parse:\n" << text;
        release(msg);
        return nullptr;
    }
    return msg;
}

void release(sip_message_t *msg) {
    if (msg == nullptr) return;
    message_free(msg);
    com_free(msg);
}

// A null message is fine, as the message overload returns at once.
void release(sip_event_t *event) {
    if (event == nullptr) return;
    release(event->message);
    com_free(event);
}

int drain(sip_stack_t *stack) {
    int ran = 0;
    while (auto *event = static_cast<sip_event_t *>(fifo_tryget(&stack->events))) {
        transaction_t *t = nullptr;
        // The stamp is range-checked before it indexes the tables; a bad one leaves t null and the
        // event is released.
        if (event->table_kind >= 0 && event->table_kind < TXN_KIND_COUNT && event->slot >= 0 &&
            event->slot < TXN_TABLE_SIZE)
            t = stack->tables[event->table_kind][event->slot];
        // A slot may hold a different transaction by now, so the id must match as well.
        if (t == nullptr || t->id != event->transaction_id) {
            release(event);
            continue;
        }
        // Execution consumes the event, and may free t through the kill notice, so neither is
        // touched afterwards.
        transaction_execute(t, event);
        ++ran;
    }
    return ran;
}

void tick(sip_stack_t *stack) {
    // The sweeps come first so that events they queue run within the same tick.
    stack_sweep_invite_client(stack);
    stack_sweep_invite_server(stack);
    stack_sweep_noninvite_client(stack);
    stack_sweep_noninvite_server(stack);
    drain(stack);
}

void run_seconds(sip_stack_t *stack, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        // Adding as unsigned avoids signed overflow: INT32_MAX steps to INT32_MIN. From a base of
        // INT32_MAX - 60, the 61st second lands there and since still yields 61.
        g_now = static_cast<int32_t>(static_cast<uint32_t>(g_now) + 1u);
        tick(stack);
    }
}

std::vector<int32_t> instants(const Recorder &rec, int slot, int32_t base) {
    std::vector<int32_t> out;
    for (const Call &c : rec.calls)
        if (c.slot == slot) out.push_back(since(base, c.when));
    return out;
}

// Nothing here clears the table entry, so this relies on transaction_free to unregister t;
// TearDown walks the tables again even after a test has called this itself. Leftover events are
// released without being executed.
void free_all(sip_stack_t *stack) {
    for (int kind = 0; kind < TXN_KIND_COUNT; ++kind)
        for (int i = 0; i < TXN_TABLE_SIZE; ++i) {
            transaction_t *t = stack->tables[kind][i];
            if (t == nullptr) continue;
            transaction_free(t);
            com_free(t);
        }
    while (auto *event = static_cast<sip_event_t *>(fifo_tryget(&stack->events))) release(event);
}

// Each extra header line must end in \r\n, because Content-Length follows directly.
std::string invite_text(const std::string &transport, const std::string &extra) {
    return with_transport(kInviteHead, transport) + kCommon +
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
}

std::string request_text(const std::string &method, const std::string &transport, const std::string &extra) {
    return method + " sip:bob@biloxi.example.com SIP/2.0\r\n" +
           with_transport("Via: SIP/2.0/%T pc33.atlanta.example.com:5066;branch=z9hG4bKnashds7\r\n", transport) +
           kCommon + "CSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string response_text(const std::string &status, const std::string &method, const std::string &transport,
                          const std::string &via) {
    // Branch and CSeq mirror the request builders: "INVITE" gives z9hG4bK776asdhds and "314159
    // INVITE", while "MESSAGE" gives z9hG4bKnashds7 and "1 MESSAGE".
    const std::string branch = method == "INVITE" ? "z9hG4bK776asdhds" : "z9hG4bKnashds7";
    const std::string cseq = method == "INVITE" ? "314159 INVITE" : "1 " + method;
    // A given via is used verbatim, so it needs its header name and line ending, and transport
    // then has no effect.
    std::string via_line = via.empty() ? with_transport("Via: SIP/2.0/%T pc33.atlanta.example.com:5066;branch=", transport) +
                                             branch + "\r\n"
                                       : via;
    return "SIP/2.0 " + status + " Whatever\r\n" + via_line +
           "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
           "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
           "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
           "CSeq: " +
           cseq + "\r\nContent-Length: 0\r\n\r\n";
}

void MachineTest::SetUp() {
    LeakChecked::SetUp();
    g_now = 1000;
    // The fake clock is in place before the stack is created, so no stack code runs on real time.
    global_set_clock(fake_clock);
    ASSERT_EQ(stack_init(&stack), 0);
    install(stack, &rec);
}

void MachineTest::TearDown() {
    // Disarms any allocation failure still pending before the cleanup starts.
    com_fail_after(-1);
    if (stack != nullptr) {
        // Transactions go before the stack, whose tables are needed to find them.
        free_all(stack);
        stack_free(stack);
        com_free(stack);
        stack = nullptr;
    }
    global_set_clock(nullptr);
    LeakChecked::TearDown();
}

// Takes over the event on every path. Returns null when the transaction was already killed and
// freed during this first execution, as happens when the first send fails.
transaction_t *MachineTest::start(sip_event_t *event) {
    EXPECT_NE(event, nullptr);
    if (event == nullptr) return nullptr;
    transaction_t *t = stack_create_transaction(stack, event);
    EXPECT_NE(t, nullptr);
    if (t == nullptr) {
        release(event);
        return nullptr;
    }
    // Saved beforehand because t may be gone once execution returns.
    const int32_t id = t->id;
    transaction_execute(t, event);
    return find(id);
}

// Consumes the event even when t is null. Only null is caught, so a pointer to a transaction that
// has since been killed must not be passed.
int MachineTest::feed(transaction_t *t, sip_event_t *event) {
    EXPECT_NE(event, nullptr);
    if (event == nullptr) return -1;
    if (t == nullptr) {
        release(event);
        return -1;
    }
    return transaction_execute(t, event);
}

transaction_t *MachineTest::find(int32_t id) const {
    for (int kind = 0; kind < TXN_KIND_COUNT; ++kind)
        for (int i = 0; i <= stack->highest[kind] && i < TXN_TABLE_SIZE; ++i) {
            transaction_t *t = stack->tables[kind][i];
            if (t != nullptr && t->id == id) return t;
        }
    return nullptr;
}

// global_init once for the binary, before the first test's leak baseline.
class GlobalEnvironment : public ::testing::Environment {
public:
    void SetUp() override { global_init(); }
    void TearDown() override { global_release(); }
};
::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

}  // namespace fsmtest
