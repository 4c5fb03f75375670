// Use-once and compound-license records.
#include <map>

#include "tests/fixtures/curdb_fixture.h"

namespace tally::testing {
namespace {

// Vendor 1 has two use-once records of product 7, version 1.0, with 3 and 2 uses, annotated
// "first" and "second". A 2.0 use-once record and a concurrent product 8 are also present, and the
// 1.0 requests must leave both alone.
class UseOnce : public CurdbTest {
public:
    void SetUp() override
    {
        CurdbTest::SetUp();
        add(vendor_record(1, "Acme"));
        add(1, with_annotation(product_record(7, "Seven", "1.0", 100, lic_use_once, 3), "first"));
        add(1, with_annotation(product_record(7, "Seven", "1.0", 101, lic_use_once, 2), "second"));
        add(1, product_record(7, "Seven", "2.0", 102, lic_use_once, 50));
        add(1, product_record(8, "Eight", "1.0", 103, lic_concurrent, 50));
        // The files are captured with the database stopped, so every case can start again from the
        // same bytes.
        stop();
        for (const char* name : {"lic_db", "lic_db.bak", "cur_db"}) base_[name] = read_file(name);
    }

    static prod_info_t with_annotation(prod_info_t p, const char* text)
    {
        set_text(p.annotation, text);
        return p;
    }

    void start_from_base()
    {
        for (const auto& [name, content] : base_) write_file(name, content);
        ASSERT_EQ(start(), status_ok);
    }

    // Remaining uses of the 1.0 records, in the order the database reports them; the cases expect
    // the "first" record's count first.
    std::vector<std::int32_t> uses()
    {
        std::vector<std::int32_t> left;
        for (const auto& c : contents())
            if (c.header.vendor_id == vendor_uuid(1))
                for (const prod_info_t& r : c.records)
                    if (r.prod_id == 7 && text_equal(r.version, "1.0")) left.push_back(r.num_lics);
        return left;
    }

    std::map<std::string, bytes> base_;
};

TEST_F(UseOnce, UsesComeFromOneRecordOrFromSeveralThatTogetherHoldThem)
{
    // Uses come from "first" before "second": a request for 4 takes all 3 from "first" and 1 from
    // "second", leaving {0, 1}, and the annotation is that of the last record drawn from. A
    // failing request changes no count and clears the annotation.
    const struct {
        std::int32_t count;
        status_t status;
        std::vector<std::int32_t> left;
        const char* annotation;
    } cases[] = {
        {2, status_ok, {1, 2}, "first"},      {3, status_ok, {0, 2}, "first"},
        {4, status_ok, {0, 1}, "second"},     {5, status_ok, {0, 0}, "second"},
        {0, status_ok, {3, 2}, "first"},      {6, ls_not_enough_licenses, {3, 2}, ""},
        {-1, tlib_bad_parameter, {3, 2}, ""},  // would add uses
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        start_from_base();
        const bytes before = read_file("lic_db");
        // Both outputs start out as "stale", so each case shows that the call overwrote them,
        // failures included.
        char annotation[82] = "stale", name[32] = "stale";
        status_t st;
        get_useonce_license(vendor_uuid(1), 7, "1.0", c.count, annotation, name, st);
        EXPECT_EQ(st, c.status);
        EXPECT_STREQ(annotation, c.annotation);
        EXPECT_STREQ(name, c.status == tlib_bad_parameter ? "" : "Seven");
        restart();  // sums kept
        // Counts are read after the restart, so they are the ones that reached the file.
        EXPECT_EQ(uses(), c.left);
        stop();
        // A refused request must leave the file byte for byte as it was; it is read after stop().
        if (c.status != status_ok) {
            EXPECT_EQ(read_file("lic_db"), before);
        }
    }
}

TEST_F(UseOnce, ProductsWithoutUseOnceRecordsAreNotFound)
{
    start_from_base();
    char annotation[82], name[32];
    status_t st;
    get_useonce_license(vendor_uuid(1), 8, "1.0", 1, annotation, name, st);
    EXPECT_EQ(st, ls_license_not_found);
    get_useonce_license(vendor_uuid(1), 7, "3.0", 1, annotation, name, st);
    EXPECT_EQ(st, ls_license_not_found);
    get_useonce_license(vendor_uuid(9), 7, "1.0", 1, annotation, name, st);
    EXPECT_EQ(st, ls_no_such_vendor);
}

TEST_F(CurdbTest, CompoundRecordsAreVisitedOnceInFileOrder)
{
    add(vendor_record(2, "Compound"));
    add(2, product_record(1, "One", "1.0", 1, lic_compound));  // another product
    // Positions count the vendor's records from 1 in the order they were added: "One" is 1, these
    // eight are 2 to 9, so the compound ones at i = 0, 3 and 7 are 2, 5 and 9, and the 2.0 record
    // is 10.
    const std::uint32_t seven_v1[] = {lic_compound, lic_concurrent, lic_concurrent, lic_compound,
                                      lic_type4,    lic_concurrent, lic_use_once,   lic_compound};
    for (std::uint32_t i = 0; i < std::size(seven_v1); ++i)
        add(2, product_record(7, "Seven", "1.0", 10 + i, seven_v1[i]));
    add(2, product_record(7, "Seven", "2.0", 30, lic_compound));

    std::int32_t position = 0;
    prod_info_t record;
    status_t st;
    // Each call returns the next compound record of this product and version after position and
    // moves position onto it, so feeding the result back in walks them in file order.
    for (std::int32_t expected : {2, 5, 9}) {
        get_compound_license_info(vendor_uuid(2), 7, "1.0", position, record, st);
        ASSERT_EQ(st, status_ok);
        EXPECT_EQ(position, expected);
        EXPECT_EQ(record.rec_index, expected);
        EXPECT_EQ(record.lic_type, lic_compound);
    }
    get_compound_license_info(vendor_uuid(2), 7, "1.0", position, record, st);
    EXPECT_EQ(st, ls_no_licenses_available);

    // Position 10 is the 2.0 record itself, so searching after it finds nothing; positions past
    // the end, or negative ones, find nothing either.
    const struct {
        std::uint32_t vendor;
        std::int32_t position;
        status_t status;
    } refusals[] = {{2, 10, ls_no_licenses_available},
                    {2, 99, ls_no_licenses_available},
                    {2, -1, ls_no_licenses_available},
                    {9, 0, ls_no_such_vendor}};
    for (const auto& r : refusals) {
        position = r.position;
        get_compound_license_info(vendor_uuid(r.vendor), 7, "2.0", position, record, st);
        EXPECT_EQ(st, r.status);
    }
    position = 0;
    get_compound_license_info(vendor_uuid(2), 7, "2.0", position, record, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(position, 10);
}

}  // namespace
}  // namespace tally::testing
