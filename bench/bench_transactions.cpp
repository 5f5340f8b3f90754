// Whole conversations through the transaction layer (text in, lookup,
// creation, execution, responses built and printed, end of the transaction)
// on the server and on the client side, with many other live transactions in
// the table; the lookup alone; growth with the number of live transactions
// and of stacks; a sweep over a full table; and the heap held by one live
// transaction; the C++ heap held by a table's side index.
#include <benchmark/benchmark.h>

#include <kestrum/proto2.h>

#include "conversation_texts.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kestrum::bench;

void release_transaction(transaction_t *t) {
    transaction_free(t);
    com_free(t);
}

void drop(sip_event_t *event) {
    if (event->message != nullptr) {
        message_free(event->message);
        com_free(event->message);
    }
    com_free(event);
}

// One stack with the callbacks an application sets; the stack is single-threaded here.
struct Stack {
    sip_stack_t *stack = nullptr;
    Stack() {
        stack_init(&stack);
        stack_set_cb_send_message(stack, print_and_send);
        stack_set_cb_ns_kill_transaction(stack, release_transaction);
        stack_set_cb_is_kill_transaction(stack, release_transaction);
        stack_set_cb_nc_kill_transaction(stack, release_transaction);
        stack_set_cb_ic_kill_transaction(stack, release_transaction);
    }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
    ~Stack() {
        clear();
        stack_free(stack);
        com_free(stack);
    }
    // Executes everything queued.
    void run() {
        while (auto *event = static_cast<sip_event_t *>(fifo_tryget(&stack->events))) {
            transaction_t *t = stack->tables[event->table_kind][event->slot];
            if (t != nullptr && t->id == event->transaction_id)
                transaction_execute(t, event);
            else
                drop(event);
        }
    }
    void clear() {
        run();
        for (auto &table : stack->tables)
            for (transaction_t *&t : table)
                if (t != nullptr) release_transaction(t);
    }
    int live(txn_kind_t kind) const { return live_in(stack, kind); }
};


const std::string ack_text =
    "ACK sip:bob@192.0.2.4 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bKnashds9;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\n"
    "Content-Length: 0\r\n\r\n";

// The ACK for a non-2xx final response: the INVITE's branch (RFC 3261 17.1.1.3).
const std::string ack_error_text =
    "ACK sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\n"
    "Content-Length: 0\r\n\r\n";

// A response to request as an application builds one: its Vias, From, To (with a tag), Call-ID and CSeq.
sip_message_t *response(const sip_message_t *req, const char *status, const char *reason) {
    sip_message_t *msg = nullptr;
    if (message_init(&msg) != 0) return nullptr;
    message_set_version(msg, "SIP/2.0");
    message_set_status_code(msg, status);
    message_set_reason_phrase(msg, reason);
    for (int i = 0; i < list_size(&req->vias); ++i) {
        sip_via_t *copy = nullptr;
        via_clone(static_cast<sip_via_t *>(list_get(&req->vias, i)), &copy);
        list_add(&msg->vias, copy, -1);
    }
    from_clone(req->from, &msg->from);
    to_clone(req->to, &msg->to);
    param_add(&msg->to->params, "tag", "a6c85cf");
    call_id_clone(req->call_id, &msg->call_id);
    cseq_clone(req->cseq, &msg->cseq);
    return msg;
}

// Fills a table with others live transactions of one kind, numbered from
// first (Call-IDs as other user agents make them, so the cheap key of every
// slot is 0 and the host is the same; only the matching rules tell them apart).
void fill(Stack &s, txn_kind_t kind, int others, int first = 0) {
    const bool invite = kind == TXN_INVITE_CLIENT || kind == TXN_INVITE_SERVER;
    const bool client = kind == TXN_INVITE_CLIENT || kind == TXN_NONINVITE_CLIENT;
    for (int i = first; i < first + others; ++i) {
        const std::string text = request(invite ? "INVITE" : "OPTIONS",
                                         "f81d4fae-" + std::to_string(i) + "@pc33.atlanta.example.com",
                                         "z9hG4bKother" + std::to_string(i));
        sip_event_t *e = nullptr;
        if (client) {
            sip_message_t *msg = nullptr;
            message_init(&msg);
            message_parse(msg, text.c_str());
            e = event_new_outgoing(msg);
        } else {
            e = event_parse(text.c_str());
        }
        transaction_t *t = stack_create_transaction(s.stack, e);
        transaction_add_event(t, e);
    }
    s.run();
}

transaction_t *receive_new(Stack &s, const char *text) {
    sip_event_t *e = event_parse(text);
    if (stack_add_event(s.stack, e) == 0) return nullptr;  // never: each conversation is new
    transaction_t *t = stack_create_transaction(s.stack, e);
    transaction_add_event(t, e);
    s.run();
    return t;
}

transaction_t *send_new(Stack &s, const char *text) {
    sip_message_t *msg = nullptr;
    message_init(&msg);
    message_parse(msg, text);
    sip_event_t *e = event_new_outgoing(msg);
    transaction_t *t = stack_create_transaction(s.stack, e);
    transaction_add_event(t, e);
    s.run();
    return t;
}

// A received message that must find its transaction.
bool receive(Stack &s, const std::string &text) {
    sip_event_t *e = event_parse(text.c_str());
    if (stack_add_event(s.stack, e) != 0) {
        drop(e);
        return false;
    }
    s.run();
    return true;
}

void answer(Stack &s, transaction_t *t, const char *status, const char *reason) {
    sip_event_t *e = event_new_outgoing(response(t->request, status, reason));
    e->transaction_id = t->id;
    stack_add_event(s.stack, e);
    s.run();
}

void end_with(Stack &s, transaction_t *t, event_type_t timer) {
    sip_event_t *e = event_new_timer(timer, t->id);
    transaction_add_event(t, e);
    s.run();
}

// The four conversations; false when a message missed its transaction.
// OPTIONS received, looked up, created, executed; 200 built, looked up by id,
// executed (printed and sent); the transaction ended (timer J) and released.
bool non_invite_server(Stack &s, const std::string &text) {
    transaction_t *t = receive_new(s, text.c_str());
    if (t == nullptr) return false;
    answer(s, t, "200", "OK");
    end_with(s, t, EVT_TIMER_J);
    return true;
}

// INVITE received, 180 and 200 sent, ACK received and matched, timer I ends it.
bool invite_server(Stack &s, const std::string &text) {
    transaction_t *t = receive_new(s, text.c_str());
    if (t == nullptr) return false;
    answer(s, t, "180", "Ringing");
    answer(s, t, "200", "OK");
    if (!receive(s, ack_text)) return false;
    end_with(s, t, EVT_TIMER_I);
    return true;
}

// OPTIONS created and sent (printed), 200 received and matched by branch, timer K ends it.
bool non_invite_client(Stack &s, const std::string &text, const std::string &ok) {
    transaction_t *t = send_new(s, text.c_str());
    if (t == nullptr || !receive(s, ok)) return false;
    end_with(s, t, EVT_TIMER_K);
    return true;
}

// INVITE created and sent, 180 and 200 received and matched, timer D ends it.
bool invite_client(Stack &s, const std::string &text, const std::string &ringing, const std::string &ok) {
    transaction_t *t = send_new(s, text.c_str());
    if (t == nullptr || !receive(s, ringing) || !receive(s, ok)) return false;
    end_with(s, t, EVT_TIMER_D);
    return true;
}

struct Texts {
    std::string options = request("OPTIONS", kCallId, kBranch);
    std::string invite = request("INVITE", kCallId, kBranch);
    std::string options_ok = response_text("200 OK", "OPTIONS", kCallId, kBranch);
    std::string ringing = response_text("180 Ringing", "INVITE", kCallId, kBranch);
    std::string invite_ok = response_text("200 OK", "INVITE", kCallId, kBranch);
};

// One conversation of the given kind in s; false when a message missed its transaction.
bool conversation(Stack &s, txn_kind_t kind, const Texts &x) {
    switch (kind) {
        case TXN_NONINVITE_SERVER: return non_invite_server(s, x.options);
        case TXN_INVITE_SERVER: return invite_server(s, x.invite);
        case TXN_NONINVITE_CLIENT: return non_invite_client(s, x.options, x.options_ok);
        default: return invite_client(s, x.invite, x.ringing, x.invite_ok);
    }
}

void run_conversations(benchmark::State &state, txn_kind_t kind, int others) {
    kestrum::bench::run_conversations<Stack, Texts>(
        state, kind, others, [](Stack &s, txn_kind_t k, int n) { fill(s, k, n); }, conversation);
}

void BM_NonInviteServerConversation(benchmark::State &state) {
    run_conversations(state, TXN_NONINVITE_SERVER, static_cast<int>(state.range(0)));
}
void BM_InviteServerConversation(benchmark::State &state) {
    run_conversations(state, TXN_INVITE_SERVER, static_cast<int>(state.range(0)));
}
void BM_NonInviteClientConversation(benchmark::State &state) {
    run_conversations(state, TXN_NONINVITE_CLIENT, static_cast<int>(state.range(0)));
}
void BM_InviteClientConversation(benchmark::State &state) {
    run_conversations(state, TXN_INVITE_CLIENT, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_NonInviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_InviteServerConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_NonInviteClientConversation)->Arg(0)->Arg(1000)->Arg(2999);
BENCHMARK(BM_InviteClientConversation)->Arg(0)->Arg(1000)->Arg(2999);

// Growth in one stack: the non-INVITE server conversation as the table fills.
void BM_GrowthConversation(benchmark::State &state) {
    run_conversations(state, TXN_NONINVITE_SERVER, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_GrowthConversation)->DenseRange(0, 2750, 250)->Arg(2999);

// Growth in one stack: one lookup of a received request that has no
// transaction (the whole table is searched), the parse left out.
void BM_GrowthLookup(benchmark::State &state) {
    setup_once();
    Stack s;
    const int others = static_cast<int>(state.range(0));
    fill(s, TXN_NONINVITE_SERVER, others);
    sip_event_t *e = event_parse(request("OPTIONS", kCallId, kBranch).c_str());
    for (auto _ : state) benchmark::DoNotOptimize(stack_find_transaction(s.stack, e));
    if (stack_find_transaction(s.stack, e) != nullptr) state.SkipWithError("found a transaction");
    drop(e);
}
BENCHMARK(BM_GrowthLookup)->DenseRange(0, 2750, 250)->Arg(3000);

// Growth in stacks: non-INVITE server conversations spread round robin over
// N stacks, each holding 1000 other live transactions (as kestrum-ua serve
// spreads calls over its stacks).
void BM_GrowthStacks(benchmark::State &state) {
    setup_once();
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Stack>> stacks;
    for (int i = 0; i < n; ++i) {
        stacks.push_back(std::make_unique<Stack>());
        fill(*stacks.back(), TXN_NONINVITE_SERVER, 1000);
    }
    const Texts x;
    std::size_t next = 0;
    for (auto _ : state) {
        if (!non_invite_server(*stacks[next], x.options)) {
            state.SkipWithError("a message found no transaction");
            break;
        }
        if (++next == stacks.size()) next = 0;
    }
}
BENCHMARK(BM_GrowthStacks)->RangeMultiplier(2)->Range(1, 64);

// A full non-INVITE server table of s, every transaction answered 200 (completed, timer J running).
void fill_completed(Stack &s) {
    fill(s, TXN_NONINVITE_SERVER, TXN_TABLE_SIZE);
    for (int i = 0; i < TXN_TABLE_SIZE; ++i) answer(s, s.stack->tables[TXN_NONINVITE_SERVER][i], "200", "OK");
}

// One sweep of a full non-INVITE server table whose timers J all run and none has expired.
void BM_SweepFullTable(benchmark::State &state) {
    setup_once();
    Stack s;
    fill_completed(s);
    for (auto _ : state) stack_sweep_noninvite_server(s.stack);
    if (fifo_size(&s.stack->events) != 0) state.SkipWithError("a timer fired");
}
BENCHMARK(BM_SweepFullTable);

// One sweep of each of many stacks with a full non-INVITE server table (none
// expired): the per-transaction cost once the transactions no longer fit in
// the caches. Reported per live transaction.
void BM_SweepManyStacks(benchmark::State &state) {
    setup_once();
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Stack>> stacks;
    for (int k = 0; k < n; ++k) {
        stacks.push_back(std::make_unique<Stack>());
        Stack &s = *stacks.back();
        fill_completed(s);
    }
    for (auto _ : state)
        for (auto &s : stacks) stack_sweep_noninvite_server(s->stack);
    for (auto &s : stacks)
        if (fifo_size(&s->stack->events) != 0) state.SkipWithError("a timer fired");
    state.counters["live"] = static_cast<double>(n) * TXN_TABLE_SIZE;
    state.counters["ns_per_live"] = benchmark::Counter(static_cast<double>(n) * TXN_TABLE_SIZE,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweepManyStacks)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

// One sweep round over N stacks of full non-INVITE server tables whose
// transactions were made in random order over a churned heap, as in a long
// run: each table's slots point all over memory, so the sweep's reads are
// scattered (the tables of BM_ShutdownAtScale are filled in runs of 100).
// Requests let go and responses printed, as kestrum-ua runs them. Reported
// per live transaction, with the caches and the TLB cold for each stack.
// n stacks of full tables of completed non-INVITE server transactions (the
// options set with sweep_due for STACK_OPTION_SWEEP_DUE), churned: a
// transaction chosen at random ended and a new one made in its slot, twice
// the live count.
std::vector<std::unique_ptr<Stack>> scattered_stacks(int n, bool sweep_due) {
    std::vector<std::unique_ptr<Stack>> stacks;
    for (int k = 0; k < n; ++k) {
        stacks.push_back(std::make_unique<Stack>());
        for (int option : {STACK_OPTION_RELEASE_REQUEST, STACK_OPTION_RELEASE_ACK, STACK_OPTION_PRINT_RESPONSE})
            stack_set_option(stacks.back()->stack, option, 1);
        stack_set_option(stacks.back()->stack, STACK_OPTION_SWEEP_DUE, sweep_due ? 1 : 0);
        fill_completed(*stacks.back());
    }
    std::uint64_t x = 88172645463325252u;
    int id = TXN_TABLE_SIZE;
    for (long step = 0; step < 2L * n * TXN_TABLE_SIZE; ++step) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        Stack &s = *stacks[x % static_cast<std::uint64_t>(n)];
        const int slot = static_cast<int>((x >> 32) % TXN_TABLE_SIZE);
        end_with(s, s.stack->tables[TXN_NONINVITE_SERVER][slot], EVT_TIMER_J);
        fill(s, TXN_NONINVITE_SERVER, 1, id++);
        answer(s, s.stack->tables[TXN_NONINVITE_SERVER][slot], "200", "OK");
    }
    return stacks;
}

// Other work between two sweeps: 48 MiB (the buffer's size) written a line at a time.
void pass_through_caches(std::vector<char> &other) {
    for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(i);
    benchmark::DoNotOptimize(other.data());
}

void BM_SweepScattered(benchmark::State &state) {
    setup_once();
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Stack>> stacks = scattered_stacks(n, false);
    // Before each stack's sweep, as between two sweeps in a running server,
    // other work passes through the caches and the TLB, outside the figure.
    std::vector<char> other(std::size_t{48} << 20);
    for (auto _ : state)
        for (auto &s : stacks) {
            state.PauseTiming();
            pass_through_caches(other);
            state.ResumeTiming();
            stack_sweep_noninvite_server(s->stack);
        }
    for (auto &s : stacks)
        if (fifo_size(&s->stack->events) != 0 || s->live(TXN_NONINVITE_SERVER) != TXN_TABLE_SIZE)
            state.SkipWithError("a timer fired or a slot was left empty");
    const double live = static_cast<double>(n) * TXN_TABLE_SIZE;
    state.counters["live"] = live;
    state.counters["ns_per_live"] =
        benchmark::Counter(live, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweepScattered)->Arg(100)->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);

// Shut-down and sweeps at scale: N stacks, each with a full non-INVITE server
// table of completed transactions (second argument 1: their requests let go,
// as the agent runs them; 0: kept), made in an order that scatters each transaction's blocks over the
// heap the way a long run does. Reported: one stack_sweep_all round over
// every stack and one stack_release_all of every stack, in ms and per live
// transaction. One pass (the set-up is the costly part).
void BM_ShutdownAtScale(benchmark::State &state) {
    setup_once();
    const int n = static_cast<int>(state.range(0));
    double sweep_ms = 0, release_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Stack>> stacks;
        for (int k = 0; k < n; ++k) {
            stacks.push_back(std::make_unique<Stack>());
            stack_set_option(stacks.back()->stack, STACK_OPTION_RELEASE_REQUEST, static_cast<int>(state.range(1)));
        }
        // Round robin over the stacks, a batch of 100 at a time, so consecutive
        // blocks of one table come from different moments of the fill.
        for (int from = 0; from < TXN_TABLE_SIZE; from += 100)
            for (auto &s : stacks) {
                fill(*s, TXN_NONINVITE_SERVER, 100, from);
                for (int i = from; i < from + 100; ++i) answer(*s, s->stack->tables[TXN_NONINVITE_SERVER][i], "200", "OK");
            }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (auto &s : stacks) stack_sweep_all(s->stack);
        const auto t1 = std::chrono::steady_clock::now();
        for (auto &s : stacks) stack_release_all(s->stack, nullptr);
        const auto t2 = std::chrono::steady_clock::now();
        sweep_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        release_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
        state.PauseTiming();
        stacks.clear();
        state.ResumeTiming();
    }
    const double live = static_cast<double>(n) * TXN_TABLE_SIZE;
    state.counters["live"] = live;
    state.counters["sweep_ms"] = sweep_ms;
    state.counters["release_ms"] = release_ms;
    state.counters["sweep_ns_per_live"] = sweep_ms * 1e6 / live;
    state.counters["release_ns_per_live"] = release_ms * 1e6 / live;
}
BENCHMARK(BM_ShutdownAtScale)->Args({34, 1})->Args({334, 1})->Args({334, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory of the process in KiB (Linux; 0 elsewhere).
double resident_kib() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long size = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? static_cast<double>(resident) * 4 : 0;
}

// Anonymous memory the kernel backs with huge pages, in KiB (Linux; 0 elsewhere).
double huge_kib() {
    std::FILE *f = std::fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "AnonHugePages: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return static_cast<double>(kib);
}

// A million live blocks of the sizes a parsed message takes (8 to 200
// bytes), made (each one's first word written, as its caller would) then
// released in shuffled order: time per block (one allocation, the write and
// one release), and the resident memory before the first round, at the last
// round's peak (with the part in huge pages) and after its release, then
// after com_trim (and how long the trim took).
void BM_AllocatorMillion(benchmark::State &state) {
    constexpr std::size_t n = 1000000;
    std::vector<void *> blocks(n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = (i * 7919) % n;  // 7919 is prime to n: a permutation
    const double before = resident_kib();  // before the first round
    double peak = 0, after = 0, huge = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            blocks[i] = com_alloc(0, 0, 8 + (i * 37) % 193);
            std::memcpy(blocks[i], &i, sizeof i);
        }
        peak = resident_kib();
        huge = huge_kib();
        for (std::size_t i : order) com_free(blocks[i]);
        after = resident_kib();
    }
    // Then the free memory given back (outside the timed rounds: the next round would fault it in).
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t trimmed = com_trim();
    const double trim_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_trimmed_kib"] = resident_kib();
    state.counters["trimmed_kib"] = static_cast<double>(trimmed) / 1024;
    state.counters["trim_ms"] = trim_ms;
    state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                               benchmark::Counter::kInvert);
    state.counters["rss_before_kib"] = before;
    state.counters["rss_peak_kib"] = peak;
    state.counters["rss_after_kib"] = after;
    state.counters["huge_kib"] = huge;
}
BENCHMARK(BM_AllocatorMillion)->Iterations(3)->Unit(benchmark::kMillisecond);

// Steady state over a million live blocks: each step releases a block chosen
// at random (long since made, so cold) and makes one of a random size in its
// place, writing its first word as a caller would. Time per step.
void BM_AllocatorChurn(benchmark::State &state) {
    constexpr std::size_t n = 1000000;
    std::vector<void *> blocks(n);
    std::uint64_t x = 88172645463325252u;  // xorshift64
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (std::size_t i = 0; i < n; ++i) {
        blocks[i] = com_alloc(0, 0, 8 + next() % 193);
        std::memcpy(blocks[i], &i, sizeof i);
    }
    for (std::size_t i = 0; i < 4 * n; ++i) {  // shuffle the heap first
        const std::uint64_t r = next();
        const std::size_t k = r % n;
        com_free(blocks[k]);
        blocks[k] = com_alloc(0, 0, 8 + (r >> 32) % 193);
        std::memcpy(blocks[k], &k, sizeof k);
    }
    for (auto _ : state) {
        const std::uint64_t r = next();
        const std::size_t k = r % n;
        com_free(blocks[k]);
        blocks[k] = com_alloc(0, 0, 8 + (r >> 32) % 193);
        std::memcpy(blocks[k], &k, sizeof k);
    }
    for (void *b : blocks) com_free(b);
}
BENCHMARK(BM_AllocatorChurn);

// Heap (com_live_bytes, com_live_blocks) held by one live server transaction:
// 0 non-INVITE after its 200; 1 INVITE after its 200; 2 INVITE after the 200
// and the ACK; 3 INVITE after a 486 and its ACK. The second argument: 0 the
// options off, 1 STACK_OPTION_RELEASE_REQUEST on, 3 STACK_OPTION_RELEASE_ACK too,
// 7 STACK_OPTION_PRINT_RESPONSE too (the response then counts as its printed
// text, response_text_bytes, and its parsed copy as 0), 15
// STACK_OPTION_RELEASE_FROM_TO too.
void BM_HeapPerTransaction(benchmark::State &state) {
    setup_once();
    Stack s;
    const int which = static_cast<int>(state.range(0));
    stack_set_option(s.stack, STACK_OPTION_RELEASE_REQUEST, state.range(1) & 1 ? 1 : 0);
    stack_set_option(s.stack, STACK_OPTION_RELEASE_ACK, state.range(1) & 2 ? 1 : 0);
    stack_set_option(s.stack, STACK_OPTION_PRINT_RESPONSE, state.range(1) & 4 ? 1 : 0);
    stack_set_option(s.stack, STACK_OPTION_RELEASE_FROM_TO, state.range(1) & 8 ? 1 : 0);
    const Texts x;
    size_t bytes = 0, blocks = 0;
    // The stack's own queue storage is made once, outside the figure, and the
    // arena sizes settle on these messages as they do in a running server.
    for (int i = 0; i < 64; ++i) which == 0 ? non_invite_server(s, x.options) : invite_server(s, x.invite);
    for (auto _ : state) {
        const size_t bytes_before = com_live_bytes(), blocks_before = com_live_blocks();
        transaction_t *t = receive_new(s, which == 0 ? x.options.c_str() : x.invite.c_str());
        if (t == nullptr) {
            state.SkipWithError("no transaction");
            break;
        }
        answer(s, t, which == 3 ? "486" : "200", which == 3 ? "Busy Here" : "OK");
        if (which >= 2 && !receive(s, which == 3 ? ack_error_text : ack_text)) {
            state.SkipWithError("the ACK found no transaction");
            break;
        }
        bytes = com_live_bytes() - bytes_before;
        blocks = com_live_blocks() - blocks_before;
        // Where the bytes are: each piece measured as the heap (bytes, blocks) a copy of it takes.
        auto copy_heap = [&state](const char *name, const sip_message_t *m) {
            double held = 0, held_blocks = 0;
            const size_t before = com_live_bytes(), before_blocks = com_live_blocks();
            sip_message_t *copy = nullptr;
            if (m != nullptr && message_clone(m, &copy) == 0) {
                held = static_cast<double>(com_live_bytes() - before);
                held_blocks = static_cast<double>(com_live_blocks() - before_blocks);
                message_free(copy);
                com_free(copy);
            }
            state.counters[std::string(name) + "_bytes"] = held;
            state.counters[std::string(name) + "_blocks"] = held_blocks;
        };
        copy_heap("request", t->request);
        copy_heap("response", t->last_response);
        copy_heap("ack", t->ack);
        state.counters["response_text_bytes"] =
            t->printed_response != nullptr ? static_cast<double>(t->printed_length) + 1 : 0.0;
        end_with(s, t, which == 0 ? EVT_TIMER_J : which == 3 ? EVT_TIMER_H : EVT_TIMER_I);
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
    state.counters["heap_blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_HeapPerTransaction)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 3, 7, 15}})->Iterations(1);

// The C++ heap (glibc's mallinfo2: arena bytes in use plus mmapped blocks)
// held by the side index of one non-INVITE server table. 3000 transactions
// are made first and taken out of the table again, so that only the
// registering and unregistering below moves the heap. full_bytes: the table
// full; low_1500_bytes, low_500_bytes: slots 0..1499, then 0..499 kept (the
// lowest free slot is taken first, so a table at a steady load holds about
// its lowest slots, and one whose load has fallen keeps those);
// spread_500_bytes: every sixth slot kept (500 live over the whole table);
// empty_bytes: the table emptied.
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_IndexHeapPerTable(benchmark::State &state) {
    setup_once();
    for (auto _ : state) {
        Stack s;
        fill(s, TXN_NONINVITE_SERVER, TXN_TABLE_SIZE);
        std::vector<transaction_t *> made(s.stack->tables[TXN_NONINVITE_SERVER],
                                          s.stack->tables[TXN_NONINVITE_SERVER] + TXN_TABLE_SIZE);
        auto remove_all = [&] {
            for (transaction_t *t : made)
                if (s.stack->tables[TXN_NONINVITE_SERVER][t->slot] == t) stack_remove_noninvite_server(s.stack, t);
        };
        auto add_all = [&] {
            for (transaction_t *t : made) stack_add_noninvite_server(s.stack, t);
        };
        remove_all();
        const std::size_t base = heap_in_use();
        add_all();
        const double full = static_cast<double>(heap_in_use() - base);
        if (s.live(TXN_NONINVITE_SERVER) != TXN_TABLE_SIZE) state.SkipWithError("the table did not fill");
        for (transaction_t *t : made)
            if (t->slot >= 1500) stack_remove_noninvite_server(s.stack, t);
        const double low_1500 = static_cast<double>(heap_in_use() - base);
        for (transaction_t *t : made)
            if (t->slot >= 500 && t->slot < 1500) stack_remove_noninvite_server(s.stack, t);
        const double low = static_cast<double>(heap_in_use() - base);
        remove_all();
        add_all();
        for (transaction_t *t : made)
            if (t->slot % 6 != 0) stack_remove_noninvite_server(s.stack, t);
        const double spread = static_cast<double>(heap_in_use() - base);
        if (s.live(TXN_NONINVITE_SERVER) != 500) state.SkipWithError("500 should be left");
        remove_all();
        const double empty = static_cast<double>(heap_in_use()) - static_cast<double>(base);
        add_all();  // the stack releases them
        state.counters["full_bytes"] = full;
        state.counters["low_1500_bytes"] = low_1500;
        state.counters["low_500_bytes"] = low;
        state.counters["spread_500_bytes"] = spread;
        state.counters["empty_bytes"] = empty;
    }
}
BENCHMARK(BM_IndexHeapPerTable)->Iterations(1);

// Steady sweeps of scattered tables (built as BM_SweepScattered builds
// them) with the clock one second further at each sweep and the timers J
// started over the last 160 s, so that each sweep ends about 1/161 of the
// transactions; those are executed and replaced by new completed ones
// outside the figure. Second argument 1: STACK_OPTION_SWEEP_DUE on, the
// sweep reads each slot's second and examines only the due ones; 0: every
// slot examined. Reported per live transaction and sweep, caches and TLB
// cold for each stack as in BM_SweepScattered.
int32_t g_due_clock = 1000000;
int32_t due_clock() { return g_due_clock; }

void BM_SweepDue(benchmark::State &state) {
    setup_once();
    const int n = static_cast<int>(state.range(0));
    const bool due = state.range(1) == 1;
    g_due_clock = 1000000;
    global_set_clock(due_clock);
    std::vector<std::unique_ptr<Stack>> stacks = scattered_stacks(n, due);
    int id = (2 * n + 1) * TXN_TABLE_SIZE;  // past the ids the churn gave
    // The starts spread over the last 160 s, as in a server under steady load. Written before the
    // stacks' first sweep, which examines every slot (the option's rule binds from then on).
    for (int k = 0; k < n; ++k)
        for (int slot = 0; slot < TXN_TABLE_SIZE; ++slot)
            stacks[static_cast<std::size_t>(k)]->stack->tables[TXN_NONINVITE_SERVER][slot]->noninvite_server->timer_j_start =
                g_due_clock - (slot * 7 + k * 13) % 161;
    // Ends the transactions whose timer fired and puts new completed ones in their slots (lowest first).
    auto replace_fired = [&id](Stack &s) {
        std::vector<int> slots;
        for (int i = 0, q = fifo_size(&s.stack->events); i < q; ++i) {
            auto *e = static_cast<sip_event_t *>(fifo_tryget(&s.stack->events));
            slots.push_back(e->slot);
            fifo_add(&s.stack->events, e);
        }
        s.run();
        std::sort(slots.begin(), slots.end());
        for (int slot : slots) {
            fill(s, TXN_NONINVITE_SERVER, 1, id++);
            answer(s, s.stack->tables[TXN_NONINVITE_SERVER][slot], "200", "OK");
        }
        return static_cast<double>(slots.size());
    };
    for (auto &s : stacks) {  // the first sweep, outside the figure
        stack_sweep_noninvite_server(s->stack);
        replace_fired(*s);
    }
    std::vector<char> other(std::size_t{48} << 20);
    double fired = 0;
    for (auto _ : state) {
        ++g_due_clock;
        for (auto &s : stacks) {
            state.PauseTiming();
            pass_through_caches(other);
            state.ResumeTiming();
            stack_sweep_noninvite_server(s->stack);
            state.PauseTiming();
            fired += replace_fired(*s);
            state.ResumeTiming();
        }
    }
    for (auto &s : stacks)
        if (s->live(TXN_NONINVITE_SERVER) != TXN_TABLE_SIZE) state.SkipWithError("a slot was left empty");
    global_set_clock(bench_clock);
    const double live = static_cast<double>(n) * TXN_TABLE_SIZE;
    state.counters["live"] = live;
    state.counters["fired_per_sweep"] = fired / static_cast<double>(state.iterations());
    state.counters["ns_per_live"] =
        benchmark::Counter(live, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweepDue)->ArgsProduct({{100, 500}, {0, 1}})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
