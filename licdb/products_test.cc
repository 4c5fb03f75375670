// Vendor and product records: order, numbering, counters, refusals, the caches.
#include "licdb/products.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/fixtures/licdb_fixture.h"

namespace tally::testing {
namespace {

// Each test starts from a started database holding vendor 1 ("Acme"). The helpers read back three
// views: the vendor's records as stored in the file contents, the cached vendor header, and a
// compact layout string per record.
class Products : public LicdbTest {
public:
    void SetUp() override
    {
        LicdbTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // database that failed to start.
        ASSERT_EQ(start(), status_ok);
        add(vendor_record(1, "Acme"));
    }

    // Reads the file's vendor blocks through the fixture, not the caches, and returns an empty
    // vector when the vendor has no block. The held-count test below uses this as a listing, which
    // must first write any pending in-use counts.
    std::vector<prod_info_t> records(std::uint32_t vendor = 1)
    {
        for (auto& c : contents())
            if (c.header.vendor_id == vendor_uuid(vendor)) return c.records;
        return {};
    }

    // The failed lookup is only reported through EXPECT; the default header is still returned, so
    // a caller sees zeros rather than stopping.
    v_hdr_t vendor(std::uint32_t n = 1)
    {
        v_hdr_t v;
        status_t st;
        get_vendor(vendor_uuid(n), v, st);
        EXPECT_EQ(st, status_ok);
        return v;
    }

    // (prod_id, version, time stamp, rec_index) of every record of vendor 1, in file order.
    std::vector<std::string> layout()
    {
        std::vector<std::string> out;
        for (const prod_info_t& r : records())
            out.push_back(std::to_string(r.prod_id) + "/" + r.version + "/" +
                          std::to_string(r.time_stamp) + "#" + std::to_string(r.rec_index));
        return out;
    }
};

// Traces the insertion rule. 7/1.0 and 9/1.0 start two runs. 7/2.0 goes after the last record of
// id 7, so before 9. 7/1.0/103 goes after the last 7/1.0, which pushes 7/2.0 to #3. rec_index is
// renumbered 1..5 in file order, and the two product ids give num_ca_pids 2.
TEST_F(Products, RecordsAreKeptInRunsOfIdAndVersion)
{
    add(1, product_record(7, "Seven", "1.0", 100));
    add(1, product_record(9, "Nine", "1.0", 101));
    add(1, product_record(7, "Seven", "2.0", 102));  // new version: after the last of id 7
    add(1, product_record(7, "Seven", "1.0", 103));  // existing version: after its last
    add(1, product_record(9, "Nine", "1.0", 104));
    EXPECT_EQ(layout(), (std::vector<std::string>{"7/1.0/100#1", "7/1.0/103#2", "7/2.0/102#3",
                                                  "9/1.0/101#4", "9/1.0/104#5"}));
    EXPECT_EQ(vendor().num_products, 5);
    EXPECT_EQ(vendor().num_ca_pids, 2);

    // Deleting record 2 closes the gap.
    status_t st;
    // Removing #2 shifts every later record down one index, so rec_index stays dense from 1.
    delete_product(vendor_uuid(1), 7, 103, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_EQ(layout(), (std::vector<std::string>{"7/1.0/100#1", "7/2.0/102#2", "9/1.0/101#3",
                                                  "9/1.0/104#4"}));
    EXPECT_EQ(vendor().num_products, 4);
}

// The steps are cumulative: each expected pair depends on every step before it. Counters count
// product ids, not records. A second type-0 version of id 1 leaves ca at 1, and type 2 moves
// neither counter. A type-4 record of id 1 raises t4 even though id 1 also has type 0. An id drops
// out only when its last record of that type goes.
TEST_F(Products, IdCountersFollowTheLicenseTypes)
{
    const struct {
        const char* what;
        std::function<void()> change;
        int ca_pids, t4_pids;
    } steps[] = {
        {"type 0", [&] { add(1, product_record(1, "A", "1", 1, 0)); }, 1, 0},
        {"type 0 again, same id", [&] { add(1, product_record(1, "A", "2", 2, 0)); }, 1, 0},
        {"type 4", [&] { add(1, product_record(2, "B", "1", 3, 4)); }, 1, 1},
        {"type 2", [&] { add(1, product_record(3, "C", "1", 4, 2)); }, 1, 1},
        {"type 4 beside type 0", [&] { add(1, product_record(1, "A", "1", 5, 4)); }, 1, 2},
        {"drop one of two type-0 records of id 1",
         [&] {
             status_t st;
             delete_product(vendor_uuid(1), 1, 2, st);
         },
         1, 2},
        {"drop the last type-0 record of id 1",
         [&] {
             status_t st;
             delete_product(vendor_uuid(1), 1, 1, st);
         },
         0, 2},
        {"drop the only type-4 record of id 2",
         [&] {
             status_t st;
             delete_product(vendor_uuid(1), 2, 3, st);
         },
         0, 1},
    };
    // SCOPED_TRACE puts the step's name into any failure message, since one loop checks all steps.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(vendor().num_ca_pids, s.ca_pids);
        EXPECT_EQ(vendor().num_t4_pids, s.t4_pids);
    }
}

// The type-0 record's in_use of 3 is cleared on add, while the type-4 record keeps its 3. Index 0
// is id 1 and index 1 is id 2, because id 2 starts a run after id 1.
TEST_F(Products, AddedConcurrentRecordsStartWithNothingInUse)
{
    prod_info_t p = product_record(1, "A", "1", 1, 0);
    p.in_use = 3;
    add(1, p);
    prod_info_t q = product_record(2, "B", "1", 1, 4);
    q.in_use = 3;
    add(1, q);
    EXPECT_EQ(records()[0].in_use, 0);
    EXPECT_EQ(records()[1].in_use, 3);
}

// A refused change leaves the live file and its backup exactly as they were, and no
// temporary file behind.
TEST_F(Products, RefusalsChangeNothing)
{
    // Besides Acme (one record) and Empty (none), the file holds one more vendor at index 0. That
    // makes three vendors and puts Acme at index 1, which the vendor-index cases rely on.
    add(1, product_record(7, "Seven", "1.0", 100));
    add(vendor_record(2, "Empty"));
    const struct {
        const char* what;
        std::function<void(status_t&)> change;
        status_t expected;
    } cases[] = {
        {"duplicate vendor id", [](status_t& st) { add_vendor(vendor_record(1, "Other"), st); },
         ls_duplicate_vendor_id},
        {"built-in vendor", [](status_t& st) { delete_vendor(tally_vid(), st); },
         ls_test_vendor_undeletable},
        {"vendor with records", [](status_t& st) { delete_vendor(vendor_uuid(1), st); },
         ls_vendor_has_products},
        {"absent vendor", [](status_t& st) { delete_vendor(vendor_uuid(9), st); },
         ls_no_such_vendor},
        {"product under another name",
         [](status_t& st) {
             add_product(vendor_uuid(1), product_record(7, "Sieben", "2.0", 200), st);
         },
         ls_product_exists_other_name},
        {"duplicate record",
         [](status_t& st) {
             add_product(vendor_uuid(1), product_record(7, "Seven", "1.0", 100), st);
         },
         ls_duplicate_product},
        {"product of an absent vendor",
         [](status_t& st) { add_product(vendor_uuid(9), product_record(1, "X", "1", 1), st); },
         ls_no_such_vendor},
        {"absent record", [](status_t& st) { delete_product(vendor_uuid(1), 7, 999, st); },
         ls_no_such_product},
        {"record of a vendor without records",
         [](status_t& st) { delete_product(vendor_uuid(2), 7, 100, st); }, ls_no_such_product},
        {"rename of an absent product",
         [](status_t& st) { rename_product(vendor_uuid(1), 8, "Eight", st); }, ls_no_such_product},
        {"record index outside the block",
         [](status_t& st) {
             // Vendor 1 has a single record, so index 2 is past num_products and must be refused
             // before any write.
             prod_info_t p = product_record(7, "Seven", "1.0", 100);
             p.rec_index = 2;
             put_product(vendor_uuid(1), p, st);
         },
         ls_no_such_product},
        {"vendor index outside the file",
         [](status_t& st) {
             v_hdr_t v = vendor_record(1, "Acme");
             // -1 is below the range 0..num_vendors-1.
             v.vendor_index = -1;
             put_vendor(v, st);
         },
         ls_no_such_vendor},
        {"vendor index of another vendor",
         [](status_t& st) {
             v_hdr_t v = vendor_record(1, "Acme");
             // Index 0 is in range but holds another vendor's block, so the index must also match
             // the header's vendor id.
             v.vendor_index = 0;
             put_vendor(v, st);
         },
         ls_no_such_vendor},
    };
    // Live file and backup are snapshotted before each case, so every refusal is compared against
    // the exact bytes it started from. The cases stay independent only because each one is
    // refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes live = read_file("lic_db"), bak = read_file("lic_db.bak");
        // Preset to ok so that a call which never sets the status fails the comparison.
        status_t st = status_ok;
        c.change(st);
        EXPECT_EQ(st, c.expected);
        EXPECT_EQ(read_file("lic_db"), live);
        EXPECT_EQ(read_file("lic_db.bak"), bak);
        EXPECT_FALSE(exists("lic_db.tmp"));
    }
    // The tables still serve the file as it is.
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(db_hdr().num_vendors, 3);
}

// A structural change is committed by keeping the former live file as lic_db.bak, leaving neither
// intermediate file behind.
TEST_F(Products, CommitKeepsThePreviousFileAsBackup)
{
    const bytes before = read_file("lic_db");
    add(vendor_record(2, "Second"));
    EXPECT_EQ(read_file("lic_db.bak"), before);
    EXPECT_FALSE(exists("lic_db.tmp"));
    EXPECT_FALSE(exists("lic_db.new"));

    // Blocks after a deleted vendor are renumbered.
    add(vendor_record(3, "Third"));
    status_t st;
    // Vendor 2 has no records, so it may be deleted. Third moves from index 3 to 2, and its id is
    // no longer found.
    delete_vendor(vendor_uuid(2), st);
    ASSERT_EQ(st, status_ok);
    EXPECT_EQ(vendor(3).vendor_index, 2);
    v_hdr_t absent;
    get_vendor(vendor_uuid(2), absent, st);
    EXPECT_EQ(st, ls_no_such_vendor);
}

// Vendors are at indexes 0, Acme 1 and Second 2. {2,0} returns two with one left. {1,2} returns
// the last. A start at or past 3, or negative, returns nothing with nothing remaining. max 0
// returns nothing but reports all 3 remaining. At 0x7FFFFFFF, start+max would overflow an int, yet
// the call must still return 0.
TEST_F(Products, VendorListing)
{
    add(vendor_record(2, "Second"));
    v_hdr_t out[8];
    int remaining = -1;
    const struct {
        int max, start, count, remaining;
    } cases[] = {
        {2, 0, 2, 1}, {8, 1, 2, 0},  {1, 2, 1, 0}, {8, 3, 0, 0},
        {8, 4, 0, 0}, {8, -1, 0, 0}, {0, 0, 0, 3}, {8, 0x7FFFFFFF, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max << " start " << c.start);
        EXPECT_EQ(get_all_vendors(out, c.max, c.start, remaining), c.count);
        EXPECT_EQ(remaining, c.remaining);
    }
    ASSERT_EQ(get_all_vendors(out, 8, 1, remaining), 2);
    EXPECT_STREQ(out[0].vendor_name, "Acme");
    EXPECT_STREQ(out[1].vendor_name, "Second");

    v_hdr_t found;
    status_t st;
    // Names match whole: the prefix "Sec" is not found.
    get_vendor_by_name("Second", found, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(found.vendor_id, vendor_uuid(2));
    get_vendor_by_name("Sec", found, st);
    EXPECT_EQ(st, ls_no_such_vendor);
}

// Layout is id 3 at #1, id 5 stamps 10..13 at #2..#5, and id 6 at #6. more is nonzero (5 here)
// only when records of the id remain beyond max. It is 0 when max ends exactly at the run's end.
// Skipping all four records or more returns nothing.
TEST_F(Products, ProductListing)
{
    add(1, product_record(3, "Three", "1", 1));
    for (std::uint32_t t = 10; t < 14; ++t) add(1, product_record(5, "Five", "1", t));
    add(1, product_record(6, "Six", "1", 20));
    prod_info_t out[8];
    int more = -1, remaining = -1;
    status_t st;

    const struct {
        int max, skip, count, more;
        std::uint32_t first_stamp;
    } by_id[] = {
        {8, 0, 4, 0, 10},  // the whole run, and the scan ends at the next id
        {2, 0, 2, 5, 10},  // cut by max with more of the id left
        {4, 0, 4, 0, 10},  // cut by max exactly at the run's end
        {8, 1, 3, 0, 11}, {8, 3, 1, 0, 13}, {8, 4, 0, 0, 0}, {8, 9, 0, 0, 0},
    };
    for (const auto& c : by_id) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max << " skip " << c.skip);
        EXPECT_EQ(get_products(vendor_uuid(1), 5, out, c.max, c.skip, more, st), c.count);
        EXPECT_EQ(more, c.more);
        if (c.count) {
            EXPECT_EQ(out[0].time_stamp, c.first_stamp);
        }
    }

    // Six records: {2,0} leaves 4, {8,4} returns #5 and #6, and starts at or past 6, or negative,
    // return nothing.
    const struct {
        int max, start, count, remaining;
    } all[] = {{2, 0, 2, 4}, {8, 4, 2, 0}, {8, 6, 0, 0}, {8, 7, 0, 0}, {8, -1, 0, 0}};
    for (const auto& c : all) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max << " start " << c.start);
        EXPECT_EQ(get_all_products(vendor_uuid(1), out, c.max, c.start, remaining, st), c.count);
        EXPECT_EQ(remaining, c.remaining);
    }
    EXPECT_EQ(get_all_products(vendor_uuid(9), out, 8, 0, remaining, st), 0);
    EXPECT_EQ(st, ls_no_such_vendor);

    prod_info_t p;
    // The lookup returns the first record with the name. A missing name and a missing vendor both
    // mark lic_type as lic_not_found, but they give different statuses.
    get_product_by_name(vendor_uuid(1), "Six", p, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(p.prod_id, 6u);
    get_product_by_name(vendor_uuid(1), "Seven", p, st);
    EXPECT_EQ(st, ls_no_such_product);
    EXPECT_EQ(p.lic_type, lic_not_found);
    get_product_by_name(vendor_uuid(9), "Six", p, st);
    EXPECT_EQ(st, ls_no_such_vendor);
    EXPECT_EQ(p.lic_type, lic_not_found);
}

// put_product rewrites only the indexed record and leaves no temporary file. put_vendor writes the
// file but leaves the cached name stale until update_vnd_cache. The restart rebuilds the caches
// from the file, showing that both in-place writes persisted.
TEST_F(Products, InPlaceWritesChangeOneRecordAndTheSums)
{
    add(1, product_record(3, "Three", "1", 1));
    add(1, product_record(4, "Four", "1", 2));
    prod_info_t p = records()[1];
    p.in_use = 4;
    status_t st;
    put_product(vendor_uuid(1), p, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_EQ(records()[1].in_use, 4);
    EXPECT_EQ(records()[0].in_use, 0);
    EXPECT_FALSE(exists("lic_db.tmp"));

    v_hdr_t v = vendor();
    set_text(v.vendor_name, "Acme Renamed");
    put_vendor(v, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_STREQ(vendor().vendor_name, "Acme");  // the cache is the caller's to refresh
    update_vnd_cache(vendor_uuid(1), "Acme Renamed");
    EXPECT_STREQ(vendor().vendor_name, "Acme Renamed");

    restart();
    EXPECT_EQ(records()[1].in_use, 4);
    EXPECT_STREQ(vendor().vendor_name, "Acme Renamed");
}

TEST_F(Products, RenameReachesEveryRecordAndLoadedArray)
{
    add(1, product_record(3, "Three", "1", 1));
    add(1, product_record(3, "Three", "2", 2));
    add(1, product_record(4, "Four", "1", 3));
    prod_records loaded;
    std::uint8_t known;
    status_t st;
    // Holds the array of the id 3 version "2" run, whose single record is id 3's second record in
    // the file.
    ASSERT_EQ(get_productsr(vendor_uuid(1), 3, "2", loaded, known, st), 1);
    rename_product(vendor_uuid(1), 3, "Drei", st);
    ASSERT_EQ(st, status_ok);
    EXPECT_STREQ((*loaded)[0].prod_name, "Drei");
    EXPECT_STREQ(records()[0].prod_name, "Drei");
    EXPECT_STREQ(records()[1].prod_name, "Drei");
    EXPECT_STREQ(records()[2].prod_name, "Four");
}

// Run id 3 version 1 has types 0, 2, 0 and 3. The type-3 record is outside the run. The return
// value 3 counts the type-2 record, but the array stores only the two type-0 records, so its third
// entry is zeroed.
TEST_F(Products, LoadedRunsHoldTheirConcurrentRecords)
{
    add(1, product_record(3, "Three", "1", 1, 0, 5));
    add(1, product_record(3, "Three", "1", 2, 2, 7));  // use-once: counted, not stored
    add(1, product_record(3, "Three", "1", 3, 0, 9));
    add(1, product_record(3, "Three", "1", 4, 3, 1));  // compound: not part of the run
    prod_records loaded;
    std::uint8_t known;
    status_t st;
    ASSERT_EQ(get_productsr(vendor_uuid(1), 3, "1", loaded, known, st), 3);
    EXPECT_EQ(known, 255);
    EXPECT_EQ((*loaded)[0].num_lics, 5);
    EXPECT_EQ((*loaded)[1].num_lics, 9);
    EXPECT_EQ((*loaded)[2].num_lics, 0);  // padding
    // The id exists but the version has no run: nothing is loaded and the handle is null, yet
    // id_known is still 255. For an unknown id it is 0.
    EXPECT_EQ(get_productsr(vendor_uuid(1), 3, "2", loaded, known, st), 0);
    EXPECT_EQ(known, 255);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(get_productsr(vendor_uuid(1), 8, "1", loaded, known, st), 0);
    EXPECT_EQ(known, 0);
    EXPECT_EQ(get_productsr(vendor_uuid(9), 8, "1", loaded, known, st), 0);
    EXPECT_EQ(st, ls_no_such_vendor);
}

// 51 ids of one record each: loads of ids 1..50 fill the 50 ring slots, and id 51 is the first
// load that needs a slot back.
TEST_F(Products, TheFiftyFirstLoadEvictsTheFirst)
{
    for (std::uint32_t id = 1; id <= 51; ++id) add(1, product_record(id, "P", "1", id));
    prod_records first, again;
    std::uint8_t known;
    status_t st;
    ASSERT_EQ(get_productsr(vendor_uuid(1), 1, "1", first, known, st), 1);
    // Written in place: the loaded copy keeps what it read.
    prod_info_t changed = (*first)[0];
    changed.num_lics = 42;
    // Writes only the file; the array handed out earlier keeps the value it read.
    put_product(vendor_uuid(1), changed, st);
    ASSERT_EQ(st, status_ok);
    for (std::uint32_t id = 2; id <= 50; ++id)
        get_productsr(vendor_uuid(1), id, "1", again, known, st);
    // A hit returns the same array object, so the stale value is still visible.
    ASSERT_EQ(get_productsr(vendor_uuid(1), 1, "1", again, known, st), 1);
    EXPECT_EQ(again, first);  // still in its slot after 49 more loads
    EXPECT_EQ((*again)[0].num_lics, 5);
    // The 51st distinct load reuses the oldest slot, which is the one holding id 1.
    get_productsr(vendor_uuid(1), 51, "1", again, known, st);  // takes the first slot
    ASSERT_EQ(get_productsr(vendor_uuid(1), 1, "1", again, known, st), 1);
    EXPECT_EQ((*again)[0].num_lics, 42);  // read from the file again
    EXPECT_EQ((*first)[0].num_lics, 5);   // the evicted array stays valid for its holder
}

// A count handed over with put_product_count stays out of the file until the flush is due,
// and is in it before anything reads or rewrites the records, and at termination: each case
// ends in a crash (nothing more written) and a start.
TEST_F(Products, HeldCountsReachTheFileBeforeAnythingReadsIt)
{
    // Id 3 plus 50 other ids, so loading all 50 others evicts id 3's run from the ring.
    add(1, product_record(3, "Three", "1", 1));
    for (std::uint32_t id = 10; id < 10 + prod_cache_slots; ++id)
        add(1, product_record(id, "Other", "1", id));
    std::uint8_t known;
    status_t st;
    prod_records run;
    // Lookup by name reads the record from the file, so after a restart it shows what the file
    // took.
    auto reads_count = [&](const char* name) {
        prod_info_t r;
        get_product_by_name(vendor_uuid(1), name, r, st);
        return r.in_use;
    };
    const struct {
        const char* what;
        std::function<void()> trigger;
    } cases[] = {
        {"a listing", [&] { records(); }},
        {"a lookup by name", [&] { reads_count("Three"); }},
        {"a record added", [&] { add(1, product_record(9, "Nine", "1", 99)); }},
        {"a rename", [&] { rename_product(vendor_uuid(1), 3, "Three", st); }},
        {"the run loaded again after the ring let it go",
         [&] {
             // The reloaded array is a new object, but it must already carry the held count read
             // back from the file.
             prod_records other;
             for (std::uint32_t id = 10; id < 10 + prod_cache_slots; ++id)
                 get_productsr(vendor_uuid(1), id, "1", other, known, st);
             get_productsr(vendor_uuid(1), 3, "1", other, known, st);
             EXPECT_NE(other, run);
             EXPECT_EQ((*other)[0].in_use, (*run)[0].in_use);
         }},
        {"the flush once due",
         [&] {
             // Moves the clock past the interval so this db_fsync is due and writes.
             clock::advance(settings().flush_interval + 1);
             db_fsync();
         }},
        {"termination", [&] { close_db(); }},
    };
    // Incremented per case (1..7), so each restart must show the value handed over in that case,
    // not a leftover one.
    std::int16_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In-use is changed in the database's loaded copy first, as put_product_count requires of
        // its caller. The unchanged file after the early db_fsync proves the write was deferred.
        ASSERT_EQ(get_productsr(vendor_uuid(1), 3, "1", run, known, st), 1);
        (*run)[0].in_use = ++count;
        const bytes before = read_file("lic_db");
        put_product_count(vendor_uuid(1), (*run)[0], st);
        ASSERT_EQ(st, status_ok);
        db_fsync();  // not due yet
        EXPECT_EQ(read_file("lic_db"), before);
        c.trigger();
        licdb::reset();
        clock::reset();
        ASSERT_EQ(start(), status_ok) << db_check_message();
        EXPECT_EQ(reads_count("Three"), count);
    }
    // One past num_products is refused as put_product refuses it, before being held for later.
    prod_info_t outside = records()[0];
    outside.rec_index = vendor().num_products + 1;
    put_product_count(vendor_uuid(1), outside, st);
    EXPECT_EQ(st, ls_no_such_product);
}

// num_ca_pids is repaired upwards by the first build of the caches after start-up; the
// repaired file is sound.
TEST_F(Products, StartUpRaisesTooSmallIdCounts)
{
    // Id 3 is type 0 and id 4 is type 2, two runs in all, while the stored num_ca_pids is forced
    // to 0 through put_vendor.
    add(1, product_record(3, "Three", "1", 1));
    add(1, product_record(4, "Four", "1", 2, 2));
    v_hdr_t v = vendor();
    v.num_ca_pids = 0;
    status_t st;
    put_vendor(v, st);
    ASSERT_EQ(st, status_ok);
    restart();
    EXPECT_EQ(vendor().num_ca_pids, 2);  // type-2 runs count too
    // After stop, the repaired header must agree with the recomputed body sum, and the backup must
    // equal the live file.
    stop();
    const bytes file = read_file("lic_db");
    EXPECT_EQ(file[45], body_sum(file));
    EXPECT_EQ(read_file("lic_db.bak"), file);
}

// The body sum is kept as records are written; it must always equal a full recount.
TEST_F(Products, FileSumAlwaysEqualsAFullRecomputation)
{
    // A fixed seed makes the 300 steps repeat exactly. pick(n) yields 0..n-1, so there are three
    // vendors, four ids, two versions and license types 0..4. Refused calls are part of the mix,
    // and their status is ignored.
    std::mt19937 random(12345);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    std::uint32_t stamp = 1;
    for (int step = 0; step < 300; ++step) {
        status_t st = status_ok;
        const std::uint32_t vendor_n = 1 + std::uint32_t(pick(3));
        switch (pick(7)) {
            case 0:
                add_vendor(vendor_record(vendor_n, "V"), st);
                break;
            case 1:
            case 2: {
                const std::uint32_t id = 1 + std::uint32_t(pick(4));
                const char* versions[] = {"1", "2"};
                add_product(
                    vendor_uuid(vendor_n),
                    product_record(id, "P", versions[pick(2)], stamp++, std::uint32_t(pick(5))),
                    st);
                break;
            }
            case 3:
            case 4: {
                prod_info_t out[64];
                int left;
                // Changes a record just read back, half through put_product and half through
                // put_product_count. The held path leaves the file and its sum untouched until a
                // later read writes it.
                int n = get_all_products(vendor_uuid(vendor_n), out, 64, 0, left, st);
                if (n == 0) break;
                prod_info_t p = out[pick(n)];
                p.in_use = std::int16_t(pick(1000));
                p.num_lics = pick(100000);
                // A count left for later reaches the file at the next step's listing.
                if (pick(2))
                    put_product(vendor_uuid(vendor_n), p, st);
                else
                    put_product_count(vendor_uuid(vendor_n), p, st);
                break;
            }
            case 5: {
                prod_info_t out[64];
                int left;
                int n = get_all_products(vendor_uuid(vendor_n), out, 64, 0, left, st);
                if (n == 0) break;
                const prod_info_t& p = out[pick(n)];
                if (pick(2))
                    delete_product(vendor_uuid(vendor_n), p.prod_id, p.time_stamp, st);
                else
                    rename_product(vendor_uuid(vendor_n), p.prod_id, pick(2) ? "Q" : "R", st);
                break;
            }
            case 6: {
                v_hdr_t v;
                get_vendor(vendor_uuid(vendor_n), v, st);
                if (st != status_ok) break;
                // Alters only an opaque byte, so the sum must follow an in-place header rewrite.
                v.opaque[0] = std::uint8_t(pick(256));
                put_vendor(v, st);
                break;
            }
        }
        // Checks after every step, so a failure names the first step that broke the sum or the
        // header structure.
        const bytes file = read_file("lic_db");
        ASSERT_EQ(file[45], body_sum(file)) << "step " << step;
        ASSERT_EQ(checksum_structure(file.data(), db_header::size), 0) << "step " << step;
    }
    // Starting again runs the full file check over whatever state the random steps left.
    restart();  // and the file passes the full check
}

}  // namespace
}  // namespace tally::testing
