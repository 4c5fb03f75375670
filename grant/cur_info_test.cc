// The live grants of every product: recording a grant under its mask, reading them back from
// the file at start-up, lookups by version and cursor, and damaged files.
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

class CurInfo : public GrantTest {
public:
    // The widget's product record, pointed at a version.
    prod_grant_t& widget_record(const char* version = "1.0")
    {
        status_t st;
        std::uint32_t opaque;
        vnd_info_t* v = get_vnd_info(vendor_uuid(acme), opaque, st);
        EXPECT_NE(v, nullptr);
        prod_grant_t* pg = get_prod_info(*v, widget, version, st);
        EXPECT_NE(pg, nullptr);
        return *pg;
    }

    // A request of ada's for the widget's version 1.0, as a grant records it.
    license_request grant_request(std::int32_t nlics, const uuid_t& job)
    {
        return {lic_concurrent,
                vendor_,
                widget,
                version_key("1.0"),
                nlics,
                "ada",
                "two",
                "one",
                60,
                "",
                job,
                0};
    }

    // The files reopened and the grants read back, as the server starts (not reconciled).
    void reload()
    {
        vnd_info::reset();
        restart();
        init_vnd_info();
    }

    static std::vector<std::pair<std::uint32_t, double>> numbers_and_ids(
        const product_grants& grants)
    {
        std::vector<std::pair<std::uint32_t, double>> out;
        for (const live_grant& g : grants)
            out.emplace_back(g.entry().entry_num, g.entry().trans_id);
        return out;
    }

private:
    uuid_t vendor_ = vendor_uuid(acme);
};

TEST_F(CurInfo, GrantsAreRecordedUnderTheirMaskAndReadBackInTheirOrder)
{
    add_record("1.0", 5);
    uuid_t job = vendor_uuid(99);
    const struct {
        std::int32_t mask;
        const char *user, *info1, *info2;
        bool uuid_kept;
    } cases[] = {
        {0, "ada", "one", "two", true},
        {5, "ada", "****", "two", false},
        {0xF, "ada", "one", "two", true},
        {2 | 8, "****", "one", "****", true},
        {entry_mask(0x82), "****", "one", "****", false},  // sign-extended byte, bits 0-3 count
    };
    prod_grant_t& pg = widget_record();
    for (const auto& c : cases) {
        tick();
        double trans_id = -1;
        status_t st;
        write_cur_info(grant_request(3, job), pg, {5000, "the annotation", c.mask}, trans_id, st);
        ASSERT_EQ(st, status_ok);
        const lic_entry_t& e = pg.cur_list->front()->entry();
        EXPECT_EQ(encode_record(e), encode_record(entries().back()));  // as the file holds it
        EXPECT_EQ(e.trans_id, trans_id);
        EXPECT_STREQ(e.user_name, c.user) << c.mask;
        EXPECT_STREQ(e.client_info1, c.info1) << c.mask;
        EXPECT_STREQ(e.client_info2, c.info2) << c.mask;
        EXPECT_EQ(e.client_uuid, c.uuid_kept ? job : uuid::nil) << c.mask;
        EXPECT_EQ(e.mask, c.mask);
        EXPECT_EQ(e.vendor_id, vendor_uuid(acme));
        EXPECT_EQ(e.prod_id, widget);
        EXPECT_EQ(e.num_granted, 3);
        EXPECT_EQ(e.grant_time, 5000u);
        EXPECT_EQ(e.check_time, 5000u);
        EXPECT_EQ(e.check_interval, 60u);
        EXPECT_EQ(e.entry_state, 1);
        EXPECT_STREQ(e.entry_text, "the annotation");
        EXPECT_STREQ(e.version, "1.0");
    }
    EXPECT_EQ(entry_mask(0x82), std::int32_t(0xFFFFFF82));
    EXPECT_EQ(pg.cur_list->size(), std::size(cases));

    // Read back from the file: the same list, newest first.
    const auto before = numbers_and_ids(*pg.cur_list);
    reload();
    status_t st;
    EXPECT_EQ(numbers_and_ids(get_cur_info(vendor_uuid(acme), widget, st)), before);
    EXPECT_EQ(st, status_ok);
}

TEST_F(CurInfo, LookupsResumeAtTheirCursor)
{
    // Entries 0..5: the product version at 1, 3 and 4.
    for (const char* v : {"2.0", "1.0", "2.0", "1.0", "1.0", "2.0"}) {
        lic_entry_t e = entry_for(acme, widget, v);
        status_t st;
        get_license_entry(e, st);
    }
    reload();
    lic_entry_t found[4];
    std::uint32_t cursor = 0;
    status_t st;
    for (std::uint32_t expected : {1u, 3u, 4u}) {
        ASSERT_EQ(get_lic_entries(vendor_uuid(acme), widget, "1.0", found, 1, cursor, st), 1);
        EXPECT_EQ(found[0].entry_num, expected);
        EXPECT_EQ(cursor, expected + 1);
    }
    EXPECT_EQ(get_lic_entries(vendor_uuid(acme), widget, "1.0", found, 1, cursor, st), 0);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(st, status_ok);

    cursor = 2;
    EXPECT_EQ(get_lic_entries(vendor_uuid(acme), widget, "1.0", found, 4, cursor, st), 2);
    EXPECT_EQ(cursor, 0u);  // the chain ended before max
    cursor = 5000;          // beyond the chain
    EXPECT_EQ(get_lic_entries(vendor_uuid(acme), widget, "1.0", found, 4, cursor, st), 0);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(get_lic_entries(vendor_uuid(acme), widget, "1.0 and more", found, 4, cursor, st), 0);
    EXPECT_EQ(get_lic_entries(vendor_uuid(9), widget, "1.0", found, 4, cursor, st), 0);
}

TEST_F(CurInfo, AGrantThatFindsNoSlotIsLoggedAndAddsNothing)
{
    add_record("1.0", 5);
    prod_grant_t& pg = widget_record();
    for (std::uint32_t i = 0; i < 2048; ++i) {
        lic_entry_t e = entry_for(acme, 1, "1.0");
        status_t st;
        get_license_entry(e, st);
    }
    // The file is reopened with a damaged second segment: the chain cannot grow.
    stop();
    bytes file = read_file("cur_db");
    put_u32(file, 8, 557360);
    file.resize(557360 + 100);
    write_file("cur_db", file);
    ASSERT_EQ(start(), status_ok);

    double trans_id = -1;
    status_t st;
    write_cur_info(grant_request(2, uuid::nil), pg, {5000, "", 0}, trans_id, st);
    EXPECT_EQ(st, cur_read_failed);
    EXPECT_TRUE(pg.cur_list->empty());
    EXPECT_EQ(trans_id, -1);
    const auto errors = log_bodies<error_body>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].status, cur_read_failed);
    EXPECT_EQ(errors[0].lic.vendor_name, "Acme");
    EXPECT_EQ(errors[0].lic.prod_name, "Widget");
    EXPECT_EQ(errors[0].lic.user_name, "ada");
    EXPECT_EQ(errors[0].lic.num_lics, 2);
}

// A file whose walk stops at damage: the grants before it are read, but no product record
// can be made and no count reconciled from an incomplete picture.
TEST_F(CurInfo, AFileReadOnlyUpToDamageRefusesItsGrants)
{
    add_record("1.0", 5);
    write_damaged_entries();
    stop();
    const bytes base = read_file("cur_db");
    for (const cur_damage& c : cur_damages()) {
        SCOPED_TRACE(c.what);
        bytes file = base;
        c.damage(file);
        write_file("cur_db", file);
        vnd_info::reset();
        ASSERT_EQ(start(), status_ok);
        init_vnd_info();
        status_t st;
        EXPECT_EQ(get_cur_info(vendor_uuid(acme), widget, st).size(),
                  std::size_t(std::min(c.sound, 2)));
        EXPECT_EQ(st, cur_read_failed);
        lic_entry_t found[8];
        std::uint32_t cursor = 0;
        EXPECT_EQ(get_lic_entries(vendor_uuid(acme), widget, "1.0", found, 8, cursor, st), c.sound);
        EXPECT_EQ(st, cur_read_failed);
        EXPECT_EQ(cursor, 0u);
        sync_cur_vs_prod(vendor_uuid(acme), st);
        EXPECT_EQ(st, cur_read_failed);
        EXPECT_EQ(request(1).status, cur_read_failed);
        stop();
    }
}

}  // namespace
}  // namespace tally::testing
