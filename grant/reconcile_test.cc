// Start-up: grants whose holders stopped checking in are freed and each product version's
// in_use counts follow the grants that survive.
#include "grant/cur_info.h"
#include "tests/fixtures/curdb_fixture.h"

namespace tally::testing {
namespace {

constexpr std::uint32_t now = 1'000'000'000;

class Reconcile : public CurdbTest {
public:
    std::vector<std::int16_t> in_use(std::uint32_t vendor)
    {
        std::vector<std::int16_t> counts;
        for (const auto& c : contents())
            if (c.header.vendor_id == vendor_uuid(vendor))
                for (const prod_info_t& r : c.records) counts.push_back(r.in_use);
        return counts;
    }

    void set_in_use(std::uint32_t vendor, const std::vector<std::int16_t>& counts)
    {
        for (const auto& c : contents()) {
            if (c.header.vendor_id != vendor_uuid(vendor)) continue;
            for (std::size_t i = 0; i < counts.size(); ++i) {
                prod_info_t r = c.records[i];
                r.in_use = counts[i];
                status_t st;
                put_product(vendor_uuid(vendor), r, st);
                ASSERT_EQ(st, status_ok);
            }
        }
    }

    void TearDown() override
    {
        cur_info::reset();
        CurdbTest::TearDown();
    }

    // Files reopened and the grants read, as the server starts.
    void restart_server()
    {
        restart();
        load_cur_info();
    }

    std::size_t live_grants(std::uint32_t vendor, std::uint32_t prod_id)
    {
        status_t st;
        return get_cur_info(vendor_uuid(vendor), prod_id, st).size();
    }
};

TEST_F(Reconcile, StaleGrantsAreFreedAndTheirLicensesLeaveInUse)
{
    add(vendor_record(1, "Acme"));
    add(1, product_record(7, "Seven", "1.0", 100, lic_concurrent, 10));
    add(1, product_record(7, "Seven", "2.0", 101, lic_concurrent, 10));
    set_in_use(1, {6, 4});
    grant(entry_for(1, 7, "1.0", 2, now - 60, 60));   // checked in just in time
    grant(entry_for(1, 7, "1.0", 3, now - 61, 60));   // one second late
    grant(entry_for(1, 7, "1.0", 1, now + 10, 60));   // after now: the clock went back
    grant(entry_for(2, 7, "1.0", 5, now - 999, 60));  // another vendor's: not looked at
    restart_server();
    note_previous_run_end(now);  // the server stopped just now

    status_t st;
    sync_cur_vs_prod(vendor_uuid(1), st);
    ASSERT_EQ(st, status_ok);
    EXPECT_EQ(in_use(1), (std::vector<std::int16_t>{2, 0}));
    EXPECT_EQ(live_grants(1, 7), 1u);
    EXPECT_EQ(live_grants(2, 7), 1u);
    EXPECT_EQ(segment_header(0).num_used, 2);

    // All of it on disk, the database sound: a second start finds the same.
    restart_server();
    EXPECT_EQ(in_use(1), (std::vector<std::int16_t>{2, 0}));
    EXPECT_EQ(live_grants(1, 7), 1u);

    sync_cur_vs_prod(vendor_uuid(9), st);
    EXPECT_EQ(st, ls_no_such_vendor);
}

// Records of one version: 5 and 5 licenses of type 0, with a use-once record between them
// that keeps its own count.
TEST_F(Reconcile, CountsFollowTheGrantsOverTheRecordsOfAVersion)
{
    add(vendor_record(1, "Acme"));
    add(1, product_record(7, "Seven", "1.0", 100, lic_concurrent, 5));
    add(1, product_record(7, "Seven", "1.0", 101, lic_use_once, 5));
    add(1, product_record(7, "Seven", "1.0", 102, lic_concurrent, 5));
    const struct {
        std::vector<std::int16_t> before;
        std::vector<std::int32_t> grants;
        std::vector<std::int16_t> after;
    } cases[] = {
        {{0, 3, 0}, {4, 3}, {5, 3, 2}},  // raised from the first record on
        {{5, 3, 5}, {3}, {0, 3, 3}},     // lowered from the first record on
        {{4, 3, 0}, {1, 3}, {4, 3, 0}},  // equal: unchanged
        {{0, 3, 0}, {12}, {5, 3, 5}},    // more than the records hold: the rest is dropped
        {{2, 3, 2}, {}, {0, 3, 0}},      // no grants left
    };
    for (const auto& c : cases) {
        set_in_use(1, c.before);
        for (std::int32_t n : c.grants) grant(entry_for(1, 7, "1.0", n, now, 60));
        load_cur_info();
        // A copy of the records loaded as start-up leaves them takes the new counts too.
        init_caches();
        prod_records loaded;
        std::uint8_t known;
        status_t st;
        ASSERT_EQ(get_productsr(vendor_uuid(1), 7, "1.0", loaded, known, st), 3);

        sync_cur_vs_prod(vendor_uuid(1), st);
        ASSERT_EQ(st, status_ok);
        EXPECT_EQ(in_use(1), c.after);
        EXPECT_EQ((*loaded)[0].in_use, c.after[0]);
        EXPECT_EQ((*loaded)[1].in_use, c.after[2]);

        for (const live_grant& g : get_cur_info(vendor_uuid(1), 7, st))
            free_entry(g.entry().entry_num);
    }
    restart();  // the database's sums were kept
}

}  // namespace
}  // namespace tally::testing
