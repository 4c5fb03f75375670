// The vendor and product tables: records made on demand, one product record for all
// versions, and the rule tables cached per product and reloaded when the user file changes.
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

using Tables = GrantTest;

// Collects each message's text in log order, so a test can compare the whole sequence at once.
std::vector<std::string> message_texts(const std::vector<message_body>& messages)
{
    std::vector<std::string> texts;
    for (const message_body& m : messages) texts.push_back(m.text);
    return texts;
}

TEST_F(Tables, OneProductRecordServesEveryVersionWithItsOwnRecords)
{
    // One record for version 1.0 and two for 2.0, told apart by their annotations.
    add_record("1.0", 3, 0, "one");
    add_record("2.0", 4, 0, "two");
    add_record("2.0", 5, 0, "two more");
    status_t st;
    std::uint32_t opaque;
    vnd_info_t* v = get_vnd_info(vendor_uuid(acme), opaque, st);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->vendor_name, "Acme");
    // Looking up 1.0 points the product record at the single 1.0 record.
    prod_grant_t* one = get_prod_info(*v, widget, "1.0", st);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->records->size(), 1u);
    EXPECT_STREQ((*one->records)[0].annotation, "one");
    // The same object comes back for 2.0, now holding 2.0's two records.
    prod_grant_t* two = get_prod_info(*v, widget, "2.0", st);
    EXPECT_EQ(two, one);
    EXPECT_EQ(two->records->size(), 2u);
    EXPECT_STREQ((*two->records)[1].annotation, "two more");
    // Only one product record exists, however many versions have been looked up.
    EXPECT_EQ(v->prod_cnt(), 1);
    // A second vendor lookup returns the same record and adds no entry to the table.
    EXPECT_EQ(get_vnd_info(vendor_uuid(acme), opaque, st), v);
    EXPECT_EQ(vnd_info_tab().size(), 1u);
}

TEST_F(Tables, ATouchedUserFileIsReloadedAnUnchangedOneReused)
{
    add_record("1.0", 10);
    client bob;
    bob.user = "bob";
    write_user_file("vendor Acme Widget allow alice\n");
    // Only alice is allowed, so bob is refused.
    EXPECT_EQ(request(1, "1.0", bob).status, ls_not_authorized);
    status_t st;
    std::uint32_t opaque;
    vnd_info_t* v = get_vnd_info(vendor_uuid(acme), opaque, st);
    const rule_table_ptr cached = get_hash_table(*v, widget);
    // While the file is unchanged, the same cached table is returned.
    EXPECT_EQ(get_hash_table(*v, widget), cached);

    // Rewriting the file to allow bob makes the next request reload it, so bob is granted and a
    // new table is cached.
    write_user_file("vendor Acme Widget allow alice bob\n");
    EXPECT_EQ(request(1, "1.0", bob).status, status_ok);
    EXPECT_NE(get_hash_table(*v, widget), cached);

    // A rule for all the vendor's products replaces the per-product tables.
    write_user_file("vendor Acme all disallow alice\n");
    // A vendor-wide rule replaces the per-product tables: vendor_rules is set and prod_rules is
    // empty.
    EXPECT_EQ(request(1).status, ls_not_authorized);
    EXPECT_TRUE(v->vendor_rules.has_value());
    EXPECT_TRUE(v->prod_rules.empty());
}

TEST_F(Tables, AMissingOrFaultyUserFileLetsEveryoneInAndSaysSo)
{
    add_record("1.0", 10);
    const std::string missing =
        "user file not found (" + settings().uf_name + ") - anyone can use product: Widget";
    EXPECT_EQ(request(1).status, status_ok);
    EXPECT_EQ(request(1).status, status_ok);  // the same second: the table is reused
    advance(1);
    EXPECT_EQ(request(1).status, status_ok);  // the file's "time" moved on: loaded again
    // Only the first and the third requests load a table, so the message appears exactly twice.
    EXPECT_EQ(message_texts(log_bodies<message_body>()),
              (std::vector<std::string>{missing, missing}));

    clear_log();
    write_user_file("vendor Acme Widget allow alice\nVendor Acme Widget allow bob\n");
    client mallory;
    mallory.user = "mallory";
    EXPECT_EQ(request(1, "1.0", mallory).status, status_ok);
    const auto messages = log_bodies<message_body>();
    ASSERT_EQ(messages.size(), 2u);
    // The parse error carries " " as its vendor name; the following message names the vendor and
    // lets everyone use the product.
    EXPECT_EQ(messages[0].vendor_name, " ");
    EXPECT_EQ(messages[0].text, "expected VENDOR token in user file - line 2");
    EXPECT_EQ(messages[1].vendor_name, "Acme");
    EXPECT_EQ(messages[1].text, "user file contains error (" + settings().uf_name +
                                    ") - anyone can use product: Widget");
}

}  // namespace
}  // namespace tally::testing
