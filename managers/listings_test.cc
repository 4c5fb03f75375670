// Product listings as client programs see them, and the product record's wire form.
#include "managers/listings.h"

#include <gtest/gtest.h>

#include "managers/forms.h"
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

using Listings = GrantTest;

// One helper builds the arguments of every listing form for vendor acme. The requires checks set
// product, start or skip only on forms that declare them.
template <class Args>
Args listing(std::int32_t last, std::uint32_t start)
{
    Args a;
    a.vendor = vendor_uuid(acme);
    if constexpr (requires { a.product; }) a.product = widget;
    a.last = last;
    if constexpr (requires { a.start; }) a.start = start;
    if constexpr (requires { a.skip; }) a.skip = start;
    return a;
}

TEST_F(Listings, ShortFormsListOnlyConcurrentRecordsAndStartCountsThem)
{
    // Three records, of which the first and third are concurrent-use and the second is use-once.
    add_record("1.0", 3, 0, "first one");
    add_record("1.0", 4, 0, "", lic_use_once);
    add_record("1.0", 5, 0, "second");

    // last 9 asks for 10 records. All three come in one fetch and the use-once record is dropped.
    auto a = listing<ls_get_products_op::args>(9, 0);
    ls_get_products(nullptr, a);
    ASSERT_EQ(a.status, status_ok);
    ASSERT_EQ(a.count, 2u);
    EXPECT_EQ(a.products.elems.size(), 10u);  // last + 1, filled or not
    EXPECT_EQ(a.products.elems[0].num_lics, 3u);
    // Only the first 8 annotation bytes are compared: "first one" cut there.
    EXPECT_EQ(std::string(a.products.elems[0].annotation, 8), "first on");
    EXPECT_EQ(a.products.elems[1].num_lics, 5u);
    EXPECT_EQ(a.products.elems[1].rec_index, 3u);
    EXPECT_EQ(a.products.elems[1].valid, 1);
    EXPECT_EQ(a.more, 0u);

    // last 0 with start 1 gives one slot. The first concurrent record is skipped, and the third
    // record fills the slot after three fetches.
    auto b = listing<ls_get_all_products_10_op::args>(0, 1);
    ls_get_all_products_10(nullptr, b);
    ASSERT_EQ(b.count, 1u);
    EXPECT_EQ(b.products.elems[0].num_lics, 5u);  // the first type-0 record skipped
    EXPECT_STREQ(b.products.elems[0].version, "1.0");
}

TEST_F(Listings, FullRecordsOfEveryTypeAndLastFollowsTheCount)
{
    // With no records, the asked-for last 4 comes back as -1 and the status stays ok.
    auto empty = listing<ls_get_all_products2_op::args>(4, 0);
    ls_get_all_products2(nullptr, empty);
    EXPECT_EQ(empty.status, status_ok);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.last, -1);
    EXPECT_TRUE(empty.products.elems.empty());

    add_record("1.0", 3, 5, "note");
    add_record("2.0", 4, 0, "", lic_use_once);
    // The full form skips by position over every type, so skip 1 lands on the use-once record, and
    // nothing follows it.
    auto a = listing<ls_get_products2_op::args>(0, 1);
    ls_get_products2(nullptr, a);
    ASSERT_EQ(a.count, 1u);
    EXPECT_EQ(a.last, 0);
    EXPECT_EQ(a.products.elems[0].lic_type, std::uint32_t(lic_use_once));
    EXPECT_EQ(a.more, 0u);

    // Taking one record of two leaves remaining at 1. share_bytes[0] carries the 5 given to
    // add_record.
    auto b = listing<ls_get_all_products2_op::args>(0, 0);
    ls_get_all_products2(nullptr, b);
    EXPECT_EQ(b.remaining, 1u);
    EXPECT_EQ(b.products.elems[0].share_bytes[0], 5);

    auto unknown = listing<ls_get_all_products2_op::args>(3, 0);
    // An unknown vendor comes back as a status in the reply, not as a fault.
    unknown.vendor = vendor_uuid(99);
    ls_get_all_products2(nullptr, unknown);
    EXPECT_EQ(unknown.status, ls_no_such_vendor);
}

// The caller's last sizes the reply: beyond the declared maximum nothing runs.
TEST_F(Listings, ALastBeyondTheDeclaredArrayIsRefusedBeforeAnythingIsRead)
{
    const struct {
        std::int32_t last;
        status_t fault;
    } cases[] = {{-2, tlib_bad_parameter},
                 {std::int32_t(ls_product_forms_max), kva_invalid_bound},
                 {0x7FFFFFFF, kva_invalid_bound}};
    for (const auto& c : cases) {
        auto a = listing<ls_get_all_products_op::args>(c.last, 0);
        EXPECT_EQ(pfm::catch_faults([&] { ls_get_all_products(nullptr, a); }), c.fault) << c.last;
        auto b = listing<ls_get_all_products2_op::args>(c.last, 0);
        EXPECT_EQ(pfm::catch_faults([&] { ls_get_all_products2(nullptr, b); }), c.fault) << c.last;
    }
    // The full form checked against its own declared maximum.
    auto full = listing<ls_get_all_products2_op::args>(std::int32_t(ls_prod_records_max), 0);
    EXPECT_EQ(pfm::catch_faults([&] { ls_get_all_products2(nullptr, full); }), kva_invalid_bound);
}

// An annotation that fills its 82 bytes travels whole; a count beyond them is refused.
TEST(ProductRecordForm, AFullAnnotationRoundTripsAndALongerCountIsRefused)
{
    prod_info_t r = product_record(widget, "Widget", "1.0", 5);
    // All 82 bytes are filled with no terminator, so the reader must go by annot_len.
    std::memset(r.annotation, 'x', sizeof r.annotation);
    r.annot_len = sizeof r.annotation;
    const ls_prod_record sent = full_form(r);

    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    rpc_wire<ls_prod_record>::put(w, sent);
    w.finish();
    EXPECT_EQ(w.length(), 180u);
    ls_prod_record got;
    rpc_reader rd(pkt);
    rpc_wire<ls_prod_record>::get(rd, got);
    EXPECT_EQ(got.annot_len, 82);
    EXPECT_EQ(std::memcmp(got.annotation, sent.annotation, 82), 0);
    EXPECT_EQ(got.time_stamp, 5u);

    rpc_pkt_t bad;
    rpc_writer bw(bad);
    bw.put_chars(sent.prod_name, sizeof sent.prod_name);
    bw.put_chars(sent.version, sizeof sent.version);
    // A count of 83 followed by 83 bytes is one past the 82-byte field, so the read must refuse
    // it.
    bw.put_u16(83);
    const std::uint8_t block[83] = {};
    bw.put_bytes(block, sizeof block);
    bw.finish();
    rpc_reader rd2(bad);
    EXPECT_EQ(pfm::catch_faults([&] { rpc_wire<ls_prod_record>::get(rd2, got); }),
              kva_invalid_bound);
}

}  // namespace
}  // namespace tally::testing
