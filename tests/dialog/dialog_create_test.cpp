// Dialog creation as caller and callee from parsed messages, release and the
// live count, and allocation failures in both constructors.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "dialog_test_util.h"
#include "live_counts.h"

namespace kestrum::test {
namespace {

// Parses SIP messages from text, builds caller and callee dialogs from them and checks the dialog
// fields, the live dialog count and the allocator's block count. make_uac and make_uas put the
// result of the two constructors in owning holders, so a dialog is released when its holder goes
// away. Tests that compare counts read them after parsing and before construction, because the
// parsed messages hold allocations of their own. sweep_constructor repeats a constructor with a
// later allocation failing each time, and the last test runs both constructors on four threads
// that share the same parsed messages.
class DialogCreate : public LeakChecked {};

// The tests compare this with an earlier reading, never with a fixed number, so dialogs alive
// elsewhere do not disturb them.
int32_t live_dialogs() { return base::live_dialogs.load(); }

// Makes a caller dialog; an empty holder when creation fails.
Dialog make_uac(const sip_message_t *response) {
    dialog_t *d = nullptr;
    if (dialog_init_as_uac(&d, response) != 0) return Dialog();
    return Dialog(d);
}

// The request supplies the remote target and the response supplies the local tag, in its To
// header. A failure gives an empty holder, as in make_uac.
Dialog make_uas(const sip_message_t *request, const sip_message_t *response) {
    dialog_t *d = nullptr;
    if (dialog_init_as_uas(&d, request, response) != 0) return Dialog();
    return Dialog(d);
}

// The route set's hosts, first entry first.
std::vector<std::string> route_hosts(const dialog_t *d) {
    std::vector<std::string> hosts;
    // The loop ends at the first position past the last entry, so an empty route set gives an
    // empty vector.
    for (int i = 0; !list_eol(d->route_set, i); ++i)
        hosts.push_back(host_of(static_cast<const sip_from_t *>(list_get(d->route_set, i))));
    return hosts;
}

MessageText ringing_with_routes() {
    MessageText m = response("180 Ringing");
    // Two header values carry three routes. The second is a comma-separated pair, so the expected
    // order p1, p2, p3 has to survive both a header boundary and a comma.
    m.record_routes = {"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>, <sip:p3.example.com;lr>"};
    return m;
}

TEST_F(DialogCreate, CallerFrom180) {
    Message r = parse(ringing_with_routes());
    ASSERT_TRUE(r);
    const int32_t count = live_dialogs();
    // The clock is read on both sides of the construction, so the check on created holds even if
    // the clock ticks in between.
    const int32_t before = base::now();
    Dialog d = make_uac(r.get());
    const int32_t after = base::now();
    ASSERT_TRUE(d);
    EXPECT_EQ(live_dialogs(), count + 1);

    EXPECT_EQ(d->type, DIALOG_TYPE_CALLER);
    EXPECT_EQ(d->state, DIALOG_EARLY);
    EXPECT_STREQ(d->call_id, "42@pc33.atlanta.example.com");
    EXPECT_STREQ(d->local_tag, "a");
    EXPECT_STREQ(d->remote_tag, "b");
    // The route set keeps the response's Record-Route order on both sides; a
    // caller builds its Route headers from the last entry (RFC 3261 12.1.2).
    EXPECT_EQ(route_hosts(d.get()), (std::vector<std::string>{"p1.example.com", "p2.example.com", "p3.example.com"}));
    // The response echoes the CSeq of the caller's own request, so 314159 is the local number. The
    // peer has sent no request yet, which is stored as -1.
    EXPECT_EQ(d->local_cseq, 314159);
    EXPECT_EQ(d->remote_cseq, -1);
    EXPECT_EQ(user_of(d->remote_uri), "bob");
    EXPECT_EQ(user_of(d->local_uri), "alice");
    ASSERT_NE(d->remote_contact, nullptr);
    EXPECT_EQ(host_of(d->remote_contact), "192.0.2.4");
    EXPECT_EQ(d->spare_1, -1);
    EXPECT_EQ(d->spare_2, 0);
    EXPECT_EQ(d->spare_3, -1);
    EXPECT_EQ(d->initiator, 1);
    EXPECT_GE(d->created, before);
    EXPECT_LE(d->created, after);
    EXPECT_EQ(d->call_id_number, 42);
    EXPECT_STREQ(d->call_id_host, "pc33.atlanta.example.com");

    // The dialog holds copies: it outlives the message.
    r.reset();
    EXPECT_EQ(host_of(d->remote_contact), "192.0.2.4");
    d.reset();
    EXPECT_EQ(live_dialogs(), count);
}

// Among these statuses only the 2xx ones confirm a dialog. The 302 row shows that a final response
// outside 2xx still gives an early dialog.
TEST_F(DialogCreate, StateFromStatusText) {
    const struct {
        const char *status;
        int32_t state;
    } cases[] = {{"180 Ringing", DIALOG_EARLY}, {"183 Session Progress", DIALOG_EARLY},
                 {"200 OK", DIALOG_CONFIRMED}, {"202 Accepted", DIALOG_CONFIRMED},
                 {"302 Moved", DIALOG_EARLY}};
    for (const auto &c : cases) {
        Message r = parse(response(c.status));
        ASSERT_TRUE(r) << c.status;
        Dialog uac = make_uac(r.get());
        ASSERT_TRUE(uac) << c.status;
        EXPECT_EQ(uac->state, c.state) << c.status;
        Message q = parse(request());
        ASSERT_TRUE(q);
        // The callee's state comes from the response too: the request is the same for each status,
        // so it could not tell early from confirmed.
        Dialog uas = make_uas(q.get(), r.get());
        ASSERT_TRUE(uas) << c.status;
        EXPECT_EQ(uas->state, c.state) << c.status;
    }
}

TEST_F(DialogCreate, CalleeFromRequestAndResponse) {
    MessageText q = request();
    q.from = "\"Alice\" <sip:alice@atlanta.example.com>";  // an RFC 2543 caller: no From tag
    q.record_routes = {"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"};
    MessageText r = response("200 OK");
    r.from = q.from;
    // This tag appears only in the response, so finding it in local_tag shows which message it was
    // read from.
    r.to = "<sip:bob@biloxi.example.com>;tag=local-b";
    r.record_routes = q.record_routes;
    // Differs from the request's Contact host, so the remote_contact check below can tell the two
    // sources apart.
    r.contacts = {"<sip:bob@192.0.2.4>"};
    Message req = parse(q);
    Message resp = parse(r);
    ASSERT_TRUE(req && resp);

    const int32_t count = live_dialogs();
    Dialog d = make_uas(req.get(), resp.get());
    ASSERT_TRUE(d);
    EXPECT_EQ(live_dialogs(), count + 1);
    EXPECT_EQ(d->type, DIALOG_TYPE_CALLEE);
    EXPECT_EQ(d->state, DIALOG_CONFIRMED);
    EXPECT_EQ(d->initiator, 0);
    EXPECT_STREQ(d->local_tag, "local-b");
    // A missing From tag does not stop the callee constructor; the absent remote tag is kept as
    // NULL.
    EXPECT_EQ(d->remote_tag, nullptr);
    // The reverse of the caller's case: 314159 was chosen by the peer, so it is the remote number,
    // and the callee has sent no request of its own.
    EXPECT_EQ(d->local_cseq, -1);
    EXPECT_EQ(d->remote_cseq, 314159);
    EXPECT_EQ(user_of(d->remote_uri), "alice");
    EXPECT_EQ(user_of(d->local_uri), "bob");
    // The remote target is the request's Contact, not the response's.
    ASSERT_NE(d->remote_contact, nullptr);
    EXPECT_EQ(host_of(d->remote_contact), "pc33.atlanta.example.com");
    // RFC 3261 12.1.1: the callee keeps the Record-Route order.
    EXPECT_EQ(route_hosts(d.get()), (std::vector<std::string>{"p1.example.com", "p2.example.com"}));
    EXPECT_EQ(d->spare_1, -1);
    EXPECT_EQ(d->spare_3, -1);
}

// A missing Contact or Record-Route is no error for either constructor. The remote target is then
// NULL, but the route set is still an allocated, empty list, so it can be walked without a null
// check.
TEST_F(DialogCreate, WithoutContactOrRecordRoute) {
    MessageText r = response("200 OK");
    r.contacts.clear();
    Message resp = parse(r);
    MessageText q = request();
    q.contacts.clear();
    Message req = parse(q);
    ASSERT_TRUE(req && resp);
    Dialog made[] = {make_uac(resp.get()), make_uas(req.get(), resp.get())};
    for (const Dialog &d : made) {
        ASSERT_TRUE(d);
        EXPECT_EQ(d->remote_contact, nullptr);
        ASSERT_NE(d->route_set, nullptr);
        EXPECT_EQ(list_size(d->route_set), 0);
    }
}

// Removes a header from a parsed message, for messages the parser would not
// produce from text.
void drop(sip_message_t *m, const char *which) {
    // Takes the pointer by reference so that the message's own field becomes NULL; otherwise
    // releasing the message later would free the header a second time. from_free releases the
    // contents and com_free the structure itself.
    auto release = [](sip_from_t *&h) {
        from_free(h);
        com_free(h);
        h = nullptr;
    };
    if (std::strcmp(which, "From") == 0) release(m->from);
    if (std::strcmp(which, "To") == 0) release(m->to);
    if (std::strcmp(which, "Call-ID") == 0) {
        call_id_free(m->call_id);
        com_free(m->call_id);
        m->call_id = nullptr;
    }
    if (std::strcmp(which, "CSeq") == 0) {
        cseq_free(m->cseq);
        com_free(m->cseq);
        m->cseq = nullptr;
    }
}

// Each row gives one response to both constructors, while the request stays complete, so a callee
// failure comes from the response alone. The caller needs both tags. The callee needs only its
// local one, the To tag, which is why the row without a From tag fails for the caller and succeeds
// for the callee.
TEST_F(DialogCreate, MissingTagsAndHeadersAllocateNothing) {
    const struct {
        const char *name;
        const char *from;
        const char *to;
        const char *dropped;  // header removed after parsing, or ""
        bool uac_ok;
        bool uas_ok;
    } cases[] = {
        {"complete", "<sip:alice@a.example.com>;tag=a", "<sip:bob@b.example.com>;tag=b", "", true, true},
        {"100 without To tag", "<sip:alice@a.example.com>;tag=a", "<sip:bob@b.example.com>", "", false, false},
        {"no From tag", "<sip:alice@a.example.com>", "<sip:bob@b.example.com>;tag=b", "", false, true},
        {"valueless To tag", "<sip:alice@a.example.com>;tag=a", "<sip:bob@b.example.com>;tag", "", false, false},
        {"no From", "", "", "From", false, false},
        {"no To", "", "", "To", false, false},
        {"no Call-ID", "", "", "Call-ID", false, false},
        {"no CSeq", "", "", "CSeq", false, false},
    };
    for (const auto &c : cases) {
        MessageText r = response("100 Trying");
        // An empty column keeps the default header, so the rows that remove a header still start
        // from a message that parses.
        if (c.from[0] != '\0') r.from = c.from;
        if (c.to[0] != '\0') r.to = c.to;
        Message resp = parse(r);
        Message req = parse(request());
        ASSERT_TRUE(resp && req) << c.name;
        if (c.dropped[0] != '\0') drop(resp.get(), c.dropped);

        // Read after the header has been removed, so the blocks freed there do not distort the
        // comparison.
        const std::size_t blocks = com_live_blocks();
        const int32_t count = live_dialogs();
        // No constructor can return the address of this local record, so an output pointer left
        // unwritten on failure is caught by the NULL check.
        dialog_t poison{};
        dialog_t *d = &poison;  // must be overwritten
        const int rc = dialog_init_as_uac(&d, resp.get());
        EXPECT_EQ(rc == 0, c.uac_ok) << c.name;
        // Takes ownership before the checks, so a dialog that was made is released at the end of
        // the round; after a failure it holds NULL.
        Dialog uac(d);
        if (!c.uac_ok) {
            EXPECT_EQ(d, nullptr) << c.name;
            EXPECT_EQ(com_live_blocks(), blocks) << c.name;
            EXPECT_EQ(live_dialogs(), count) << c.name;
        }
        d = &poison;
        EXPECT_EQ(dialog_init_as_uas(&d, req.get(), resp.get()) == 0, c.uas_ok) << c.name;
        Dialog uas(d);
        if (!c.uas_ok) {
            EXPECT_EQ(d, nullptr) << c.name;
        }
    }
}

// The number is read from the digits before the @. Text that starts with a letter gives 0, and
// twenty nines stop at 2147483647 instead of wrapping. Without an @ the host is empty, so 1234
// gives number 1234 and host "".
TEST_F(DialogCreate, CallIdParts) {
    const struct {
        const char *call_id;
        int32_t number;
        const char *host;
    } cases[] = {
        {"42@pc33.atlanta.example.com", 42, "pc33.atlanta.example.com"},
        {"a84b4c76e66710@pc33.atlanta.example.com", 0, "pc33.atlanta.example.com"},
        {"1234", 1234, ""},
        {"99999999999999999999@h", 2147483647, "h"},
        {"7@[2001:db8::1]", 7, "[2001:db8::1]"},
    };
    for (const auto &c : cases) {
        MessageText r = response("200 OK");
        r.call_id = c.call_id;
        Message resp = parse(r);
        ASSERT_TRUE(resp) << c.call_id;
        Dialog d = make_uac(resp.get());
        ASSERT_TRUE(d) << c.call_id;
        EXPECT_STREQ(d->call_id, c.call_id);
        EXPECT_EQ(d->call_id_number, c.number) << c.call_id;
        EXPECT_STREQ(d->call_id_host, c.host) << c.call_id;
        // The stored Call-ID text is what the matchers compare against.
        EXPECT_EQ(dialog_match_as_uac(d.get(), resp.get()), 0) << c.call_id;
    }
}

TEST_F(DialogCreate, LongCallIdHostIsCutAt55Characters) {
    const std::string host(70, 'h');
    MessageText r = response("200 OK");
    r.call_id = "5@" + host;
    Message resp = parse(r);
    ASSERT_TRUE(resp);
    Dialog d = make_uac(resp.get());
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->call_id_host), host.substr(0, 55));
    EXPECT_EQ(std::string(d->call_id), "5@" + host);  // the Call-ID text stays whole
    // The message still carries all 70 characters of the host. The match succeeds because the
    // whole Call-ID text is compared, not the shortened host.
    EXPECT_EQ(dialog_match_as_uac(d.get(), resp.get()), 0);
}

// dialog_free releases what the dialog owns and lowers the live count, but leaves the record to
// com_free. That split is what allows a second dialog_free on the same record.
TEST_F(DialogCreate, FreeReleasesOnceAndIgnoresNull) {
    Message r = parse(ringing_with_routes());
    ASSERT_TRUE(r);
    const int32_t count = live_dialogs();
    const std::size_t blocks = com_live_blocks();
    dialog_t *d = nullptr;
    ASSERT_EQ(dialog_init_as_uac(&d, r.get()), 0);
    dialog_free(d);
    EXPECT_EQ(live_dialogs(), count);
    EXPECT_EQ(com_live_blocks(), blocks + 1);  // only the record is left
    dialog_free(d);  // a released record is ignored
    EXPECT_EQ(live_dialogs(), count);
    // The record is gone after this, so the repeated dialog_free has to come before it.
    com_free(d);
    dialog_free(nullptr);
    EXPECT_EQ(live_dialogs(), count);
    EXPECT_EQ(com_live_blocks(), blocks);
}

// Fails each allocation of make in turn: every failure gives -1, *out NULL,
// the count unchanged and nothing allocated; the sweep ends in a success.
template <typename Make>
void sweep_constructor(Make make) {
    int failures = 0;
    // n is the number of allocations that succeed before one fails. A constructor that makes k
    // allocations fails for n = 0 to k - 1 and succeeds at n = k, which leaves failures equal to
    // k.
    for (long n = 0;; ++n) {
        // Turns an endless loop into a test failure. The assertion returns from this helper only,
        // not from the calling test.
        ASSERT_LT(n, 1000) << "never succeeds";
        const std::size_t blocks = com_live_blocks();
        const int32_t count = live_dialogs();
        dialog_t poison{};
        dialog_t *d = &poison;
        com_fail_after(n);
        const int rc = make(&d);
        com_fail_after(-1);
        if (rc == 0) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(live_dialogs(), count + 1);
            // Releases the dialog on the way out of the loop, so the next sweep starts from the
            // original count.
            Dialog held(d);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, -1) << n;
        EXPECT_EQ(d, nullptr) << n;
        EXPECT_EQ(live_dialogs(), count) << n;
        EXPECT_EQ(com_live_blocks(), blocks) << n;
    }
    // Also catches a sweep that succeeds at once because no failure was injected.
    EXPECT_GT(failures, 5);  // call-id, tags, route entries, party headers, contact
}

TEST_F(DialogCreate, AllocationFailuresInConstructors) {
    // With three route entries an allocation can fail when part of the caller's route set is
    // already built, so the cleanup of a half-made list is exercised too.
    MessageText r = ringing_with_routes();
    Message resp = parse(r);
    Message req = parse(request());
    ASSERT_TRUE(resp && req);
    sweep_constructor([&](dialog_t **d) { return dialog_init_as_uac(d, resp.get()); });
    sweep_constructor([&](dialog_t **d) { return dialog_init_as_uas(d, req.get(), resp.get()); });
}

TEST_F(DialogCreate, CountStaysExactAcrossThreads) {
    Message resp = parse(ringing_with_routes());
    Message req = parse(request());
    ASSERT_TRUE(resp && req);
    const int32_t count = live_dialogs();
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the main thread reads them after the join, so
    // the vector needs no lock. It must not be resized while the threads run.
    std::vector<int> made(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Dialog> held;
            for (int i = 0; i < 200; ++i) {
                dialog_t *d = nullptr;
                const int rc = (i % 2 == 0) ? dialog_init_as_uac(&d, resp.get())
                                            : dialog_init_as_uas(&d, req.get(), resp.get());
                if (rc == 0) held.emplace_back(d), ++made[t];
                // Releases the oldest dialog once eleven are held, so releases on one thread
                // overlap with constructions on the others. The last ten go when held is destroyed
                // at the end of the thread.
                if (held.size() > 10) held.erase(held.begin());
            }
        });
    }
    // The final count is exact only after the join, because each thread still holds dialogs until
    // it ends.
    for (auto &t : threads) t.join();
    for (int m : made) EXPECT_EQ(m, 200);
    EXPECT_EQ(live_dialogs(), count);
}

}  // namespace
}  // namespace kestrum::test
