// tallyadmin against a real tallyd in a sandbox: each administration operation and each of
// the server's refusals, what the server then holds (its database and its log, read back
// with its own readers), and licenses added by tallyadmin granted through tally.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

using nlohmann::json;

// The vendor the sandboxed server already holds, with one product record; tests that count vendors
// or products include it.
constexpr char test_vendor[] = "Marwick-Dunmore Tally Test";
// Adding a vendor under this id succeeds, but the server then refuses to delete that vendor.
constexpr char builtin_vendor_uuid[] = "4ca0f7ea1000.0d.00.02.1a.9a.00.00.00";
constexpr char acme_uuid[] = "5a1e00001000.0d.00.02.7f.00.00.01.00";
// An id that no vendor has until the 31-character vendor is added under it and deleted again.
constexpr char absent_uuid[] = "5a1e0000ffff.0d.00.02.7f.00.00.01.00";
// Thirty-three characters is refused as a vendor or product name with exit 2, while 31 is
// accepted.
const std::string name_of_33(33, 'n');

// Database-change records of the log.
constexpr int vendor_added = 8, vendor_deleted = 9, vendor_renamed = 10, product_renamed = 13,
              product_changed = 14;
// These are values of the "operation" field of product_changed records, not record kinds.
constexpr int product_added_op = 4, product_deleted_op = 5;

// Fixture helpers that run tallyadmin and read back the server's files inside the sandbox box_
// that ServedSandbox provides.
class TallyAdmin : public ServedSandbox {
protected:
    outcome admin(const std::vector<std::string>& args) { return run_tool(TALLYADMIN_PATH, args); }
    json admin_json(const std::vector<std::string>& args)
    {
        return run_tool_json(TALLYADMIN_PATH, args);
    }

    // Runs and expects the exit code and a part of standard error.
    void expect(const std::vector<std::string>& args, int code, const std::string& err)
    {
        // An empty err always matches, because find("") returns 0, so expect(..., 0, "") checks
        // only the exit code.
        const outcome o = admin(args);
        EXPECT_EQ(o.code, code) << command_line(args) << "\n" << o.err;
        EXPECT_NE(o.err.find(err), std::string::npos) << command_line(args) << "\n" << o.err;
    }

    // The document that licdb_dump prints about a file of the server.
    json dump(const std::string& what, const std::string& file)
    {
        // licdb_dump runs inside the sandbox so it reads the server's own files; it must exit 0
        // within 30 seconds.
        process p = box_->start({LICDB_DUMP_PATH, what, file});
        EXPECT_EQ(exit_code(p.wait(std::chrono::seconds(30))), 0) << p.err();
        // Parsing without exceptions yields a discarded value on bad output, so the lookups that
        // follow fail as expectations instead of throwing.
        return json::parse(p.out(), nullptr, false);
    }
    json database() { return dump("db", "/var/tally/lic_db"); }
    json log_records(int first_kind)
    {
        // Records are kept by kind >= first_kind, not equality, so log_records(8) over kinds 5, 8,
        // 14 keeps 8 and 14; records of lower kinds drop out.
        json all = dump("log", "/var/tally/log_file")["records"], from = json::array();
        for (const json& r : all)
            if (r["kind"] >= first_kind) from.push_back(r);
        return from;
    }

    // The pointer points into db, so db must outlive it; this returns null when no vendor has the
    // name, and the first match when several do.
    static const json* vendor_named(const json& db, const std::string& name)
    {
        for (const json& v : db["vendors"])
            if (v["name"] == name) return &v;
        return nullptr;
    }

    std::vector<std::string> vendor_names()
    {
        std::vector<std::string> names;
        // Names come back in the order tallyadmin reports them, which the tests compare against
        // the order of adds.
        const json listed = admin_json({"vendors", "list"});
        for (const json& v : listed["vendors"]) names.push_back(v["name"]);
        return names;
    }
};

TEST_F(TallyAdmin, VendorsAreAddedRenamedAndDeletedAndTheServerRefusesWhatItMust)
{
    const outcome added = admin({"vendors", "add", "Acme Tools", "--id", acme_uuid});
    ASSERT_EQ(added.code, 0) << added.err;
    // The human form prints the stored id and name as aligned "key  value" lines.
    EXPECT_EQ(added.out, "id    " + std::string(acme_uuid) + "\nname  Acme Tools\n");
    // Without --id the vendor gets a generated id, which must have the same dotted hex shape as
    // the fixed ids.
    const json made = admin_json({"vendors", "add", "Fresh Id"});  // a UUID of its own
    EXPECT_TRUE(std::regex_match(made["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{12}(\\.[0-9a-f]{2}){8}")))
        << made;

    const outcome listed = admin({"vendors", "list"});
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("^ID +NAME +RECORDS\n"))) << listed.out;
    // The preinstalled test vendor is listed with a RECORDS count of 1.
    EXPECT_TRUE(std::regex_search(
        listed.out, std::regex("\n4ca0fd5cf000[^ ]* +" + std::string(test_vendor) + " +1\n")))
        << listed.out;

    // The id alone decides a duplicate: a different name does not help.
    expect({"vendors", "add", "Other", "--id", acme_uuid}, 1,
           "tallyadmin: add vendor: Duplicate vendor id");
    expect({"vendors", "rename", "Acme Tools", "Acme Works"}, 0, "");
    expect({"vendors", "rename", absent_uuid, "X"}, 1, "tallyadmin: rename vendor: No such vendor");
    // Looked up by id, the failure comes from the server's delete; looked up by a name that
    // matches nothing, tallyadmin fails resolving the name first, so the message differs.
    expect({"vendors", "delete", absent_uuid}, 1, "tallyadmin: delete vendor: No such vendor");
    expect({"vendors", "delete", "No Such Vendor"}, 1,
           "tallyadmin: vendor No Such Vendor: No such vendor");
    // A vendor that still has product records cannot be deleted; the test vendor has one.
    expect({"vendors", "delete", test_vendor}, 1,
           "tallyadmin: delete vendor: Could not delete vendor - still has products");
    expect({"vendors", "add", "Corvid", "--id", builtin_vendor_uuid}, 0, "");
    expect({"vendors", "delete", "Corvid"}, 1, "Vendor \"Corvid\" can not be deleted");
    // Names the records cannot hold are refused before anything is sent.
    expect({"vendors", "add", name_of_33}, 2, "tallyadmin: add vendor: Bad parameter");
    expect({"vendors", "rename", "Acme Works", name_of_33}, 2, "Bad parameter");
    // Thirty-one characters fits, and the absent id is free, so this add and the delete after it
    // both succeed and leave two log records.
    expect({"vendors", "add", std::string(31, 'n'), "--id", absent_uuid}, 0, "");
    expect({"vendors", "delete", absent_uuid}, 0, "");
    expect({"vendors", "delete", "Fresh Id"}, 0, "");

    // Fresh Id and the 31-character vendor are gone, leaving the three vendors in the order they
    // were added.
    EXPECT_EQ(vendor_names(), (std::vector<std::string>{test_vendor, "Acme Works", "Corvid"}));
    const json db = database();
    ASSERT_EQ(db["vendors"].size(), 3u) << db;
    const json* acme = vendor_named(db, "Acme Works");
    ASSERT_NE(acme, nullptr) << db;
    EXPECT_EQ((*acme)["id"], acme_uuid);
    // Acme Works was the first vendor added after the test vendor.
    EXPECT_EQ((*acme)["vendor_index"], 1);
    // Renaming kept the id, and no product was ever added to this vendor.
    EXPECT_TRUE((*acme)["records"].empty());

    // Refused operations leave no record: only the seven successful changes appear, in the order
    // they were made.
    const json log = log_records(vendor_added);
    const std::vector<json> want = {
        {{"kind", vendor_added}, {"vendor", "Acme Tools"}},
        {{"kind", vendor_added}, {"vendor", "Fresh Id"}},
        {{"kind", vendor_renamed}, {"vendor", "Acme Works"}, {"passed_name", "Acme Tools"}},
        {{"kind", vendor_added}, {"vendor", "Corvid"}},
        {{"kind", vendor_added}, {"vendor", std::string(31, 'n')}},
        {{"kind", vendor_deleted}, {"vendor", std::string(31, 'n')}},
        {{"kind", vendor_deleted}, {"vendor", "Fresh Id"}},
    };
    // The size is checked first so the indexing below stays in range.
    ASSERT_EQ(log.size(), want.size()) << log.dump(1);
    // Only the keys named in want are compared; other fields of each log record are ignored.
    for (std::size_t i = 0; i < want.size(); ++i)
        for (const auto& [key, value] : want[i].items())
            EXPECT_EQ(log[i][key], value) << i << ": " << log[i];
}

TEST_F(TallyAdmin, RecordsAreAddedRenamedAndDeletedAndTheServerRefusesWhatItMust)
{
    ASSERT_EQ(admin({"vendors", "add", "Acme", "--id", acme_uuid}).code, 0);
    const std::vector<std::string> widget = {"products", "add", "Acme",       "Widget", "2.0",
                                             "--id",     "7",   "--licenses", "5"};
    // Builds the Widget add with extra options appended, so each variant shares vendor, name,
    // version, id 7 and 5 licenses.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = widget;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    // What was stored comes back, dates in both forms (the sandbox's locale is C: %m/%d/%y).
    const outcome added =
        admin(with({"--start", "2027-01-31", "--expires", "12/31/28", "--annotation", "site A"}));
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.out.find("start       2027-01-31 (01/31/27)\n"), std::string::npos)
        << added.out;
    EXPECT_NE(added.out.find("expiry      2028-12-31 (12/31/28)\n"), std::string::npos)
        << added.out;
    EXPECT_NE(added.out.find("annotation  site A\n"), std::string::npos) << added.out;
    // The same id with another type and stamp makes a second record rather than a duplicate.
    const json second = admin_json(with({"--type", "use-once", "--stamp", "1800000000"}));
    EXPECT_EQ(second["added"]["type"], "use-once") << second;
    EXPECT_EQ(second["added"]["time_stamp"], 1800000000) << second;

    // Repeating every attribute, the stamp included, is refused as a duplicate.
    expect(with({"--type", "use-once", "--stamp", "1800000000"}), 1,
           "tallyadmin: add product: Duplicate product record for this vendor");
    // Id 7 already exists as Widget, so a different name under it is refused.
    expect({"products", "add", "Acme", "Gadget", "2.0", "--id", "7", "--licenses", "1"}, 1,
           "Attempting to install an existing product under a different name");
    expect({"products", "add", absent_uuid, "Widget", "2.0", "--id", "7", "--licenses", "1"}, 1,
           "tallyadmin: add product: No such vendor");
    expect({"products", "add", "Acme", name_of_33, "2.0", "--id", "8", "--licenses", "1"}, 2,
           "tallyadmin: add product: Bad parameter");
    expect({"products", "rename", "Acme", "99", "X"}, 1,
           "tallyadmin: rename product: No such product for this vendor");
    expect({"products", "rename", "Acme", "7", name_of_33}, 2, "Bad parameter");
    expect({"products", "rename", "Acme", "7", "Widget Pro"}, 0, "");
    expect({"vendors", "delete", "Acme"}, 1, "Could not delete vendor - still has products");

    const json db = database();
    const json* acme = vendor_named(db, "Acme");
    ASSERT_NE(acme, nullptr) << db;
    const json& records = (*acme)["records"];
    ASSERT_EQ(records.size(), 2u) << db;
    EXPECT_EQ(records[0]["name"], "Widget Pro");
    EXPECT_EQ(records[0]["version"], "2.0");
    EXPECT_EQ(records[0]["licenses"], 5);
    // The record added without --type is stored as 0, and use-once is stored as 2, in the
    // database's numeric form.
    EXPECT_EQ(records[0]["type"], 0);
    EXPECT_EQ(records[0]["annotation"], "site A");
    // The first add gave no --stamp, so the server assigned a nonzero one.
    EXPECT_NE(records[0]["time_stamp"], 0);
    EXPECT_EQ(records[1]["name"], "Widget Pro");
    EXPECT_EQ(records[1]["type"], 2);
    const std::uint32_t first_stamp = records[0]["time_stamp"];
    // The add printed the record as stored, with the stamp the server gave it, as a time.
    std::smatch shown;
    // The capture is the stamp in the text form that --stamp later accepts to name this record.
    ASSERT_TRUE(std::regex_search(
        added.out, shown, std::regex("\nstamp +(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n")))
        << added.out;
    const std::string first_stamp_text = shown[1];

    // Two records of the id: the stamp must name one, and they are listed with theirs, on
    // standard error (a failed run prints nothing on standard output).
    const outcome ambiguous = admin({"products", "delete", "Acme", "7"});
    // Exit 2 marks the delete as unusable as given: with two records, nothing is sent until a
    // stamp picks one.
    EXPECT_EQ(ambiguous.code, 2);
    EXPECT_EQ(ambiguous.out, "");
    EXPECT_NE(ambiguous.err.find("product 7 has 2 records: name one with --stamp"),
              std::string::npos)
        << ambiguous.err;
    // The listed stamps include the first record's, in the same text form the add printed.
    EXPECT_NE(ambiguous.err.find(first_stamp_text), std::string::npos) << ambiguous.err;
    // A stamp that parses but matches no record reaches the server and fails with exit 1; one that
    // does not parse fails with exit 2 before that.
    expect({"products", "delete", "Acme", "7", "--stamp", "1"}, 1,
           "tallyadmin: delete product: No such product for this vendor");
    expect({"products", "delete", "Acme", "7", "--stamp", "not-a-stamp"}, 2, "--stamp");
    // The stamp as shown names the record.
    expect({"products", "delete", "Acme", "7", "--stamp", first_stamp_text}, 0, "");
    // With only one record left, the id alone is enough.
    expect({"products", "delete", "Acme", "7"}, 0, "");  // the one record left
    expect({"products", "delete", "Acme", "7"}, 1, "No such product for this vendor");
    EXPECT_TRUE(admin_json({"products", "list", "Acme"})["products"].empty());
    expect({"vendors", "delete", "Acme"}, 0, "");

    // Kinds 13 and above leave out the vendor add and delete of Acme, leaving two product adds,
    // one rename and two deletes.
    const json log = log_records(product_renamed);
    ASSERT_EQ(log.size(), 5u) << log.dump(1);
    const json& first = log[0];
    EXPECT_EQ(first["kind"], product_changed);
    EXPECT_EQ(first["operation"], product_added_op);
    EXPECT_EQ(first["vendor"], "Acme");
    EXPECT_EQ(first["name"], "Widget");
    EXPECT_EQ(first["version"], "2.0");
    EXPECT_EQ(first["product"], 7);
    EXPECT_EQ(first["licenses"], 5);
    // The log records the stamp the server assigned, the same one the database holds.
    EXPECT_EQ(first["time_stamp"], first_stamp);
    EXPECT_EQ(log[1]["operation"], product_added_op);
    EXPECT_EQ(log[1]["type"], 2);
    EXPECT_EQ(log[2]["kind"], product_renamed);
    EXPECT_EQ(log[2]["old_name"], "Widget");
    EXPECT_EQ(log[2]["new_name"], "Widget Pro");
    EXPECT_EQ(log[2]["vendor"], "Acme");
    EXPECT_EQ(log[3]["operation"], product_deleted_op);
    // Deletes are logged in the order they ran: the stamp-named record first, then the 1800000000
    // record.
    EXPECT_EQ(log[3]["time_stamp"], first_stamp);
    EXPECT_EQ(log[4]["operation"], product_deleted_op);
    EXPECT_EQ(log[4]["time_stamp"], 1800000000);
}

// An annotation fills the record's whole field, without a terminator, and comes back whole:
// from the add, in the listing, in the database and with every grant.
TEST_F(TallyAdmin, AnAnnotationThatFillsTheFieldIsKeptWhole)
{
    std::string annotation;
    // Builds "abc…z" repeated up to exactly 82 characters: three alphabets (78) plus "abcd".
    for (int i = 0; annotation.size() < 82; ++i) annotation += char('a' + i % 26);
    const json added = admin_json({"products", "add", test_vendor, "Annotated", "1.0", "--id", "9",
                                   "--licenses", "2", "--annotation", annotation});
    EXPECT_EQ(added["added"]["annotation"], annotation) << added;

    const json listed = admin_json({"products", "list", test_vendor});
    // The test vendor's preinstalled product is first, so the annotated one is at index 1.
    ASSERT_EQ(listed["products"].size(), 2u) << listed;
    EXPECT_EQ(listed["products"][1]["annotation"], annotation);
    const json db = database();
    const json* vendor = vendor_named(db, test_vendor);
    ASSERT_NE(vendor, nullptr);
    EXPECT_EQ((*vendor)["records"][1]["annotation"], annotation);
    // annot_len gives the stored length, since a full field carries no terminator to end it.
    EXPECT_EQ((*vendor)["records"][1]["annot_len"], 82);

    // A grant of product 9, version 1.0, through tally carries the annotation back too.
    const json grant = run_tool_json(TALLY_PATH, {"request", test_vendor, "9", "1.0"});
    EXPECT_EQ(grant["annotation"], annotation) << grant;

    // One character past the field's 82 is refused with exit 2.
    expect({"products", "add", test_vendor, "Annotated", "1.1", "--id", "9", "--licenses", "2",
            "--annotation", annotation + "z"},
           2, "tallyadmin: add product: Bad parameter");
}

// The README's walk-through: a vendor and a product of 3 licenses, granted three times.
TEST_F(TallyAdmin, AProductOfThreeLicensesIsGrantedThreeTimes)
{
    ASSERT_EQ(admin({"vendors", "add", "Example Vendor"}).code, 0);
    ASSERT_EQ(admin({"products", "add", "Example Vendor", "Example App", "1.0", "--id", "1",
                     "--licenses", "3"})
                  .code,
              0);
    const std::vector<std::string> request = {"request", "Example Vendor", "1", "1.0"};
    for (int i = 0; i < 3; ++i) {
        const outcome o = run_tool(TALLY_PATH, request);
        EXPECT_EQ(o.code, 0) << i << ": " << o.err;
    }
    // Three licenses allow three grants, so a fourth request fails with exit 1.
    const outcome fourth = run_tool(TALLY_PATH, request);
    EXPECT_EQ(fourth.code, 1);
    EXPECT_NE(fourth.err.find("tally: request: No licenses available"), std::string::npos)
        << fourth.err;
}

TEST_F(TallyAdmin, VendorsListPagesThroughMoreThanOneReply)
{
    // More vendors than one reply carries, added in one run of the shell.
    const int added = 70;
    // Each tallyadmin run in the loop needs TALLY_SERVER to reach the sandbox server; "|| exit 1"
    // makes the shell fail on the first refused add.
    const std::string loop = "export TALLY_SERVER=" + server_ + "; for i in $(seq 1000 " +
                             std::to_string(999 + added) + "); do " + TALLYADMIN_PATH +
                             " vendors add \"Vendor $i\" >/dev/null || exit 1; done";
    ASSERT_EQ(box_->shell(loop), 0);
    const std::vector<std::string> names = vendor_names();
    // vendor_names must gather every page, so all 70 added vendors plus the test vendor come back.
    ASSERT_EQ(names.size(), std::size_t(added + 1));
    EXPECT_EQ(names[0], test_vendor);
    for (int i = 0; i < added; ++i)
        EXPECT_EQ(names[std::size_t(i + 1)], "Vendor " + std::to_string(1000 + i));
    const outcome table = admin({"vendors", "list"});
    // One header line plus 71 rows gives added + 2 newlines.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), added + 2);
}

TEST_F(TallyAdmin, TheServerChecksItsUserFile)
{
    const auto write = [&](const std::string& content) {
        // The content sits inside single quotes given to printf, so it must not contain a quote,
        // and its "\\n" reaches printf as the \n escape.
        ASSERT_EQ(box_->shell("printf '" + content + "' > /var/tally/user_file"), 0);
    };
    expect({"check-user-file"}, 1,
           "tallyadmin: user file: user file not found: /var/tally/user_file");

    // A file that names the test vendor and uses ALLOW with -p passes the server's check.
    write("CRAWL 5\\nVENDOR \"Marwick-Dunmore Tally Test\" ALL ALLOW alice bob -p 1\\n");
    const outcome valid = admin({"check-user-file"});
    EXPECT_EQ(valid.code, 0) << valid.err;
    EXPECT_EQ(valid.out, "the user file is valid\n");

    write("vendor Corvid prod1 disallow mallory\\n\\nVendor Corvid ALL ALLOW x\\n");
    expect({"check-user-file"}, 1,
           "tallyadmin: user file: expected VENDOR token in user file - line 3");
    const outcome doc = admin({"--json", "check-user-file"});
    EXPECT_EQ(doc.code, 1);
    EXPECT_EQ(doc.out, "");
    // With --json a failure prints its document on standard error, with "message" as the bare
    // reason and "error" prefixed by "user file: ".
    EXPECT_EQ(json::parse(doc.err, nullptr, false),
              (json{{"valid", false},
                    {"message", "expected VENDOR token in user file - line 3"},
                    {"error", "user file: expected VENDOR token in user file - line 3"}}));
}

TEST_F(TallyAdmin, LockingIdExitCodesAndHelp)
{
    const json id = admin_json({"locking-id"});
    EXPECT_EQ(id["kind"], 2) << id;
    // The database's opaque field in the first four bytes; the rest come back as they were
    // sent.  The lock a vendor signs keys for is the kind and those four bytes.
    const std::string hex = id["id"];
    // Eight hex digits from the opaque field, then twelve zero digits as sent.
    ASSERT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{8}0{12}"))) << hex;
    EXPECT_EQ(id["lock"], "2:" + hex.substr(0, 8)) << id;

    // Each case gives an argument list, its expected exit code and a part of standard error,
    // checked the same way expect does.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        // The global options stand anywhere: a server named with no port cannot be bound.
        {{"vendors", "list", "--server", "127.0.0.1:"},
         2,
         "tallyadmin: cannot bind to the server: Bad parameter"},
        {{"products", "list", "No Such Vendor"},
         1,
         "tallyadmin: vendor No Such Vendor: No such vendor"},
        {{"vendors", "add", "X", "--id", "not-a-uuid"}, 2, "a UUID is written"},
        {{"products", "add", test_vendor, "P", "1.0", "--licenses", "1"}, 2, "--id is required"},
        {{"products", "add", test_vendor, "P", "1.0", "--id", "1", "--licenses", "1", "--type",
          "floating"},
         2,
         "--type"},
        {{"products", "add", test_vendor, "P", "1.0", "--id", "1", "--licenses", "1", "--start",
          "2027-02-30"},
         2,
         "ISO 8601"},
        {{"products", "add", test_vendor, "P", "1.0", "--id", "1", "--licenses", "-1"},
         2,
         "--licenses"},
        {{"vendors"}, 2, "A subcommand is required"},
        {{}, 2, "A subcommand is required"},
        {{"--help"}, 0, ""},
        {{"vendors", "--help"}, 0, ""},
        {{"products", "delete", "--help"}, 0, ""},
    };
    // The help cases have an empty err, which always matches, so only their exit code 0 is
    // checked.
    for (const auto& c : cases) {
        const outcome o = admin(c.args);
        EXPECT_EQ(o.code, c.code) << command_line(c.args) << "\n" << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << command_line(c.args) << "\n" << o.err;
    }
    // Help goes to standard output and must document the exit codes, including check-user-file's
    // own exit code 1.
    const std::string help = admin({"--help"}).out;
    EXPECT_NE(help.find("Exit codes:"), std::string::npos) << help;
    EXPECT_NE(help.find("check-user-file: 1 when"), std::string::npos) << help;
}

}  // namespace
}  // namespace tally::testing
