// The four process-wide transition tables: rows in their order, the row every
// (state, event type) pair of a kind finds, and the build under allocation failures.
#include "fsm_harness.h"

namespace fsmtest {
namespace {

// One transaction kind under test: the functions that read, build and free its process-wide table,
// and the rows that table must hold. The rows are written out by hand here, so a change to a built
// table has to be repeated in this list before the tests pass.
struct Machine {
    const char *name;
    transition_table_t *(*get)();
    void (*load)();
    void (*release)();
    // The five states are consecutive numbers starting here, which lets the tests walk them by
    // counting up.
    state_t first_state;  // five states per kind
    std::vector<transition_t> rows;
};

// Gives a fresh copy of the expected tables on each call. Row order matters, because the first
// test compares row i of the list with row i of the built table. Within one kind no (state, type)
// pair appears twice, so a pair has at most one expected action.
std::vector<Machine> machines() {
    return {
        {"invite client", invite_client_fsm_get, invite_client_fsm_load, invite_client_fsm_free, IC_IDLE,
         {{IC_IDLE, EVT_SND_INVITE, invite_client_snd_invite},
          {IC_CALLING, EVT_TIMER_A, invite_client_timeout_a},
          {IC_CALLING, EVT_TIMER_B, invite_client_timeout_b},
          {IC_CALLING, EVT_RCV_1XX, invite_client_rcv_1xx},
          {IC_CALLING, EVT_RCV_2XX, invite_client_rcv_2xx},
          {IC_CALLING, EVT_RCV_3456XX, invite_client_rcv_3456xx},
          {IC_PROCEEDING, EVT_RCV_1XX, invite_client_rcv_1xx},
          {IC_PROCEEDING, EVT_RCV_2XX, invite_client_rcv_2xx},
          {IC_PROCEEDING, EVT_RCV_3456XX, invite_client_rcv_3456xx},
          {IC_COMPLETED, EVT_RCV_3456XX, invite_client_resend_ack},
          {IC_COMPLETED, EVT_TIMER_D, invite_client_timeout_d},
          {IC_COMPLETED, EVT_RCV_2XX, invite_client_rcv_2xx}}},
        {"invite server", invite_server_fsm_get, invite_server_fsm_load, invite_server_fsm_free, IS_IDLE,
         {{IS_IDLE, EVT_RCV_INVITE, invite_server_rcv_invite},
          {IS_PROCEEDING, EVT_RCV_INVITE, invite_server_rcv_invite},
          {IS_COMPLETED, EVT_RCV_INVITE, invite_server_rcv_invite},
          {IS_COMPLETED, EVT_TIMER_G, invite_server_timeout_g},
          {IS_COMPLETED, EVT_TIMER_H, invite_server_timeout_h},
          {IS_PROCEEDING, EVT_SND_1XX, invite_server_snd_1xx},
          {IS_PROCEEDING, EVT_SND_2XX, invite_server_snd_2xx},
          {IS_PROCEEDING, EVT_SND_3456XX, invite_server_snd_3456xx},
          {IS_COMPLETED, EVT_RCV_ACK, invite_server_rcv_ack},
          {IS_CONFIRMED, EVT_RCV_ACK, invite_server_rcv_ack},
          {IS_CONFIRMED, EVT_TIMER_I, invite_server_timeout_i}}},
        {"non-invite client", noninvite_client_fsm_get, noninvite_client_fsm_load, noninvite_client_fsm_free,
         NC_IDLE,
         {{NC_IDLE, EVT_SND_REQUEST, noninvite_client_snd_request},
          {NC_TRYING, EVT_TIMER_F, noninvite_client_timeout_f},
          {NC_TRYING, EVT_TIMER_E, noninvite_client_timeout_e},
          {NC_TRYING, EVT_RCV_1XX, noninvite_client_rcv_1xx},
          {NC_TRYING, EVT_RCV_2XX, noninvite_client_rcv_final},
          {NC_TRYING, EVT_RCV_3456XX, noninvite_client_rcv_final},
          {NC_PROCEEDING, EVT_TIMER_F, noninvite_client_timeout_f},
          {NC_PROCEEDING, EVT_TIMER_E, noninvite_client_timeout_e},
          {NC_PROCEEDING, EVT_RCV_1XX, noninvite_client_rcv_1xx},
          {NC_PROCEEDING, EVT_RCV_2XX, noninvite_client_rcv_final},
          {NC_PROCEEDING, EVT_RCV_3456XX, noninvite_client_rcv_final},
          {NC_COMPLETED, EVT_TIMER_K, noninvite_client_timeout_k}}},
        {"non-invite server", noninvite_server_fsm_get, noninvite_server_fsm_load, noninvite_server_fsm_free,
         NS_IDLE,
         {{NS_IDLE, EVT_RCV_REQUEST, noninvite_server_rcv_request},
          {NS_TRYING, EVT_SND_1XX, noninvite_server_snd_1xx},
          {NS_TRYING, EVT_SND_2XX, noninvite_server_snd_final},
          {NS_TRYING, EVT_SND_3456XX, noninvite_server_snd_final},
          {NS_PROCEEDING, EVT_SND_1XX, noninvite_server_snd_1xx},
          {NS_PROCEEDING, EVT_SND_2XX, noninvite_server_snd_final},
          {NS_PROCEEDING, EVT_SND_3456XX, noninvite_server_snd_final},
          {NS_PROCEEDING, EVT_RCV_REQUEST, noninvite_server_rcv_request},
          {NS_COMPLETED, EVT_TIMER_J, noninvite_server_timeout_j},
          {NS_COMPLETED, EVT_RCV_REQUEST, noninvite_server_rcv_request}}},
    };
}

class Tables : public kestrum::test::LeakChecked {};

// Checks each table twice: by position against the expected list, then by lookup over the whole
// grid of states and event types, which also covers the pairs that must find nothing.
TEST_F(Tables, RowsInOrderAndEveryPairOfTheKind) {
    for (const Machine &m : machines()) {
        // The getter only reports a table and does not build one on demand (the next test reads
        // null after a release), so the table has to exist before this body runs.
        transition_table_t *table = m.get();
        ASSERT_NE(table, nullptr) << m.name;
        // Equal sizes are asserted first, since the loop below indexes m.rows by the table's own
        // row count.
        ASSERT_EQ(list_size(table->rows), static_cast<int>(m.rows.size())) << m.name;
        for (int i = 0; i < list_size(table->rows); ++i) {
            const auto *row = static_cast<const transition_t *>(list_get(table->rows, i));
            EXPECT_EQ(row->state, m.rows[i].state) << m.name << " row " << i;
            EXPECT_EQ(row->type, m.rows[i].type) << m.name << " row " << i;
            EXPECT_EQ(row->action, m.rows[i].action) << m.name << " row " << i;
        }
        // Every pair of the kind's five states and the event types finds exactly its row, or none.
        for (state_t s = m.first_state; s < m.first_state + 5; ++s)
            for (event_type_t type = EVT_TIMER_A; type <= EVT_UNCLASSIFIED; ++type) {
                // Stays null for a pair without a row, such as IC_IDLE with EVT_TIMER_A, and the
                // lookup must then find nothing.
                transition_action_t expected = nullptr;
                for (const transition_t &r : m.rows)
                    if (r.state == s && r.type == type) expected = r.action;
                transition_t *found = transition_find(type, s, table);
                // A missing row is turned into a null action, so one comparison covers both the
                // pairs that have a row and those that have none.
                EXPECT_EQ(found != nullptr ? found->action : nullptr, expected)
                    << m.name << " state " << s << " type " << type;
            }
    }
}

// A load while the table exists keeps it; a build that runs out of memory leaves no table and no block.
TEST_F(Tables, LoadFreeAndAllocationFailures) {
    for (const Machine &m : machines()) {
        transition_table_t *table = m.get();
        m.load();
        EXPECT_EQ(m.get(), table) << m.name;
        m.release();
        EXPECT_EQ(m.get(), nullptr) << m.name;
        // Counted after the release, so the baseline holds none of this table's blocks and a
        // failed build must return to exactly this number.
        const std::size_t before = com_live_blocks();
        // Each round lets the failure strike one allocation later than the round before. A failed
        // round leaves no table, so the next load starts from nothing again, and the first n large
        // enough for the whole build ends the loop.
        for (long n = 0;; ++n) {
            com_fail_after(n);
            m.load();
            // Switched off before anything is checked, so that the armed failure hits only the
            // load.
            com_fail_after(-1);
            if (m.get() != nullptr) break;
            ASSERT_EQ(com_live_blocks(), before) << m.name << " failing after " << n;
            // Bounds the loop: a load that never succeeded would otherwise repeat forever.
            ASSERT_LT(n, 100);
        }
        // The round that ended the loop must have built the full table, not one cut short by a
        // failure that went unnoticed. The table stays loaded when the test moves on to the next
        // kind.
        ASSERT_EQ(list_size(m.get()->rows), static_cast<int>(m.rows.size())) << m.name;
    }
}

// The actions are exported, so an application may call one on a transaction of
// another kind (no context of the action's kind): nothing crashes and every
// message is either kept by the transaction or released.
class ActionsOnOtherKinds : public MachineTest {};

// Runs every row's action on a transaction of each of the three other kinds, set to the row's
// state and given an event of the row's type.
TEST_F(ActionsOnOtherKinds, AreSafe) {
    // Indexed by transaction kind: the two INVITE kinds come first, then the non-INVITE client and
    // server.
    const std::string texts[] = {invite_text(), invite_text(), request_text("REGISTER"), request_text("OPTIONS")};
    for (const Machine &m : machines())
        for (const transition_t &row : m.rows)
            for (txn_kind_t kind = TXN_INVITE_CLIENT; kind <= TXN_NONINVITE_SERVER; ++kind) {
                // States are numbered five to a kind, in the order of the kinds, so the division
                // gives the row's own kind: state 7 gives 1, the second kind. That pairing is the
                // ordinary use and is skipped.
                if (kind == row.state / 5) continue;
                rec.clear();
                sip_message_t *first = parse(texts[kind]);
                transaction_t *t = nullptr;
                ASSERT_EQ(transaction_init(&t, kind, stack, first), 0);
                release(first);
                // Forces a state number that belongs to the row's kind, not to the transaction's
                // own.
                transaction_set_state(t, row.state);
                // A message of the row's event type (timer rows carry none).
                sip_event_t *event = event_new_timer(row.type, t->id);
                if (row.type >= EVT_RCV_INVITE && row.type <= EVT_SND_3456XX) {
                    // The last test needs no upper limit, because the enclosing condition already
                    // stops at EVT_SND_3456XX.
                    const bool response = row.type == EVT_RCV_1XX || row.type == EVT_RCV_2XX ||
                                          row.type == EVT_RCV_3456XX || row.type >= EVT_SND_1XX;
                    // One status stands for each response class. For a request row the value falls
                    // through to 486 and is not used.
                    const char *status = row.type == EVT_RCV_1XX || row.type == EVT_SND_1XX   ? "180"
                                         : row.type == EVT_RCV_2XX || row.type == EVT_SND_2XX ? "200"
                                                                                               : "486";
                    // The event keeps the row's type whatever the text says: request rows all get
                    // an INVITE, even those for an ACK.
                    event->message = parse(response ? response_text(status, "INVITE") : invite_text());
                }
                // Called directly instead of through transition_find, which would not pair this
                // state with a transaction of another kind.
                row.action(t, event);
                release(event);  // whatever the action did not take
                // All combinations share one stack, so whatever this one left there is cleared
                // before the next.
                free_all(stack);
            }
}

}  // namespace
}  // namespace fsmtest
