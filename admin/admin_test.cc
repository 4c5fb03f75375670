// Vendor and product administration as the managers serve it: each change reaches the
// database, the broker registrations and the log, and each refusal leaves all three alone.
#include <gtest/gtest.h>

#include <cstring>

#include "admin/license_keys.h"
#include "base/byteorder.h"
#include "idl/product_attributes.h"
#include "keys/license_key.h"
#include "lb/registrations.h"
#include "licdb/licdb.h"
#include "managers/products.h"
#include "managers/server_info.h"
#include "managers/vendors.h"
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

// A vendor number that only the tests below add, rename and delete, so it has no registrations or
// log records when each test starts.
constexpr std::uint32_t beta = 2;
constexpr std::uint32_t stranger = 99;  // a vendor no test adds

// Each helper fills an operation's args, calls the operation with a null handle and hands back the
// status the operation wrote into those args; the readers that follow inspect the registration
// table, the log and the database that the operations change.
class Administration : public GrantTest {
public:
    // The registration table is emptied after the base set-up and again before the base tear-down,
    // so entries from one test never reach the next.
    void SetUp() override
    {
        GrantTest::SetUp();
        reset_registrations();
        // With two families, each vendor add or rename writes two entries with the same
        // annotation, as the first test counts.
        server_registrations().families = 2;  // as a server with two address families
    }
    void TearDown() override
    {
        reset_registrations();
        GrantTest::TearDown();
    }

    // Vendors are named by their number through vendor_uuid, so the same number always yields the
    // id that later lookups and deletes use.
    status_t add_vendor(std::uint32_t n, const char* name)
    {
        ls_add_vendor_op::args a;
        a.vendor = vendor_uuid(n);
        set_text(a.name, name);
        ls_add_vendor(nullptr, a);
        return a.status;
    }
    status_t delete_vendor(const uuid_t& id)
    {
        ls_delete_vendor_op::args a;
        a.vendor = id;
        ls_delete_vendor(nullptr, a);
        return a.status;
    }
    status_t rename_vendor(std::uint32_t n, const char* name)
    {
        ls_rename_vendor_op::args a;
        a.vendor = vendor_uuid(n);
        set_text(a.name, name);
        ls_rename_vendor(nullptr, a);
        return a.status;
    }
    // Returns the whole args rather than the status, so tests can read the product record the call
    // writes back; an empty signature and the vendor acme are the defaults.
    ls_add_product_safely_op::args add_safely(const char* name, const char* version,
                                              const std::string& attributes,
                                              const char* signature = "",
                                              std::uint32_t vendor = acme)
    {
        ls_add_product_safely_op::args a;
        a.vendor = vendor_uuid(vendor);
        set_text(a.name, name);
        set_text(a.version, version);
        set_text(a.attributes, attributes.c_str());
        set_text(a.signature, signature);
        ls_add_product_safely(nullptr, a);
        return a;
    }
    // Always acts on acme's records; the stamp picks which of a product's records goes, and a
    // stamp that no record has is refused like an unknown id.
    status_t delete_product(std::uint32_t id, std::uint32_t stamp)
    {
        ls_delete_product_op::args a;
        a.vendor = vendor_uuid(acme);
        a.product = id;
        a.time_stamp = stamp;
        ls_delete_product(nullptr, a);
        return a.status;
    }

    // The registrations of the vendor that are in the table.
    std::vector<std::string> annotations_of(const uuid_t& vendor)
    {
        std::vector<std::string> found;
        const registrations& r = server_registrations();
        // Only the first entry_count entries are live; table order is kept, so the last element
        // found is the most recent registration.
        for (int i = 0; i < r.entry_count; ++i)
            if (uuid::equal(r.entries[i].type, vendor)) found.push_back(r.entries[i].annotation);
        return found;
    }
    std::vector<std::uint16_t> log_kinds()
    {
        // Kinds in log order, so back() is the kind of the latest record.
        std::vector<std::uint16_t> kinds;
        for (const log_record& r : log_records()) kinds.push_back(r.kind);
        return kinds;
    }
    // One element of contents() per vendor, each with its header and records.
    std::size_t vendor_count() { return contents().size(); }
    void expect_sound_database()
    {
        // check_db reports its finding in a status; on failure db_check_message supplies the text
        // that goes with the failed expectation.
        status_t st;
        check_db(st);
        EXPECT_EQ(st, status_ok) << db_check_message();
    }
};

TEST_F(Administration, AVendorIsAddedRegisteredOncePerFamilyRenamedAndDeleted)
{
    // Counts are taken relative to the vendors already present, acme among them.
    const std::size_t before = vendor_count();
    // One add and two families give two entries, each annotated with the prefix and the vendor's
    // name.
    ASSERT_EQ(add_vendor(beta, "Beta Software"), status_ok);
    EXPECT_EQ(vendor_count(), before + 1);
    EXPECT_EQ(annotations_of(vendor_uuid(beta)),
              (std::vector<std::string>{"TLY[2.0]: Beta Software", "TLY[2.0]: Beta Software"}));

    ASSERT_EQ(rename_vendor(beta, "Beta Tools"), status_ok);
    v_hdr_t header;
    status_t st;
    // The lookup under the new name must find the renamed vendor.
    get_vendor_by_name("Beta Tools", header, st);
    EXPECT_EQ(st, status_ok);
    // Old entries keep their slots; the new ones carry the new name.
    EXPECT_EQ(annotations_of(vendor_uuid(beta)).back(), "TLY[2.0]: Beta Tools");
    // Two entries from the add plus two from the rename make four.
    EXPECT_EQ(annotations_of(vendor_uuid(beta)).size(), 4u);

    ASSERT_EQ(delete_vendor(vendor_uuid(beta)), status_ok);
    // Deleting brings the vendor count back to its starting value.
    EXPECT_EQ(vendor_count(), before);
    // The last three log records are the add, the rename and the delete, in that order; the rename
    // body keeps the new name in vendor_name and the old one in passed_name, and the delete body
    // names the vendor by its latest name.
    const auto records = log_records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[records.size() - 3].kind, log_kind_vendor_added);
    const auto* renamed = std::get_if<vendor_renamed_body>(&records[records.size() - 2].fields);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->vendor_name, "Beta Tools");
    EXPECT_EQ(renamed->passed_name, "Beta Software");
    const auto* deleted = std::get_if<vendor_body>(&records.back().fields);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->vendor_name, "Beta Tools");
    expect_sound_database();
}

TEST_F(Administration, VendorRefusalsChangeNothing)
{
    // Giving acme a record makes it a vendor with products, which the has-products case needs.
    add_record("1.0", 3);
    // The built-in vendor is put straight into the database rather than through the add call, so
    // that deleting it can be refused.
    v_hdr_t builtin;
    builtin.vendor_id = tally_vid();
    set_text(builtin.vendor_name, "Corvid");
    add(builtin);
    // Vendor count and log size before the refusals; both must match afterwards.
    const std::size_t vendors = vendor_count();
    const std::size_t records = log_records().size();
    // The calls run while the array is initialized, in the order listed, before any expectation is
    // checked. The two long names have 33 characters, one more than the 32 that fit.
    const struct {
        const char* what;
        status_t got, expected;
    } cases[] = {
        {"duplicate id", add_vendor(acme, "Again"), ls_duplicate_vendor_id},
        {"name of 33", add_vendor(beta, "A vendor name of 33 characters..."), tlib_bad_parameter},
        {"unknown", delete_vendor(vendor_uuid(beta)), ls_no_such_vendor},
        {"built-in", delete_vendor(tally_vid()), ls_test_vendor_undeletable},
        {"has products", delete_vendor(vendor_uuid(acme)), ls_vendor_has_products},
        {"rename unknown", rename_vendor(beta, "Beta"), ls_no_such_vendor},
        {"rename too long", rename_vendor(acme, "A vendor name of 33 characters..."),
         tlib_bad_parameter},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // No refused call added a vendor, wrote a log record or registered an entry for beta.
    EXPECT_EQ(vendor_count(), vendors);
    EXPECT_EQ(log_records().size(), records);
    EXPECT_TRUE(annotations_of(vendor_uuid(beta)).empty());
    // A name of exactly 32 characters fits.
    EXPECT_EQ(add_vendor(beta, "A vendor name of 32 characters.."), status_ok);
    expect_sound_database();
}

TEST_F(Administration, AFullRegistrationTableKeepsTheVendorAndSaysSo)
{
    // With room for one entry and two families to register, the first entry fills the table:
    // entry_count ends at max_registrations and the call answers registrations_full, yet the
    // vendor is stored and its add is logged.
    server_registrations().entry_count = max_registrations - 1;
    EXPECT_EQ(add_vendor(beta, "Beta"), registrations_full);
    EXPECT_EQ(server_registrations().entry_count, max_registrations);
    v_hdr_t header;
    status_t st;
    get_vendor(vendor_uuid(beta), header, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(log_kinds().back(), log_kind_vendor_added);
}

TEST_F(Administration, VendorListingsPageAndAlwaysCarryLastPlusOneRecords)
{
    // n is the number of vendors present; expecting ten slots with remaining 0 assumes n is at
    // most ten.
    const std::size_t n = vendor_count();
    ls_get_vendors_op::args a;
    // last is an index, so 9 asks for ten records: the reply's array has last + 1 elements and max
    // 10, while count says how many of them hold vendors.
    a.last = 9;
    ls_get_vendors(nullptr, a);
    ASSERT_EQ(a.status, status_ok);
    EXPECT_EQ(a.count, n);
    EXPECT_EQ(a.remaining, 0u);
    ASSERT_EQ(a.vendors.elems.size(), 10u);
    EXPECT_EQ(a.vendors.max, 10u);
    // Each listed vendor reports 32 in num_t4_pids.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(a.vendors.elems[i].num_t4_pids, 32u);

    ls_get_vendors_safely_op::args page;
    // start = 1 with last = 0 asks for the one vendor after the first: count is 1, and remaining
    // counts those past it, n - 2; with 3 vendors, remaining is 1.
    page.last = 0;
    page.start = 1;
    ls_get_vendors_safely(nullptr, page);
    EXPECT_EQ(page.count, 1u);
    EXPECT_EQ(page.remaining, n - 2);
    EXPECT_EQ(page.vendors.elems[0].opaque, 0u);

    // A start at n lies past every vendor: nothing is listed and nothing remains, yet the array
    // still has last + 1 = 4 elements.
    ls_get_vendors_op::args past;
    past.last = 3;
    past.start = std::uint32_t(n);
    ls_get_vendors(nullptr, past);
    EXPECT_EQ(past.count, 0u);
    EXPECT_EQ(past.remaining, 0u);
    EXPECT_EQ(past.vendors.elems.size(), 4u);

    ls_get_vendors_op::args too_many;
    // This asks for ls_vendor_records_max + 1 records; the call does not answer with a status but
    // raises kva_invalid_bound, which catch_faults returns.
    too_many.last = std::uint32_t(ls_vendor_records_max);
    EXPECT_EQ(pfm::catch_faults([&] { ls_get_vendors(nullptr, too_many); }), kva_invalid_bound);
}

TEST_F(Administration, ProductsAddedThroughTheirAttributesAreStoredAsSent)
{
    // An 82-byte annotation travels through the attributes text and must come back byte for byte,
    // with annot_len 82.
    const std::string annotation(82, 'a');
    ls_product_attributes attributes;
    attributes.prod_id = 9;
    attributes.num_lics = 3;
    attributes.exp_date = t0 + 86400;
    attributes.annotation = annotation;
    // format_product_attributes writes the text that ls_add_product_safely parses, the same form
    // that the refusal test writes by hand.
    const auto a = add_safely("Gadget", "2.1", format_product_attributes(attributes));
    ASSERT_EQ(a.status, status_ok);
    EXPECT_EQ(a.product.time_stamp, t0);  // no stamp given: the server's clock
    EXPECT_EQ(a.product.annot_len, 82);

    ls_get_product_by_name2_op::args got;
    got.vendor = vendor_uuid(acme);
    set_text(got.name, "Gadget");
    ls_get_product_by_name2(nullptr, got);
    ASSERT_EQ(got.status, status_ok);
    EXPECT_EQ(got.product.num_lics, 3u);
    EXPECT_EQ(got.product.exp_date, t0 + 86400);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.product.annotation), 82), annotation);
    // A product add is logged with the kind log_kind_product_changed.
    EXPECT_EQ(log_kinds().back(), log_kind_product_changed);

    // Its three licenses are granted.
    ls_Request_License_op::args request = request_args(3, "2.1");
    // request_args builds a request for version 2.1 and three licenses; pointing it at id 9 asks
    // for every license of the new record.
    request.product = 9;
    ls_Request_License(nullptr, request);
    EXPECT_EQ(request.status, status_ok);
    expect_sound_database();
}

TEST_F(Administration, ProductRefusalsChangeNothing)
{
    // acme gets one record before the cases: the known-id and duplicate cases are matched against
    // it, and it must still be the only record at the end.
    add_record("1.0", 3);
    // The log size before any refusal; no case may add to the log.
    const std::size_t records = log_records().size();
    // The vendor defaults to acme through its member initializer, and only the last four cases
    // name stranger. The product name of 32 characters is refused, so product names hold one
    // character fewer than vendor names.
    const struct {
        const char* what;
        std::string attributes;
        const char* name;
        const char* signature;
        status_t expected;
        std::uint32_t vendor = acme;
    } cases[] = {
        {"empty attributes", "", "Gadget", "", tlib_bad_parameter},
        {"unknown key", "id=9 licenses=3 colour=red", "Gadget", "", tlib_bad_parameter},
        {"no licenses", "id=9", "Gadget", "", tlib_bad_parameter},
        {"a signature", "id=9 licenses=3", "Gadget", "c2ln", tlib_bad_parameter},
        {"unknown type", "id=9 licenses=3 type=5", "Gadget", "", tlib_bad_parameter},
        {"negative count", "id=9 licenses=-1", "Gadget", "", tlib_bad_parameter},
        {"name of 32", "id=9 licenses=3", "A product name of 32 characters.", "",
         tlib_bad_parameter},
        {"known id, other name", "id=7 licenses=3", "Gadget", "", ls_product_exists_other_name},
        {"duplicate", "id=7 licenses=3 stamp=101", "Widget", "", ls_duplicate_product},
        // The vendor is read before the attributes, whatever they hold.
        {"unknown vendor", "id=9 licenses=3", "Gadget", "", ls_no_such_vendor, stranger},
        {"unknown vendor, empty attributes", "", "Gadget", "", ls_no_such_vendor, stranger},
        {"unknown vendor, unknown type", "id=9 licenses=3 type=5", "Gadget", "", ls_no_such_vendor,
         stranger},
        {"unknown vendor, name of 32", "id=9", "A product name of 32 characters.", "",
         ls_no_such_vendor, stranger},
    };
    for (const auto& c : cases) {
        // Every case adds version 1.0; the label names the case that fails.
        const auto a = add_safely(c.name, "1.0", c.attributes, c.signature, c.vendor);
        EXPECT_EQ(a.status, c.expected) << c.what;
    }
    // A stamp that no record of widget has, and an id that no record has, are both refused as no
    // such product.
    EXPECT_EQ(delete_product(widget, 12345), ls_no_such_product);
    EXPECT_EQ(delete_product(99, t0), ls_no_such_product);
    // Renaming an unknown id is refused the same way.
    ls_rename_product_op::args rename;
    rename.vendor = vendor_uuid(acme);
    rename.product = 99;
    set_text(rename.name, "Gizmo");
    ls_rename_product(nullptr, rename);
    EXPECT_EQ(rename.status, ls_no_such_product);

    // All the refusals together left the log unchanged and left the last vendor in contents() with
    // its single record.
    EXPECT_EQ(log_records().size(), records);
    ASSERT_EQ(contents().back().records.size(), 1u);
    expect_sound_database();
}

TEST_F(Administration, TheShortFormsAddTheirFieldsAndAnEightByteAnnotation)
{
    // The short add takes a whole product record, including an eight-byte annotation copied
    // without a terminator.
    ls_add_product_op::args a;
    a.vendor = vendor_uuid(acme);
    a.product.prod_id = 11;
    a.product.num_lics = 4;
    a.product.time_stamp = 77;
    set_text(a.product.prod_name, "Sprocket");
    set_text(a.product.version, "3.0");
    std::memcpy(a.product.annotation, "abcdefgh", 8);
    ls_add_product(nullptr, a);
    ASSERT_EQ(a.status, status_ok);

    // The _10 form carries no annotation, so its record stores annot_len 0.
    ls_add_product_10_op::args b;
    b.vendor = vendor_uuid(acme);
    b.product.prod_id = 12;
    b.product.num_lics = 2;
    b.product.time_stamp = 78;
    set_text(b.product.prod_name, "Cog");
    set_text(b.product.version, "1.0");
    ls_add_product_10(nullptr, b);
    ASSERT_EQ(b.status, status_ok);

    // Records are kept in the order they were added: Sprocket first, Cog second.
    const auto records = contents().back().records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].prod_name, "Sprocket");
    EXPECT_EQ(records[0].annot_len, 8);
    EXPECT_EQ(std::string(records[0].annotation), "abcdefgh");
    EXPECT_EQ(records[1].annot_len, 0);

    // The matching _10 lookup reads the record back with valid set to 1.
    ls_get_product_by_name_10_op::args got;
    got.vendor = vendor_uuid(acme);
    set_text(got.name, "Cog");
    ls_get_product_by_name_10(nullptr, got);
    EXPECT_EQ(got.status, status_ok);
    EXPECT_EQ(got.product.num_lics, 2u);
    EXPECT_EQ(got.product.valid, 1);

    // A lookup of an absent name fails and leaves lic_type 5 in the reply's record, the same value
    // that the attributes text refuses as an unknown type.
    ls_get_product_by_name2_op::args none;
    none.vendor = vendor_uuid(acme);
    set_text(none.name, "Nothing");
    ls_get_product_by_name2(nullptr, none);
    EXPECT_EQ(none.status, ls_no_such_product);
    EXPECT_EQ(none.product.lic_type, 5u);
}

TEST_F(Administration, DeletingOrRenamingARecordInUseLeavesItsGrantReleasable)
{
    // Two records of the same product and version, with three and two licenses; one license is
    // granted before the records change.
    add_record("1.0", 3);
    add_record("1.0", 2);
    ls_Request_License_op::args request = request_args(1);
    ls_Request_License(nullptr, request);
    ASSERT_EQ(request.status, status_ok);

    // The rename is logged with the old and new names in a product_renamed_body.
    ls_rename_product_op::args rename;
    rename.vendor = vendor_uuid(acme);
    rename.product = widget;
    set_text(rename.name, "Widget Pro");
    ls_rename_product(nullptr, rename);
    ASSERT_EQ(rename.status, status_ok);
    const auto after_rename = log_records();
    const auto* renamed = std::get_if<product_renamed_body>(&after_rename.back().fields);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->old_name, "Widget");
    EXPECT_EQ(renamed->new_name, "Widget Pro");

    // The first record is deleted by its own stamp while a license of the product is out; the log
    // names the deletion and that stamp.
    const std::uint32_t first_stamp = contents().back().records[0].time_stamp;
    ASSERT_EQ(delete_product(widget, first_stamp), status_ok);
    const auto after_delete = log_records();
    const auto* deleted = std::get_if<product_body>(&after_delete.back().fields);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->operation, std::uint32_t(db_product_deleted));
    EXPECT_EQ(deleted->prod_time_stamp, first_stamp);

    // The release names the product by vendor, id and version and gives the request's transaction
    // id, and it still succeeds after the rename and the deletion.
    ls_Release_op::args release;
    release.vendor = vendor_uuid(acme);
    release.product = widget;
    set_text(release.version, "1.0");
    release.client_time = now();
    release.trans_id = request.id;
    ls_Release(nullptr, release);
    EXPECT_EQ(release.status, status_ok);
    expect_sound_database();
}

TEST_F(Administration, TotalsCountConcurrentLicensesOnly)
{
    // Totals are read before and after adding one concurrent record of 10 and one use-once record
    // of 5.
    ls_get_tly_info_op::args before;
    ls_get_tly_info(nullptr, before);
    add_record("1.0", 10);
    add_record("1.0", 5, 0, "", lic_use_once);
    ls_get_tly_info_op::args a;
    ls_get_tly_info(nullptr, a);
    EXPECT_EQ(a.status, status_ok);
    // Each of the four totals grows by 10 only, so the use-once record is not counted; total1 from
    // before is the base for all four.
    for (std::uint32_t total : {a.total1, a.total2, a.total3, a.total4})
        EXPECT_EQ(total, before.total1 + 10);
    EXPECT_EQ(a.builtin1, a.builtin2);
}

// The user file's first error travels back when it fits 127 characters, and the call fails
// when it does not.
TEST_F(Administration, AUserFileMessageOfMoreThan127CharactersCannotBeSent)
{
    // The message is this prefix followed by the path, so the path's length sets the message's
    // length.
    const std::string prefix = "user file not found: ";
    for (std::size_t length : {127u, 128u}) {
        // For 127 the path is a slash and 105 characters: the prefix's 21, the slash and 105 more
        // make 127.
        settings().uf_name = "/" + std::string(length - prefix.size() - 1, 'u');
        ls_parse_user_file_op::args a;
        ls_parse_user_file(nullptr, a);
        // A missing file makes the parse report uf_invalid and return the message, which must have
        // the planned length.
        EXPECT_EQ(a.result, uf_invalid);
        ASSERT_EQ(a.message.size(), length);
        rpc_pkt_t reply;
        rpc_writer w(reply);
        // Only marshalling the reply checks the length: 127 marshals, while 128 raises
        // rpc_string_too_long, which catch_faults returns.
        const status_t st =
            pfm::catch_faults([&] { rpc_marshal_reply<ls_parse_user_file_op>(w, a); });
        EXPECT_EQ(st, length == 127 ? status_ok : rpc_string_too_long);
    }
}

// --- vendors with a public key, and signed license keys -------------------------------------

class SignedKeys : public Administration {
public:
    // The vendor number that SetUp adds with a public key.
    static constexpr std::uint32_t keyed = 3;

    // A fresh key pair is made for each test, and the vendor is added through ls_add_vendor_safely
    // with the public key's text in its opaque field, which makes it a keyed vendor for every test
    // of this fixture.
    void SetUp() override
    {
        Administration::SetUp();
        make_vendor_key_pair(public_, secret_);
        ls_add_vendor_safely_op::args a;
        a.vendor = vendor_uuid(keyed);
        set_text(a.name, "Keyed Software");
        set_text(a.opaque, format_public_key(public_).c_str());
        ls_add_vendor_safely(nullptr, a);
        ASSERT_EQ(a.status, status_ok);
    }

    // Terms of a key that this server takes.
    license_terms terms()
    {
        // The lock comes from the database header's id kind and the first four bytes of its opaque
        // value; expiry is a day after now, and the stamp is fixed so that a second key with the
        // same terms collides with the first.
        license_terms t;
        t.vendor = vendor_uuid(keyed);
        server_lock lock;
        lock.kind = db_hdr().id_kind;
        std::memcpy(lock.id.data(), db_hdr().opaque, 4);
        t.lock = lock;
        t.name = "Rocket";
        t.version = "2.0";
        t.attributes.prod_id = 42;
        t.attributes.num_lics = 4;
        t.attributes.time_stamp = 1700000000;
        t.attributes.exp_date = std::uint32_t(now()) + 86400;
        t.attributes.annotation = "signed for site A";
        return t;
    }

    ls_add_product_safely_op::args install(const std::string& key)
    {
        // The call's vendor is nil and its name differs from the key's: both come from the key, as
        // the first test checks.
        ls_add_product_safely_op::args a;
        a.vendor = uuid::nil;
        set_text(a.name, "Not the key's name");
        set_text(a.signature, key.c_str());
        ls_add_product_safely(nullptr, a);
        return a;
    }

    std::size_t records_of_keyed()
    {
        // Zero both when the keyed vendor has no records and when it is absent.
        for (const auto& c : contents())
            if (c.header.vendor_id == vendor_uuid(keyed)) return c.records.size();
        return 0;
    }

    std::vector<std::string> logged_messages()
    {
        std::vector<std::string> texts;
        // Only message bodies count; other log records are skipped.
        for (const message_body& m : log_bodies<message_body>()) texts.push_back(m.text);
        return texts;
    }

    // Kept so tests can sign keys that the vendor's stored public key accepts.
    vendor_public_key public_;
    vendor_secret_key secret_;
};

TEST_F(SignedKeys, AKeyInstallsTheRecordItSigned)
{
    v_hdr_t vendor;
    status_t st;
    get_vendor(vendor_uuid(keyed), vendor, st);
    // The stored vendor's opaque value holds the mark of its public key, read as a 32-bit wire
    // value.
    EXPECT_EQ(wire_load<std::uint32_t>(vendor.opaque, false), vendor_key_mark(public_));

    // The installed record takes its name, count, stamp and annotation from the key.
    const auto a = install(sign_license_key(terms(), secret_));
    ASSERT_EQ(a.status, status_ok);
    EXPECT_STREQ(a.product.prod_name, "Rocket");  // the key's, not the call's
    EXPECT_EQ(a.product.num_lics, 4);
    EXPECT_EQ(a.product.time_stamp, 1700000000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.product.annotation), a.product.annot_len),
              "signed for site A");
    // Exactly one record is stored, and it is logged as an added product.
    ASSERT_EQ(records_of_keyed(), 1u);
    const auto records = log_records();
    const auto* added = std::get_if<product_body>(&records.back().fields);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->operation, std::uint32_t(db_product_added));

    // Survives a restart with its key.
    restart();
    EXPECT_EQ(install(sign_license_key(terms(), secret_)).status, ls_duplicate_product);
    license_terms more = terms();
    more.attributes.time_stamp += 1;
    more.lock.reset();  // a key for any server
    EXPECT_EQ(install(sign_license_key(more, secret_)).status, status_ok);
}

TEST_F(SignedKeys, AKeyedVendorTakesNoPlainAdd)
{
    // A keyed vendor refuses each plain add, whether through the record, the _10 record or the
    // attributes text, with ls_vendor_keyed, and none of them stores a record.
    ls_add_product_op::args plain;
    plain.vendor = vendor_uuid(keyed);
    set_text(plain.product.prod_name, "Rocket");
    set_text(plain.product.version, "2.0");
    plain.product.prod_id = 42;
    plain.product.num_lics = 100;
    ls_add_product(nullptr, plain);
    EXPECT_EQ(plain.status, ls_vendor_keyed);
    ls_add_product_10_op::args plain10;
    plain10.vendor = vendor_uuid(keyed);
    set_text(plain10.product.prod_name, "Rocket");
    plain10.product.prod_id = 42;
    ls_add_product_10(nullptr, plain10);
    EXPECT_EQ(plain10.status, ls_vendor_keyed);
    ls_add_product_safely_op::args by_attributes;
    by_attributes.vendor = vendor_uuid(keyed);
    set_text(by_attributes.name, "Rocket");
    set_text(by_attributes.version, "2.0");
    set_text(by_attributes.attributes, "id=42 licenses=100");
    ls_add_product_safely(nullptr, by_attributes);
    EXPECT_EQ(by_attributes.status, ls_vendor_keyed);
    EXPECT_EQ(records_of_keyed(), 0u);

    // A vendor without a key keeps the plain adds.
    plain.vendor = vendor_uuid(acme);
    ls_add_product(nullptr, plain);
    EXPECT_EQ(plain.status, status_ok);
}

TEST_F(SignedKeys, RefusedKeysAreLoggedAndAddNothing)
{
    // A second pair, whose secret signs keys that the keyed vendor's public key does not accept.
    vendor_public_key other_public;
    vendor_secret_key other_secret;
    make_vendor_key_pair(other_public, other_secret);
    // Each key starts from the good terms, changes them and is then signed; signed_as signs with
    // the vendor's own secret.
    auto signed_with = [&](auto change, const vendor_secret_key& key) {
        license_terms t = terms();
        change(t);
        return sign_license_key(t, key);
    };
    auto signed_as = [&](auto change) { return signed_with(change, secret_); };
    // The terms of a good key with another count, under the good key's signature.
    const std::string good = signed_as([](license_terms&) {});
    const std::string more = signed_as([](license_terms& t) { t.attributes.num_lics = 400; });
    const std::string altered = more.substr(0, more.rfind('.')) + good.substr(good.rfind('.'));

    // The lock case inverts the first byte of the server id; the dates case starts a second after
    // expiry, which check_terms reports before it tests expiry.
    const struct {
        const char* what;
        std::string key;
        status_t expected;
    } cases[] = {
        {"not a key", "TLY1.bm90.a2V5", ls_key_malformed},
        {"altered", altered, ls_key_signature_bad},
        {"another vendor's key", signed_with([](license_terms&) {}, other_secret),
         ls_key_other_signer},
        {"another server",
         signed_as([](license_terms& t) { t.lock->id[0] = std::uint8_t(~t.lock->id[0]); }),
         ls_key_other_server},
        {"expired",
         signed_as([&](license_terms& t) { t.attributes.exp_date = std::uint32_t(now()) - 1; }),
         ls_key_expired},
        {"ends before it starts",
         signed_as([&](license_terms& t) { t.attributes.start_date = t.attributes.exp_date + 1; }),
         ls_key_dates_bad},
        {"unknown type", signed_as([](license_terms& t) { t.attributes.lic_type = 4; }),
         ls_key_malformed},
        {"vendor without a key", signed_as([](license_terms& t) { t.vendor = vendor_uuid(acme); }),
         ls_vendor_not_keyed},
        {"no such vendor", signed_as([](license_terms& t) { t.vendor = vendor_uuid(9); }),
         ls_no_such_vendor},
    };
    // Each refusal writes exactly one message, which starts with the status's text and names the
    // caller; a null handle is described as this process.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t messages = logged_messages().size();
        const auto a = install(c.key);
        EXPECT_EQ(a.status, c.expected);
        // The record in a refused reply keeps lic_type 5, as a failed lookup does.
        EXPECT_EQ(a.product.lic_type, 5u);
        const auto texts = logged_messages();
        ASSERT_EQ(texts.size(), messages + 1);
        EXPECT_TRUE(texts.back().starts_with(status_code_text(c.expected))) << texts.back();
        EXPECT_NE(texts.back().find("from this process"), std::string::npos) << texts.back();
    }
    // Any one character of a good key changed: refused, whichever way (a changed vendor id
    // names no vendor).
    for (std::size_t i = 0; i < good.size(); i += 7) {
        // Every seventh character becomes x, or y where it already is x, so each changed key
        // differs from the good one.
        std::string changed = good;
        changed[i] = changed[i] == 'x' ? 'y' : 'x';
        const status_t st = install(changed).status;
        EXPECT_TRUE(st == ls_key_malformed || st == ls_key_signature_bad ||
                    st == ls_key_other_signer || st == ls_no_such_vendor)
            << i << " " << std::hex << st;
    }
    // An attributes text beside a key is no call of either kind.
    ls_add_product_safely_op::args both;
    set_text(both.attributes, "id=42 licenses=100");
    set_text(both.signature, good.c_str());
    ls_add_product_safely(nullptr, both);
    EXPECT_EQ(both.status, tlib_bad_parameter);

    // None of the refusals stored a record, and the good key still installs at the end.
    EXPECT_EQ(records_of_keyed(), 0u);
    expect_sound_database();
    EXPECT_EQ(install(good).status, status_ok);
}

TEST_F(SignedKeys, AVendorKeyIsGivenOnlyWithTheVendor)
{
    // A plain add's opaque value is no key: the vendor takes plain adds.
    ls_add_vendor_op::args plain;
    // A plain add with a nonzero opaque value does not make the vendor keyed: key_of_vendor also
    // needs a stored key whose mark matches.
    plain.vendor = vendor_uuid(4);
    set_text(plain.name, "Opaque");
    plain.opaque = 0x12345678;
    ls_add_vendor(nullptr, plain);
    ASSERT_EQ(plain.status, status_ok);
    EXPECT_EQ(plain_add_allowed(vendor_uuid(4)), status_ok);
    // No second key for a vendor, and no text but a key's.
    vendor_public_key other_public;
    vendor_secret_key other_secret;
    make_vendor_key_pair(other_public, other_secret);
    ls_add_vendor_safely_op::args again;
    again.vendor = vendor_uuid(keyed);
    set_text(again.name, "Keyed Again");
    set_text(again.opaque, format_public_key(other_public).c_str());
    ls_add_vendor_safely(nullptr, again);
    EXPECT_EQ(again.status, ls_duplicate_vendor_id);
    set_text(again.opaque, "not a public key");
    again.vendor = vendor_uuid(5);
    ls_add_vendor_safely(nullptr, again);
    EXPECT_EQ(again.status, tlib_bad_parameter);
    // The original key still installs while the first public key stands.
    EXPECT_EQ(install(sign_license_key(terms(), secret_)).status, status_ok);

    // Deleted once its products are gone, and added again with another key: the old keys
    // no longer install.
    const std::uint32_t stamp = terms().attributes.time_stamp;
    ls_delete_product_op::args del;
    del.vendor = vendor_uuid(keyed);
    del.product = 42;
    del.time_stamp = stamp;
    ls_delete_product(nullptr, del);
    ASSERT_EQ(del.status, status_ok);
    ASSERT_EQ(delete_vendor(vendor_uuid(keyed)), status_ok);
    again.vendor = vendor_uuid(keyed);
    set_text(again.opaque, format_public_key(other_public).c_str());
    ls_add_vendor_safely(nullptr, again);
    ASSERT_EQ(again.status, status_ok);
    EXPECT_EQ(install(sign_license_key(terms(), secret_)).status, ls_key_other_signer);
    EXPECT_EQ(install(sign_license_key(terms(), other_secret)).status, status_ok);
}

}  // namespace
}  // namespace tally::testing
