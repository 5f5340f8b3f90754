// Events: classification, the constructors and event_parse.
#include "core_fixture.h"

#include <cstring>

namespace kestrum::test {
namespace {

// A message with only a start line, as the classifiers read it.
sip_message_t *start_line(const char *method, const char *status) {
    sip_message_t *msg = nullptr;
    // EXPECT rather than ASSERT, because the fatal gtest macros can be used only in functions that
    // return void.
    EXPECT_EQ(message_init(&msg), 0);
    msg->sip_method = com_strdup(method, 0, 0);
    msg->status_code = com_strdup(status, 0, 0);
    return msg;
}

// Takes two steps: message_free releases what the message holds, com_free then releases the
// message block itself. The order matters, since the first call still reads the block.
void release(sip_message_t *msg) {
    message_free(msg);
    com_free(msg);
}

class EventTest : public CoreTest {};

TEST_F(EventTest, ClassifiesByMethodPrefixAndFirstStatusCharacter) {
    struct {
        const char *method;
        const char *status;
        event_type_t incoming;
    } cases[] = {
        {"INVITE", nullptr, EVT_RCV_INVITE},  {"INVITEX", nullptr, EVT_RCV_INVITE},
        {"ACK", nullptr, EVT_RCV_ACK},        {"ACKX", nullptr, EVT_RCV_ACK},
        {"invite", nullptr, EVT_RCV_REQUEST}, {"INV", nullptr, EVT_RCV_REQUEST},
        {"OPTIONS", nullptr, EVT_RCV_REQUEST}, {"BYE", nullptr, EVT_RCV_REQUEST},
        {nullptr, "100", EVT_RCV_1XX},        {nullptr, "180", EVT_RCV_1XX},
        {nullptr, "200", EVT_RCV_2XX},        {nullptr, "299", EVT_RCV_2XX},
        {nullptr, "302", EVT_RCV_3456XX},     {nullptr, "486", EVT_RCV_3456XX},
        {nullptr, "503", EVT_RCV_3456XX},     {nullptr, "603", EVT_RCV_3456XX},
        {nullptr, "0", EVT_RCV_3456XX},       {nullptr, "", EVT_RCV_3456XX},
        {"INVITE", "200", EVT_RCV_2XX},  // a status text makes it a response
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sip_message_t *msg = start_line(cases[i].method, cases[i].status);
        EXPECT_EQ(event_type_incoming(msg), cases[i].incoming) << "case " << i;
        // The outgoing types lie six above their incoming counterparts in event_type_t, so one
        // column of the table serves both directions. For "180" the incoming type is EVT_RCV_1XX
        // and the outgoing one EVT_RCV_1XX + 6, which is EVT_SND_1XX. Inserting an enumerator on
        // one side alone breaks this sum.
        EXPECT_EQ(event_type_outgoing(msg), cases[i].incoming + 6) << "case " << i;
        release(msg);
    }
}

TEST_F(EventTest, TimerConstructorFillsEveryField) {
    sip_event_t *event = event_new_timer(EVT_TIMER_B, 7);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, EVT_TIMER_B);
    EXPECT_EQ(event->transaction_id, 7);
    // The value -1 means no table and no slot yet, since 0 is a valid slot number. A timer event
    // names its transaction by id alone.
    EXPECT_EQ(event->table_kind, -1);
    EXPECT_EQ(event->slot, -1);
    EXPECT_EQ(event->message, nullptr);
    EXPECT_EQ(event->reserved, 0);
    com_free(event);
}

TEST_F(EventTest, MessageConstructorsOwnTheirMessageAndClassifyIt) {
    sip_message_t *msg = start_line(nullptr, "180");
    sip_event_t *in = event_new_incoming(msg);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->type, EVT_RCV_1XX);
    EXPECT_EQ(in->transaction_id, 0);
    EXPECT_EQ(in->message, msg);
    // Detaches the message before the event block is freed, so that the same msg can go into the
    // outgoing event below. After this line the test owns msg again, until event_new_outgoing
    // takes it.
    in->message = nullptr;
    com_free(in);

    sip_event_t *out = event_new_outgoing(msg);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->type, EVT_SND_1XX);
    drop(out);  // releases the message with the event

    EXPECT_EQ(event_new_incoming(nullptr), nullptr);
    EXPECT_EQ(event_new_outgoing(nullptr), nullptr);
}

TEST_F(EventTest, ParseGivesAClassifiedIncomingEvent) {
    struct {
        std::string text;
        event_type_t type;
    } cases[] = {
        {Req{.method = "INVITE"}.text(), EVT_RCV_INVITE},
        {Req{.method = "ACK"}.text(), EVT_RCV_ACK},
        {Req{.method = "OPTIONS"}.text(), EVT_RCV_REQUEST},
        {Resp{.status = "200"}.text(), EVT_RCV_2XX},
        {Resp{.status = "100"}.text(), EVT_RCV_1XX},
        {Resp{.status = "486"}.text(), EVT_RCV_3456XX},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sip_event_t *event = event_parse(cases[i].text.c_str());
        ASSERT_NE(event, nullptr) << "case " << i;
        EXPECT_EQ(event->type, cases[i].type) << "case " << i;
        EXPECT_EQ(event->transaction_id, 0);
        EXPECT_EQ(event->table_kind, -1);
        EXPECT_EQ(event->slot, -1);
        // These two are fatal checks because the next line reads through the message pointer, and
        // a parsed event without CSeq could not be looked up later.
        ASSERT_NE(event->message, nullptr);
        ASSERT_NE(event->message->cseq, nullptr);
        drop(event);
    }
}

TEST_F(EventTest, ParseOfBadTextLeavesNothingAllocated) {
    // The samples stop the parser at different depths: no text, a lone word, a version without
    // status, a method without URI, and control bytes.
    const char *bad[] = {"", "hello", "SIP/2.0\r\n\r\n", "INVITE\r\n\r\n", "\x01\x02\x03"};
    for (const char *text : bad) EXPECT_EQ(event_parse(text), nullptr) << text;
    EXPECT_EQ(event_parse(nullptr), nullptr);
    // The fixture's leak check proves the partly built messages were released.
}

TEST_F(EventTest, ConstructorsSurviveEveryAllocationFailure) {
    const std::string text = Req{.method = "INVITE"}.text();
    bool done = false;
    // Fails one allocation further on in each round: with n = 0 the first allocation fails, with n
    // = 1 the second, until n reaches the number event_parse needs and an event comes back. The
    // limit of 1000 ends the loop if that never happens, and the check of done below then reports
    // it.
    for (long n = 0; !done && n < 1000; ++n) {
        const std::size_t before = com_live_blocks();
        com_fail_after(n);
        sip_event_t *event = event_parse(text.c_str());
        // Switches the failure off before any check runs, so that neither gtest nor drop works
        // under it.
        com_fail_after(-1);
        if (event != nullptr) {
            EXPECT_EQ(event->type, EVT_RCV_INVITE);
            drop(event);
            done = true;
        }
        EXPECT_EQ(com_live_blocks(), before) << "n = " << n;
    }
    EXPECT_TRUE(done);

    sip_message_t *msg = start_line("BYE", nullptr);
    // Armed again before each constructor call, so that it is the first allocation of that
    // constructor which fails.
    com_fail_after(0);
    EXPECT_EQ(event_new_incoming(msg), nullptr);
    com_fail_after(0);
    EXPECT_EQ(event_new_outgoing(msg), nullptr);
    com_fail_after(0);
    EXPECT_EQ(event_new_timer(EVT_TIMER_A, 1), nullptr);
    com_fail_after(-1);
    release(msg);  // still the caller's after the failed constructors
}

}  // namespace
}  // namespace kestrum::test
