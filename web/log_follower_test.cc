// The log followed against a log of the test's own, paged as the server pages it: counts,
// the latest denials, reading on from where the last reading ended, a log cleaned up under
// the cursor, and a failed reading.
#include "web/log_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/status.h"

namespace tally::web {
namespace {

// A log whose cursor is the index of the next record; 0 is also its start, as on the server.
struct paged_log {
    std::vector<tally_log_entry> records;
    std::size_t records_read = 0;  // by every page so far
    std::uint32_t serial = 0;      // of the last record added
    tally_status failure = 0;      // the status of the next page, when set

    log_page_reader reader()
    {
        return [this](std::uint32_t& cursor, std::vector<tally_log_entry>& page) -> tally_status {
            page.clear();
            if (const tally_status st = std::exchange(failure, 0)) return st;
            if (cursor > records.size()) return ls_log_invalid;
            const std::size_t end = std::min<std::size_t>(cursor + TALLY_LOG_PAGE, records.size());
            page.assign(records.begin() + cursor, records.begin() + std::ptrdiff_t(end));
            records_read += page.size();
            // A full page stops before it looks for the end.
            cursor = page.size() < TALLY_LOG_PAGE ? 0 : std::uint32_t(end);
            return 0;
        };
    }

    // A record of `kind` for product 4 of "Acme", one second after the last.
    void add(std::uint16_t kind, std::uint32_t action = 0, std::uint32_t product = 4)
    {
        tally_log_entry e{};
        e.kind = kind;
        e.action = action;
        e.product = product;
        e.id = ++serial;
        e.time = 1000 + serial;
        std::snprintf(e.vendor, sizeof e.vendor, "Acme");
        std::snprintf(e.version, sizeof e.version, "1.0");
        std::snprintf(e.user_name, sizeof e.user_name, "u%u", serial);
        if (kind == TALLY_LOG_ERROR) e.status = ls_no_licenses_available;
        records.push_back(e);
    }
    // n records: a grant, a check-in, a refusal and a time-out in turn.
    void add_mix(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            switch (i % 4) {
                case 0:
                    add(TALLY_LOG_ACTION, TALLY_ACTION_GRANT);
                    break;
                case 1:
                    add(TALLY_LOG_ACTION, TALLY_ACTION_CHECK_IN);
                    break;
                case 2:
                    add(TALLY_LOG_ERROR);
                    break;
                case 3:
                    add(TALLY_LOG_TIMEOUT);
                    break;
            }
        }
    }
};

const log_product acme4{"Acme", 4, "1.0"};

log_counts counts_of(const log_follower& f, const log_product& p = acme4)
{
    const auto at = f.counts().find(p);
    return at == f.counts().end() ? log_counts{} : at->second;
}

// What a follower that reads the whole log at once counts.
log_counts counted_afresh(paged_log log)
{
    log_follower f(0);
    EXPECT_EQ(f.catch_up(log.reader()), 0u);
    return counts_of(f);
}

void expect_counts(const log_counts& c, std::uint64_t grants, std::uint64_t denials,
                   std::uint64_t timeouts)
{
    EXPECT_EQ(c.grants, grants);
    EXPECT_EQ(c.denials, denials);
    EXPECT_EQ(c.timeouts, timeouts);
}

TEST(LogFollower, CountsByProductAndKeepsTheLatestRefusals)
{
    paged_log log;
    for (const std::uint32_t action :
         {TALLY_ACTION_GRANT, TALLY_ACTION_JOINED, TALLY_ACTION_USE_ONCE, TALLY_ACTION_COMPOUND + 3,
          TALLY_ACTION_RELEASE, TALLY_ACTION_CHECK_IN, TALLY_ACTION_QUEUED,
          TALLY_ACTION_WAIT_STATUS, TALLY_ACTION_WAIT_REMOVED, TALLY_ACTION_RELEASE_SHARED})
        log.add(TALLY_LOG_ACTION, action);
    for (int i = 0; i < 5; ++i) log.add(TALLY_LOG_ERROR);
    log.add(TALLY_LOG_TIMEOUT);
    log.add(TALLY_LOG_ERROR, 0, 7);
    log.add(TALLY_LOG_ACTION, TALLY_ACTION_GRANT, 7);

    log_follower f(3);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    expect_counts(counts_of(f), 4, 5, 1);
    expect_counts(counts_of(f, {"Acme", 7, "1.0"}), 1, 1, 0);
    ASSERT_EQ(f.latest_denials().size(), 3u);
    EXPECT_EQ(f.latest_denials().front().id, 14u);  // the 4th and 5th of product 4, then 7's
    EXPECT_EQ(f.latest_denials().back().product, 7u);
}

// Denials in the one meaning of frontend/denials.h, and only products the database holds.
TEST(LogFollower, CountsDenialsOfTheDatabasesProductsOnly)
{
    paged_log log;
    log.add(TALLY_LOG_ERROR);  // refused and queued: no denial
    log.records.push_back(log.records.back());
    log.records.back().kind = TALLY_LOG_ACTION;
    log.records.back().action = TALLY_ACTION_QUEUED;
    log.add(TALLY_LOG_ERROR);  // a "Still waiting" poll
    log.records.back().status = ls_still_waiting;
    log.add(TALLY_LOG_ERROR, 0, 9);  // a product the database does not hold
    log.add(TALLY_LOG_ACTION, TALLY_ACTION_GRANT, 9);
    log.add(TALLY_LOG_ERROR);  // the last record: a denial, though nothing follows it yet

    log_follower f(10);
    const product_filter database = [](const log_product& p) { return p.product == 4; };
    ASSERT_EQ(f.catch_up(log.reader(), database), 0u);
    expect_counts(counts_of(f), 0, 1, 0);
    EXPECT_EQ(f.counts().count({"Acme", 9, "1.0"}), 0u);
    ASSERT_EQ(f.latest_denials().size(), 1u);
    EXPECT_EQ(f.latest_denials().back().id, log.serial);
    // Read again, nothing new: counted once.
    ASSERT_EQ(f.catch_up(log.reader(), database), 0u);
    expect_counts(counts_of(f), 0, 1, 0);
}

TEST(LogFollower, EachReadingGoesOnFromTheLastPage)
{
    paged_log log;
    log.add_mix(120);
    log_follower f(0);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    EXPECT_EQ(log.records_read, 120u);
    expect_counts(counts_of(f), 30, 30, 30);

    // Nothing new: only the last page's 20 records are read again.
    log.records_read = 0;
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    EXPECT_EQ(log.records_read, 20u);
    expect_counts(counts_of(f), 30, 30, 30);

    // Growth within the last page and past it: counted once each.
    log.add_mix(47);
    log.records_read = 0;
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    EXPECT_EQ(log.records_read, 67u);
    const log_counts afresh = counted_afresh(log);
    expect_counts(counts_of(f), afresh.grants, afresh.denials, afresh.timeouts);

    // A page that ends exactly at the log's end, then an empty page.
    log.add_mix(33);
    ASSERT_EQ(log.records.size(), 200u);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    log.add_mix(2);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    const log_counts at_200 = counted_afresh(log);
    expect_counts(counts_of(f), at_200.grants, at_200.denials, at_200.timeouts);
}

TEST(LogFollower, ALogCleanedUpUnderTheCursorIsNotCountedTwice)
{
    struct row {
        const char* what;
        std::size_t removed;  // of 120 counted records, from the start
    };
    for (const row& r : {row{"a few records", 10}, row{"the resume point past the end", 70},
                         row{"every counted record", 120}}) {
        SCOPED_TRACE(r.what);
        paged_log log;
        log.add_mix(120);
        log_follower f(0);
        ASSERT_EQ(f.catch_up(log.reader()), 0u);
        log.records.erase(log.records.begin(), log.records.begin() + std::ptrdiff_t(r.removed));
        log.add_mix(6);  // 2 grants, 2 check-ins, 1 refusal, 1 time-out
        ASSERT_EQ(f.catch_up(log.reader()), 0u);
        expect_counts(counts_of(f), 32, 31, 31);
        log.add_mix(1);
        ASSERT_EQ(f.catch_up(log.reader()), 0u);
        expect_counts(counts_of(f), 33, 31, 31);
    }
}

// A log emptied by a cleanup: its place is looked for until records come that are newer than
// the last one counted.
TEST(LogFollower, ALogEmptiedUnderTheCursorCountsWhatComesAfter)
{
    paged_log log;
    log.add_mix(120);
    log_follower f(0);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    log.records.clear();
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    expect_counts(counts_of(f), 30, 30, 30);
    log.add_mix(60);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    log.records.erase(log.records.begin(), log.records.begin() + 55);  // cleaned up again
    log.add_mix(4);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    expect_counts(counts_of(f), 46, 46, 46);
}

TEST(LogFollower, AFailedReadingIsTriedAgain)
{
    paged_log log;
    log.add_mix(60);
    log_follower f(0);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    log.add_mix(60);
    log.failure = rpc_comm_failure;
    EXPECT_EQ(f.catch_up(log.reader()), rpc_comm_failure);
    expect_counts(counts_of(f), 15, 15, 15);
    ASSERT_EQ(f.catch_up(log.reader()), 0u);
    expect_counts(counts_of(f), 30, 30, 30);
}

}  // namespace
}  // namespace tally::web
