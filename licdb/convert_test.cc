// Older databases converted at start-up.
#include "licdb/convert.h"

#include <gtest/gtest.h>

#include "tests/fixtures/licdb_fixture.h"

namespace tally::testing {
namespace {

// Starts from the plain fixture, with no database of its own.
class Convert : public LicdbTest {};

// Builds an old file by appending encoded records in file order: header, then each vendor followed
// by its products.
template <class R>
void append(bytes& file, const R& record)
{
    auto b = encode_record(record);
    file.insert(file.end(), b.begin(), b.end());
}

// The old file's identity, which the converted header must keep.
uuid_t old_id()
{
    uuid_t id = vendor_uuid(77);
    id.host[6] = 0x99;
    return id;
}

// Every product shares num_lics 3 and dates 11 and 22, so only the id, name, version and stamp
// tell them apart.
prod_info_11_t old_product(std::uint32_t id, const char* name, const char* version,
                           std::uint32_t stamp)
{
    prod_info_11_t p;
    p.prod_id = id;
    p.num_lics = 3;
    p.start_date = 11;
    p.exp_date = 22;
    p.time_stamp = stamp;
    // Old text fields are filled up to their width, without a terminating NUL when full.
    std::memcpy(p.prod_name, name, std::min(std::strlen(name), sizeof p.prod_name));
    std::memcpy(p.version, version, std::min(std::strlen(version), sizeof p.version));
    std::memcpy(p.annotation, "ten chars!", 10);  // fills the field: no terminating NUL
    return p;
}

// Sets num_ca_pids, num_t4_pids and vendor_index to 9, 9 and 5, so the test can see the conversion
// recompute or clear them (Acme ends with 2, 0 and 0).
v_hdr_t old_vendor(const uuid_t& id, const char* name, int products)
{
    v_hdr_t v;
    v.vendor_id = id;
    set_text(v.vendor_name, name);
    v.num_products = products;
    v.num_ca_pids = 9;
    v.num_t4_pids = 9;
    v.vendor_index = 5;
    return v;
}

TEST_F(Convert, Release11)
{
    db_header_11 h;
    h.num_vendors = 2;
    h.db_id = old_id();
    h.mark = 1;
    h.opaque[0] = 0xAB;
    bytes file;
    append(file, h);
    append(file, old_vendor(vendor_uuid(1), "Acme", 3));
    append(file, old_product(7, "Seven", "1.0", 100));
    append(file, old_product(8, "Eight", "1.0", 101));
    // Ids 7, 8, 7 with stamps 100, 101, 102 come back as 100, 102, 101, with rec_index 1 to 3.
    append(file, old_product(7, "Seven", "1.0", 102));  // not next to its fellow
    append(file, old_vendor(test_vendor_id(), "Marwick-Dunmore Tally Test", 3));
    // A version filling all ten bytes must come through whole.
    append(file, old_product(1, "One", "0123456789", 1));  // a version of all ten bytes
    append(file, old_product(2, "Two", "1", 2));
    append(file, old_product(3, "Three", "1", 3));
    write_file("lic_db", file);

    // start() finds the 1.1 file and converts it, keeping the original as "lic_db_1.1".
    ASSERT_EQ(start(), status_ok) << db_check_message();
    EXPECT_EQ(read_file("lic_db_1.1"), file);  // the old file is kept as it was
    EXPECT_EQ(db_hdr().version, 9);
    EXPECT_EQ(db_hdr().db_id, old_id());
    EXPECT_EQ(db_hdr().opaque[0], 0xAB);

    auto all = contents();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[0].header.vendor_name, "Acme");
    EXPECT_EQ(all[0].header.vendor_index, 0);
    // Two matches the distinct product ids 7 and 8.
    EXPECT_EQ(all[0].header.num_ca_pids, 2);
    EXPECT_EQ(all[0].header.num_t4_pids, 0);
    ASSERT_EQ(all[0].records.size(), 3u);
    const std::uint32_t stamps[] = {100, 102, 101};  // runs of one id are made contiguous
    for (int i = 0; i < 3; ++i) {
        const prod_info_t& r = all[0].records[std::size_t(i)];
        EXPECT_EQ(r.time_stamp, stamps[i]);
        EXPECT_EQ(r.rec_index, i + 1);
        EXPECT_EQ(r.num_lics, 3);
        EXPECT_EQ(r.start_date, 11u);
        EXPECT_EQ(r.exp_date, 22u);
        EXPECT_EQ(r.lic_type, 0u);
        EXPECT_EQ(r.in_use, 0);
        EXPECT_EQ(std::string(r.annotation), "ten chars!");
        EXPECT_EQ(r.annot_len, 10);
    }
    // The test vendor was among them: the test product is added to its records.
    ASSERT_EQ(all[1].records.size(), 4u);
    EXPECT_STREQ(all[1].records[0].version, "0123456789");
    EXPECT_STREQ(all[1].records[3].prod_name, "Tally Test Product");
    EXPECT_EQ(all[1].records[3].num_lics, 10000);

    // A second start-up must accept the converted file without converting again.
    restart();  // the converted file is sound
    EXPECT_EQ(contents().size(), 2u);
}

// Each pass resets the module and empties the directory, so version 8 does not see version 7's
// files.
TEST_F(Convert, Versions7And8)
{
    for (std::int16_t version : {7, 8}) {
        SCOPED_TRACE(version);
        licdb::reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        db_header h;
        h.version = version;
        h.num_vendors = 1;
        h.db_id = old_id();
        h.opaque[3] = 0xCD;
        bytes file;
        append(file, h);
        append(file, old_vendor(vendor_uuid(1), "Acme", 2));
        for (std::uint32_t id : {5u, 6u}) {
            // Current-layout records with nonzero in_use, share_mask and opaque, which the
            // conversion must clear.
            prod_info_t p = product_record(id, "P", "1", id, 0, 8);
            p.in_use = 4;
            p.share_mask = 3;
            p.opaque = 1;
            append(file, p);
        }
        write_file("lic_db", file);

        ASSERT_EQ(start(), status_ok) << db_check_message();
        // The old file is kept as "lic_db.7" or "lic_db.8".
        const std::string old_name = "lic_db." + std::to_string(version);
        EXPECT_EQ(read_file(old_name), file);
        EXPECT_EQ(db_hdr().db_id, old_id());
        EXPECT_EQ(db_hdr().opaque[3], 0xCD);
        auto all = contents();
        ASSERT_EQ(all.size(), 2u);  // and the test vendor, added after the conversion
        EXPECT_STREQ(all[1].header.vendor_name, "Marwick-Dunmore Tally Test");
        ASSERT_EQ(all[0].records.size(), 2u);
        for (const prod_info_t& r : all[0].records) {
            EXPECT_EQ(r.num_lics, 8);
            EXPECT_EQ(r.in_use, 0);
            EXPECT_EQ(r.share_mask, 0);
            EXPECT_EQ(r.opaque, 0);
        }
        // Stops the database before the next pass removes its directory.
        stop();
    }
}

// The header claims three vendors but only one block follows. The size check fails, start-up
// reports corruption, and the file is neither changed nor renamed.
TEST_F(Convert, OldFileWithImpossibleCountsIsLeftAlone)
{
    db_header h;
    h.version = 7;
    h.num_vendors = 3;  // only one block follows
    bytes file;
    append(file, h);
    append(file, old_vendor(vendor_uuid(1), "Acme", 0));
    write_file("lic_db", file);
    EXPECT_EQ(start(), ls_fatal_error);
    EXPECT_STREQ(db_check_message(), "License database is corrupt");
    EXPECT_EQ(read_file("lic_db"), file);
    EXPECT_FALSE(exists("lic_db.7"));
}

}  // namespace
}  // namespace tally::testing
