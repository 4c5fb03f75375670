// After any sequence of operations, the tokens the records count as in use are what the live
// grants hold; and after a restart (files reopened, tables rebuilt, the current-usage file
// reconciled) they are what the surviving grants hold.  Random runs of every operation,
// refused ones included, with restarts between their rounds.
#include <map>
#include <numeric>
#include <random>

#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

class Restart : public GrantTest {
public:
    // Per version: the records' in_use counts add up to the live grants' tokens, and no
    // record has a negative count; what the server keeps in memory, the loaded records and
    // the live grants, is what the files hold.
    void expect_counts_match(const char* when)
    {
        SCOPED_TRACE(when);
        for (const char* version : {"1.0", "2.0"}) {
            const std::vector<std::int16_t> counts = in_use(version);
            const int counted = std::accumulate(counts.begin(), counts.end(), 0);
            int held = 0;
            std::map<std::uint32_t, bytes> stored, kept;
            for (const lic_entry_t& e : entries(version)) {
                held += e.num_granted;
                const auto b = encode_record(e);
                stored[e.entry_num] = bytes(b.begin(), b.end());
            }
            EXPECT_EQ(counted, held) << version;
            for (std::int16_t c : counts) EXPECT_GE(c, 0) << version;

            prod_records loaded;
            std::uint8_t known;
            status_t st;
            get_productsr(vendor_uuid(acme), widget, version, loaded, known, st);
            std::vector<std::int16_t> cached;
            for (const prod_info_t& r : *loaded) cached.push_back(r.in_use);
            EXPECT_EQ(cached, counts) << version;
            for (const live_grant& g : get_cur_info(vendor_uuid(acme), widget, st))
                if (text_equal(g.entry().version, version)) {
                    const auto b = encode_record(g.entry());
                    kept[g.entry().entry_num] = bytes(b.begin(), b.end());
                }
            EXPECT_EQ(kept, stored) << version;
        }
    }

    void run(unsigned seed);
};

void Restart::run(unsigned seed)
{
    const char* versions[] = {"1.0", "2.0"};
    const char* users[] = {"ann", "ben", "cid"};
    std::mt19937 rng(seed);
    auto pick = [&](auto const& options) { return options[rng() % std::size(options)]; };
    std::vector<double> ids;  // grants and waiters handed out (some gone since)
    for (int round = 0; round < 12; ++round) {
        for (int step = 0; step < 80; ++step) {
            client c;
            c.user = pick(users);
            c.info1 = pick(users);
            c.interval = 20 + rng() % 100;
            const char* version = pick(versions);
            // A live grant half the time, else any id handed out so far.
            const std::vector<lic_entry_t> live = entries(pick(versions));
            const double known = !live.empty() && rng() % 2 ? live[rng() % live.size()].trans_id
                                 : ids.empty()              ? 0.5
                                                            : ids[rng() % ids.size()];
            switch (rng() % 9) {
                case 0:
                case 1: {
                    const std::int32_t nlics = std::int32_t(rng() % 5) - 1;
                    const request_result r =
                        request(nlics, version, c, rng() % 3 == 0 ? wait_for_license : no_wait);
                    if (r.id != 0) ids.push_back(r.id);
                    break;
                }
                case 2:
                    release(known, pick(versions));  // sometimes naming the other version
                    break;
                case 3:
                    check_in(known, rng() % 2 ? 0 : std::int32_t(rng() % 100), version);
                    break;
                case 4: {
                    const joined_result j = already_granted(std::int32_t(rng() % 3), c, version);
                    if (j.joined) ids.push_back(j.trans_id);
                    break;
                }
                case 5:
                    advance(rng() % 40);
                    break;
                case 6:
                    reclaim(version);
                    break;
                case 7: {
                    const poll_result p = poll(known, version);
                    if (p.status == status_ok) ids.push_back(p.id);
                    break;
                }
                case 8:
                    wait_remove(known, version);
                    break;
            }
            expect_counts_match("while serving");
            if (HasFailure()) return;
        }
        restart_server();
        expect_counts_match("after a restart");
        if (HasFailure()) return;
    }
}

TEST_F(Restart, ReconciledCountsEqualWhatTheSurvivingGrantsHold)
{
    add_record("1.0", 4, 0x1);
    add_record("1.0", 3, 0x0);
    add_record("2.0", 5, 0x5);
    for (unsigned seed : {77u, 78u, 79u}) {
        SCOPED_TRACE(seed);
        run(seed);
        if (HasFailure()) return;
    }
}

// The server was down from t0 + 100 to t0 + 1000.  A holder that had stopped checking in
// before the stop lost its grant then: it is freed at the restart, with its time-out record.
// Holders whose intervals ran out only while the server was down could not check in: each
// gets one interval from the restart, and goes on checking in against the new run.
TEST_F(Restart, GrantsThatWentStaleOnlyWhileTheServerWasDownGetOneIntervalFromTheRestart)
{
    add_record("1.0", 10);
    const double gone = grant(1, "1.0", {.user = "gone", .interval = 60});
    advance(40);
    const double edge = grant(2, "1.0", {.user = "edge", .interval = 60});  // fresh at t0 + 100
    const double slow = grant(3, "1.0", {.user = "slow", .interval = 600});
    advance(1000 - 40);
    clear_log();
    restart_server(t0 + 100);

    const std::vector<lic_entry_t> left = entries();
    ASSERT_EQ(left.size(), 2u);
    for (const lic_entry_t& e : left) {
        EXPECT_NE(e.trans_id, gone);
        EXPECT_EQ(e.check_time, now()) << e.user_name;
    }
    EXPECT_EQ(in_use(), (std::vector<std::int16_t>{5}));
    const auto timed_out = log_bodies<lic_to_body>();
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].trans_id, gone);
    EXPECT_EQ(timed_out[0].lic.user_name, "gone");
    EXPECT_EQ(timed_out[0].lic.prod_name, "Widget");

    advance(60);
    EXPECT_EQ(check_in(edge), status_ok);
    EXPECT_EQ(check_in(slow), status_ok);
    advance(61);
    EXPECT_EQ(reclaim(), status_ok);  // one interval, not more: the edge holder's ran out
    EXPECT_EQ(check_in(edge), ls_no_longer_granted);
    EXPECT_EQ(check_in(slow), status_ok);
}

// An end of the previous run that is not known, lies after now, or lies before the grant's
// last check-in (the files lag behind a crash) is no ground to drop a holder: every stale
// grant gets its interval from the restart.
TEST_F(Restart, AnEndOfThePreviousRunThatDoesNotFitFreesNoGrant)
{
    add_record("1.0", 10);
    for (const std::optional<std::uint32_t> ended :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{t0 + 9000},
          std::optional<std::uint32_t>{t0}}) {
        grant(1, "1.0", {.user = "held", .interval = 60});
        advance(1000);
        restart_server(ended);
        for (const lic_entry_t& e : entries()) EXPECT_EQ(e.check_time, now());
        EXPECT_TRUE(log_bodies<lic_to_body>().empty());
    }
    EXPECT_EQ(entries().size(), 3u);
}

}  // namespace
}  // namespace tally::testing
