// Check-in and reclaiming stale grants, current users, client messages and the server's
// identity.
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

using counts = std::vector<std::int16_t>;
using CheckIn = GrantTest;

// With the fixture's 60-second interval, a grant checked at t0 is still held at t0+60 and
// reclaimed at t0+61: staleness needs the age to exceed the interval.
TEST_F(CheckIn, AGrantIsFreshForItsIntervalAndReclaimedAfter)
{
    add_record("1.0", 5);
    const double id = grant(2);
    advance(60);
    ASSERT_EQ(reclaim(), status_ok);
    EXPECT_EQ(entries().size(), 1u);
    advance(1);
    ASSERT_EQ(reclaim(), status_ok);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(in_use(), counts{0});
    // The time-out record carries the grant's trans_id, count, user and product name.
    const auto timed_out = log_bodies<lic_to_body>();
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].trans_id, id);
    EXPECT_EQ(timed_out[0].lic.num_lics, 2);
    EXPECT_EQ(timed_out[0].lic.user_name, "alice");
    EXPECT_EQ(timed_out[0].lic.prod_name, "Widget");

    // The reclaimed client learns it at its next call.
    EXPECT_EQ(check_in(id), ls_no_longer_granted);
    // A release after the reclaim gets a different status from check-in, and both refusals reach
    // the error log in call order.
    EXPECT_EQ(release(id), ls_no_active_license);
    EXPECT_EQ(error_statuses(),
              (std::vector<status_t>{ls_no_longer_granted, ls_no_active_license}));
}

TEST_F(CheckIn, ACheckInMovesTheGrantsTimeAndMaySetItsInterval)
{
    add_record("1.0", 5);
    const double id = grant(1);
    advance(50);
    ASSERT_EQ(check_in(id), status_ok);  // 0 keeps 60
    EXPECT_EQ(entries()[0].check_time, t0 + 50);
    EXPECT_EQ(entries()[0].check_interval, 60u);
    // At t0+110 the check-in made at t0+50 is exactly 60 seconds old, so the grant is not yet
    // stale.
    advance(60);
    ASSERT_EQ(reclaim(), status_ok);
    ASSERT_EQ(entries().size(), 1u);

    // 300 replaces the interval, so the grant turns stale only when 301 seconds have passed.
    ASSERT_EQ(check_in(id, 300), status_ok);
    EXPECT_EQ(entries()[0].check_interval, 300u);
    advance(300);
    ASSERT_EQ(reclaim(), status_ok);
    EXPECT_EQ(entries().size(), 1u);
    advance(1);
    ASSERT_EQ(reclaim(), status_ok);
    EXPECT_TRUE(entries().empty());
    // One action record for the grant and one for each successful check-in.
    EXPECT_EQ(action_codes(),
              (std::vector<std::uint32_t>{action_grant, action_check, action_check}));

    // A check-in far from the server's clock is refused.
    auto far = widget_args<ls_Check_op::args>();
    // 50000 seconds ahead of the server clock.
    far.client_time = now() + 50000.0;
    far.trans_id = id_to_wire(id);
    ls_Check(nullptr, far);
    EXPECT_EQ(far.status, ls_time_disparity);
    EXPECT_EQ(far.client_time, double(now()));  // the reply's check value
}

TEST_F(CheckIn, AReclaimTakesOnlyItsVersionAndAServerClockSetBackMakesGrantsStale)
{
    add_record("1.0", 5);
    add_record("2.0", 5);
    grant(1, "1.0");
    grant(2, "2.0");
    // At t0+61 both grants are stale, but only 1.0 is named, so the 2.0 grant and its 2 tokens
    // stay.
    advance(61);
    ASSERT_EQ(reclaim("1.0"), status_ok);
    EXPECT_TRUE(entries("1.0").empty());
    EXPECT_EQ(entries("2.0").size(), 1u);
    EXPECT_EQ(in_use("2.0"), counts{2});

    // Checked in "in the future": now - check_time wraps around and exceeds any interval.
    const double later = grant(1, "1.0");
    clock_time c = clock::now();
    c.sec -= 10;
    // Setting the clock 10 seconds back puts the new grant's check_time after now.
    clock::freeze(c);
    EXPECT_EQ(entries("1.0")[0].trans_id, later);
    ASSERT_EQ(reclaim("1.0"), status_ok);
    EXPECT_TRUE(entries("1.0").empty());
    EXPECT_EQ(in_use("1.0"), counts{0});
}

// Bob's 2 tokens use up the 2-license record. After 61 seconds, the default client's request for 2
// finds nothing free, reclaims bob's grant and is granted.
TEST_F(CheckIn, ARequestThatFindsNothingFreeReclaimsStaleGrantsFirst)
{
    add_record("1.0", 2);
    client bob;
    bob.user = "bob";
    grant(2, "1.0", bob);
    advance(61);
    EXPECT_EQ(request(2).status, status_ok);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_STREQ(entries()[0].user_name, "alice");
    EXPECT_EQ(in_use(), counts{2});
    EXPECT_EQ(log_bodies<lic_to_body>().size(), 1u);
}

TEST_F(CheckIn, CurrentUsersArePagedThroughTheProductsList)
{
    add_record("1.0", 400);
    add_record("2.0", 10);
    // Three 2.0 grants fall among the 300 1.0 grants, at i = 0, 100 and 200.
    for (int i = 0; i < 300; ++i) {
        grant(1);
        if (i % 100 == 0) grant(1, "2.0");  // other versions are passed over
    }
    auto list = widget_args<ls_Get_Cur_Users_op::args>();
    list.max_index = 1000;
    list.last = -1;
    ls_Get_Cur_Users(nullptr, list);
    ASSERT_EQ(list.status, status_ok);
    // The list runs newest first. Before reaching the 296-record cap, the walk passes the 2.0
    // grants made at i = 200 and 100, which makes 298 nodes.
    EXPECT_EQ(list.last, 295);
    EXPECT_EQ(list.cursor, 296u + 2);  // the two 2.0 grants met on the way count as nodes
    EXPECT_EQ(list.total, 400u);
    const std::vector<cur_user_t>& users = list.users.elems;
    ASSERT_EQ(users.size(), 296u);
    EXPECT_STREQ(users[0].user_name, "alice");
    EXPECT_EQ(users[0].num_granted, 1);
    EXPECT_EQ(users[0].grant_time, t0);

    list.last = -1;
    // Resuming at node 298 lists the four oldest 1.0 grants and reaches the end, so the cursor
    // resets.
    ls_Get_Cur_Users(nullptr, list);
    ASSERT_EQ(list.status, status_ok);
    EXPECT_EQ(list.last, 3);
    EXPECT_EQ(list.cursor, 0u);

    // A small array stops at its end; the cursor names the first grant not listed.
    list.max_index = 4;
    list.last = -1;
    list.cursor = 0;
    ls_Get_Cur_Users(nullptr, list);
    // Indices 0 to 4 are filled; the sixth node finds index 5 past max_index.
    EXPECT_EQ(list.last, 4);
    EXPECT_EQ(list.cursor, 5u);

    // The release-1.0 form numbers from 1; an index before the array is refused.
    auto ten = widget_args<ls_Get_Cur_Users10_op::args>();
    // Same array end as the call above, in numbering from 1; last comes back one higher than that
    // call's 4.
    ten.max_index = 4;
    ten.last = 0;
    ls_Get_Cur_Users10(nullptr, ten);
    EXPECT_EQ(ten.last, 5);
    list.last = -2;
    ls_Get_Cur_Users(nullptr, list);
    // last -2 would place the first index before the array, so the call is refused.
    EXPECT_EQ(list.status, tlib_bad_parameter);
}

TEST_F(CheckIn, ClientMessagesGoToTheLogUnderTheVendorsName)
{
    ls_Log_Msg_op::args hello;
    hello.vendor = vendor_uuid(acme);
    set_text(hello.message, "hello");
    ls_Log_Msg(nullptr, hello);
    EXPECT_EQ(hello.status, status_ok);
    ls_Log_Msg10_op::args lost;
    // Vendor 9 is not in the fixture's database: its message is refused and not logged.
    lost.vendor = vendor_uuid(9);
    set_text(lost.message, "lost");
    ls_Log_Msg10(nullptr, lost);
    EXPECT_EQ(lost.status, ls_no_such_vendor);
    const auto messages = log_bodies<message_body>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].vendor_name, "Acme");
    EXPECT_EQ(messages[0].text, "hello");
    EXPECT_EQ(error_statuses(), std::vector<status_t>{ls_no_such_vendor});
}

TEST_F(CheckIn, TheServersIdentityKeepsTheHostNameOfItsFirstCall)
{
    std::string name = "ip:first-host";
    svr_info::set_hostname_source(
        [&](char* buffer, std::size_t size) { std::snprintf(buffer, size, "%s", name.c_str()); });
    ls_Get_Svr_Info_op::args info;
    ls_Get_Svr_Info(nullptr, info);
    EXPECT_EQ(info.status, status_ok);
    // The part up to the colon is dropped.
    EXPECT_STREQ(info.host_name, "first-host");
    EXPECT_STREQ(info.os_name, "SVR4");
    EXPECT_STREQ(info.version_text, "2.0.1 (KT1.3.2) SOLARIS");
    // A changed source does not change the cached name until reset.
    name = "ip:second-host";
    ls_Get_Svr_Info(nullptr, info);
    EXPECT_STREQ(info.host_name, "first-host");

    // A name without a colon is kept whole, cut to 31 characters.
    svr_info::reset();
    name = "unknown";
    svr_info::set_hostname_source(
        [&](char* buffer, std::size_t size) { std::snprintf(buffer, size, "%s", name.c_str()); });
    ls_Get_Svr_Info(nullptr, info);
    EXPECT_STREQ(info.host_name, "unknown");
    ls_Clean_op::args clean;
    ls_Clean(nullptr, clean);
}

}  // namespace
}  // namespace tally::testing
