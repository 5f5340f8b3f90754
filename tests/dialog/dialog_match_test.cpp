// Dialog matching (both directions) and updates: target refresh, route set,
// confirmation, remote tag and CSeq, with allocation failures in the updates.
#include <string>
#include <vector>

#include "dialog_test_util.h"

namespace kestrum::test {
namespace {

// Builds caller and callee dialogs from parsed messages, then checks which messages the two
// matchers accept and what the update functions change. A matching test lists From, To and Call-ID
// values with the expected result, 0 for a match and -1 for none, and run_cases turns each row
// into a parsed message. The update tests apply a message to a dialog and look at its state, route
// set, remote target, remote tag and CSeq numbers. sweep_update repeats an update on a new dialog
// for each allocation that can fail and compares the dialog with a snapshot taken before.
class DialogMatch : public LeakChecked {};

// Neither party header has a tag, so a test adds one with tagged or uses the bare text for a
// message without a tag.
const char *const kAlice = "\"Alice\" <sip:alice@atlanta.example.com>";
const char *const kBob = "<sip:bob@biloxi.example.com>";

std::string tagged(const char *party, const char *tag) { return std::string(party) + ";tag=" + tag; }

Dialog make_uac(const MessageText &text) {
    Message r = parse(text);
    dialog_t *d = nullptr;
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs. The caller then gets an empty holder, so each test checks it before use.
    if (!r || dialog_init_as_uac(&d, r.get()) != 0) ADD_FAILURE() << "caller dialog not made";
    return Dialog(d);
}

// A callee dialog for an INVITE from alice (From tag from_tag, or none when
// empty), answered with To tag "b".
Dialog make_uas(const char *from_tag) {
    MessageText q = request();
    q.from = from_tag[0] != '\0' ? tagged(kAlice, from_tag) : kAlice;
    MessageText r = response("200 OK");
    // Repeats the request's From, with or without its tag. The default response has From tag a,
    // which would contradict a request meant to have none.
    r.from = q.from;
    r.to = tagged(kBob, "b");
    Message req = parse(q);
    Message resp = parse(r);
    dialog_t *d = nullptr;
    if (!req || !resp || dialog_init_as_uas(&d, req.get(), resp.get()) != 0) ADD_FAILURE() << "callee dialog not made";
    return Dialog(d);
}

// One row of a matching table. from and to always replace the headers of the base message, while
// an empty call_id keeps the base message's own.
struct MatchCase {
    const char *name;
    std::string from;
    std::string to;
    std::string call_id;
    int expected;
};

// Runs each case against the matcher, once normally and once with the
// allocator failing: matching allocates nothing and never fails.
template <typename Match>
void run_cases(const dialog_t *d, const MessageText &base, const std::vector<MatchCase> &cases, Match match) {
    for (const auto &c : cases) {
        // A new copy for each row, so a Call-ID set by one row does not carry over to the next.
        MessageText m = base;
        m.from = c.from;
        m.to = c.to;
        if (!c.call_id.empty()) m.call_id = c.call_id;
        Message msg = parse(m);
        ASSERT_TRUE(msg) << c.name;
        EXPECT_EQ(match(d, msg.get()), c.expected) << c.name;
        // From here the first allocation fails. This has to come after the parse, which needs
        // memory, and is switched off again before the next row is parsed.
        com_fail_after(0);
        EXPECT_EQ(match(d, msg.get()), c.expected) << c.name << " (allocator failing)";
        com_fail_after(-1);
    }
}

TEST_F(DialogMatch, AsUacWithRemoteTag) {
    Dialog d = make_uac(response("200 OK"));  // local tag a, remote tag b
    ASSERT_TRUE(d);
    // The From tag is compared with local tag a and the To tag with remote tag b, both as exact
    // text, so B does not match b. The Call-ID is exact too, including the case of its host. Once
    // the tags agree the URIs do not count, so carol with tag a still matches.
    const std::vector<MatchCase> cases = {
        {"both tags", tagged(kAlice, "a"), tagged(kBob, "b"), "", 0},
        {"other To tag", tagged(kAlice, "a"), tagged(kBob, "c"), "", -1},
        {"To tag differs in case", tagged(kAlice, "a"), tagged(kBob, "B"), "", -1},
        {"other From tag", tagged(kAlice, "c"), tagged(kBob, "b"), "", -1},
        {"no From tag", kAlice, tagged(kBob, "b"), "", -1},
        {"no To tag", tagged(kAlice, "a"), kBob, "", -1},
        {"other Call-ID", tagged(kAlice, "a"), tagged(kBob, "b"), "43@pc33.atlanta.example.com", -1},
        {"Call-ID without host", tagged(kAlice, "a"), tagged(kBob, "b"), "42", -1},
        {"Call-ID host in other case", tagged(kAlice, "a"), tagged(kBob, "b"), "42@PC33.atlanta.example.com", -1},
        {"tags decide, not URIs", tagged("<sip:carol@c.example.com>", "a"), tagged(kBob, "b"), "", 0},
    };
    run_cases(d.get(), response("200 OK"), cases, dialog_match_as_uac);
}

TEST_F(DialogMatch, AsUacWithoutRemoteTag) {
    Dialog d = make_uac(response("200 OK"));
    ASSERT_TRUE(d);
    // The caller constructor refuses a response without a To tag, so a dialog without a remote tag
    // is reached by making a normal one and then updating it from an untagged response.
    Message untagged = parse([] {
        MessageText m = response("200 OK");
        m.to = kBob;
        return m;
    }());
    ASSERT_TRUE(untagged);
    ASSERT_EQ(dialog_update_tag_as_uac(d.get(), untagged.get()), 0);
    // The table below depends on this: with a remote tag still in place the tags would decide and
    // the party headers would not be compared.
    ASSERT_EQ(d->remote_tag, nullptr);
    // Without a remote tag the To and From URIs take over: user, host and port must agree, while
    // display names and the case of the host are ignored. The From tag must still equal local tag
    // a, so tag z fails even though the URIs are the same.
    const std::vector<MatchCase> cases = {
        {"same party headers", tagged(kAlice, "a"), kBob, "", 0},
        {"display name and host case ignored", tagged("<sip:alice@ATLANTA.example.com>", "a"),
         "\"Bob\" <sip:bob@Biloxi.Example.Com>", "", 0},
        {"other To user", tagged(kAlice, "a"), "<sip:carol@biloxi.example.com>", "", -1},
        {"other To port", tagged(kAlice, "a"), "<sip:bob@biloxi.example.com:5070>", "", -1},
        {"other From host", tagged("<sip:alice@chicago.example.com>", "a"), kBob, "", -1},
        {"other From tag", tagged(kAlice, "z"), kBob, "", -1},
        // RFC 3261 12.2: a To tag names another dialog than one whose remote tag is null.
        {"To tag on a dialog without remote tag", tagged(kAlice, "a"), tagged(kBob, "b"), "", -1},
    };
    run_cases(d.get(), response("200 OK"), cases, dialog_match_as_uac);
}

TEST_F(DialogMatch, AsUasWithRemoteTag) {
    Dialog d = make_uas("a");  // remote tag a, local tag b
    ASSERT_TRUE(d);
    // For a request the From tag is the remote one, so it is compared with a. The To tag is left
    // out of the decision, so x and a missing tag both match, and so does carol's URI when it
    // carries tag a.
    const std::vector<MatchCase> cases = {
        {"From tag and To tag", tagged(kAlice, "a"), tagged(kBob, "b"), "", 0},
        {"To tag is not compared", tagged(kAlice, "a"), tagged(kBob, "x"), "", 0},
        {"no To tag", tagged(kAlice, "a"), kBob, "", 0},
        {"From tag decides, not URIs", tagged("<sip:carol@c.example.com>", "a"), kBob, "", 0},
        {"other From tag", tagged(kAlice, "c"), tagged(kBob, "b"), "", -1},
        {"no From tag", kAlice, tagged(kBob, "b"), "", -1},
        {"other Call-ID", tagged(kAlice, "a"), tagged(kBob, "b"), "42@elsewhere", -1},
    };
    run_cases(d.get(), request("BYE"), cases, dialog_match_as_uas);
}

TEST_F(DialogMatch, AsUasWithoutRemoteTag) {
    Dialog d = make_uas("");  // an RFC 2543 caller sent no From tag
    ASSERT_TRUE(d);
    ASSERT_EQ(d->remote_tag, nullptr);
    // With no remote tag to compare, a From tag in the request does not count against it and the
    // party URIs decide. Unlike in the test above, a To tag now matters when present: c differs
    // from local tag b and fails, while a To header without a tag is accepted.
    const std::vector<MatchCase> cases = {
        {"same party headers", kAlice, tagged(kBob, "b"), "", 0},
        {"with a From tag", tagged(kAlice, "z"), tagged(kBob, "b"), "", 0},
        {"other From user", "<sip:carol@atlanta.example.com>", tagged(kBob, "b"), "", -1},
        {"other To host", kAlice, tagged("<sip:bob@example.org>", "b"), "", -1},
        {"other To tag", kAlice, tagged(kBob, "c"), "", -1},
        // "index" is no part of dialog identity: the party headers decide.
        {"index parameter, same party headers", std::string(kAlice) + ";index=1", tagged(kBob, "b"), "", 0},
        {"index parameter and From tag", std::string(kAlice) + ";index=1;tag=z", kBob, "", 0},
        {"index parameter, other From user", "<sip:carol@atlanta.example.com>;index=1", tagged(kBob, "b"), "", -1},
        {"other Call-ID", kAlice, tagged(kBob, "b"), "1@pc33.atlanta.example.com", -1},
    };
    run_cases(d.get(), request("BYE"), cases, dialog_match_as_uas);
}

// The matcher follows the kind of message and not the side that set up the call: as_uas for a
// received request, as_uac for a response to a request the dialog's own side sent.
TEST_F(DialogMatch, MatchersWorkOnDialogsOfEitherType) {
    // The callee hangs up a call the caller made: its BYE has From bob;tag=b.
    Dialog caller = make_uac(response("200 OK"));
    ASSERT_TRUE(caller);
    MessageText bye = request("BYE");
    bye.from = tagged(kBob, "b");
    bye.to = tagged(kAlice, "a");
    Message bye_msg = parse(bye);
    ASSERT_TRUE(bye_msg);
    EXPECT_EQ(dialog_match_as_uas(caller.get(), bye_msg.get()), 0);
    // Read as a response, the BYE's From tag b would have to equal the caller's local tag a, so
    // this direction does not match.
    EXPECT_EQ(dialog_match_as_uac(caller.get(), bye_msg.get()), -1);

    // The callee receives the response to a BYE it sent: From bob;tag=b, To alice;tag=a.
    Dialog callee = make_uas("a");
    ASSERT_TRUE(callee);
    MessageText ok = response("200 OK");
    // The callee's local tag is b and its remote tag is a, so a response to its own request
    // carries b in From and a in To.
    ok.from = tagged(kBob, "b");
    ok.to = tagged(kAlice, "a");
    ok.cseq = "1 BYE";
    Message ok_msg = parse(ok);
    ASSERT_TRUE(ok_msg);
    EXPECT_EQ(dialog_match_as_uac(callee.get(), ok_msg.get()), 0);
}

TEST_F(DialogMatch, MissingLocalTagMatchesNothing) {
    MessageText r = response("200 OK");
    Dialog d = make_uac(r);
    ASSERT_TRUE(d);
    // The constructors fail without a local tag, so the test removes it by hand. The field must be
    // cleared after com_free, or releasing the dialog would free the tag again.
    com_free(d->local_tag);
    d->local_tag = nullptr;
    Message own = parse(r);
    MessageText bye = request("BYE");
    bye.from = tagged(kBob, "b");
    bye.to = tagged(kAlice, "a");
    Message in = parse(bye);
    ASSERT_TRUE(own && in);
    // Both messages match such a dialog while its local tag is in place, so the missing tag alone
    // causes the two refusals.
    EXPECT_EQ(dialog_match_as_uac(d.get(), own.get()), -1);
    EXPECT_EQ(dialog_match_as_uas(d.get(), in.get()), -1);
}

TEST_F(DialogMatch, MessagesWithoutHeadersMatchNothing) {
    Dialog d = make_uac(response("200 OK"));
    ASSERT_TRUE(d);
    // which selects the header to remove: 0 is From, 1 is To and 2 is Call-ID.
    for (int which = 0; which < 3; ++which) {
        Message m = parse(response("200 OK"));
        ASSERT_TRUE(m);
        sip_from_t **party = which == 0 ? &m->from : &m->to;
        if (which < 2) {
            from_free(*party);
            com_free(*party);
            *party = nullptr;
        } else {
            call_id_free(m->call_id);
            com_free(m->call_id);
            m->call_id = nullptr;
        }
        EXPECT_EQ(dialog_match_as_uac(d.get(), m.get()), -1) << which;
        EXPECT_EQ(dialog_match_as_uas(d.get(), m.get()), -1) << which;
    }
    // A null argument counts as no match: as_uac is tried with both null, as_uas with only the
    // message null.
    EXPECT_EQ(dialog_match_as_uac(nullptr, nullptr), -1);
    EXPECT_EQ(dialog_match_as_uas(d.get(), nullptr), -1);
}

// ---- updates ------------------------------------------------------------------

std::vector<std::string> route_hosts(const dialog_t *d) {
    std::vector<std::string> hosts;
    for (int i = 0; !list_eol(d->route_set, i); ++i)
        hosts.push_back(host_of(static_cast<const sip_from_t *>(list_get(d->route_set, i))));
    return hosts;
}

MessageText ok_with_routes() {
    MessageText m = response("200 OK");
    m.record_routes = {"<sip:p1.example.com;lr>, <sip:p2.example.com;lr>"};
    m.contacts = {"<sip:bob@192.0.2.99:5070>"};
    return m;
}

TEST_F(DialogMatch, UpdateAsUacConfirmsEarlyDialogAndTakesRoutes) {
    Dialog d = make_uac(response("180 Ringing"));  // early, no Record-Route
    ASSERT_TRUE(d);
    // The update takes routes only while the dialog is early and its route set is empty, so both
    // conditions are set up before it runs.
    ASSERT_EQ(list_size(d->route_set), 0);
    Message ok = parse(ok_with_routes());
    ASSERT_TRUE(ok);
    ASSERT_EQ(dialog_update_as_uac(d.get(), ok.get()), 0);
    EXPECT_EQ(d->state, DIALOG_CONFIRMED);
    EXPECT_EQ(route_hosts(d.get()), (std::vector<std::string>{"p1.example.com", "p2.example.com"}));
    EXPECT_EQ(host_of(d->remote_contact), "192.0.2.99");
    // Tags and CSeq numbers are not touched.
    EXPECT_STREQ(d->remote_tag, "b");
    EXPECT_EQ(d->local_cseq, 314159);
}

// Each dialog misses one of the two conditions for taking routes: the first is early but already
// has p9, the second has no routes but is confirmed. Both ignore p1 and p2, and the rest of the
// update still takes effect.
TEST_F(DialogMatch, UpdateAsUacKeepsRouteSetUnlessEarlyAndEmpty) {
    MessageText ringing = response("180 Ringing");
    ringing.record_routes = {"<sip:p9.example.com;lr>"};
    Dialog early_with_routes = make_uac(ringing);
    Dialog confirmed = make_uac(response("200 OK"));
    ASSERT_TRUE(early_with_routes && confirmed);
    Message ok = parse(ok_with_routes());
    ASSERT_TRUE(ok);
    ASSERT_EQ(dialog_update_as_uac(early_with_routes.get(), ok.get()), 0);
    EXPECT_EQ(route_hosts(early_with_routes.get()), std::vector<std::string>{"p9.example.com"});
    EXPECT_EQ(early_with_routes->state, DIALOG_CONFIRMED);
    ASSERT_EQ(dialog_update_as_uac(confirmed.get(), ok.get()), 0);
    EXPECT_EQ(list_size(confirmed->route_set), 0);
    EXPECT_EQ(host_of(confirmed->remote_contact), "192.0.2.99");
}

TEST_F(DialogMatch, UpdateAsUacNeverGoesBackToEarly) {
    Dialog d = make_uac(response("200 OK"));
    ASSERT_TRUE(d);
    MessageText ringing = response("180 Ringing");
    // A new address, to show that a late 180 still refreshes the remote target even though it
    // leaves the state confirmed.
    ringing.contacts = {"<sip:bob@198.51.100.7>"};
    Message r = parse(ringing);
    ASSERT_TRUE(r);
    ASSERT_EQ(dialog_update_as_uac(d.get(), r.get()), 0);
    EXPECT_EQ(d->state, DIALOG_CONFIRMED);
    EXPECT_EQ(host_of(d->remote_contact), "198.51.100.7");
    // A state stored by the application is left alone by a non-2xx response.
    dialog_set_state(d.get(), 99);
    ASSERT_EQ(dialog_update_as_uac(d.get(), r.get()), 0);
    EXPECT_EQ(d->state, 99);
}

TEST_F(DialogMatch, TargetRefresh) {
    Dialog d = make_uac(response("200 OK"));
    ASSERT_TRUE(d);
    MessageText reinvite = request("INVITE");
    reinvite.contacts = {"<sip:bob@203.0.113.5;transport=tcp>", "<sip:bob@203.0.113.6>"};
    Message m = parse(reinvite);
    ASSERT_TRUE(m);
    ASSERT_EQ(dialog_update_contact(d.get(), m.get()), 0);
    EXPECT_EQ(host_of(d->remote_contact), "203.0.113.5");

    // A message without Contact leaves the dialog without remote target, through either update.
    MessageText bare = response("200 OK");
    bare.contacts.clear();
    Message none = parse(bare);
    ASSERT_TRUE(none);
    ASSERT_EQ(dialog_update_contact(d.get(), none.get()), 0);
    EXPECT_EQ(d->remote_contact, nullptr);
    // Puts a target back, so that the next update has something to clear.
    ASSERT_EQ(dialog_update_contact(d.get(), m.get()), 0);
    ASSERT_EQ(dialog_update_as_uac(d.get(), none.get()), 0);
    EXPECT_EQ(d->remote_contact, nullptr);
}

TEST_F(DialogMatch, RemoteTagAndCSeqUpdates) {
    Dialog d = make_uac(response("200 OK"));
    ASSERT_TRUE(d);
    MessageText other = response("200 OK");
    other.to = tagged(kBob, "c");
    Message with_tag = parse(other);
    other.to = kBob;
    Message without_tag = parse(other);
    ASSERT_TRUE(with_tag && without_tag);
    ASSERT_EQ(dialog_update_tag_as_uac(d.get(), with_tag.get()), 0);
    EXPECT_STREQ(d->remote_tag, "c");
    // An untagged To clears the stored tag instead of keeping the old one. AsUacWithoutRemoteTag
    // relies on this to set up its dialog.
    ASSERT_EQ(dialog_update_tag_as_uac(d.get(), without_tag.get()), 0);
    EXPECT_EQ(d->remote_tag, nullptr);

    Dialog callee = make_uas("a");
    ASSERT_TRUE(callee);
    // The numbers come in falling order, so a function that kept the highest one would leave 7
    // instead of 5.
    for (const char *cseq : {"7 BYE", "5 INFO"}) {
        MessageText q = request("BYE");
        q.cseq = cseq;
        Message m = parse(q);
        ASSERT_TRUE(m);
        ASSERT_EQ(dialog_update_cseq_as_uas(callee.get(), m.get()), 0);
    }
    EXPECT_EQ(callee->remote_cseq, 5);  // a lower number replaces a higher one
    EXPECT_EQ(callee->local_cseq, -1);

    Message no_cseq = parse(request("BYE"));
    ASSERT_TRUE(no_cseq);
    cseq_free(no_cseq->cseq);
    com_free(no_cseq->cseq);
    no_cseq->cseq = nullptr;
    // A message without CSeq is refused, and the number stored before it stays.
    EXPECT_EQ(dialog_update_cseq_as_uas(callee.get(), no_cseq.get()), -1);
    EXPECT_EQ(callee->remote_cseq, 5);
}

// Fails each allocation of an update in turn on a fresh dialog: a failure
// gives -1 and leaves the dialog exactly as it was, with nothing leaked; the
// sweep ends in a success.
template <typename Update>
void sweep_update(const MessageText &made_from, Update update) {
    int failures = 0;
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 1000) << "never succeeds";
        // Each round needs its own dialog so that all of them start from the same state. It is
        // made before the failure is armed, since construction allocates as well.
        Dialog d = make_uac(made_from);
        ASSERT_TRUE(d);
        // Copies the record but not what it points to, so the checks below compare pointers: after
        // a failure the dialog must still hold the very same contact, route list and tag.
        const dialog_t before = *d;
        // Kept apart from the snapshot because the list pointer would stay the same even if
        // entries had been added to the list.
        const int routes = list_size(d->route_set);
        const std::size_t blocks = com_live_blocks();
        com_fail_after(n);
        const int rc = update(d.get());
        com_fail_after(-1);
        if (rc == 0) break;
        ++failures;
        EXPECT_EQ(rc, -1) << n;
        // A failed update must also release whatever it had built before the failing allocation,
        // such as a copied contact or some of the routes.
        EXPECT_EQ(com_live_blocks(), blocks) << n;
        EXPECT_EQ(d->remote_contact, before.remote_contact) << n;
        EXPECT_EQ(d->route_set, before.route_set) << n;
        EXPECT_EQ(list_size(d->route_set), routes) << n;
        EXPECT_EQ(d->remote_tag, before.remote_tag) << n;
        EXPECT_EQ(d->state, before.state) << n;
    }
    // Shows that a failure was really injected; an update that succeeded at n = 0 would have
    // tested nothing.
    EXPECT_GT(failures, 0);
}

TEST_F(DialogMatch, AllocationFailuresInUpdates) {
    Message ok = parse(ok_with_routes());
    MessageText retagged = response("200 OK");
    retagged.to = tagged(kBob, "c");
    Message tag = parse(retagged);
    ASSERT_TRUE(ok && tag);
    // Starts from an early dialog without routes, the case in which this update copies the routes
    // as well as the contact, so failures are tried in both.
    sweep_update(response("180 Ringing"), [&](dialog_t *d) { return dialog_update_as_uac(d, ok.get()); });
    sweep_update(response("180 Ringing"), [&](dialog_t *d) { return dialog_update_contact(d, ok.get()); });
    sweep_update(response("180 Ringing"), [&](dialog_t *d) { return dialog_update_tag_as_uac(d, tag.get()); });
}

}  // namespace
}  // namespace kestrum::test
