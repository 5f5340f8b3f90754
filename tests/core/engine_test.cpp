// The transaction record and the engine: creation, release, accessors,
// transition lookup and execution.
#include "core_fixture.h"

#include <cstring>

namespace kestrum::test {
namespace {

class EngineTest : public CoreTest {
protected:
    // Builds a heap table from the rows, copying each one. Position -1 appends, so the list keeps
    // the order of the initializer, on which the first-match test depends.
    transition_table_t *table_of(std::initializer_list<transition_t> rows) {
        auto *table = static_cast<transition_table_t *>(com_alloc(0, 0, sizeof(transition_table_t)));
        table->rows = static_cast<list_t *>(com_alloc(0, 0, sizeof(list_t)));
        list_init(table->rows);
        for (const transition_t &row : rows) {
            auto *copy = static_cast<transition_t *>(com_alloc(0, 0, sizeof(transition_t)));
            *copy = row;
            list_add(table->rows, copy, -1);
        }
        return table;
    }
    // Frees from the inside out: the list is reached through the table, so the table record must
    // go last.
    static void release(transition_table_t *table) {
        list_special_free(table->rows, nullptr);
        com_free(table->rows);
        com_free(table);
    }
};

// Actions are plain functions without a context argument, so they report through this global; a
// test clears it before use.
std::vector<int> actions_run;
void action_one(transaction_t *, sip_event_t *) { actions_run.push_back(1); }
void action_two(transaction_t *, sip_event_t *) { actions_run.push_back(2); }

TEST_F(EngineTest, FirstMatchingRowWins) {
    actions_run.clear();
    transition_table_t *table = table_of({{NS_IDLE, EVT_TIMER_A, action_two},
                                          {NS_TRYING, EVT_TIMER_J, action_one},
                                          {NS_TRYING, EVT_TIMER_J, action_two}});
    // Rows two and three both match TRYING with timer J; getting action_one proves that the search
    // runs in list order and stops at the first hit.
    transition_t *row = transition_find(EVT_TIMER_J, NS_TRYING, table);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->action, &action_one);
    // State and event type must both match: each of these pairs has one half in the table but no
    // complete row. A null table gives null as well.
    EXPECT_EQ(transition_find(EVT_TIMER_J, NS_IDLE, table), nullptr);
    EXPECT_EQ(transition_find(EVT_TIMER_A, NS_TRYING, table), nullptr);
    EXPECT_EQ(transition_find(EVT_TIMER_A, NS_IDLE, nullptr), nullptr);

    // Null transaction and event are fine here because the two actions ignore their arguments. The
    // result is 0 when a row was found and -1 when none was.
    EXPECT_EQ(transition_run(EVT_TIMER_J, NS_TRYING, table, nullptr, nullptr), 0);
    EXPECT_EQ(transition_run(EVT_TIMER_K, NS_TRYING, table, nullptr, nullptr), -1);
    EXPECT_EQ(actions_run, std::vector<int>{1});
    release(table);
}

TEST_F(EngineTest, InitFillsTheRecordAndRegistersIt) {
    // Set before the creation, since the birth time is read from the clock hook during init.
    fake_now = 4242;
    Req req{.method = "REGISTER", .call_id = "42@host.example.com"};
    transaction_t *t = make(TXN_NONINVITE_CLIENT, req.text());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->state, NC_IDLE);
    EXPECT_EQ(t->kind, TXN_NONINVITE_CLIENT);
    EXPECT_EQ(t->stack, stack);
    EXPECT_EQ(t->birth, 4242);
    EXPECT_NE(t->noninvite_client, nullptr);
    EXPECT_EQ(t->invite_client, nullptr);
    EXPECT_EQ(t->invite_server, nullptr);
    EXPECT_EQ(t->noninvite_server, nullptr);
    // Init takes only header copies from the message; the request itself is attached later through
    // transaction_set_request.
    EXPECT_EQ(t->request, nullptr);
    EXPECT_EQ(stack->tables[TXN_NONINVITE_CLIENT][t->slot], t);
    EXPECT_EQ(t->table_kind, TXN_NONINVITE_CLIENT);
    ASSERT_NE(t->via, nullptr);
    ASSERT_NE(t->from, nullptr);
    ASSERT_NE(t->to, nullptr);
    ASSERT_NE(t->cseq, nullptr);
    EXPECT_STREQ(t->cseq->method, "REGISTER");
    EXPECT_EQ(t->call_id_number, 42);
    EXPECT_STREQ(t->call_id_host, "host.example.com");

    // A kind outside 0..2 is the non-INVITE server kind.
    transaction_t *odd = make(7, req.text());
    ASSERT_NE(odd, nullptr);
    EXPECT_NE(odd->noninvite_server, nullptr);
    EXPECT_EQ(odd->state, NS_IDLE);
    // The kind is normalised before it picks a table, so 7 is never used as an index.
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][odd->slot], odd);
}

TEST_F(EngineTest, CallIdKeys) {
    struct {
        std::string call_id;
        int32_t number;
        std::string host;
    } cases[] = {
        {"42", 42, ""},
        {"a84b4c76e66710@pc33.atlanta.com", 0, "pc33.atlanta.com"},
        {"0042xyz@h", 42, "h"},
        {"123@" + std::string(60, 'h'), 123, std::string(51, 'h')},  // cut at 51 characters
    };
    for (const auto &c : cases) {
        // The number comes from the leading digits and the host from the text after the @.
        // "0042xyz@h" stops at x and gives 42, "a84b..." starts with a letter and gives 0, and
        // "42" without an @ leaves the host empty.
        transaction_t *t = make(TXN_NONINVITE_SERVER, Req{.call_id = c.call_id}.text());
        ASSERT_NE(t, nullptr) << c.call_id;
        EXPECT_EQ(t->call_id_number, c.number) << c.call_id;
        EXPECT_EQ(t->call_id_host, c.host) << c.call_id;
        // The last byte of the buffer stays a terminator even when a 60-character host was cut.
        EXPECT_EQ(t->call_id_host[TXN_CALL_ID_HOST_SIZE - 1], '\0');
        transaction_free(t);
        com_free(t);
    }
}

TEST_F(EngineTest, IdsAreConsecutiveAndAFailedCreationConsumesOne) {
    transaction_t *a = make(TXN_NONINVITE_SERVER, Req{}.text());
    sip_event_t *no_via = incoming(Req{}.text());
    ASSERT_NE(no_via, nullptr);
    // Swaps the parsed message for an initialised but empty one, keeping the event record so that
    // drop can release both afterwards.
    message_free(no_via->message);
    com_free(no_via->message);
    message_init(&no_via->message);  // an empty message: no Via
    transaction_t *failed = nullptr;
    EXPECT_EQ(transaction_init(&failed, TXN_NONINVITE_SERVER, stack, no_via->message), -1);
    EXPECT_EQ(transaction_init(&failed, TXN_NONINVITE_SERVER, stack, nullptr), -1);
    EXPECT_EQ(transaction_init(nullptr, TXN_NONINVITE_SERVER, stack, nullptr), -1);
    drop(no_via);
    transaction_t *b = make(TXN_INVITE_SERVER, Req{.method = "INVITE"}.text());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Three calls fail above but only two use up an id: if a has id n, then n+1 and n+2 are gone
    // and b gets n+3.
    EXPECT_EQ(b->id, a->id + 3);  // two failed creations in between
}

TEST_F(EngineTest, FreeUnregistersButDetachedFreeDoesNot) {
    transaction_t *t = make(TXN_INVITE_SERVER, Req{.method = "INVITE"}.text());
    ASSERT_NE(t, nullptr);
    const int32_t slot = t->slot;
    sip_event_t *invite = incoming(Req{.method = "INVITE"}.text());
    ASSERT_NE(invite, nullptr);
    transaction_set_request(t, invite->message);
    // Only the event record is freed, because the message now belongs to the transaction.
    com_free(invite);
    EXPECT_EQ(transaction_free_detached(t), 0);
    // The detached variant releases the contents but leaves the table entry pointing at the
    // record, so the caller still has to unregister it.
    EXPECT_EQ(stack->tables[TXN_INVITE_SERVER][slot], t);
    EXPECT_EQ(t->via, nullptr);
    EXPECT_EQ(t->request, nullptr);
    EXPECT_EQ(t->invite_server, nullptr);
    // A full free after a detached one works because the released fields were set to null, so
    // nothing is freed twice. It also clears the slot.
    EXPECT_EQ(transaction_free(t), 0);
    EXPECT_EQ(stack->tables[TXN_INVITE_SERVER][slot], nullptr);
    // transaction_free releases what the record holds, not the record, so this second call is
    // needed.
    com_free(t);
    EXPECT_EQ(transaction_free(nullptr), -1);
    EXPECT_EQ(transaction_free_detached(nullptr), -1);
}

TEST_F(EngineTest, SettersReplaceAndReleaseWhatTheyHeld) {
    transaction_t *t = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_NE(t, nullptr);
    sip_event_t *other = incoming(Req{.call_id = "77@elsewhere", .via_host = "other.example.com"}.text());
    ASSERT_NE(other, nullptr);
    sip_via_t *via = nullptr;
    ASSERT_EQ(message_get_via(other->message, 0, &via), 0);
    // The setter copies the header, so other keeps ownership of its own and can be dropped whole
    // further down.
    EXPECT_EQ(transaction_set_via(t, via), 0);
    EXPECT_STREQ(t->via->host, "other.example.com");
    EXPECT_NE(t->via, via);  // a copy
    EXPECT_EQ(transaction_set_from(t, other->message->from), 0);
    EXPECT_EQ(transaction_set_to(t, other->message->to), 0);
    EXPECT_EQ(transaction_set_cseq(t, other->message->cseq), 0);
    EXPECT_EQ(transaction_set_call_id(t, other->message->call_id), 0);
    EXPECT_EQ(t->call_id_number, 77);
    EXPECT_STREQ(t->call_id_host, "elsewhere");
    // A failed header copy empties the field.
    EXPECT_EQ(transaction_set_to(t, nullptr), -1);
    EXPECT_EQ(t->to, nullptr);
    // With 0 the very next allocation fails; -1 switches failing off again. The old From is gone
    // even though no new one could be made.
    com_fail_after(0);
    EXPECT_EQ(transaction_set_from(t, other->message->from), -1);
    com_fail_after(-1);
    EXPECT_EQ(t->from, nullptr);
    // A failed Call-ID copy changes nothing.
    com_fail_after(0);
    // The result is 0 even though the copy failed, so the return value does not tell a caller that
    // the keys were kept.
    EXPECT_EQ(transaction_set_call_id(t, other->message->call_id), 0);
    com_fail_after(-1);
    EXPECT_STREQ(t->call_id_host, "elsewhere");
    drop(other);

    // Messages: taken over; the one held before is released, the same one is kept.
    for (auto set : {transaction_set_request, transaction_set_last_response, transaction_set_ack}) {
        sip_event_t *first = incoming(Resp{}.text());
        sip_event_t *second = incoming(Resp{}.text());
        EXPECT_EQ(set(t, first->message), 0);
        // Setting the message already held must not release it, or the field would point at freed
        // memory. The third call, with a different message, releases the first.
        EXPECT_EQ(set(t, first->message), 0);
        EXPECT_EQ(set(t, second->message), 0);
        // Just the event records: second's message is now held by the transaction, and first's was
        // released when it was replaced.
        com_free(first);
        com_free(second);
    }
    EXPECT_EQ(transaction_set_state(t, NS_COMPLETED), 0);
    EXPECT_EQ(t->state, NS_COMPLETED);
    EXPECT_EQ(transaction_set_in_socket(t, 5), 0);
    EXPECT_EQ(transaction_set_out_socket(t, 6), 0);
    EXPECT_EQ(t->in_socket, 5);
    EXPECT_EQ(t->out_socket, 6);
    int marker = 0;
    EXPECT_EQ(transaction_set_application(t, &marker), 0);
    // The pointer is stored as given and handed back, so the address itself is compared.
    EXPECT_EQ(transaction_get_application(t), &marker);
    EXPECT_EQ(transaction_get_application(nullptr), nullptr);
    EXPECT_EQ(transaction_set_stack(t, stack), 0);

    // Every setter refuses a NULL transaction.
    EXPECT_EQ(transaction_set_state(nullptr, NS_IDLE), -1);
    EXPECT_EQ(transaction_set_request(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_last_response(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_ack(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_in_socket(nullptr, 1), -1);
    EXPECT_EQ(transaction_set_out_socket(nullptr, 1), -1);
    EXPECT_EQ(transaction_set_stack(nullptr, stack), -1);
    EXPECT_EQ(transaction_set_application(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_via(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_from(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_to(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_cseq(nullptr, nullptr), -1);
    EXPECT_EQ(transaction_set_call_id(nullptr, nullptr), -1);
}

TEST_F(EngineTest, IgnoredEventIsHandedBackUntouched) {
    transaction_t *t = make(TXN_NONINVITE_SERVER, Req{}.text());
    sip_event_t *event = incoming(Req{}.text());
    ASSERT_NE(t, nullptr);
    ASSERT_NE(event, nullptr);
    event->type = EVT_IGNORED;
    // A result of 0 means that the event was not consumed and still belongs to the caller, which
    // is why it is dropped below. A null event also gives 0.
    EXPECT_EQ(transaction_execute(t, event), 0);
    EXPECT_EQ(event->type, EVT_IGNORED);
    ASSERT_NE(event->message, nullptr);
    EXPECT_NE(event->message->cseq, nullptr);
    EXPECT_EQ(t->state, NS_IDLE);
    drop(event);
    EXPECT_EQ(transaction_execute(t, nullptr), 0);
}

TEST_F(EngineTest, UnmatchedEventsAreReleasedWithTheirMessages) {
    transaction_t *t = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_NE(t, nullptr);
    // No row for a response, a timer or an unassigned type in NS_IDLE: each is consumed and released.
    EXPECT_EQ(transaction_execute(t, incoming(Resp{.status = "180"}.text())), 1);
    EXPECT_EQ(transaction_execute(t, event_new_timer(EVT_TIMER_J, t->id)), 1);
    EXPECT_EQ(transaction_execute(t, event_new_timer(10, t->id)), 1);
    EXPECT_EQ(transaction_execute(nullptr, incoming(Req{}.text())), 1);
    EXPECT_EQ(t->state, NS_IDLE);
    EXPECT_TRUE(recorded.sends.empty());
    // The leak check proves the messages and records were released.
}

TEST_F(EngineTest, TransactionMayBeReleasedInsideItsKillNotice) {
    sip_event_t *request = incoming(Req{}.text());
    ASSERT_NE(request, nullptr);
    transaction_t *t = stack_create_transaction(stack, request);
    ASSERT_NE(t, nullptr);
    // Saved now because the transaction is freed during the last run_queue, and its id is compared
    // afterwards.
    const int32_t id = t->id;
    // The request that created the transaction is queued as its first event; executing it moves
    // the state from IDLE to TRYING.
    ASSERT_EQ(transaction_add_event(t, request), 0);
    EXPECT_EQ(run_queue(), 1);
    EXPECT_EQ(t->state, NS_TRYING);

    sip_event_t *ok = outgoing(Resp{.cseq_method = "OPTIONS"}.text());
    // An outgoing event starts with transaction_id 0, so the id is filled in to let the stack find
    // the transaction it belongs to.
    ok->transaction_id = id;
    ASSERT_EQ(stack_add_event(stack, ok), 0);
    EXPECT_EQ(run_queue(), 1);
    EXPECT_EQ(t->state, NS_COMPLETED);
    // The single send is the 200 response; receiving the request sent nothing.
    ASSERT_EQ(recorded.sends.size(), 1u);

    // Moves the clock from 1000000 to 1000161, far enough for the sweep to queue a timer J event
    // for the completed transaction.
    fake_now += 161;
    stack_sweep_noninvite_server(stack);
    // record_kill frees the transaction while transaction_execute is still running, so the engine
    // must not touch the record after the notice. run_queue does not touch it either; it just adds
    // up the result.
    EXPECT_EQ(run_queue(), 1);  // timer J ends it; the kill notice releases it (ASan watches the engine)
    EXPECT_EQ(recorded.kills, std::vector<int32_t>{id});
    EXPECT_EQ(stack->tables[TXN_NONINVITE_SERVER][0], nullptr);
}

// Fails the first allocation of transaction_init, then the second, and so on until a run succeeds.
// After each failure the block count, the debug counts and the table must be as they were before
// the call.
TEST_F(EngineTest, TransactionInitSurvivesEveryAllocationFailure) {
    struct {
        txn_kind_t kind;
        std::string text;
    } kinds[] = {
        {TXN_INVITE_CLIENT, Req{.method = "INVITE", .route = "<sip:proxy.example.com:5070;lr>"}.text()},
        {TXN_INVITE_SERVER, Req{.method = "INVITE"}.text()},
        {TXN_NONINVITE_CLIENT, Req{.method = "REGISTER", .route = "<sip:registrar.example.com;lr>"}.text()},
        {TXN_NONINVITE_SERVER, Req{.method = "OPTIONS"}.text()},
    };
    for (const auto &k : kinds) {
        sip_event_t *event = incoming(k.text);
        ASSERT_NE(event, nullptr);
        bool done = false;
        int failures = 0;
        // If init needs five allocations, n = 0 to 4 fail in turn and n = 5 succeeds, giving
        // failures = 5. The limit of 1000 only keeps a run that never succeeds from looping
        // forever.
        for (long n = 0; !done && n < 1000; ++n) {
            // The baseline is taken anew each round, after the event was parsed, so the message
            // under test is not counted as a leak.
            const std::size_t before = com_live_blocks();
            ::testing::internal::CaptureStdout();
            debug_print_counts();
            const std::string counts = ::testing::internal::GetCapturedStdout();
            transaction_t *t = nullptr;
            com_fail_after(n);
            const int result = transaction_init(&t, k.kind, stack, event->message);
            // Switched off before anything else runs, so that the checks and the cleanup cannot
            // hit the injected failure.
            com_fail_after(-1);
            if (result == 0) {
                done = true;
                // Success is the one case where the table must hold the record; it is freed here
                // so that the block count below fits both branches.
                EXPECT_EQ(stack->tables[k.kind][t->slot], t);
                transaction_free(t);
                com_free(t);
            } else {
                ++failures;
                ::testing::internal::CaptureStdout();
                debug_print_counts();
                EXPECT_EQ(::testing::internal::GetCapturedStdout(), counts) << "kind " << k.kind << ", n = " << n;
                // A creation that failed midway must not leave a half-built record registered,
                // since later lookups would reach freed memory.
                for (transaction_t *slot : stack->tables[k.kind]) ASSERT_EQ(slot, nullptr);
            }
            EXPECT_EQ(com_live_blocks(), before) << "kind " << k.kind << ", n = " << n;
        }
        EXPECT_TRUE(done);
        EXPECT_GE(failures, 3) << "record, Via and From copies at least";
        drop(event);
    }
}

TEST_F(EngineTest, DestinationOfClientTransactions) {
    transaction_t *ic = make(TXN_INVITE_CLIENT, Req{.method = "INVITE", .route = "<sip:proxy.example.com:5070;lr>"}.text());
    transaction_t *nc = make(TXN_NONINVITE_CLIENT, Req{.method = "REGISTER"}.text());
    transaction_t *ns = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_TRUE(ic && nc && ns);
    // The outputs start with values the function would not produce, so a call that forgets to
    // write them is noticed.
    const char *host = "x";
    int port = 1;
    EXPECT_EQ(transaction_get_destination(ic, &host, &port), 0);
    // Host and port both come from the Route URI, not from the request URI, whose host is
    // biloxi.com.
    EXPECT_STREQ(host, "proxy.example.com");
    EXPECT_EQ(port, 5070);
    EXPECT_EQ(transaction_get_destination(nc, &host, &port), 0);
    EXPECT_EQ(host, nullptr);  // no Route: the send callback chooses
    EXPECT_EQ(port, 5060);
    host = "x";
    port = 1;
    // Server transactions have no destination. The call fails and also resets both outputs, so a
    // caller cannot go on with the old "x" and 1.
    EXPECT_EQ(transaction_get_destination(ns, &host, &port), -1);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(transaction_get_destination(nullptr, &host, &port), -1);
}

}  // namespace
}  // namespace kestrum::test
