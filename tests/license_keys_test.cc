// Signed license keys end to end: a vendor's key pair and the keys it signs made with
// tallyadmin, the vendor added to a sandboxed tallyd with its public key, a key locked to that
// server installed and its licenses granted through tally; the keys a server must refuse,
// refused without a trace in the vendor's records; and the key commands working where no
// server is.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keys/license_key.h"
#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

using nlohmann::json;

constexpr char test_vendor[] = "Marwick-Dunmore Tally Test";
constexpr char keyed_uuid[] = "5a1e00002000.0d.00.02.7f.00.00.01.00";
constexpr char plain_uuid[] = "5a1e00003000.0d.00.02.7f.00.00.01.00";
constexpr char vendor_key[] = "/tmp/vendor.key";
constexpr char other_key[] = "/tmp/other.key";

// A date a year from now, as the tools read dates.
std::string next_year()
{
    const std::time_t later = std::time(nullptr) + 365 * 86400;
    std::tm tm{};
    localtime_r(&later, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// The key with one character of its terms changed near their middle such that it still
// reads as a key of the same vendor, signer, lock and dates: only its signature can tell.
std::string altered(const std::string& key)
{
    const auto original = parse_license_key(key);
    if (!original) return key;
    const std::size_t begin = key.find('.') + 1, end = key.find('.', begin);
    for (std::size_t i = begin + (end - begin) / 2; i < end; ++i)
        for (const char c : {'A', 'q', '7', '-', '_'}) {
            if (key[i] == c) continue;
            std::string changed = key;
            changed[i] = c;
            const auto read = parse_license_key(changed);
            if (read && read->terms.vendor == original->terms.vendor &&
                read->terms.signer == original->terms.signer &&
                read->terms.lock == original->terms.lock &&
                read->terms.attributes.start_date == original->terms.attributes.start_date &&
                read->terms.attributes.exp_date == original->terms.attributes.exp_date)
                return changed;
        }
    ADD_FAILURE() << "no character of " << key << " changes into another key";
    return key;
}

class LicenseKeys : public ServedSandbox {
protected:
    outcome admin(const std::vector<std::string>& args) { return run_tool(TALLYADMIN_PATH, args); }
    json admin_json(const std::vector<std::string>& args)
    {
        return run_tool_json(TALLYADMIN_PATH, args);
    }

    // A key pair: the secret key in file, the public key's text returned.
    std::string generate(const std::string& file)
    {
        const json made = admin_json({"keys", "generate", "--secret-key", file});
        return made.value("public_key", "");
    }

    // A key of product 5, version 2.0, of the keyed vendor unless `more` names another,
    // signed with the secret key in file.
    std::string sign(const std::string& file, const std::vector<std::string>& more)
    {
        std::vector<std::string> args = {"keys",         "sign", "--secret-key", file,
                                         "--product-id", "5",    "--name",       "Rocket",
                                         "--version",    "2.0",  "--licenses",   "2"};
        for (const auto& [option, value] :
             {std::pair<std::string, std::string>{"--vendor", keyed_uuid},
              {"--expires", next_year()}})
            if (std::find(more.begin(), more.end(), option) == more.end())
                args.insert(args.end(), {option, value});
        args.insert(args.end(), more.begin(), more.end());
        const outcome o = admin(args);
        EXPECT_EQ(o.code, 0) << command_line(args) << "\n" << o.err;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;  // one line
        return o.out.substr(0, o.out.find('\n'));
    }

    // The lock of this sandbox's server, as its administrator gives it to the vendor.
    std::string server_lock_text()
    {
        const json id = admin_json({"locking-id"});
        return id.value("lock", "");
    }

    // The vendor added with its public key, and a key for this server installed.
    void install_first_key(std::string& key)
    {
        const std::string public_key = generate(vendor_key);
        const outcome added = admin(
            {"vendors", "add", "Keyed Vendor", "--id", keyed_uuid, "--public-key", public_key});
        ASSERT_EQ(added.code, 0) << added.err;
        key = sign(vendor_key, {"--lock", server_lock_text()});
        const outcome installed = admin({"products", "install", key});
        ASSERT_EQ(installed.code, 0) << installed.err;
    }
};

// The README's round: the vendor's key pair, the customer's lock, the vendor added with its
// public key, a key signed for that lock, installed, and granted as many times as it says.
TEST_F(LicenseKeys, AKeySignedForThisServerIsInstalledAndGranted)
{
    const json made = admin_json({"keys", "generate", "--secret-key", vendor_key});
    const std::string public_key = made.value("public_key", "");
    ASSERT_EQ(public_key.size(), 43u) << made;

    const json id = admin_json({"locking-id"});
    const std::string lock = id.value("lock", "");
    EXPECT_EQ(lock, std::to_string(id.value("kind", 0)) + ":" +
                        id.value("id", std::string(8, '?')).substr(0, 8))
        << id;

    const json vendor = admin_json(
        {"vendors", "add", "Keyed Vendor", "--id", keyed_uuid, "--public-key", public_key});
    ASSERT_TRUE(vendor.is_object());
    EXPECT_EQ(vendor["key_mark"], made["mark"]) << vendor;

    const std::string key =
        sign(vendor_key, {"--lock", lock, "--stamp", "1800000000", "--annotation", "site A"});
    const json shown = admin_json({"keys", "show", key});
    EXPECT_EQ(shown["vendor"], keyed_uuid) << shown;
    EXPECT_EQ(shown["signer"], made["mark"]);
    EXPECT_EQ(shown["lock"], lock);

    const outcome installed = admin({"products", "install", key});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_NE(installed.out.find("vendor      " + std::string(keyed_uuid) + "\n"),
              std::string::npos)
        << installed.out;
    EXPECT_NE(installed.out.find("licenses    2\n"), std::string::npos) << installed.out;
    const json listed = admin_json({"products", "list", "Keyed Vendor"});
    ASSERT_EQ(listed["products"].size(), 1u) << listed;
    const json& record = listed["products"][0];
    EXPECT_EQ(record["product"], 5);
    EXPECT_EQ(record["name"], "Rocket");
    EXPECT_EQ(record["version"], "2.0");
    EXPECT_EQ(record["licenses"], 2);
    EXPECT_EQ(record["time_stamp"], 1800000000);
    EXPECT_EQ(record["annotation"], "site A");
    EXPECT_EQ(record["expiry"].get<std::string>().substr(0, 10), next_year());

    const std::vector<std::string> request = {"request", "Keyed Vendor", "5", "2.0"};
    for (int i = 0; i < 2; ++i) {
        const outcome granted = run_tool(TALLY_PATH, request);
        EXPECT_EQ(granted.code, 0) << i << ": " << granted.err;
    }
    const outcome third = run_tool(TALLY_PATH, request);
    EXPECT_EQ(third.code, 1);
    EXPECT_NE(third.err.find("No licenses available"), std::string::npos) << third.err;
}

TEST_F(LicenseKeys, KeysThatAreNotTheVendorsForThisServerAreRefusedAndChangeNothing)
{
    std::string good;
    ASSERT_NO_FATAL_FAILURE(install_first_key(good));
    generate(other_key);
    ASSERT_EQ(admin({"vendors", "add", "Plain Vendor", "--id", plain_uuid}).code, 0);
    std::string other_lock = server_lock_text();
    other_lock.replace(other_lock.find(':') + 1, std::string::npos,
                       other_lock.ends_with("00000000") ? "00000001" : "00000000");
    const json before = admin_json({"products", "list", "Keyed Vendor"});
    ASSERT_EQ(before["products"].size(), 1u) << before;

    const struct {
        const char* what;
        std::string key;
        const char* status;
    } cases[] = {
        {"installed before", good, "Duplicate product record for this vendor"},
        {"altered", altered(good), "License key signature does not match"},
        {"signed by another vendor's key",
         sign(other_key, {"--lock", "any", "--stamp", "1800000001"}),
         "License key not signed by this vendor's key"},
        {"locked to another server",
         sign(vendor_key, {"--lock", other_lock, "--stamp", "1800000002"}),
         "License key is locked to another server"},
        {"expired",
         sign(vendor_key, {"--lock", "any", "--stamp", "1800000003", "--expires", "2020-01-01"}),
         "License key has expired"},
        {"ends before it starts",
         sign(vendor_key, {"--lock", "any", "--stamp", "1800000004", "--start",
                           next_year() + "T12:00", "--expires", next_year()}),
         "License key expires before it starts"},
        {"for a vendor without a key",
         sign(vendor_key, {"--lock", "any", "--stamp", "1800000005", "--vendor", plain_uuid}),
         "Vendor has no public key for license keys"},
        {"no key at all", "TLY1.bm90IGEga2V5.AAAA", "Not a license key"},
    };
    for (const auto& c : cases) {
        const outcome o = admin({"products", "install", c.key});
        EXPECT_EQ(o.code, 1) << c.what << "\n" << o.err;
        EXPECT_NE(o.err.find(std::string("tallyadmin: install key: ") + c.status),
                  std::string::npos)
            << c.what << "\n"
            << o.err;
    }
    EXPECT_EQ(admin_json({"products", "list", "Keyed Vendor"}), before);
    EXPECT_TRUE(admin_json({"products", "list", "Plain Vendor"})["products"].empty());

    // A vendor with a key takes products only from its keys; one without still takes plain adds.
    const auto plain_add = [&](const char* vendor) {
        return admin({"products", "add", vendor, "Widget", "1.0", "--id", "9", "--licenses", "1"});
    };
    const outcome refused = plain_add("Keyed Vendor");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("Vendor takes products only from signed license keys"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(admin_json({"products", "list", "Keyed Vendor"}), before);
    const outcome added = plain_add("Plain Vendor");
    EXPECT_EQ(added.code, 0) << added.err;
}

// The key commands are the vendor's, on a machine of its own: no server, no broker, nothing
// to bind to.
TEST(LicenseKeysWithoutServer, TheVendorsCommandsAndTheirRefusals)
{
    if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
    sandbox box("tally-vendor", false);
    const auto admin = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TALLYADMIN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options options;
        options.unset_env = {"TALLY_SERVER"};
        process p = box.start(argv, options);
        outcome o;
        o.code = exit_code(p.wait(std::chrono::seconds(30)));
        o.out = p.out();
        o.err = p.err();
        return o;
    };

    const outcome made = admin({"keys", "generate", "--secret-key", vendor_key});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out.size(), 44u) << made.out;  // the public key's text and a line end
    std::string listing;
    ASSERT_EQ(box.shell("stat -c %a " + std::string(vendor_key), &listing), 0);
    EXPECT_EQ(listing, "600\n");

    const std::vector<std::string> terms = {"--vendor",   keyed_uuid, "--product-id", "5",
                                            "--name",     "Rocket",   "--version",    "2.0",
                                            "--licenses", "2"};
    const auto sign = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"keys", "sign", "--secret-key", vendor_key};
        args.insert(args.end(), terms.begin(), terms.end());
        args.insert(args.end(), more.begin(), more.end());
        return admin(args);
    };
    const outcome signed_key = sign({"--lock", "2:5f3a1c9e"});
    ASSERT_EQ(signed_key.code, 0) << signed_key.err;
    const outcome shown =
        admin({"keys", "show", signed_key.out.substr(0, signed_key.out.size() - 1)});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("lock        2:5f3a1c9e\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("name        Rocket\n"), std::string::npos) << shown.out;

    const struct {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {"a second pair over the first",
         {"keys", "generate", "--secret-key", vendor_key},
         1,
         "/tmp/vendor.key exists"},
        {"no lock chosen",
         {"keys", "sign", "--secret-key", vendor_key, "--vendor", keyed_uuid, "--product-id", "5",
          "--name", "R", "--version", "1", "--licenses", "1"},
         2,
         "--lock is required"},
        {"a lock that is none",
         {"keys", "sign", "--secret-key", vendor_key, "--lock", "2:5f3a", "--vendor", keyed_uuid,
          "--product-id", "5", "--name", "R", "--version", "1", "--licenses", "1"},
         2,
         "a lock is KIND:HEX"},
        {"no secret key file",
         {"keys", "sign", "--secret-key", "/tmp/none", "--lock", "any", "--vendor", keyed_uuid,
          "--product-id", "5", "--name", "R", "--version", "1", "--licenses", "1"},
         1,
         "cannot read /tmp/none"},
        {"not a key",
         {"keys", "show", "TLY1.bm90IGEga2V5.AAAA"},
         1,
         "tallyadmin: show key: Not a license key"},
        {"not a public key",
         {"vendors", "add", "V", "--public-key", "abc"},
         2,
         "a public key is the 43 characters"},
    };
    for (const auto& c : cases) {
        const outcome o = admin(c.args);
        EXPECT_EQ(o.code, c.code) << c.what << "\n" << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << c.what << "\n" << o.err;
    }

    // A secret key that others may read or write is refused, as ssh refuses its keys.
    for (const char* mode : {"640", "604", "620"}) {
        ASSERT_EQ(box.shell("chmod " + std::string(mode) + " " + vendor_key), 0);
        const outcome o = sign({"--lock", "any"});
        EXPECT_EQ(o.code, 1) << mode;
        EXPECT_NE(o.err.find("is open to others (mode 0" + std::string(mode) + ")"),
                  std::string::npos)
            << o.err;
    }
    ASSERT_EQ(box.shell("chmod 400 " + std::string(vendor_key)), 0);
    EXPECT_EQ(sign({"--lock", "any"}).code, 0);
}

}  // namespace
}  // namespace tally::testing
