// Transaction lookup: the table chosen for each message, the Call-ID keys,
// the server and client matching rules, lookup by id and creation.
#include "core_fixture.h"

#include <cstring>

namespace kestrum::test {
namespace {

// Adds two helpers to the core fixture: find runs an incoming text through the stack's lookup, and
// respond gives a transaction the last response on which the ACK rules depend.
class LookupTest : public CoreTest {
protected:
    // The transaction an incoming message text finds, or NULL.
    transaction_t *find(const std::string &text) {
        sip_event_t *event = incoming(text);
        // A text that gives no event also yields nullptr, the same answer as a lookup without a
        // match.
        if (event == nullptr) return nullptr;
        transaction_t *t = stack_find_transaction(stack, event);
        // stack_find_transaction neither queues nor keeps the event, so it is released here. The
        // returned pointer belongs to the stack's table and stays usable.
        drop(event);
        return t;
    }
    void respond(transaction_t *t, const Resp &resp) {
        sip_event_t *event = incoming(resp.text());
        // A fatal check in a helper leaves only the helper. The calling test goes on with the old
        // last response.
        ASSERT_NE(event, nullptr);
        transaction_set_last_response(t, event->message);
        // Frees just the event block, because the message now belongs to the transaction as its
        // last response. Calling drop here would release that message too and leave the
        // transaction with a dangling pointer.
        com_free(event);
    }
};

// Appended to the From header by the marked cases below. The expected results are the same with
// and without it, so the marker must not change whether a request matches.
const char marker[] = ";kestrum=kestrumsipstack";

TEST_F(LookupTest, ServerRulesTableOfCases) {
    // One INVITE server transaction with a magic-cookie branch and no To tag.
    const Req invite{.method = "INVITE"};
    // One transaction serves the whole table. A case can therefore differ from the original
    // request in just the field it names, and a miss can be put down to that field.
    transaction_t *t = make(TXN_INVITE_SERVER, invite.text());
    ASSERT_NE(t, nullptr);
    // Works on a copy of invite, so that changes made for one case do not leak into the next.
    auto with = [&](auto change) {
        Req r = invite;
        change(r);
        return r.text();
    };
    // The last response decides how an ACK is judged. After the 486 the ACK must carry the branch
    // of the INVITE. After the 200 it may come with a new branch and another Via host, and is then
    // matched by Call-ID, CSeq number, From tag and To tag instead.
    const Resp busy{.status = "486", .cseq_method = "INVITE"};
    const Resp ok{.status = "200", .cseq_method = "INVITE"};
    // Turns a copy of the INVITE into its ACK. The To tag is added although the transaction has
    // none, as the tag comes from the answering side. The cases for the 200 show that an ACK is
    // found with this tag and without it.
    auto ack = [&](Req &r) {
        r.method = "ACK";
        r.to_tag = "a6c85cf";
    };
    struct {
        const char *what;
        const Resp *last_response;
        std::string text;
        bool found;
    } cases[] = {
        {"retransmission", nullptr, invite.text(), true},
        {"marked retransmission", nullptr, with([](Req &r) { r.from_extra = marker; }), true},
        {"other Call-ID number", nullptr, with([](Req &r) { r.call_id = "9999@pc33.atlanta.com"; }), false},
        {"marked, other Call-ID number", nullptr,
         with([](Req &r) { r.call_id = "9999@pc33.atlanta.com"; r.from_extra = marker; }), false},
        {"other Call-ID host", nullptr, with([](Req &r) { r.call_id = "1234@elsewhere.com"; }), false},
        {"other branch, same length", nullptr, with([](Req &r) { r.branch = "z9hG4bK776asdhdX"; }), false},
        {"branch of another length", nullptr, with([](Req &r) { r.branch = "z9hG4bK776asdhds1"; }), false},
        {"request without branch", nullptr, with([](Req &r) { r.branch = ""; }), false},
        {"sent-by on one side only", nullptr, with([](Req &r) { r.via_extra = ";sent-by=pc33"; }), false},
        {"other method, same branch", nullptr, with([](Req &r) { r.cseq_method = "BYE"; r.method = "BYE"; }), false},
        {"ACK for a 486, same branch", &busy, with(ack), true},
        {"ACK for a 486, other branch", &busy, with([&](Req &r) { ack(r); r.branch = "z9hG4bK776asdhdY"; }), false},
        {"ACK for a 200, new branch and Via", &ok,
         with([&](Req &r) { ack(r); r.branch = "z9hG4bKnewbranch42"; r.via_host = "proxy.example.com"; }), true},
        {"ACK for a 200 without To tag", &ok, with([&](Req &r) { ack(r); r.to_tag = ""; r.branch = "z9hG4bKx"; }),
         true},
        {"ACK for a 200, other From tag", &ok, with([&](Req &r) { ack(r); r.from_tag = "999"; r.branch = "z9hG4bKx"; }),
         false},
        {"ACK for a 200, other CSeq number", &ok,
         with([&](Req &r) { ack(r); r.cseq_number = "2"; r.branch = "z9hG4bKx"; }), false},
        {"ACK for a 200, other Call-ID host", &ok,
         with([&](Req &r) { ack(r); r.call_id = "1234@other.com"; r.branch = "z9hG4bKx"; }), false},
    };
    for (const auto &c : cases) {
        // Set anew in each round, because the transaction is shared: an ACK case placed after a
        // 200 would otherwise be judged by the response of the case before it.
        if (c.last_response != nullptr) respond(t, *c.last_response);
        else transaction_set_last_response(t, nullptr);
        EXPECT_EQ(find(c.text), c.found ? t : nullptr) << c.what;
    }
}

TEST_F(LookupTest, ServerRulesWithToTagAndSentBy) {
    // A transaction whose To has a tag: an ACK for a 2xx must carry the same tag.
    transaction_t *t = make(TXN_INVITE_SERVER, Req{.method = "INVITE", .to_tag = "known"}.text());
    ASSERT_NE(t, nullptr);
    // The 200 makes the tag comparison count. The ACK below has a branch of its own, so the branch
    // cannot produce the match.
    respond(t, Resp{.status = "200", .cseq_method = "INVITE", .to_tag = "known"});
    Req ack{.method = "ACK", .branch = "z9hG4bKother", .to_tag = "known"};
    EXPECT_EQ(find(ack.text()), t);
    ack.to_tag = "unknown";
    EXPECT_EQ(find(ack.text()), nullptr);
    // An empty tag leaves the parameter out of the header. With a tag stored in the transaction,
    // an ACK without one is refused just like an ACK with a wrong one.
    ack.to_tag = "";
    EXPECT_EQ(find(ack.text()), nullptr);

    // sent-by on both Vias: equal values pass, others do not.
    transaction_t *s = make(TXN_NONINVITE_SERVER, Req{.call_id = "555@x", .via_extra = ";sent-by=a"}.text());
    // Uses the Call-ID 555@x, so that the first transaction is no candidate for the two lookups
    // that follow.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(find(Req{.call_id = "555@x", .via_extra = ";sent-by=a"}.text()), s);
    EXPECT_EQ(find(Req{.call_id = "555@x", .via_extra = ";sent-by=b"}.text()), nullptr);
}

// Removes the header line that starts with name (e.g. "To:") from message text.
std::string without_header(std::string text, const std::string &name) {
    // Looks for the name directly after a line break, so that "To:" inside another header's value
    // is not taken for the header. The start line has no break before it and can never be removed.
    const std::size_t at = text.find("\r\n" + name);
    // Erases the break before the header and the header's text, but keeps the break after it, so
    // the remaining lines stay separated. In "A\r\nTo: x\r\nB" the match is at 1 and the search
    // from 3 finds the next break at 8, so 7 characters go and "A\r\nB" remains.
    if (at != std::string::npos) text.erase(at, text.find("\r\n", at + 2) - at);
    return text;
}

TEST_F(LookupTest, AMissingHeaderNeverMatches) {
    // An INVITE server transaction without To tag whose last response is a 200: the ACK for it
    // is judged by the RFC 2543 rules, where a missing header on either side is no match.
    const Req ack{.method = "ACK", .branch = "z9hG4bKack2xx", .to_tag = "a6c85cf"};
    struct {
        const char *what;
        std::string text;
        bool clear_transaction_to;
        bool found;
    } cases[] = {
        {"the ACK", ack.text(), false, true},
        {"the ACK without To", without_header(ack.text(), "To:"), false, false},
        {"the ACK without From", without_header(ack.text(), "From:"), false, false},
        {"the ACK, transaction without To", ack.text(), true, false},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh transaction, since one of them strips the To header. An older
        // transaction with the same Call-ID must also be gone, or it could answer in place of the
        // new one.
        transaction_t *t = make(TXN_INVITE_SERVER, Req{.method = "INVITE"}.text());
        ASSERT_NE(t, nullptr);
        respond(t, Resp{.status = "200", .cseq_method = "INVITE"});
        if (c.clear_transaction_to) {
            // Setting a null header reports -1, yet the transaction is left without its To. The
            // case relies on that effect, not on the return value.
            EXPECT_EQ(transaction_set_to(t, nullptr), -1);
        }
        EXPECT_EQ(find(c.text), c.found ? t : nullptr) << c.what;
        // transaction_free takes the transaction out of the stack and releases its contents,
        // com_free then releases the block. The next case so starts with an empty table.
        transaction_free(t);
        com_free(t);
    }
}

TEST_F(LookupTest, Rfc2543RulesWithoutMagicCookie) {
    const Req base{.call_id = "777@old.example.com", .branch = "oldstyle1"};
    transaction_t *t = make(TXN_NONINVITE_SERVER, base.text());
    // A second transaction, with another Call-ID and no branch at all. It shows that a missing
    // branch is accepted when it is missing on both sides.
    const Req bare{.call_id = "888@old.example.com", .branch = ""};
    transaction_t *u = make(TXN_NONINVITE_SERVER, bare.text());
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    // Takes the request by value, so that either base or bare can be the starting point without
    // being changed.
    auto with = [](Req r, auto change) {
        change(r);
        return r.text();
    };
    struct {
        const char *what;
        std::string text;
        transaction_t *expected;
    } cases[] = {
        {"same request", base.text(), t},
        {"same request, no branch at all", bare.text(), u},
        {"branch on one side only", with(bare, [](Req &r) { r.branch = "oldstyle1"; }), nullptr},
        {"other Via host", with(base, [](Req &r) { r.via_host = "elsewhere"; }), nullptr},
        {"other Via parameter", with(base, [](Req &r) { r.via_extra = ";received=10.0.0.1"; }), nullptr},
        {"CSeq 01 against 1", with(base, [](Req &r) { r.cseq_number = "01"; }), nullptr},
        {"To tag added", with(base, [](Req &r) { r.to_tag = "x"; }), nullptr},
        {"From tag changed", with(base, [](Req &r) { r.from_tag = "x"; }), nullptr},
        // Without the magic cookie a branch of the same length passes the branch step, and the
        // whole top Via (which carries the branch text) decides.
        {"other branch of the same length", with(base, [](Req &r) { r.branch = "oldstyle2"; }), nullptr},
    };
    // Without the magic cookie the headers are compared as text. That is why CSeq "01" does not
    // equal "1", and why a changed Via host or one more Via parameter is enough for a miss.
    for (const auto &c : cases) EXPECT_EQ(find(c.text), c.expected) << c.what;
}

TEST_F(LookupTest, ResponsesFindTheirClientTransaction) {
    sip_event_t *invite = outgoing(Req{.method = "INVITE"}.text());
    // Created through the stack and not through the fixture's make, so that the test also covers
    // the choice of the client kind from the event.
    transaction_t *ic = stack_create_transaction(stack, invite);
    sip_event_t *bye = outgoing(Req{.method = "BYE"}.text());
    transaction_t *nc = stack_create_transaction(stack, bye);
    ASSERT_NE(ic, nullptr);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(ic->kind, TXN_INVITE_CLIENT);
    EXPECT_EQ(nc->kind, TXN_NONINVITE_CLIENT);
    // The events go away before the first lookup, so the transactions must answer from data of
    // their own and not from the messages they were created from.
    drop(invite);
    drop(bye);
    struct {
        const char *what;
        Resp resp;
        transaction_t *expected;
    } cases[] = {
        {"200 for the INVITE", Resp{.status = "200", .cseq_method = "INVITE"}, ic},
        {"180 for the INVITE", Resp{.status = "180", .cseq_method = "INVITE"}, ic},
        {"486 for the INVITE", Resp{.status = "486", .cseq_method = "INVITE"}, ic},
        {"200 for the BYE", Resp{.status = "200", .cseq_method = "BYE"}, nc},
        {"200 for a CANCEL", Resp{.status = "200", .cseq_method = "CANCEL"}, nullptr},
        {"other branch", Resp{.status = "200", .branch = "z9hG4bK776asdhdZ", .cseq_method = "INVITE"}, nullptr},
        {"no branch", Resp{.status = "200", .branch = "", .cseq_method = "INVITE"}, nullptr},
        {"no Via", Resp{.status = "200", .cseq_method = "INVITE", .with_via = false}, nullptr},
        {"other Call-ID", Resp{.status = "200", .call_id = "1@pc33.atlanta.com", .cseq_method = "INVITE"}, nullptr},
    };
    // Both client transactions share Call-ID and branch, so the CSeq method has to tell them
    // apart. A 200 for CANCEL is looked up among the non-INVITE clients, meets the BYE transaction
    // there with an equal branch, and is still refused for its method.
    for (const auto &c : cases) EXPECT_EQ(find(c.resp.text()), c.expected) << c.what;
    // The client rules do not apply to server transactions and vice versa.
    sip_event_t *resp = incoming(Resp{.cseq_method = "INVITE"}.text());
    // The match functions return 0 for a match and -1 otherwise, which also covers a transaction
    // of the wrong side and null arguments.
    EXPECT_EQ(transaction_match_response(ic, resp->message), 0);
    EXPECT_EQ(transaction_match_request(ic, resp->message), -1);
    EXPECT_EQ(transaction_match_response(nullptr, resp->message), -1);
    EXPECT_EQ(transaction_match_response(ic, nullptr), -1);
    drop(resp);
}

TEST_F(LookupTest, MessagesOfAnyPeerFindTheirTransactionsByCallId) {
    // Call-IDs as other user agents make them: no leading digits, a host part.
    const std::string call_id = "a84b4c76e66710@pc33.atlanta.com";
    transaction_t *is = make(TXN_INVITE_SERVER, Req{.method = "INVITE", .call_id = call_id}.text());
    ASSERT_NE(is, nullptr);
    // The Call-ID starts with a letter, so the key must not depend on leading digits.
    EXPECT_EQ(find(Req{.method = "INVITE", .call_id = call_id}.text()), is);
    // A 486 keeps the ACK under the branch rule. The ACK below leaves the branch at its default,
    // the same as in the INVITE, and is found by it.
    respond(is, Resp{.status = "486", .call_id = call_id, .cseq_method = "INVITE"});
    EXPECT_EQ(find(Req{.method = "ACK", .call_id = call_id, .to_tag = "a6c85cf"}.text()), is);

    // The opposite form: fifteen leading digits, more than a 32-bit integer can hold. The request
    // and its response must still arrive at the same key.
    sip_event_t *request = outgoing(Req{.method = "REGISTER", .call_id = "843817637684230@998sdasdh09"}.text());
    transaction_t *nc = stack_create_transaction(stack, request);
    drop(request);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(find(Resp{.call_id = "843817637684230@998sdasdh09", .cseq_method = "REGISTER"}.text()), nc);
    // A transaction with a numeric Call-ID or a host part is not found by a message without them.
    EXPECT_EQ(find(Req{.method = "INVITE", .call_id = "a84b4c76e66710"}.text()), nullptr);
}

TEST_F(LookupTest, LongCallIdHostsAreCutTheSameWayOnBothSides) {
    // The host has 53 characters: 51 times "a" and then "bc". The two characters past the cut are
    // the ones in which the second lookup differs, with "zz" in their place.
    const std::string call_id = "31@" + std::string(51, 'a') + "bc";
    transaction_t *t = make(TXN_NONINVITE_SERVER, Req{.call_id = call_id}.text());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(find(Req{.call_id = call_id}.text()), t);
    // Hosts equal in their first 51 characters share the key; the full Call-ID comparison of the
    // RFC 2543 rules is not reached with a magic-cookie branch, so the branch decides.
    EXPECT_EQ(find(Req{.call_id = "31@" + std::string(51, 'a') + "zz", .branch = "z9hG4bKother1234"}.text()), nullptr);
}

TEST_F(LookupTest, EachMessageKindSearchesItsOwnTable) {
    // Four transactions of four kinds, all made from messages with one Call-ID, branch and CSeq number.
    transaction_t *ic = make(TXN_INVITE_CLIENT, Req{.method = "INVITE"}.text());
    transaction_t *is = make(TXN_INVITE_SERVER, Req{.method = "INVITE"}.text());
    transaction_t *nc = make(TXN_NONINVITE_CLIENT, Req{.method = "BYE"}.text());
    transaction_t *ns = make(TXN_NONINVITE_SERVER, Req{.method = "BYE"}.text());
    // Checked together before use, because the cases below read the ids of these transactions.
    ASSERT_TRUE(ic && is && nc && ns);
    EXPECT_EQ(find(Resp{.status = "200", .cseq_method = "INVITE"}.text()), ic);
    EXPECT_EQ(find(Resp{.status = "200", .cseq_method = "BYE"}.text()), nc);
    EXPECT_EQ(find(Req{.method = "INVITE"}.text()), is);
    EXPECT_EQ(find(Req{.method = "BYE"}.text()), ns);
    // The ACK searches the INVITE server table although its own method is not INVITE. With a 486
    // as last response, the equal branch then makes the match.
    respond(is, Resp{.status = "486", .cseq_method = "INVITE"});
    EXPECT_EQ(find(Req{.method = "ACK", .to_tag = "a6c85cf"}.text()), is);

    // Messages to send are found by id alone, in the table of their side and CSeq family.
    struct {
        std::string text;
        // The id written into the event before the lookup. An id from another table finds nothing:
        // the INVITE server's id in a 200 for BYE is searched among the non-INVITE servers. Id 0
        // is what new events carry and belongs to no transaction.
        int32_t id;
        transaction_t *expected;
    } cases[] = {
        {Resp{.status = "180", .cseq_method = "INVITE"}.text(), is->id, is},
        {Resp{.status = "200", .cseq_method = "BYE"}.text(), ns->id, ns},
        {Resp{.status = "200", .cseq_method = "BYE"}.text(), is->id, nullptr},
        {Req{.method = "INVITE"}.text(), ic->id, ic},
        {Req{.method = "ACK"}.text(), ic->id, ic},
        {Req{.method = "BYE"}.text(), nc->id, nc},
        {Req{.method = "BYE"}.text(), 0, nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sip_event_t *event = outgoing(cases[i].text);
        // The constructors leave the id at 0, so it is set by hand here, as the sender of a
        // message has to do.
        event->transaction_id = cases[i].id;
        EXPECT_EQ(stack_find_transaction(stack, event), cases[i].expected) << "case " << i;
        drop(event);
    }
}

TEST_F(LookupTest, AddEventStampsAndQueuesOnlyWhenFound) {
    transaction_t *ns = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_NE(ns, nullptr);
    sip_event_t *repeat = incoming(Req{}.text());
    // A retransmission of the request that made ns. On success the event is stamped with id, slot
    // and table and goes to the transaction's queue, so the test must not drop it before it has
    // been drained.
    ASSERT_EQ(stack_add_event(stack, repeat), 0);
    EXPECT_EQ(repeat->transaction_id, ns->id);
    EXPECT_EQ(repeat->slot, ns->slot);
    EXPECT_EQ(repeat->table_kind, TXN_NONINVITE_SERVER);
    std::vector<sip_event_t *> queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], repeat);
    // Draining hands the events back to the test, which then has to release them.
    drop(repeat);

    sip_event_t *stranger = incoming(Req{.call_id = "5@nowhere"}.text());
    // A failed call leaves the event's fields at their initial values and the ownership with the
    // caller, which is why stranger can be used again below.
    EXPECT_EQ(stack_add_event(stack, stranger), -1);
    EXPECT_EQ(stranger->transaction_id, 0);
    EXPECT_EQ(stranger->slot, -1);
    EXPECT_EQ(stranger->table_kind, -1);
    EXPECT_TRUE(drain().empty());
    // Not message events, or without CSeq: never found.
    sip_event_t *timer = event_new_timer(EVT_TIMER_J, ns->id);
    EXPECT_EQ(stack_add_event(stack, timer), -1);
    com_free(timer);
    EXPECT_EQ(stack_add_event(stack, nullptr), -1);
    EXPECT_EQ(stack_add_event(nullptr, stranger), -1);
    cseq_free(stranger->message->cseq);
    com_free(stranger->message->cseq);
    // Cleared after the manual release, so that drop does not free the CSeq a second time.
    stranger->message->cseq = nullptr;
    // Without CSeq neither the table nor the kind can be chosen, so both lookup and creation give
    // up instead of reading through the null pointer.
    EXPECT_EQ(stack_find_transaction(stack, stranger), nullptr);
    EXPECT_EQ(stack_create_transaction(stack, stranger), nullptr);
    drop(stranger);
}

TEST_F(LookupTest, LookupByIdReachesTheHighestSlot) {
    transaction_t *first = make(TXN_NONINVITE_SERVER, Req{}.text());
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->slot, 0);
    sip_event_t *event = outgoing(Resp{}.text());
    event->transaction_id = first->id;
    EXPECT_EQ(stack_find_transaction(stack, event), first);
    transaction_t *second = make(TXN_NONINVITE_SERVER, Req{.call_id = "2@b"}.text());
    // highest holds the index of the last used slot, not a count: with two transactions in slots 0
    // and 1 it is 1. A walk that stopped before this index would miss the second transaction.
    ASSERT_EQ(stack->highest[TXN_NONINVITE_SERVER], 1);
    event->transaction_id = second->id;
    EXPECT_EQ(stack_find_transaction(stack, event), second);
    // transaction_table_search walks no further than the highest index it is given.
    EXPECT_EQ(transaction_table_search(0, stack->tables[TXN_NONINVITE_SERVER], event), nullptr);
    // A bound beyond the end of the table is accepted too and gives the transaction in slot 1.
    EXPECT_EQ(transaction_table_search(TXN_TABLE_SIZE + 5, stack->tables[TXN_NONINVITE_SERVER], event), second);
    drop(event);
}

// RFC 4475 3.1.2.15 and 3.1.2.16: a CSeq method that is not the request method.
const char *const rfc4475_mismatch01 =
    "OPTIONS sip:user@example.com SIP/2.0\r\n"
    "To: sip:j.user@example.com\r\n"
    "From: sip:caller@example.net;tag=34525\r\n"
    "Max-Forwards: 6\r\n"
    "Call-ID: mismatch01.dj0234sxdfl3\r\n"
    "CSeq: 8 INVITE\r\n"
    "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\r\n"
    "l: 0\r\n"
    "\r\n";
// Unlike the first message this one has a method the stack does not know, and a body. The compact
// Content-Length "l: 138" is the exact size of the body with its line breaks, so a change to the
// body needs a new number here.
const char *const rfc4475_mismatch02 =
    "NEWMETHOD sip:user@example.com SIP/2.0\r\n"
    "To: sip:j.user@example.com\r\n"
    "From: sip:caller@example.net;tag=34525\r\n"
    "Max-Forwards: 6\r\n"
    "Call-ID: mismatch02.dj0234sxdfl3\r\n"
    "CSeq: 8 INVITE\r\n"
    "Contact: <sip:caller@host.example.net>\r\n"
    "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\r\n"
    "Content-Type: application/sdp\r\n"
    "l: 138\r\n"
    "\r\n"
    "v=0\r\n"
    "o=mhandley 29739 7272939 IN IP4 192.0.2.1\r\n"
    "c=IN IP4 192.0.2.1\r\n"
    "m=audio 49217 RTP/AVP 0 12\r\n"
    "m=video 3227 RTP/AVP 31\r\n"
    "a=rtpmap:31 LPC\r\n";

// A transaction is made only for a request whose first event its kind's idle
// state takes: anything else would hold its slot for ever (no notice, no timer).
TEST_F(LookupTest, CreateTransactionPicksTheKindOrRefuses) {
    struct {
        const char *name;
        std::string text;
        // Selects the event's direction: true builds an outgoing event and so a client
        // transaction, false an incoming one and a server transaction.
        bool send;
        txn_kind_t kind;  // -1: none
    } cases[] = {
        {"INVITE received", Req{.method = "INVITE"}.text(), false, TXN_INVITE_SERVER},
        {"OPTIONS received", Req{.method = "OPTIONS"}.text(), false, TXN_NONINVITE_SERVER},
        {"CANCEL received", Req{.method = "CANCEL"}.text(), false, TXN_NONINVITE_SERVER},
        {"INVITE to send", Req{.method = "INVITE"}.text(), true, TXN_INVITE_CLIENT},
        {"REGISTER to send", Req{.method = "REGISTER"}.text(), true, TXN_NONINVITE_CLIENT},
        {"CANCEL to send", Req{.method = "CANCEL"}.text(), true, TXN_NONINVITE_CLIENT},
        {"response received", Resp{.status = "200"}.text(), false, -1},
        {"response to send", Resp{.status = "200"}.text(), true, -1},
        // An ACK starts no transaction of either side: no idle state takes it.
        {"ACK received", Req{.method = "ACK"}.text(), false, -1},
        {"ACK to send", Req{.method = "ACK"}.text(), true, -1},
        // RFC 3261 8.1.1.7: the CSeq method is the request method.
        {"OPTIONS with CSeq INVITE", Req{.method = "OPTIONS", .cseq_method = "INVITE"}.text(), false, -1},
        {"INVITE with CSeq OPTIONS", Req{.method = "INVITE", .cseq_method = "OPTIONS"}.text(), false, -1},
        {"ACK with CSeq INVITE", Req{.method = "ACK", .cseq_method = "INVITE"}.text(), false, -1},
        {"CANCEL with CSeq INVITE", Req{.method = "CANCEL", .cseq_method = "INVITE"}.text(), false, -1},
        {"BYE with CSeq bye", Req{.method = "BYE", .cseq_method = "bye"}.text(), false, -1},
        {"INVITE to send with CSeq BYE", Req{.method = "INVITE", .cseq_method = "BYE"}.text(), true, -1},
        {"BYE to send with CSeq INVITE", Req{.method = "BYE", .cseq_method = "INVITE"}.text(), true, -1},
        {"RFC 4475 mismatch01", rfc4475_mismatch01, false, -1},
        {"RFC 4475 mismatch02", rfc4475_mismatch02, false, -1},
        // Typed as an INVITE by its prefix, yet of the non-INVITE kind by its CSeq.
        {"INVITEX received", Req{.method = "INVITEX"}.text(), false, -1},
        {"INVITEX to send", Req{.method = "INVITEX"}.text(), true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Two counts are taken: this one before the event exists, to show at the end that the
        // round leaves nothing behind, and with_event after it, to show that a refusal allocates
        // nothing.
        const std::size_t blocks = com_live_blocks();
        sip_event_t *event = c.send ? outgoing(c.text) : incoming(c.text);
        ASSERT_NE(event, nullptr);
        const std::size_t with_event = com_live_blocks();
        transaction_t *t = stack_create_transaction(stack, event);
        if (c.kind < 0) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(event->transaction_id, 0);
            EXPECT_EQ(com_live_blocks(), with_event) << "a refusal allocates nothing";
            // Looking at slot 0 is enough. Earlier rounds have freed their transactions and a new
            // one takes the lowest free slot, so a transaction made by mistake would sit there.
            for (int k = 0; k < TXN_KIND_COUNT; ++k) EXPECT_EQ(stack->tables[k][0], nullptr);
        } else {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->kind, c.kind);
            // Creation writes the new id into the event, so the event can be tied to its
            // transaction without another lookup. In the refused cases the id stays 0.
            EXPECT_EQ(event->transaction_id, t->id);
            EXPECT_EQ(stack->tables[c.kind][t->slot], t);
            // Empties the table again. The check of slot 0 in later rounds depends on it.
            transaction_free(t);
            com_free(t);
        }
        EXPECT_TRUE(drain().empty()) << "creation queues nothing";
        drop(event);
        EXPECT_EQ(com_live_blocks(), blocks);
    }
}

// ---- the header comparisons -------------------------------------------------

sip_from_t *from_of(const char *text) {
    sip_from_t *f = nullptr;
    from_init(&f);
    // The text is added to the failure message, as the helper is called from many places. The
    // header is returned even after a failed parse, and the caller has to release it.
    EXPECT_EQ(from_parse(f, text), 0) << text;
    return f;
}
// Overload for the parsed headers, in the same two steps as for a message: contents first, then
// the block.
void release(sip_from_t *f) {
    from_free(f);
    com_free(f);
}

TEST_F(LookupTest, HeaderComparisons) {
    struct CallIds {
        const char *a, *b;
        int expected;
    } call_ids[] = {
        {"1234@host", "1234@host", 0}, {"1234@host", "1234@Host", -1}, {"1234", "1234", 0},
        {"1234", "1234@host", -1},     {"1234@host", "1235@host", -1},
    };
    for (const auto &c : call_ids) {
        sip_call_id_t *a = nullptr, *b = nullptr;
        call_id_init(&a);
        call_id_init(&b);
        ASSERT_EQ(call_id_parse(a, c.a), 0);
        ASSERT_EQ(call_id_parse(b, c.b), 0);
        // Compared with regard to case, host included, and a host on one side only is a mismatch.
        EXPECT_EQ(call_id_match(a, b), c.expected) << c.a << " / " << c.b;
        EXPECT_EQ(call_id_match(a, nullptr), -1);
        call_id_free(a);
        call_id_free(b);
        com_free(a);
        com_free(b);
    }

    struct {
        const char *a, *b;
        int expected;
    } cseqs[] = {
        {"1 INVITE", "1 INVITE", 0}, {"1 INVITE", "1 ACK", 0}, {"1 ACK", "1 INVITE", 0},
        {"1 BYE", "1 ACK", -1},      {"1 INVITE", "1 BYE", -1}, {"1 BYE", "1 BYE", 0},
        {"1 BYE", "01 BYE", -1},     {"1 BYE", "2 BYE", -1},
    };
    for (const auto &c : cseqs) {
        sip_cseq_t *a = nullptr, *b = nullptr;
        cseq_init(&a);
        cseq_init(&b);
        ASSERT_EQ(cseq_parse(a, c.a), 0);
        ASSERT_EQ(cseq_parse(b, c.b), 0);
        // INVITE and ACK count as the same method in either order, because the ACK for an INVITE
        // carries its CSeq number. Numbers are compared as text, so "01" differs from "1".
        EXPECT_EQ(cseq_match(a, b), c.expected) << c.a << " / " << c.b;
        cseq_free(a);
        cseq_free(b);
        com_free(a);
        com_free(b);
    }
    EXPECT_EQ(cseq_match(nullptr, nullptr), -1);

    struct {
        const char *a, *b;
        // Expected results of the two comparisons made on each pair. They are independent:
        // different tags do not affect the user result, and a different user parameter does not
        // affect the tag result.
        int tags, user;
    } headers[] = {
        {"<sip:a@h>", "<sip:a@h>", 0, 0},
        {"<sip:a@h>;tag=1", "<sip:a@h>;tag=1", 0, 0},
        {"<sip:a@h>;tag=1", "<sip:a@h>;tag=2", -1, 0},
        {"<sip:a@h>;tag=1", "<sip:a@h>", -1, 0},
        {"<sip:a@h>", "<sip:a@h>;tag=1", -1, 0},
        {"<sip:a@h>;USER=ab", "<sip:a@h>;USER=abc", 0, 0},
        {"<sip:a@h>;USER=abc", "<sip:a@h>;USER=ab", 0, -1},
        {"<sip:a@h>;USER=ab", "<sip:a@h>", 0, -1},
    };
    for (const auto &c : headers) {
        sip_from_t *a = from_of(c.a);
        sip_from_t *b = from_of(c.b);
        EXPECT_EQ(from_tag_match(a, b), c.tags) << c.a << " / " << c.b;
        // The same header objects serve as From and as To, and both tag comparisons must agree:
        // two absent tags match, one absent tag does not.
        EXPECT_EQ(to_tag_match(a, b), c.tags) << c.a << " / " << c.b;
        // The order of the arguments matters here: "ab" against "abc" matches, while "abc" against
        // "ab" does not.
        EXPECT_EQ(user_param_match(a, b), c.user) << c.a << " / " << c.b;
        release(a);
        release(b);
    }
    EXPECT_EQ(from_tag_match(nullptr, nullptr), -1);

    sip_from_t *alice = from_of("<sip:alice@atlanta.com>;tag=1");
    sip_from_t *alice2 = from_of("\"A\" <sip:alice@ATLANTA.com>;tag=1");
    sip_from_t *bob = from_of("<sip:bob@biloxi.com>");
    // The arguments are From and To of one message, then From and To of the other. alice2 differs
    // from alice by a display name and the case of the host, and neither prevents the match.
    EXPECT_EQ(from_to_match(alice, bob, alice2, bob), 0);
    EXPECT_EQ(from_to_match(alice, bob, bob, alice), -1);
    // A To missing on both sides is a mismatch, not an equality of two absent values.
    EXPECT_EQ(from_to_match(alice, nullptr, alice, nullptr), -1);
    release(alice);
    release(alice2);
    release(bob);

    struct {
        const char *a, *b;
        int expected;
    } vias[] = {
        {"SIP/2.0/UDP h:5060;branch=z9hG4bK1", "SIP/2.0/UDP h:5060;branch=z9hG4bK1", 0},
        {"SIP/2.0/UDP h:5060;branch=z9hG4bK1", "SIP/2.0/UDP h:5061;branch=z9hG4bK1", -1},
        {"SIP/2.0/UDP h:5060;branch=z9hG4bK1", "SIP/2.0/TCP h:5060;branch=z9hG4bK1", -1},
        {"SIP/2.0/UDP h;branch=z9hG4bK1;rport", "SIP/2.0/UDP h;branch=z9hG4bK1", -1},
    };
    for (const auto &c : vias) {
        sip_via_t *a = nullptr, *b = nullptr;
        via_init(&a);
        via_init(&b);
        ASSERT_EQ(via_parse(a, c.a), 0);
        ASSERT_EQ(via_parse(b, c.b), 0);
        // The whole Via has to agree. An equal branch does not make up for another port, another
        // transport or an additional parameter.
        EXPECT_EQ(via_match(a, b), c.expected) << c.a << " / " << c.b;
        via_free(a);
        via_free(b);
        com_free(a);
        com_free(b);
    }
    EXPECT_EQ(via_match(nullptr, nullptr), -1);
    // Vias that cannot be printed (no host) never match, not even two alike.
    sip_via_t *a = nullptr, *b = nullptr;
    // Initialised but never parsed, so both Vias are empty.
    via_init(&a);
    via_init(&b);
    EXPECT_EQ(via_match(a, b), -1);
    via_free(a);
    via_free(b);
    com_free(a);
    com_free(b);
}


// The stack's lookup goes through the table's index; it must answer exactly
// what the linear search of the same table answers, for duplicates (the
// lowest slot wins), RFC 2543 branches, ACKs for a 2xx and responses, also
// after slots are freed and refilled and registered transactions get a new
// Via or Call-ID.
TEST_F(LookupTest, IndexedLookupAgreesWithLinearSearch) {
    // The four branches with text are all 12 characters long, so a comparison of lengths cannot
    // tell them apart. Two have the magic cookie and two do not, and the empty one leaves the
    // branch out, so both sets of matching rules are used.
    const char *branches[] = {"z9hG4bKaaaa1", "z9hG4bKaaaa2", "xyzbranch001", "xyzbranch002", ""};
    // Chosen to overlap: one number with two hosts, one host with two numbers, and one number
    // without a host.
    const char *call_ids[] = {"1234@pc33.atlanta.com", "5678@pc33.atlanta.com", "1234@elsewhere.com", "1234"};
    const char *tags[] = {"", "a6c85cf"};
    // A fixed seed makes the run repeatable, so a reported failure shows up again with the same
    // messages.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        // A linear congruential generator; the unsigned arithmetic wraps at 32 bits by definition.
        // The result comes from the upper half, as the low bits of such a generator repeat
        // quickly. The first draw gives 54236, so next(2) is 0 and the first transaction is of an
        // INVITE kind. n must not be 0.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto random_request = [&](const char *method) {
        Req r{.method = method};
        r.branch = branches[next(5)];
        r.call_id = call_ids[next(4)];
        r.to_tag = tags[next(2)];
        return r;
    };
    std::vector<transaction_t *> made;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const bool invite = next(2) == 0;
            // About one transaction in three is a client.
            const bool client = next(3) == 0;
            const txn_kind_t kind = client ? (invite ? TXN_INVITE_CLIENT : TXN_NONINVITE_CLIENT)
                                           : (invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER);
            transaction_t *t = make(kind, random_request(invite ? "INVITE" : "OPTIONS").text());
            ASSERT_NE(t, nullptr);
            made.push_back(t);
            // Clients get no last response, as it matters for matching an ACK to a server
            // transaction.
            if (client) continue;
            // Leaves the INVITE servers in three states, with no last response, a 200 or a 486, so
            // that the ACKs meet both the branch rule and the rule for a 2xx.
            if (invite && next(2) == 0) respond(t, Resp{.status = next(2) ? "200" : "486", .cseq_method = "INVITE"});
        }
    };
    auto compare = [&](const std::string &text) {
        sip_event_t *event = incoming(text);
        ASSERT_NE(event, nullptr);
        const sip_message_t *msg = event->message;
        // ACK counts as INVITE here, as it searches the INVITE server table. The test holds for
        // the three methods used below; another non-INVITE method would need its own check.
        const bool invite = std::strcmp(msg->cseq->method, "OPTIONS") != 0;
        const txn_kind_t kind = msg->status_code != nullptr ? (invite ? TXN_INVITE_CLIENT : TXN_NONINVITE_CLIENT)
                                                            : (invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER);
        // Compares the pointers and not just whether something was found. With duplicates in the
        // table, the index must therefore return the very transaction the linear walk meets first.
        EXPECT_EQ(stack_find_transaction(stack, event),
                  transaction_table_search(stack->highest[kind], stack->tables[kind], event))
            << text;
        drop(event);
    };
    auto compare_all = [&] {
        for (int i = 0; i < 300; ++i) {
            static const char *methods[] = {"INVITE", "ACK", "OPTIONS"};
            // Each round sends one request and one response, so a call of compare_all makes 600
            // lookups.
            compare(random_request(methods[next(3)]).text());
            const char *method = next(2) ? "INVITE" : "OPTIONS";
            compare(Resp{.status = next(2) ? "180" : "200", .call_id = call_ids[next(4)], .branch = branches[next(5)],
                         .cseq_method = method}
                        .text());
        }
    };
    // Five branches, four Call-IDs and two tags give 40 header combinations, or 160 over the four
    // kinds. With 200 transactions some must be duplicates, which is what the lowest-slot rule
    // needs to be tested.
    add(200);
    compare_all();
    // Free every third transaction (their slots go back to the lowest-free rule), add new ones.
    for (std::size_t i = 0; i < made.size(); i += 3) {
        transaction_free(made[i]);
        com_free(made[i]);
        // Marks the entry as freed, so that the last loop skips it. Of the 200 transactions, those
        // at 0, 3, 6 and so on up to 198 go, 67 in total, and the 40 added next do not replace
        // them all. Gaps remain for the comparison.
        made[i] = nullptr;
    }
    add(40);
    compare_all();
    // New Vias and Call-IDs on registered transactions.
    for (transaction_t *t : made) {
        // The null test comes first, so a freed entry uses up no random number. About a quarter of
        // the remaining transactions get new headers.
        if (t == nullptr || next(4) != 0) continue;
        sip_event_t *event = incoming(random_request("OPTIONS").text());
        ASSERT_NE(event, nullptr);
        sip_via_t *via = nullptr;
        ASSERT_EQ(message_get_via(event->message, 0, &via), 0);
        // A registered transaction is filed in the index under its old headers, so both setters
        // have to move it. If a stale entry stayed behind, the indexed lookup would miss a
        // transaction that the linear search still finds.
        EXPECT_EQ(transaction_set_via(t, via), 0);
        EXPECT_EQ(transaction_set_call_id(t, event->message->call_id), 0);
        // Releases the message with the Via and the Call-ID just passed on, so the transaction
        // must not keep pointers into it.
        drop(event);
    }
    compare_all();
}

}  // namespace
}  // namespace kestrum::test
