// kestrum-proto2.dll as a Windows application sees it: loaded with
// LoadLibraryA, every operation reached with GetProcAddress by ordinal only.
//
// The program checks that every ordinal of the ordinal table resolves, that
// functions offered under two ordinals resolve to one address, that no
// ordinal outside the table and no name resolves, and then runs, calling the
// stack only through the resolved pointers: a received OPTIONS answered 200
// with timer J run by the clock hook, an INVITE answered 486 with its ACK,
// a caller dialog created and matched, an SDP offer answered, and the
// embedding kit (ordinals 301 up) receiving, answering, refusing, sending,
// sweeping and releasing. The message
// and common libraries are used by name, as an application links them.
//
//   kestrum_windows_ordinals.exe [ordinals.tsv]
//
// Prints one line per check group and exits 1 on any failure.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <kestrum/proto2.h>

namespace {

// Both counters run over the whole program. Each scenario copies them on entry and prints the
// differences at its end, so a summary line covers that scenario alone, while main decides the
// exit code from the total in failures.
int failures = 0;
int checks = 0;

// Counts and prints a failure but does not stop the run, so code that goes on to dereference a
// checked pointer needs its own test and early return. The line comes in as an argument because
// __LINE__ written in here would name this function.
void fail(int line, const char *format, ...) {
    ++failures;
    std::printf("  FAILED (line %d): ", line);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// The condition is evaluated exactly once, so it may hold a call that does real work, such as
// running the queue. Its text goes through "%s" and not in as the format, so a percent sign in a
// condition prints as it stands.
#define CHECK(condition)                                             \
    do {                                                             \
        ++checks;                                                    \
        if (!(condition)) fail(__LINE__, "%s", #condition);          \
    } while (0)
// Compares contents, where == on two C strings would compare addresses. The actual value is
// evaluated once into a_ and a null counts as a failed check; the expected value may be evaluated
// twice, so it should be a plain literal.
#define CHECK_TEXT(actual, expected)                                                                  \
    do {                                                                                              \
        ++checks;                                                                                     \
        const char *a_ = (actual);                                                                    \
        if (a_ == nullptr || std::strcmp(a_, (expected)) != 0)                                        \
            fail(__LINE__, "%s is \"%s\", expected \"%s\"", #actual, a_ ? a_ : "(null)", (expected)); \
    } while (0)

// ---- the ordinal table ------------------------------------------------------------

struct row {
    int ordinal;
    std::string name;
};

// Takes the first two whitespace-separated fields of a line and ignores further columns. Lines
// that do not start with a number are dropped silently, and a file that cannot be opened gives an
// empty vector, which main reports as an unreadable table.
std::vector<row> read_table(const char *path) {
    std::vector<row> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        row r{};
        if (fields >> r.ordinal >> r.name) rows.push_back(r);  // the header line has no number
    }
    return rows;
}

// Set by main before check_table and resolve_api run, since both look up their functions through
// this handle.
HMODULE proto2 = nullptr;

// MAKEINTRESOURCEA places the number in the low 16 bits of the name pointer, which is how
// GetProcAddress tells an ordinal from a string. An ordinal therefore has to fit in 16 bits.
// Returns null when the library does not export it.
void *by_ordinal(int ordinal) {
    // The step through void (*)(void) is the usual neutral function type for such casts and avoids
    // a function type mismatch warning. Turning the result into void * relies on Windows keeping
    // code and data pointers the same size.
    return reinterpret_cast<void *>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(proto2, MAKEINTRESOURCEA(ordinal))));
}

// The functions the scenario calls, each resolved by the ordinal an
// application would take from the documentation. The types are those of the
// public declarations; the program does not link kestrum-proto2, so a direct
// call would not even link.
struct api_t {
// ordinal_test_api.inc is expanded three times with different meanings of this macro: here as one
// pointer member per entry, in resolve_api as the lookup, and in api_complete as the null test. A
// function added to the list is thus declared, resolved and tested together. decltype does not
// evaluate its operand, so no symbol is needed at link time.
#define KESTRUM_API_FN(name, ordinal) decltype(&::name) name;
#include "ordinal_test_api.inc"
#undef KESTRUM_API_FN
};
// Static storage makes every pointer null until resolve_api fills it, which is what api_complete
// relies on.
api_t api;

// Resolves every function of api_t and checks that the table names each one
// under the same ordinal.
void resolve_api(const std::map<int, std::string> &table) {
    // Counts only the pointers that came back non-null; a function whose table row disagrees is
    // still resolved and still counted.
    int resolved = 0;
// Two separate checks per entry: the table must list this name under the ordinal, and the library
// must export the ordinal. The lookup uses the number from the list and not from the table, so a
// wrong table cannot hide a missing export. __LINE__ expands where the entry stands, so the
// reported line belongs to ordinal_test_api.inc.
#define KESTRUM_API_FN(name, ordinal)                                                         \
    do {                                                                                      \
        auto it = table.find(ordinal);                                                        \
        ++checks;                                                                             \
        if (it == table.end() || it->second != #name)                                         \
            fail(__LINE__, "ordinal %d is not %s in the table", ordinal, #name);              \
        api.name = reinterpret_cast<decltype(&::name)>(                                       \
            reinterpret_cast<void (*)(void)>(GetProcAddress(proto2, MAKEINTRESOURCEA(ordinal)))); \
        ++checks;                                                                             \
        if (api.name == nullptr) fail(__LINE__, "%s (ordinal %d) does not resolve", #name, ordinal); \
        else ++resolved;                                                                      \
    } while (0);
#include "ordinal_test_api.inc"
#undef KESTRUM_API_FN
    std::printf("api: %d functions of the scenario resolved by their documented ordinals\n", resolved);
}

// Lets main stop before the scenarios would call through a null pointer. One missing function is
// enough to return false.
bool api_complete() {
#define KESTRUM_API_FN(name, ordinal) \
    if (api.name == nullptr) return false;
#include "ordinal_test_api.inc"
#undef KESTRUM_API_FN
    return true;
}

void check_table(const std::vector<row> &rows) {
    // Holds the address that the first resolving row of a name gave; later rows with the same name
    // are compared against it.
    std::map<std::string, void *> address_of;
    std::set<int> ordinals;
    int resolved = 0;
    int shared = 0;
    for (const row &r : rows) {
        ++checks;
        // insert reports false in second when the ordinal is already in the set. The repeated row
        // is still looked up and checked below.
        if (!ordinals.insert(r.ordinal).second) fail(__LINE__, "ordinal %d listed twice", r.ordinal);
        void *fn = by_ordinal(r.ordinal);
        ++checks;
        if (fn == nullptr) {
            fail(__LINE__, "ordinal %d (%s) does not resolve", r.ordinal, r.name.c_str());
            // A row that does not resolve leaves no entry in address_of, so a later row of the
            // same name becomes the reference instead of being compared with null.
            continue;
        }
        ++resolved;
        // emplace keeps an existing entry and then returns fresh as false. With rows (12, f) and
        // (212, f), the first stores the address of f, and the second counts as shared and must
        // have found the same address.
        auto [it, fresh] = address_of.emplace(r.name, fn);
        if (!fresh) {
            ++shared;
            ++checks;
            if (it->second != fn)
                fail(__LINE__, "%s resolves to two functions (ordinal %d differs)", r.name.c_str(), r.ordinal);
        }
        // No name is exported: a lookup by name finds nothing.
        ++checks;
        if (GetProcAddress(proto2, r.name.c_str()) != nullptr)
            fail(__LINE__, "%s resolves by name", r.name.c_str());
    }
    int outside = 0;
    // Probes the gaps between the listed ordinals. Rows above 400 are still resolved by the loop
    // before, but gaps above 400 are not probed, so this bound has to rise if the table grows past
    // it.
    for (int ordinal = 1; ordinal <= 400; ++ordinal) {
        if (ordinals.count(ordinal)) continue;
        ++outside;
        ++checks;
        if (by_ordinal(ordinal) != nullptr) fail(__LINE__, "ordinal %d resolves but is not in the table", ordinal);
    }
    std::printf("ordinals: %d of %zu table rows resolve (%d rows share a function with an earlier row), "
                "%d ordinals outside the table and every name resolve to nothing\n",
                resolved, rows.size(), shared, outside);
}

// ---- the application side of the scenario ---------------------------------------

int32_t fake_now = 1700000000;
// The clock hook main hands to the stack. Scenarios move fake_now forward and then call a sweep,
// so timers of minutes run out without waiting. The value is not set back between scenarios, so
// each one works with differences from the current time.
int32_t clock_now(void) { return fake_now; }

// What on_send copies out of a message. The strings are copies, so the checks made after the queue
// has run do not depend on how long the message lives.
struct sent_t {
    std::string first_line;  // method, or status code
    std::string cseq_method;
    std::string branch;
    std::string to_tag;
    std::string host;
    int port;
    int vias;
    int routes;
};

struct recorder_t {
    std::vector<sent_t> sent;
    // Read with operator[], so a callback that has not fired reads as 0 and can be checked for
    // absence. Scenarios do not clear it: the counts are totals over all that ran so far.
    std::map<std::string, int> fired;  // callback name -> times fired
    int killed = 0;
};
// The callbacks carry no user pointer, so they reach the log through this global. It points at a
// local of main and must be set before the first event is executed.
recorder_t *recorder = nullptr;

// Returns an empty string when the parameter is absent, when the lookup fails, and when it has no
// value, as with ";lr". A caller cannot tell these cases apart.
std::string param(const list_t *params, const char *name) {
    sip_param_t *p = nullptr;
    if (param_get_byname(params, name, &p) != 0 || p == nullptr || p->value == nullptr) return std::string();
    return p->value;
}

// Stands in for the network: it records the message with its destination and returns 0 for
// success, so no bytes leave the process.
int on_send(transaction_t *, sip_message_t *msg, const char *host, int port, int) {
    sent_t s{};
    // A request carries a method and a response a status code, so one field can describe both:
    // "ACK" or "200", for instance.
    s.first_line = msg->sip_method ? msg->sip_method : (msg->status_code ? msg->status_code : "");
    s.cseq_method = msg->cseq && msg->cseq->method ? msg->cseq->method : "";
    sip_via_t *via = nullptr;
    // Only the topmost Via, index 0, is read, since its branch is the one that ties a message to
    // its transaction.
    if (message_get_via(msg, 0, &via) == 0 && via) s.branch = param(&via->params, "branch");
    if (msg->to) s.to_tag = param(&msg->to->params, "tag");
    s.host = host ? host : "(null)";
    s.port = port;
    s.vias = list_size(&msg->vias);
    s.routes = list_size(&msg->routes);
    recorder->sent.push_back(s);
    return 0;
}

// Releasing takes two steps, as elsewhere in this program: transaction_free for what the structure
// holds, com_free for its own block. From here on, any txn pointer a scenario still holds is
// dangling, which is why the scenarios do not touch txn after the queue run that ends it.
void on_kill(transaction_t *transaction) {
    ++recorder->killed;
    api.transaction_free(transaction);
    com_free(transaction);
}

// A C callback slot can hold no captured state, so each Tag makes a distinct function that knows
// its own name. Tag is an index into names, and main's registrations must follow the same order:
// on_message<8> sits in the 4xx slot and counts as "ic_4xx_received".
template <int Tag>
void on_message(transaction_t *, sip_message_t *) {
    static const char *const names[] = {"ns_options_received", "ns_2xx_sent",       "ns_2xx_resent",
                                        "ns_request_repeated", "ic_invite_sent",    "ic_invite_resent",
                                        "ic_ack_sent",         "ic_ack_resent",     "ic_4xx_received",
                                        "ic_other_final",      "ic_3456xx_repeated"};
    ++recorder->fired[names[Tag]];
}

// Shared by the server and client slots, so a zero count speaks for both kinds of transaction.
void on_transport_error(transaction_t *, int) { ++recorder->fired["transport_error"]; }

// The caller owns the returned message. When parsing fails, the partly filled message is released
// here and null is returned, so a caller has nothing to clean up in that case.
sip_message_t *parse(const char *text) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return nullptr;
    if (message_parse(msg, text) != 0) {
        message_free(msg);
        com_free(msg);
        return nullptr;
    }
    return msg;
}

void free_message(sip_message_t *msg) {
    message_free(msg);
    com_free(msg);
}

// Takes every queued event off the stack's FIFO and executes it against the
// transaction in its slot; returns how many were executed.
int run_queue(sip_stack_t *stack) {
    int executed = 0;
    // The queue is read afresh on every turn, so events that an execution appends are run in the
    // same call and counted in the result.
    while (void *item = fifo_tryget(&stack->events)) {
        auto *event = static_cast<sip_event_t *>(item);
        transaction_t *txn = nullptr;
        // Both indexes are range-checked before the table is read, because an event that belongs
        // to no transaction may carry values outside it.
        if (event->table_kind >= 0 && event->table_kind < TXN_KIND_COUNT && event->slot >= 0 &&
            event->slot < TXN_TABLE_SIZE)
            txn = stack->tables[event->table_kind][event->slot];
        // A slot can have been emptied or filled again since the event was queued. Comparing ids
        // catches this: an event for id 5 must not run against a transaction with id 6 that now
        // sits in the same slot.
        if (txn == nullptr || txn->id != event->transaction_id) {
            fail(__LINE__, "queued event of type %d names no live transaction", static_cast<int>(event->type));
            // This event does not reach transaction_execute, so its message and its own block are
            // released here.
            if (event->message) free_message(event->message);
            com_free(event);
            continue;
        }
        // The event passes to the transaction with this call, and the transaction itself may be
        // freed inside it by the kill callback. Neither pointer is used afterwards.
        api.transaction_execute(txn, event);
        ++executed;
    }
    return executed;
}

// The Via names port 5066 but carries rport=5070 and a numeric received address, so a reply sent
// to the written host or port would show up in the checks. The missing To tag marks a request
// outside any dialog.
const char options_text[] =
    "OPTIONS sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwinopt1;received=192.0.2.10;rport=5070\r\n"
    "Max-Forwards: 70\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 63104 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Repeats the Via, Call-ID and CSeq of the request and adds a To tag, as a response must.
const char options_200_text[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwinopt1;received=192.0.2.10;rport=5070\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=93810874\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 63104 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Walks one server transaction from receipt to release. It needs the callbacks main has set and
// the clock hook in place, and leaves the clock 161 s further on.
void options_scenario(sip_stack_t *stack) {
    const int checks_before = checks;
    const int failures_before = failures;
    // Cleared so that the indexes into sent below start at 0. The fired counts stay, which works
    // because the names checked here are not raised by an earlier scenario.
    recorder->sent.clear();

    sip_event_t *request = api.event_parse(options_text);
    CHECK(request != nullptr);
    if (request == nullptr) return;
    CHECK(request->type == EVT_RCV_REQUEST);
    CHECK(request->transaction_id == 0);
    // With -1 the stack has not taken the event, so it is still ours and can be used to create the
    // transaction.
    CHECK(api.stack_add_event(stack, request) == -1);  // no transaction yet
    transaction_t *txn = api.stack_create_transaction(stack, request);
    CHECK(txn != nullptr);
    if (txn == nullptr) {
        // No transaction took the event, so the message and the event are both still owned here.
        free_message(request->message);
        com_free(request);
        return;
    }
    CHECK(txn->kind == TXN_NONINVITE_SERVER && txn->state == NS_IDLE);
    CHECK(request->transaction_id == txn->id);
    const int32_t id = txn->id;
    // This only queues the event; nothing happens in the transaction until run_queue executes it.
    CHECK(api.transaction_add_event(txn, request) == 0);
    CHECK(run_queue(stack) == 1);
    CHECK(recorder->fired["ns_options_received"] == 1);
    CHECK(txn->state == NS_TRYING);

    // The application answers 200; the response finds its transaction by id.
    sip_message_t *ok = parse(options_200_text);
    CHECK(ok != nullptr);
    if (ok == nullptr) return;
    sip_event_t *answer = api.event_new_outgoing(ok);
    CHECK(answer != nullptr && answer->type == EVT_SND_2XX);
    // The event was made from the response alone and so names no transaction yet. The id has to be
    // set before stack_add_event.
    answer->transaction_id = id;
    CHECK(api.stack_add_event(stack, answer) == 0);
    CHECK(run_queue(stack) == 1);
    CHECK(recorder->sent.size() == 1);
    if (recorder->sent.size() == 1) {
        // Sent to the top Via's received address and rport (RFC 3261 18.2.2, RFC 3581).
        CHECK(recorder->sent[0].first_line == "200");
        CHECK(recorder->sent[0].host == "192.0.2.10");
        CHECK(recorder->sent[0].port == 5070);
    }
    CHECK(recorder->fired["ns_2xx_sent"] == 1);
    CHECK(txn->state == NS_COMPLETED);

    // A retransmitted OPTIONS finds the transaction and gets the 200 again.
    sip_event_t *again = api.event_parse(options_text);
    CHECK(again != nullptr);
    if (again != nullptr) {
        CHECK(api.stack_add_event(stack, again) == 0);
        // stack_add_event fills in the id when it finds the match. It is read before run_queue,
        // which hands the event over.
        CHECK(again->transaction_id == id);
        CHECK(run_queue(stack) == 1);
        CHECK(recorder->sent.size() == 2);
        CHECK(recorder->fired["ns_2xx_resent"] == 1);
    }

    // Timer J (160000 ms over UDP) runs out at the first sweep 161 s after the 200.
    const int kills_before = recorder->killed;
    // The pair of sweeps pins the edge on the whole-second clock: at exactly 160 s nothing may be
    // queued, and one second later exactly one timeout event is.
    fake_now += 160;
    api.stack_sweep_noninvite_server(stack);
    CHECK(fifo_size(&stack->events) == 0);
    fake_now += 1;
    api.stack_sweep_noninvite_server(stack);
    CHECK(fifo_size(&stack->events) == 1);
    CHECK(run_queue(stack) == 1);
    CHECK(recorder->killed == kills_before + 1);  // released inside the kill notice
    std::printf("options: received as text, answered 200 to 192.0.2.10:5070, retransmission re-answered, "
                "timer J at +161 s ended the transaction (%d checks, %d failed)\n",
                checks - checks_before, failures - failures_before);
}

// The Route names a different host and port from the Request-URI, so the checks can tell which of
// the two decided the destination.
const char invite_text[] =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwininv1\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:proxy.atlanta.example.com:5072;lr>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=88sja8x\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 987asjd97y7atg@pc33.atlanta.example.com\r\n"
    "CSeq: 986759 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Carries the To tag 314159, which the INVITE did not have. Finding it in the ACK proves that the
// ACK took its To from the response.
const char busy_text[] =
    "SIP/2.0 486 Busy Here\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwininv1;received=192.0.2.10\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=88sja8x\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=314159\r\n"
    "Call-ID: 987asjd97y7atg@pc33.atlanta.example.com\r\n"
    "CSeq: 986759 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Walks one client transaction through calling, completed and release. The recorded messages build
// up in a fixed order that the size checks follow: INVITE, INVITE again, ACK, ACK again.
void invite_scenario(sip_stack_t *stack) {
    const int checks_before = checks;
    const int failures_before = failures;
    recorder->sent.clear();
    // Taken before the transaction is made. The clock stands still unless the test moves it, so
    // this is also the creation time that timer A counts from.
    const int32_t created_at = fake_now;

    sip_message_t *invite = parse(invite_text);
    CHECK(invite != nullptr);
    if (invite == nullptr) return;
    sip_event_t *send = api.event_new_outgoing(invite);
    CHECK(send != nullptr && send->type == EVT_SND_INVITE);
    transaction_t *txn = api.stack_create_transaction(stack, send);
    CHECK(txn != nullptr);
    if (txn == nullptr) {
        // The event refers to this same message, so releasing invite and then the event block
        // frees both parts once.
        free_message(invite);
        com_free(send);
        return;
    }
    CHECK(txn->kind == TXN_INVITE_CLIENT && txn->state == IC_IDLE);
    CHECK(api.transaction_add_event(txn, send) == 0);
    CHECK(run_queue(stack) == 1);
    CHECK(txn->state == IC_CALLING);
    CHECK(recorder->fired["ic_invite_sent"] == 1);
    CHECK(recorder->sent.size() == 1);
    if (!recorder->sent.empty()) {
        CHECK(recorder->sent[0].first_line == "INVITE");
        CHECK(recorder->sent[0].host == "proxy.atlanta.example.com");
        CHECK(recorder->sent[0].port == 5072);
    }

    // Timer A (2500 ms) retransmits the INVITE at the first sweep 4 s after creation.
    fake_now = created_at + 3;
    api.stack_sweep_invite_client(stack);
    CHECK(fifo_size(&stack->events) == 0);
    fake_now = created_at + 4;
    api.stack_sweep_invite_client(stack);
    CHECK(run_queue(stack) == 1);
    CHECK(recorder->fired["ic_invite_resent"] == 1);
    CHECK(recorder->sent.size() == 2);

    // The 486 finds its transaction; the ACK is built and sent to the Route.
    sip_event_t *busy = api.event_parse(busy_text);
    CHECK(busy != nullptr && busy->type == EVT_RCV_3456XX);
    if (busy == nullptr) return;
    CHECK(api.stack_add_event(stack, busy) == 0);
    // Checked before run_queue, because the event belongs to the transaction once it has been
    // executed.
    CHECK(busy->transaction_id == txn->id);
    CHECK(run_queue(stack) == 1);
    CHECK(txn->state == IC_COMPLETED);
    CHECK(recorder->fired["ic_ack_sent"] == 1);
    CHECK(recorder->fired["ic_4xx_received"] == 1);
    // The 3xx, 5xx and 6xx slots all count under this name, so zero shows that the 486 reached the
    // 4xx callback alone.
    CHECK(recorder->fired["ic_other_final"] == 0);
    CHECK(recorder->sent.size() == 3);
    if (recorder->sent.size() == 3) {
        // RFC 3261 17.1.1.3: same branch as the INVITE, CSeq method ACK, the response's To tag.
        const sent_t &ack = recorder->sent[2];
        CHECK(ack.first_line == "ACK");
        CHECK(ack.cseq_method == "ACK");
        CHECK(ack.branch == "z9hG4bKwininv1");
        CHECK(ack.to_tag == "314159");
        CHECK(ack.vias == 1);
        CHECK(ack.routes == 1);
        CHECK(ack.host == "proxy.atlanta.example.com" && ack.port == 5072);
    }
    // The transaction keeps the ACK it built, which lets it send the ACK again when the final
    // response is repeated.
    CHECK(txn->ack != nullptr);
    // The CSeq number is held as text. It has to equal the number of the INVITE; only the method
    // changes.
    if (txn->ack) CHECK_TEXT(txn->ack->cseq ? txn->ack->cseq->number : nullptr, "986759");

    // A repeated 486 is absorbed: the ACK goes again, the application hears of the repeat.
    sip_event_t *repeat = api.event_parse(busy_text);
    CHECK(repeat != nullptr);
    if (repeat != nullptr) {
        CHECK(api.stack_add_event(stack, repeat) == 0);
        CHECK(run_queue(stack) == 1);
        CHECK(recorder->fired["ic_3456xx_repeated"] == 1);
        CHECK(recorder->fired["ic_ack_resent"] == 1);
        CHECK(recorder->sent.size() == 4 && recorder->sent.back().first_line == "ACK");
    }

    // Timer D (160000 ms over UDP) ends the transaction 161 s after the 486.
    const int kills_before = recorder->killed;
    // The clock still stands at the moment the 486 arrived, created_at + 4, so this sweep runs at
    // created_at + 165.
    fake_now += 161;
    api.stack_sweep_invite_client(stack);
    CHECK(run_queue(stack) == 1);
    CHECK(recorder->killed == kills_before + 1);
    // The count is not cleared between scenarios, so this also covers the OPTIONS run before.
    CHECK(recorder->fired["transport_error"] == 0);
    std::printf("invite: sent to the Route, retransmitted on timer A at +4 s, 486 answered with an ACK "
                "(same branch, CSeq ACK, To tag) sent and re-sent, timer D ended it (%d checks, %d failed)\n",
                checks - checks_before, failures - failures_before);
}

// Gives the early dialog its two routes and a Contact without a port, so that the later change to
// the Contact of the 200 can be seen.
const char ringing_text[] =
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwininv2\r\n"
    "Record-Route: <sip:p2.biloxi.example.com;lr>, <sip:p1.atlanta.example.com;lr>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=8321234356\r\n"
    "Call-ID: 38482762@atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Belongs to the same dialog as the 180 but has port 5080 in its Contact, which is the mark that
// the update took effect.
const char ok_text[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwininv2\r\n"
    "Record-Route: <sip:p2.biloxi.example.com;lr>, <sip:p1.atlanta.example.com;lr>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=8321234356\r\n"
    "Call-ID: 38482762@atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4:5080>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Shares Call-ID, From tag and CSeq with the other responses and has its own To tag, so that tag
// alone has to keep it out of the dialog.
const char other_fork_text[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bKwininv2\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=77777\r\n"
    "Call-ID: 38482762@atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Sent by the callee, so the tags stand the other way round: the remote tag is in From and the
// local one in To.
const char bye_text[] =
    "BYE sip:alice@pc33.atlanta.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKnashds10\r\n"
    "Max-Forwards: 70\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=8321234356\r\n"
    "To: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "Call-ID: 38482762@atlanta.example.com\r\n"
    "CSeq: 1 BYE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Works on parsed messages alone and needs no stack, so it can run after main has released the
// first one.
void dialog_scenario() {
    const int checks_before = checks;
    const int failures_before = failures;
    sip_message_t *ringing = parse(ringing_text);
    sip_message_t *ok = parse(ok_text);
    sip_message_t *fork = parse(other_fork_text);
    sip_message_t *bye = parse(bye_text);
    CHECK(ringing && ok && fork && bye);
    if (ringing && ok && fork && bye) {
        dialog_t *dialog = nullptr;
        CHECK(api.dialog_init_as_uac(&dialog, ringing) == 0);
        CHECK(dialog != nullptr);
        if (dialog != nullptr) {
            CHECK(dialog->type == DIALOG_TYPE_CALLER);
            CHECK(dialog->state == DIALOG_EARLY);
            CHECK_TEXT(dialog->local_tag, "9fxced76sl");
            CHECK_TEXT(dialog->remote_tag, "8321234356");
            CHECK(dialog->route_set != nullptr && list_size(dialog->route_set) == 2);
            // The local number comes from the CSeq of the INVITE. The peer has sent no request
            // yet, and -1 stands for that.
            CHECK(dialog->local_cseq == 314159 && dialog->remote_cseq == -1);
            // The Call-ID is split at the @ sign: 38482762 is kept as a number and
            // atlanta.example.com as the host.
            CHECK(dialog->call_id_number == 38482762);
            CHECK_TEXT(dialog->call_id_host, "atlanta.example.com");
            CHECK(api.dialog_match_as_uac(dialog, ok) == 0);
            CHECK(api.dialog_match_as_uac(dialog, fork) == -1);  // another fork's To tag
            // An incoming request is matched with the roles swapped, its From tag against the
            // remote tag and its To tag against the local one, hence the uas variant on a dialog
            // made as caller.
            CHECK(api.dialog_match_as_uas(dialog, bye) == 0);    // the callee's BYE
            CHECK(api.dialog_update_as_uac(dialog, ok) == 0);
            CHECK(dialog->state == DIALOG_CONFIRMED);
            CHECK(dialog->remote_contact != nullptr && dialog->remote_contact->url != nullptr);
            // The 180 had no port in its Contact, so 5080 can only have come from the 200.
            if (dialog->remote_contact && dialog->remote_contact->url)
                CHECK_TEXT(dialog->remote_contact->url->port, "5080");
            api.dialog_free(dialog);
            com_free(dialog);
        }
    }
    // The messages stay ours throughout. Testing each one separately releases those that parsed
    // even when another did not.
    for (sip_message_t *msg : {ringing, ok, fork, bye})
        if (msg) free_message(msg);
    std::printf("dialog: made as caller from a 180 (early, tags, two routes), matched to its 200 and to the "
                "callee's BYE, not to another fork, confirmed by the 200 (%d checks, %d failed)\n",
                checks - checks_before, failures - failures_before);
}

const char offer_text[] =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 97\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:97 iLBC/8000\r\n";

// Returns 0 for every payload, so the configured list and the offer alone decide what goes into
// the answer.
int accept_audio(negotiation_ctx_t *, const char *, const char *, int, const char *, const char *) { return 0; }

// The setters take over the strings they are given: nothing here frees them, and the block count
// at the end of main must still balance. They therefore have to come from the common library's
// allocator and cannot be literals.
char *dup(const char *text) { return com_strdup(text, 0, 0); }

// The configuration belongs to the library as a whole and not to an object, so negotiation_init
// comes before the setters and negotiation_free after the last use. The context made below holds
// just one offer and its answer.
void sdp_scenario() {
    const int checks_before = checks;
    const int failures_before = failures;
    CHECK(api.negotiation_init() == 0);
    CHECK(api.negotiation_set_o_username(dup("bob")) == 0);
    CHECK(api.negotiation_set_o_session_id(dup("2890844527")) == 0);
    CHECK(api.negotiation_set_o_session_version(dup("2890844527")) == 0);
    CHECK(api.negotiation_set_o_nettype(dup("IN")) == 0);
    CHECK(api.negotiation_set_o_addrtype(dup("IP4")) == 0);
    CHECK(api.negotiation_set_o_addr(dup("host.biloxi.example.com")) == 0);
    CHECK(api.negotiation_set_c_nettype(dup("IN")) == 0);
    CHECK(api.negotiation_set_c_addrtype(dup("IP4")) == 0);
    CHECK(api.negotiation_set_c_addr(dup("192.0.2.201")) == 0);
    CHECK(api.negotiation_set_audio_port(dup("3456")) == 0);
    // Payload 8 is added before 0, the reverse of the offer. The answer is expected to hold 0,
    // which shows that the order of the offer decides and not the order of configuration. Payload
    // 97 is not configured and so drops out.
    CHECK(api.negotiation_add_audio_payload(dup("8"), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, dup("8 PCMA/8000")) == 0);
    CHECK(api.negotiation_add_audio_payload(dup("0"), nullptr, dup("RTP/AVP"), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, dup("0 PCMU/8000")) == 0);
    CHECK(api.negotiation_set_cb_accept_audio(accept_audio) == 0);

    negotiation_ctx_t *ctx = nullptr;
    CHECK(api.negotiation_ctx_init(&ctx) == 0);
    sdp_message_t *offer = nullptr;
    CHECK(sdp_init(&offer) == 0);
    CHECK(offer != nullptr && sdp_parse(offer, offer_text) == 0);
    if (ctx != nullptr && offer != nullptr) {
        CHECK(api.negotiation_ctx_set_remote_sdp(ctx, offer) == 0);
        // The result is a SIP status code, 200 meaning that an answer was made.
        CHECK(api.negotiation_answer(ctx) == 200);
        sdp_message_t *answer = api.negotiation_ctx_get_local_sdp(ctx);
        CHECK(answer != nullptr);
        if (answer != nullptr) {
            // One audio line on the configured port, the first offered payload both sides know.
            CHECK_TEXT(sdp_media_type_get(answer, 0), "audio");
            CHECK_TEXT(sdp_media_port_get(answer, 0), "3456");
            CHECK_TEXT(sdp_payload_get(answer, 0, 0), "0");
            // Payload 8 is known to both sides too, but the answer keeps a single payload.
            CHECK(sdp_payload_get(answer, 0, 1) == nullptr);
            CHECK_TEXT(sdp_attr_field_get(answer, 0, 0), "rtpmap");
            CHECK_TEXT(sdp_attr_value_get(answer, 0, 0), "0 PCMU/8000");
            // A nonzero result says that there is no media line at index 1, so the answer has just
            // the one.
            CHECK(sdp_media_eol(answer, 1) != 0);
            CHECK(api.negotiation_put_on_hold(answer) == 0);
            // Position -1 addresses the session level, where the hold attribute is expected, and
            // not a media line.
            CHECK_TEXT(sdp_attr_field_get(answer, -1, 0), "sendonly");
        }
        api.negotiation_ctx_free(ctx);  // releases the offer and the answer
    } else if (offer != nullptr) {
        // Without a context nobody has taken over the offer, so it is released here.
        sdp_free(offer);
        com_free(offer);
    }
    com_free(ctx);
    api.negotiation_free();
    std::printf("sdp: offer of 0, 8 and 97 answered 200 with payload 0 on the configured port 3456, "
                "then put on hold (%d checks, %d failed)\n",
                checks - checks_before, failures - failures_before);
}

// ---- the embedding kit, by its ordinals 301 up -------------------------------------

struct kit_sent_t {
    std::string first_line;
    // 0 for a message sent outside a transaction by the stack, -1 when the callback was given no
    // transaction at all.
    int32_t transaction_id;
    int out_socket;
};
// Kept apart from recorder, since the kit scenario uses a stack and callbacks of its own. Entries
// are added in sending order and the checks count on their running number.
std::vector<kit_sent_t> kit_sent;
int kit_replies = 0;

int kit_send(transaction_t *transaction, sip_message_t *msg, const char *, int, int out_socket) {
    kit_sent.push_back({msg->sip_method ? msg->sip_method : (msg->status_code ? msg->status_code : ""),
                        transaction != nullptr ? transaction->id : -1, out_socket});
    return 0;
}

// Answers 200: once in one call, once built, then queued.
void kit_options(transaction_t *transaction, sip_message_t *) {
    // The counter makes the two ways alternate: the first OPTIONS sees 0 and is answered in one
    // call, the second sees 1 and goes through build and queue.
    if (kit_replies++ % 2 == 0) {
        CHECK(api.transaction_reply(transaction, 200, nullptr, nullptr) == 0);
        return;
    }
    sip_message_t *response = nullptr;
    CHECK(api.transaction_build_response(transaction, 200, "Fine", "kit", &response) == 0);
    if (response == nullptr) return;
    // The gap between building and queuing is where an application can add headers of its own,
    // which the single call leaves no room for.
    CHECK(message_append_header(response, "Allow", "OPTIONS") == 0);
    // The response passes to the stack here and is not freed by this function.
    CHECK(api.transaction_queue_response(transaction, response) == 0);
}

// The request line says OPTIONS while CSeq says INVITE. The two must agree, so the request is well
// formed enough to parse but has to be refused.
const char kit_mismatch_text[] =
    "OPTIONS sip:user@example.com SIP/2.0\r\n"
    "To: sip:j.user@example.com\r\n"
    "From: sip:caller@example.net;tag=34525\r\n"
    "Max-Forwards: 6\r\n"
    "Call-ID: mismatch01.dj0234sxdfl3\r\n"
    "CSeq: 8 INVITE\r\n"
    "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\r\n"
    "l: 0\r\n"
    "\r\n";

const char kit_ack_text[] =
    "ACK sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKwinack\r\n"
    "Max-Forwards: 70\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=93810874\r\n"
    "Call-ID: winack@pc33.atlanta.example.com\r\n"
    "CSeq: 1 ACK\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Runs a second stack through the kit functions only, without run_queue. Checks depend on those
// before them: table slots, the kit_sent count and the parity in kit_replies all carry over from
// step to step.
void kit_scenario() {
    const int checks_before = checks;
    const int failures_before = failures;
    kit_sent.clear();
    sip_stack_t *stack = nullptr;
    CHECK(api.stack_init(&stack) == 0 && stack != nullptr);
    if (stack == nullptr) return;
    stack_callbacks_t cb;
    // Zeroing first leaves the slots not named below null, so the stack does not see stray
    // pointers.
    std::memset(&cb, 0, sizeof cb);
    cb.size = sizeof cb;
    cb.send_message = kit_send;
    // One release function serves all four transaction kinds and does in one call what on_kill
    // does in two.
    cb.ic_kill_transaction = cb.is_kill_transaction = cb.nc_kill_transaction = cb.ns_kill_transaction =
        api.transaction_release;
    cb.ns_options_received = kit_options;
    CHECK(api.stack_set_callbacks(stack, &cb) == 0);
    CHECK(stack->callbacks[CB_NS_OPTIONS_RECEIVED] == reinterpret_cast<kestrum_callback_t>(kit_options));

    // Received bytes without terminator, on connection 21: a new transaction; its 200 leaves on 21.
    const stack_source_t source = {"192.0.2.10", 5070, 21};
    stack_receipt_t receipt;
    // sizeof counts the terminating zero of the literal, and the - 1 keeps it out of the received
    // bytes.
    CHECK(api.stack_receive(stack, options_text, sizeof options_text - 1, &source, &receipt) ==
          STACK_RECEIVE_NEW_NONINVITE_SERVER);
    CHECK(receipt.kind == TXN_NONINVITE_SERVER && receipt.transaction_id != 0);
    CHECK(api.stack_run(stack, 8, 0) == 2);  // the request, then the 200 the notice queued
    CHECK(kit_sent.size() == 1 && kit_sent[0].first_line == "200" && kit_sent[0].out_socket == 21);

    // The same from an event parsed from a buffer, answered by build and queue.
    sip_event_t *event = api.event_parse_buffer(options_200_text, sizeof options_200_text - 1);
    CHECK(event != nullptr && event->type == EVT_RCV_2XX);
    api.event_release(event);
    std::string second = options_text;
    // Seven characters replace seven and only the branch changes. Without this the request would
    // count as a retransmission of the first one and make no new transaction.
    second.replace(second.find("winopt1"), 7, "winopt2");
    event = api.event_parse_buffer(second.data(), second.size());
    CHECK(event != nullptr);
    if (event != nullptr)
        CHECK(api.stack_receive_event(stack, event, &source, nullptr) == STACK_RECEIVE_NEW_NONINVITE_SERVER);
    CHECK(api.stack_run(stack, 8, 0) == 2);
    CHECK(kit_sent.size() == 2 && kit_sent.back().first_line == "200");

    // RFC 4475 mismatch01: refused 400, answered statelessly on the connection.
    CHECK(api.stack_receive(stack, kit_mismatch_text, sizeof kit_mismatch_text - 1, &source, &receipt) ==
          STACK_RECEIVE_REFUSED);
    // A refused request comes back in the receipt, and the caller then owns the event and has to
    // release it.
    CHECK(receipt.status == 400 && receipt.event != nullptr);
    if (receipt.event != nullptr) {
        // Goes out at once: kit_sent has grown to 3 below without a stack_run in between.
        CHECK(api.stack_reply_stateless(stack, receipt.event->message, receipt.status, receipt.reason, 21) == 0);
        sip_message_t *response = nullptr;
        // Built only to check the call. It is not queued, so it is freed here.
        CHECK(api.request_build_response(receipt.event->message, 400, nullptr, nullptr, &response) == 0);
        if (response != nullptr) free_message(response);
        api.event_release(receipt.event);
    }
    CHECK(kit_sent.size() == 3 && kit_sent.back().first_line == "400" && kit_sent.back().transaction_id == 0 &&
          kit_sent.back().out_socket == 21);

    // A request sent on connection 22, an ACK outside any transaction on 23.
    sip_message_t *request = parse(options_text);
    // On success the stack keeps the request, so it is not freed here. A zero id means that
    // nothing was sent.
    const int32_t id = request != nullptr ? api.stack_send_request(stack, request, nullptr, 22) : 0;
    CHECK(id != 0);
    CHECK(api.stack_run(stack, 8, 0) == 1);
    CHECK(kit_sent.size() == 4 && kit_sent.back().transaction_id == id && kit_sent.back().out_socket == 22);
    sip_message_t *ack = parse(kit_ack_text);
    CHECK(ack != nullptr && api.stack_send_direct(stack, ack, 23) == 0);
    // Unlike stack_send_request, the direct send leaves the message with the caller.
    if (ack != nullptr) free_message(ack);
    CHECK(kit_sent.size() == 5 && kit_sent.back().first_line == "ACK" && kit_sent.back().out_socket == 23);

    // Connection 22 lost: the client transaction still on it ends, nothing else does.
    CHECK(api.stack_connection_failed(stack, 22, 5) == 1);
    CHECK(stack->tables[TXN_NONINVITE_CLIENT][0] == nullptr && stack->tables[TXN_NONINVITE_SERVER][0] != nullptr);

    // A wake-up, the sweeps past timer J, then shut-down with a request still queued.
    CHECK(api.stack_wake(stack) == 0);
    // The wake-up is itself an item in the queue and counts as one, though it belongs to no
    // transaction.
    CHECK(api.stack_run(stack, 8, 0) == 1);
    fake_now += 200;
    api.stack_sweep_all(stack);
    // Two timeouts, one for each answered OPTIONS, winopt1 and winopt2. The 200 s step is well
    // past the 160 s of timer J.
    CHECK(api.stack_run(stack, 8, 0) == 2);
    CHECK(stack->tables[TXN_NONINVITE_SERVER][0] == nullptr && stack->tables[TXN_NONINVITE_CLIENT][0] == nullptr);
    second.replace(second.find("winopt2"), 7, "winopt3");
    // Deliberately left without a stack_run, so that stack_release_all finds a live transaction
    // and a waiting event and has to free both.
    CHECK(api.stack_receive(stack, second.data(), second.size(), &source, nullptr) ==
          STACK_RECEIVE_NEW_NONINVITE_SERVER);
    api.stack_release_all(stack, nullptr);
    CHECK(stack->tables[TXN_NONINVITE_SERVER][0] == nullptr && fifo_size(&stack->events) == 0);
    api.stack_free(stack);
    com_free(stack);
    std::printf("kit: OPTIONS received and answered on its connection, mismatch01 refused 400 statelessly, "
                "a request and an ACK sent, a lost connection, swept, released (%d checks, %d failed)\n",
                checks - checks_before, failures - failures_before);
}

}  // namespace

int main(int argc, char **argv) {
    // The path given at build time is used unless the command line names another table.
    const char *table_path = argc > 1 ? argv[1] : KESTRUM_ORDINALS_TSV;
    std::vector<row> rows = read_table(table_path);
    if (rows.empty()) {
        std::printf("FAILED: cannot read the ordinal table %s\n", table_path);
        return 1;
    }
    std::map<int, std::string> table;
    // A repeated ordinal would overwrite the earlier name here, so check_table works from the
    // rows, where the duplicate is still visible.
    for (const row &r : rows) table[r.ordinal] = r.name;

    proto2 = LoadLibraryA("kestrum-proto2.dll");
    if (proto2 == nullptr) {
        std::printf("FAILED: LoadLibraryA(\"kestrum-proto2.dll\") failed, error %lu\n",
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("loaded kestrum-proto2.dll\n");
    check_table(rows);
    resolve_api(table);
    if (!api_complete()) {
        std::printf("FAILED: %d of %d checks (the scenario needs every function)\n", failures, checks);
        return 1;
    }

    // Taken before the stack allocates anything, so the difference at the end shows what the
    // scenarios left behind. Blocks made inside the DLL are freed from this program and counted
    // here, so both have to use the same common library.
    const std::size_t blocks_at_start = com_live_blocks();
    recorder_t rec;
    recorder = &rec;
    // Installed before the first stack is made, so every timer starts from fake_now and not from
    // the system clock.
    api.global_set_clock(clock_now);
    CHECK(api.global_init() == 0);
    sip_stack_t *stack = nullptr;
    CHECK(api.stack_init(&stack) == 0 && stack != nullptr);
    if (stack != nullptr) {
        api.stack_set_cb_send_message(stack, on_send);
        api.stack_set_cb_ns_kill_transaction(stack, on_kill);
        api.stack_set_cb_ns_options_received(stack, on_message<0>);
        api.stack_set_cb_ns_2xx_sent(stack, on_message<1>);
        api.stack_set_cb_ns_2xx_resent(stack, on_message<2>);
        api.stack_set_cb_ns_request_repeated(stack, on_message<3>);
        api.stack_set_cb_ns_transport_error(stack, on_transport_error);
        api.stack_set_cb_ic_kill_transaction(stack, on_kill);
        api.stack_set_cb_ic_invite_sent(stack, on_message<4>);
        api.stack_set_cb_ic_invite_resent(stack, on_message<5>);
        api.stack_set_cb_ic_ack_sent(stack, on_message<6>);
        api.stack_set_cb_ic_ack_resent(stack, on_message<7>);
        api.stack_set_cb_ic_4xx_received(stack, on_message<8>);
        // These three share one tag because the INVITE scenario only needs to know that none of
        // them fired.
        api.stack_set_cb_ic_3xx_received(stack, on_message<9>);
        api.stack_set_cb_ic_5xx_received(stack, on_message<9>);
        api.stack_set_cb_ic_6xx_received(stack, on_message<9>);
        api.stack_set_cb_ic_3456xx_repeated(stack, on_message<10>);
        api.stack_set_cb_ic_transport_error(stack, on_transport_error);
        CHECK(stack->callbacks[CB_SEND_MESSAGE] == reinterpret_cast<kestrum_callback_t>(on_send));
        // The 18 is a literal and has to follow the list of setters above: seven for sending and
        // the server side, eleven for the client side.
        std::printf("stack: made, %d callback slots set through their setters\n", 18);

        options_scenario(stack);
        invite_scenario(stack);
        // Each scenario had one transaction, held in slot 0 of its table. Both slots must be empty
        // after the kill callbacks.
        CHECK(stack->tables[TXN_NONINVITE_SERVER][0] == nullptr && stack->tables[TXN_INVITE_CLIENT][0] == nullptr);
        api.stack_free(stack);
        com_free(stack);
    }
    dialog_scenario();
    sdp_scenario();
    kit_scenario();
    api.global_set_clock(nullptr);
    // Has to come before the block count is compared, or what the library holds globally would be
    // reported as left over.
    api.global_release();
    ++checks;
    // The values are cast to signed before subtracting, so a count below the start prints as a
    // small negative number instead of wrapping round.
    if (com_live_blocks() != blocks_at_start)
        fail(__LINE__, "%ld common-library blocks left allocated",
             static_cast<long>(com_live_blocks()) - static_cast<long>(blocks_at_start));
    // The pointers in api are invalid from here on, so this follows the last call made through
    // them.
    FreeLibrary(proto2);

    if (failures != 0) {
        std::printf("FAILED: %d of %d checks\n", failures, checks);
        return 1;
    }
    std::printf("passed: %d checks, every call to the stack made through a pointer resolved by ordinal\n", checks);
    return 0;
}
