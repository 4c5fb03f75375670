// Granting and releasing through the managers: the counting and taking passes, refusals,
// release order, shared grants, use-once licenses and the queue's precedence at request time.
#include <cmath>
#include <limits>

#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

using counts = std::vector<std::int16_t>;
using Granting = GrantTest;

TEST_F(Granting, CountingDecidesTakingStartsAtTheFirstRecordReleaseGivesBackToTheFirst)
{
    // Record one has 3 tokens and mask 0x1, record two has 5 and mask 0x2; the mask and annotation
    // come from the record that completes a grant.
    add_record("1.0", 3, 0x1, "first");
    add_record("1.0", 5, 0x2, "second");
    // With 2 of the first record's 3 in use, 1 + 5 = 6 tokens are free.
    set_in_use("1.0", {2, 0});

    // 6 are free: 7 is refused before anything is written.
    const bytes before = read_file("lic_db");
    EXPECT_EQ(request(7).status, ls_no_licenses_available);
    // Byte-for-byte equality shows the refusal wrote nothing, though it is still logged as an
    // error.
    EXPECT_EQ(read_file("lic_db"), before);
    EXPECT_EQ(error_statuses(), std::vector<status_t>{ls_no_licenses_available});

    // 4 takes 1 from the first record and 3 from the second, which decided the count.
    const request_result r = request(4);
    ASSERT_EQ(r.status, status_ok);
    // The first record's one free token is taken before the second is touched: 2+1 and 0+3.
    EXPECT_EQ(in_use(), (counts{3, 3}));
    EXPECT_EQ(r.annotation, "second");
    EXPECT_EQ(r.check_value, double(t0));
    EXPECT_EQ(r.date_info, tly_date_stamp());
    const auto granted = entries();
    ASSERT_EQ(granted.size(), 1u);
    const lic_entry_t& e = granted[0];
    EXPECT_EQ(e.trans_id, r.id);
    EXPECT_EQ(e.num_granted, 4);
    EXPECT_EQ(e.mask, 0x2);
    EXPECT_STREQ(e.user_name, "****");  // the second record's mask keeps client_info1 only
    EXPECT_STREQ(e.client_info1, "host1");
    EXPECT_STREQ(e.entry_text, "second");
    // A new grant starts with entry_state 1 and its check-in at the grant time.
    EXPECT_EQ(e.grant_time, t0);
    EXPECT_EQ(e.check_time, t0);
    EXPECT_EQ(e.check_interval, 60u);
    EXPECT_EQ(e.entry_state, 1);
    const auto actions = log_bodies<action_body>();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].action, action_grant);
    EXPECT_EQ(actions[0].trans_id, r.id);
    EXPECT_EQ(actions[0].lic.num_lics, 4);
    EXPECT_EQ(actions[0].lic.prod_name, "Widget");
    // The log carries the entry's masked user name, not the requester's.
    EXPECT_EQ(actions[0].lic.user_name, "****");

    // Back to the earliest records first: 3 and 3 become 0 and 2 (the 2 set by hand stay).
    EXPECT_EQ(release(r.id), status_ok);
    EXPECT_EQ(in_use(), (counts{0, 2}));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(action_codes(), (std::vector<std::uint32_t>{action_grant, action_release}));
    // The entry is gone, so a second release of the same id finds no license.
    EXPECT_EQ(release(r.id), ls_no_active_license);
}

TEST_F(Granting, RefusalsAreLoggedAndChangeNothing)
{
    add_record("1.0", 5);
    // Only mallory is refused by this line; alice passes it.
    write_user_file("vendor Acme Widget disallow mallory\n");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::int32_t nlics;
        std::uint32_t type;
        double client_time;
        const char* user;
        status_t expected;
    } cases[] = {
        {"clock 43201 s ahead", 1, 0, t0 + 43201.0, "alice", ls_time_disparity},
        {"clock 43201 s behind", 1, 0, t0 - 43201.0, "alice", ls_time_disparity},
        {"clock not a number", 1, 0, nan, "alice", ls_time_disparity},
        {"type 1", 1, 1, t0, "alice", ls_fatal_error},
        {"type 3", 1, 3, t0, "alice", ls_fatal_error},
        {"type 4", 1, 4, t0, "alice", ls_fatal_error},
        {"negative count", -3, 0, t0, "alice", tlib_bad_parameter},
        {"refused by the user file", 1, 0, t0, "mallory", ls_not_authorized},
    };
    // Each case starts from a cleared log, so the error statuses are its own, and it must leave no
    // action, entry, token or waiter behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        client who;
        who.user = c.user;
        const request_result r =
            request(c.nlics, "1.0", who, wait_for_license, c.type, c.client_time);
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.id, 0);
        EXPECT_EQ(error_statuses(), std::vector<status_t>{c.expected});
        EXPECT_TRUE(action_codes().empty());
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(in_use(), counts{0});
        const prod_grant_t* pg = widget_grants();
        EXPECT_TRUE(!pg || pg->wait_q.entries.empty());
    }
    // Only the last case's log survives the clears, so exactly one error body is expected: the
    // mallory refusal, naming user, vendor and product.
    const auto refused = log_bodies<error_body>();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].lic.user_name, "mallory");
    EXPECT_EQ(refused[0].lic.vendor_name, "Acme");
    EXPECT_EQ(refused[0].lic.prod_name, "Widget");

    // The boundary itself is accepted, either way; 0 tokens are granted, and none taken.
    EXPECT_EQ(request(1, "1.0", {}, no_wait, 0, t0 + 43200.0).status, status_ok);
    EXPECT_EQ(request(1, "1.0", {}, no_wait, 0, t0 - 43200.0).status, status_ok);
    EXPECT_EQ(request(0).status, status_ok);
    // Two 1-token grants and one 0-token grant give 2 tokens in use and three entries.
    EXPECT_EQ(in_use(), counts{2});
    ASSERT_EQ(entries().size(), 3u);
    EXPECT_EQ(entries()[2].num_granted, 0);
}

TEST_F(Granting, LookupFailuresNameTheirCause)
{
    add_record("1.0", 5);
    status_t st;
    std::uint32_t opaque;
    // An unknown vendor yields null and reports ls_no_such_vendor through the status argument.
    EXPECT_EQ(get_vnd_info(vendor_uuid(9), opaque, st), nullptr);
    EXPECT_EQ(st, ls_no_such_vendor);
    EXPECT_EQ(find_vnd_info(vendor_uuid(9)), nullptr);

    // Each failing lookup reports its own status: an unknown version of a known product, an
    // unknown product, and an unknown vendor, logged in that order.
    EXPECT_EQ(request(1, "2.0").status, ls_version_not_found);
    auto other_product = request_args(1);
    other_product.product = 8;
    ls_Request_License(nullptr, other_product);
    EXPECT_EQ(other_product.status, ls_license_not_found);
    auto other_vendor = request_args(1);
    other_vendor.vendor = vendor_uuid(9);
    ls_Request_License(nullptr, other_vendor);
    EXPECT_EQ(other_vendor.status, ls_no_such_vendor);
    EXPECT_EQ(error_statuses(), (std::vector<status_t>{ls_version_not_found, ls_license_not_found,
                                                       ls_no_such_vendor}));

    // A vendor added later is found.
    add(vendor_record(9, "Later"));
    ASSERT_NE(get_vnd_info(vendor_uuid(9), opaque, st), nullptr);
    EXPECT_EQ(st, status_ok);
}

TEST_F(Granting, TwoHoldersShareAGrantItsTokensReturnWithTheLast)
{
    add_record("1.0", 5, 0x1, "shared");  // shared by user name
    // alice keeps the client defaults; bob differs in user name, and alice_elsewhere only in the
    // two info fields, which mask 0x1 ignores.
    client alice, bob, alice_elsewhere;
    bob.user = "bob";
    alice_elsewhere.info1 = alice_elsewhere.info2 = "other";
    const double id = grant(2, "1.0", alice);

    // A different user name builds a different key, so there is no join.
    EXPECT_FALSE(already_granted(2, bob).joined);
    EXPECT_FALSE(already_granted(3, alice_elsewhere).joined);  // holds fewer than asked
    // 30 seconds is within the 60-second interval, so the join succeeds and refreshes the grant's
    // check_time to t0+30.
    advance(30);
    const joined_result j = already_granted(2, alice_elsewhere);
    ASSERT_TRUE(j.joined);
    EXPECT_EQ(j.status, status_ok);
    EXPECT_EQ(j.trans_id, id);
    EXPECT_EQ(j.annotation, "shared");
    ASSERT_EQ(entries().size(), 1u);
    // entry_state rises to 2 with the second holder, while tokens in use stay at the 2 first
    // granted.
    EXPECT_EQ(entries()[0].entry_state, 2);
    EXPECT_EQ(entries()[0].check_time, t0 + 30);
    EXPECT_EQ(in_use(), counts{2});

    // The first release only drops a holder (action_release_shared); the tokens return with the
    // second.
    EXPECT_EQ(release(id), status_ok);
    EXPECT_EQ(in_use(), counts{2});
    EXPECT_EQ(entries()[0].entry_state, 1);
    EXPECT_EQ(release(id), status_ok);
    EXPECT_EQ(in_use(), counts{0});
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(action_codes(), (std::vector<std::uint32_t>{action_grant, action_joined,
                                                          action_release_shared, action_release}));
}

TEST_F(Granting, SharingFollowsTheMaskAndNeverJoinsAnOverdueGrant)
{
    add_record("1.0", 5, 0x0);
    add_record("2.0", 5, 0x8);  // shared by client UUID
    add_record("3.0", 5, 0x1);
    client job_a, job_b;
    job_a.job = vendor_uuid(100);
    job_b.job = vendor_uuid(101);
    job_b.user = "bob";

    grant(1, "1.0", job_a);
    EXPECT_FALSE(already_granted(1, job_a, "1.0").joined);  // mask 0: never shared

    const double by_job = grant(1, "2.0", job_a);
    // job_b's UUID differs from job_a's, and mask 0x8 selects only the UUID, so there is no join.
    EXPECT_FALSE(already_granted(1, job_b, "2.0").joined);
    client same_job = job_b;
    // The same UUID with a different user name joins, because the user name is not selected.
    same_job.job = job_a.job;
    EXPECT_EQ(already_granted(1, same_job, "2.0").trans_id, by_job);

    // A user name longer than the stored field still finds its own grant.
    client long_name;
    long_name.user = "a-user-name-of-forty-characters-exactly";
    const double by_name = grant(1, "3.0", long_name);
    // The request's name is cut to the stored width before matching, so it meets its own shortened
    // stored name.
    EXPECT_EQ(already_granted(1, long_name, "3.0").trans_id, by_name);

    // Overdue: reclaimed instead of joined.
    advance(61);
    const joined_result late = already_granted(1, long_name, "3.0");
    EXPECT_FALSE(late.joined);
    // A reclaim without a join still reports status_ok, with transaction id 0.
    EXPECT_EQ(late.status, status_ok);
    EXPECT_EQ(late.trans_id, 0);
    EXPECT_TRUE(entries("3.0").empty());
    EXPECT_EQ(in_use("3.0"), counts{0});
    // The reclaim is logged once, as a lic_to_body record.
    EXPECT_EQ(log_bodies<lic_to_body>().size(), 1u);
}

TEST_F(Granting, AReleaseGivesTheTokensBackToTheGrantsOwnVersion)
{
    add_record("1.0", 5);
    add_record("2.0", 5);
    const double one = grant(2, "1.0");
    grant(3, "2.0");
    // The release's version argument does not steer the tokens: 1.0 gets its 2 back and 2.0 keeps
    // its 3.
    EXPECT_EQ(release(one, "2.0"), status_ok);
    EXPECT_EQ(in_use("1.0"), counts{0});
    EXPECT_EQ(in_use("2.0"), counts{3});
    const auto actions = log_bodies<action_body>();
    EXPECT_EQ(actions.back().action, action_release);
    // The logged release names the grant's own version.
    EXPECT_EQ(actions.back().lic.version, "1.0");
}

// A grant and a release write the current-usage file and the log, not the database: its
// counts wait for the flush, and a kill before it loses nothing (start-up counts the grants).
// A use-once consumption, which nothing else records, is in the database at once.
TEST_F(Granting, GrantsAndReleasesLeaveTheDatabaseToTheFlush)
{
    add_record("1.0", 5);
    add_record("1.0", 3, 0, "once", lic_use_once);
    const bytes before = read_file("lic_db");
    const double kept = grant(2);
    EXPECT_EQ(release(grant(1)), status_ok);
    EXPECT_EQ(read_file("lic_db"), before);
    ASSERT_EQ(request(2, "1.0", {}, no_wait, lic_use_once).status, status_ok);
    EXPECT_NE(read_file("lic_db"), before);

    // After the simulated crash, start-up counting finds the kept grant's 2 tokens, and the
    // use-once record shows 3 - 2 = 1 left.
    restart_after_crash();
    EXPECT_EQ(in_use(), counts{2});
    EXPECT_EQ(contents()[1].records[1].num_lics, 1);
    // The kept grant survived the restart and can still be released.
    EXPECT_EQ(release(kept), status_ok);
    EXPECT_EQ(in_use(), counts{0});
}

TEST_F(Granting, UseOnceLicensesAreConsumed)
{
    add_record("1.0", 3, 0, "once", lic_use_once);
    // Takes 2 of the 3 use-once tokens by lowering the record's own count to 1, not by raising an
    // in-use count.
    const request_result r = request(2, "1.0", {}, no_wait, lic_use_once);
    EXPECT_EQ(r.status, status_ok);
    EXPECT_EQ(r.annotation, "once");
    EXPECT_EQ(contents()[1].records[0].num_lics, 1);
    // 2 more exceed the 1 left; the use-once shortfall reports ls_not_enough_licenses, not
    // ls_no_licenses_available.
    EXPECT_EQ(request(2, "1.0", {}, no_wait, lic_use_once).status, ls_not_enough_licenses);
    // Only the consumption is logged as an action; the refusal goes only to the error log.
    EXPECT_EQ(action_codes(), std::vector<std::uint32_t>{action_use_once});
    EXPECT_EQ(error_statuses(), std::vector<status_t>{ls_not_enough_licenses});
}

TEST_F(Granting, ACompoundRequestIsGrantedByTheFirstCompoundRecordThatCoversItAndHoldsNothing)
{
    // Record 1 is concurrent with 4 tokens, and records 2 and 3 are compound with 2 and 5;
    // positions count the vendor's records from 1.
    add_record("1.0", 4);
    add_record("1.0", 2, 0, "small", lic_compound);
    add_record("1.0", 5, 3, "large", lic_compound);
    auto compound = [&](std::int32_t nlics) {
        tick();
        const auto r = request_args(nlics);
        ls_Request_Compound_op::args a;
        a.vendor = r.vendor;
        a.product = r.product;
        std::memcpy(a.version, r.version, sizeof a.version);
        a.nlics = nlics;
        set_text(a.user_name, "alice");
        a.client_time = r.client_time;
        ls_Request_Compound(nullptr, a);
        return a;
    };
    // A request for 3 passes over the 2-token compound record to the 5-token one at position 3;
    // the concurrent record, though it has 4, is not chosen.
    auto a = compound(3);
    EXPECT_EQ(a.status, status_ok);
    EXPECT_EQ(a.position, 3u);  // the third record of the vendor
    EXPECT_STREQ(a.annotation, "large");
    // A request for 2 fits the first compound record, which wins over the later, larger one.
    a = compound(2);
    EXPECT_EQ(a.position, 2u);
    EXPECT_STREQ(a.annotation, "small");
    // 6 exceeds every compound record; a request for 0 is a bad parameter here, while a concurrent
    // request for 0 was granted above.
    EXPECT_EQ(compound(6).status, ls_no_licenses_available);
    EXPECT_EQ(compound(0).status, tlib_bad_parameter);
    // Entitlements hold nothing: no grant, no tokens of the concurrent records taken.
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(in_use(), counts{0});
    // The two granted requests log one action each; the refusals log only errors.
    EXPECT_EQ(action_codes(), (std::vector<std::uint32_t>{action_compound + 3, action_compound}));
    EXPECT_EQ(error_statuses(),
              (std::vector<status_t>{ls_no_licenses_available, tlib_bad_parameter}));
}

TEST_F(Granting, ARecordNeverHasMoreTokensOutThanItsCountCanHold)
{
    // The record holds 40000 tokens, but in-use counts are read as std::int16_t, so at most 32767
    // are out at once and one more is refused.
    add_record("1.0", 40000);
    EXPECT_EQ(request(32767).status, status_ok);
    EXPECT_EQ(request(1).status, ls_no_licenses_available);
    EXPECT_EQ(in_use(), counts{32767});
}

TEST_F(Granting, OlderFormsAreServedAsConcurrentRequestsThatNeverWait)
{
    add_record("1.0", 1, 0, "an annotation");
    auto eleven = widget_args<ls_Request_License_11_op::args>();
    eleven.nlics = 1;
    set_text(eleven.user_name, "alice");
    set_text(eleven.client_info2, "h2");
    set_text(eleven.client_info1, "h1");
    eleven.check_interval = 60;
    ls_Request_License_11(nullptr, eleven);
    ASSERT_EQ(eleven.status, status_ok);
    EXPECT_EQ(std::string(eleven.annotation, 8), "an annot");
    // The wire id and check value decode to the entry's transaction id and the server time.
    EXPECT_EQ(id_from_wire(eleven.id), entries()[0].trans_id);
    EXPECT_EQ(id_from_wire(eleven.check_value), double(now()));
    // This form carries no client UUID, so the entry's UUID is nil.
    EXPECT_EQ(entries()[0].client_uuid, uuid::nil);

    // The release-1.0 form: a 9-character version field, no client clock; nothing is free
    // and it is not queued.
    tick();
    auto ten = widget_args<ls_Request_op::args>();
    ten.nlics = 1;
    set_text(ten.user_name, "bob");
    set_text(ten.client_info2, "h2");
    set_text(ten.client_info1, "h1");
    ten.check_interval = 60;
    ls_Request(nullptr, ten);
    EXPECT_EQ(ten.status, ls_no_licenses_available);
    EXPECT_TRUE(widget_grants()->wait_q.entries.empty());
    auto release10 = widget_args<ls_Release10_op::args>();
    // The 1.0-form release takes the transaction id in wire form and returns the token.
    release10.trans_id = id_to_wire(entries()[0].trans_id);
    ls_Release10(nullptr, release10);
    EXPECT_EQ(release10.status, status_ok);
    EXPECT_EQ(in_use(), counts{0});
}

TEST_F(Granting, WaitersOfTheSameVersionComeFirst)
{
    add_record("1.0", 1);
    add_record("2.0", 1);
    write_user_file("vendor Acme Widget allow alice bob carol dave erin -p 1\n");
    client bob, carol, dave, erin;
    bob.user = "bob";
    carol.user = "carol";
    dave.user = "dave";
    erin.user = "erin";
    // The only 1.0 token is held from the start.
    const double held = grant(1);

    // Nothing free and nobody waiting: queued first, with its wait id.
    const request_result b = request(1, "1.0", bob, wait_for_license);
    EXPECT_EQ(b.status, ls_no_licenses_available);
    // wait_pos counts from 1, and the returned id is the queue entry's wait id rather than a
    // transaction id.
    EXPECT_EQ(b.wait_pos, 1u);
    EXPECT_NE(b.id, 0);
    EXPECT_EQ(b.id, widget_grants()->wait_q.entries.front().wait_id);

    // Behind bob, of the same version.
    const request_result c = request(1, "1.0", carol, wait_for_license);
    EXPECT_EQ(c.status, ls_others_waiting);
    EXPECT_EQ(c.wait_pos, 2u);
    // Without asking to wait, dave is refused with ls_others_waiting and not queued, which leaves
    // two waiters.
    EXPECT_EQ(request(1, "1.0", dave).status, ls_others_waiting);  // did not ask to wait
    EXPECT_EQ(wait_q_sz(), 2u);

    // Another version is not held back.
    EXPECT_EQ(request(1, "2.0", dave).status, status_ok);

    // A waiter of higher priority goes to the front of its version and is served at once.
    ASSERT_EQ(release(held), status_ok);
    const request_result e = request(1, "1.0", erin, wait_for_license);
    // erin is granted ahead of them with wait_pos 1, and bob and carol stay queued, two in all.
    EXPECT_EQ(e.status, status_ok);
    EXPECT_EQ(e.wait_pos, 1u);
    EXPECT_EQ(e.id, entries().back().trans_id);
    EXPECT_EQ(wait_q_sz(), 2u);
    // Erin too was told at first that others wait.
    EXPECT_EQ(error_statuses(), (std::vector<status_t>{ls_no_licenses_available, ls_others_waiting,
                                                       ls_others_waiting, ls_others_waiting}));
    // The held grant, two queue entries, dave's 2.0 grant, the release and erin's grant; refusals
    // that did not queue log no action.
    EXPECT_EQ(action_codes(),
              (std::vector<std::uint32_t>{action_grant, action_queued, action_queued, action_grant,
                                          action_release, action_grant}));
}

}  // namespace
}  // namespace tally::testing
