// The tally command against a real tallyd in a sandbox: what it prints for people and for
// scripts, the exit codes scripts rely on, and `tally run` holding a token for exactly as long
// as its command runs, however the command ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

// What a new database holds.
constexpr char test_vendor[] = "Marwick-Dunmore Tally Test";
constexpr char test_vendor_uuid[] = "4ca0fd5cf000.0d.00.02.1a.9a.00.00.00";

class TallyTool : public ServedSandbox {
protected:
    process start(const std::vector<std::string>& args) { return start_tool(TALLY_PATH, args); }
    outcome tally(const std::vector<std::string>& args) { return run_tool(TALLY_PATH, args); }
    nlohmann::json tally_json(const std::vector<std::string>& args)
    {
        return run_tool_json(TALLY_PATH, args);
    }

    // The id that `tally request` printed for people.
    std::string request(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"request", test_vendor, "4", "1.0"};
        args.insert(args.end(), extra.begin(), extra.end());
        const outcome o = tally(args);
        EXPECT_EQ(o.code, 0) << o.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(o.out, m, std::regex("^id +([0-9a-f]{16})\n"))) << o.out;
        return m.empty() ? "" : m[1].str();
    }

    std::string users() { return tally({"users", test_vendor, "4", "1.0"}).out; }

    // Whether a request comes to wait in the queue of the product version within ten seconds.
    bool one_waits(const std::string& product, const std::string& version = "1.0")
    {
        for (int i = 0; i < 100; ++i) {
            if (tally({"wait-queue", test_vendor, product, version}).out == "1 request waits\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

TEST_F(TallyTool, RequestedTokensShowInUsersUntilReleased)
{
    const std::string id = request({"--tokens", "3", "--user", "alice", "--text", "by hand"});
    // An aligned table: each cell starts under its column's title.
    const std::string table = users();
    std::smatch row;
    ASSERT_TRUE(std::regex_search(
        table, row,
        std::regex("\nalice +tally-sbx +3 +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d +\\d+s\n")))
        << table;
    const std::string header = table.substr(0, table.find('\n'));
    const std::string line = row.str(0).substr(1);
    EXPECT_EQ(header.rfind("USER ", 0), 0u) << table;
    EXPECT_EQ(header.find("HOST"), line.find("tally-sbx")) << table;
    EXPECT_EQ(header.find("SINCE"), line.find(" 20") + 1) << table;
    EXPECT_NE(table.find("3 of 10000 licenses in use\n"), std::string::npos) << table;

    // The vendor by its UUID is the same vendor.
    EXPECT_EQ(tally({"check", test_vendor_uuid, "4", "1.0", id}).code, 0);
    EXPECT_EQ(tally({"release", test_vendor, "4", "1.0", id}).code, 0);
    EXPECT_EQ(users().find("alice"), std::string::npos);

    const outcome again = tally({"release", test_vendor, "4", "1.0", id});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("tally: release: No active license to be released"), std::string::npos)
        << again.err;
    EXPECT_EQ(tally({"check", test_vendor, "4", "1.0", id}).code, 1);
}

// A holder whose interval ran out only while the server was down keeps its grant, with one
// interval from the restart; one that had stopped checking in before the stop lost it then.
TEST_F(TallyTool, GrantsWhoseIntervalsRanOutWhileTheServerWasDownLiveOn)
{
    using std::chrono::milliseconds;
    const std::string gone = request({"--interval", "1", "--user", "gone"});
    std::this_thread::sleep_for(milliseconds(2500));  // gone stops checking in, server up
    const std::string held = request({"--interval", "2", "--user", "held"});
    tallyd_.signal(SIGTERM);
    EXPECT_EQ(exit_code(tallyd_.wait()), 1);
    std::this_thread::sleep_for(milliseconds(3000));  // held's interval runs out, server down
    served_tallyd served = start_tallyd(*box_);
    ASSERT_NE(served.port, 0);
    tallyd_ = std::move(served.daemon);
    server_ = "127.0.0.1:" + std::to_string(served.port);

    const std::string now_using = users();
    EXPECT_NE(now_using.find("\nheld "), std::string::npos) << now_using;
    EXPECT_EQ(now_using.find("gone"), std::string::npos) << now_using;
    EXPECT_EQ(tally({"check", test_vendor, "4", "1.0", held}).code, 0);
    EXPECT_EQ(tally({"check", test_vendor, "4", "1.0", gone}).code, 1);
}

TEST_F(TallyTool, JsonDocumentsCarryTheFields)
{
    const nlohmann::json grant =
        tally_json({"request", test_vendor, "4", "1.0", "--tokens", "2", "--user", "bob"});
    ASSERT_FALSE(grant.is_discarded());
    EXPECT_TRUE(std::regex_match(grant["id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(grant["vendor"], test_vendor_uuid);
    EXPECT_EQ(grant["product"], 4);
    EXPECT_EQ(grant["version"], "1.0");
    EXPECT_EQ(grant["tokens"], 2);
    EXPECT_EQ(grant["check_interval"], 300);

    const nlohmann::json held = tally_json({"users", test_vendor, "4", "1.0"});
    ASSERT_FALSE(held.is_discarded());
    EXPECT_EQ(held["licenses"], 10000);
    EXPECT_EQ(held["in_use"], 2);
    ASSERT_EQ(held["users"].size(), 1u);
    const nlohmann::json& u = held["users"][0];
    EXPECT_EQ(u["user"], "bob");
    EXPECT_EQ(u["host"], "tally-sbx");
    EXPECT_EQ(u["tokens"], 2);
    EXPECT_NEAR(u["since_epoch"].get<double>(), double(std::time(nullptr)), 60);
    EXPECT_TRUE(std::regex_match(u["since"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));

    const nlohmann::json products = tally_json({"products", test_vendor});
    ASSERT_FALSE(products.is_discarded());
    ASSERT_EQ(products["products"].size(), 1u);
    EXPECT_EQ(products["products"][0]["product"], 4);
    EXPECT_EQ(products["products"][0]["name"], "Tally Test Product");
    EXPECT_EQ(products["products"][0]["licenses"], 10000);

    const nlohmann::json info = tally_json({"info"});
    ASSERT_FALSE(info.is_discarded());
    EXPECT_FALSE(info["host"].get<std::string>().empty());
    EXPECT_FALSE(info["version"].get<std::string>().empty());

    EXPECT_EQ(tally_json({"wait-queue", test_vendor, "4", "1.0"})["waiting"], 0);

    // A refusal is one document on standard error, and nothing on standard output.
    const outcome refused = tally({"--json", "products", "No Such Vendor"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    const nlohmann::json failure = nlohmann::json::parse(refused.err, nullptr, false);
    ASSERT_FALSE(failure.is_discarded()) << refused.err;
    EXPECT_EQ(failure["status"], 0x1D01001B);
    EXPECT_NE(failure["status_text"].get<std::string>().find("No such vendor"), std::string::npos);
}

// The UTC date `days` from now ("2027-12-31").
std::string utc_date_in(int days)
{
    const std::time_t when = std::time(nullptr) + std::time_t(days) * 86400;
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

class TallyToolDates : public TallyTool {
protected:
    // The id of a grant of one token of version 1.0 of the product, for the user.
    std::string request_of(const std::string& product, const std::string& user)
    {
        const nlohmann::json grant =
            tally_json({"request", test_vendor, product, "1.0", "--user", user});
        return grant.value("id", "");
    }
    outcome admin(const std::vector<std::string>& args) { return run_tool(TALLYADMIN_PATH, args); }
    // A record of the test vendor: product id, name, version, licenses, then dates.
    void add(const std::vector<std::string>& record)
    {
        std::vector<std::string> args = {"products", "add",     test_vendor,  record[1], record[2],
                                         "--id",     record[0], "--licenses", record[3]};
        args.insert(args.end(), record.begin() + 4, record.end());
        const outcome o = admin(args);
        ASSERT_EQ(o.code, 0) << command_line(args) << "\n" << o.err;
    }
};

// Every version of the server at a glance: use against the licenses, the queue, the expiry
// with the days left, and with -a who holds the tokens; the same as one document.
TEST_F(TallyToolDates, StatusShowsEveryVersionWithItsUseQueueExpiryAndHolders)
{
    const std::string in_ten_days = utc_date_in(10);
    add({"7", "Widget", "2.0", "2", "--expires", in_ten_days});
    // Records that compound requests draw on: the server tells no use of them.
    add({"11", "Bundle", "1.0", "2", "--type", "compound"});
    request({"--tokens", "3", "--user", "alice"});
    const std::string widget = "Widget";
    ASSERT_EQ(tally({"request", test_vendor, "7", "2.0", "--tokens", "2", "--user", "bob"}).code,
              0);
    process waiting = start({"request", test_vendor, "7", "2.0", "--wait", "--user", "carol"});
    ASSERT_TRUE(one_waits("7", "2.0"));

    const outcome shown = tally({"status", "-a"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    const std::string& text = shown.out;
    std::size_t widest = 0;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        widest = std::max(widest, end - at);
    }
    EXPECT_LE(widest, 80u) << text;
    EXPECT_NE(text.find("server 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(test_vendor) + "  " + test_vendor_uuid), std::string::npos)
        << text;
    std::smatch row;
    ASSERT_TRUE(std::regex_search(
        text, row,
        std::regex("\n( +PRODUCT  NAME +VERSION +IN USE +QUEUE  EXPIRES)\n( +4  Tally Test Product "
                   " 1\\.0 +3/10000 +0  2038-01-19 \\(\\d+d\\))\n( +7  Widget +2\\.0 +2/2 +1  " +
                   in_ten_days + " \\((9|10)d\\))\n")))
        << text;
    // Aligned: numbers end under the end of their titles, texts start under their starts.
    const std::string header = row[1], first = row[2], second = row[3];
    EXPECT_EQ(header.find("IN USE") + 6, first.find("3/10000") + 7) << text;
    EXPECT_EQ(header.find("EXPIRES"), second.find(in_ten_days)) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n  7 Widget 2\\.0:\n +USER +HOST.*\n +bob +"
                                                   "tally-sbx +2 +\\d{4}-")))
        << text;
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n +11  Bundle +1\\.0 +- +-  never\n")))
        << text;
    EXPECT_EQ(tally({"status"}).out.find("alice"), std::string::npos);  // holders only with -a

    const nlohmann::json doc = tally_json({"status", "--all"});
    ASSERT_FALSE(doc.is_discarded());
    ASSERT_EQ(doc["servers"].size(), 1u);
    const nlohmann::json& vendors = doc["servers"][0]["vendors"];
    ASSERT_EQ(vendors.size(), 1u);
    EXPECT_EQ(vendors[0]["vendor"], test_vendor_uuid);
    EXPECT_EQ(vendors[0]["name"], test_vendor);
    const nlohmann::json& products = vendors[0]["products"];
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products[0]["product"], 4);
    EXPECT_EQ(products[0]["in_use"], 3);
    EXPECT_EQ(products[0]["licenses"], 10000);
    EXPECT_EQ(products[0]["expiry"], "2038-01-19T03:14:07Z");
    EXPECT_EQ(products[0]["holders"][0]["user"], "alice");
    const nlohmann::json& w = products[1];
    EXPECT_EQ(w["name"], widget);
    EXPECT_EQ(w["version"], "2.0");
    EXPECT_EQ(w["in_use"], 2);
    EXPECT_EQ(w["licenses"], 2);
    EXPECT_EQ(w["waiting"], 1);
    EXPECT_EQ(w["expiry"], in_ten_days + "T00:00:00Z");
    EXPECT_EQ(w["expiry_date"], in_ten_days);
    EXPECT_GE(w["days_left"].get<int>(), 9);
    EXPECT_LE(w["days_left"].get<int>(), 10);
    EXPECT_EQ(w["expired"], false);
    ASSERT_EQ(w["holders"].size(), 1u);
    EXPECT_EQ(w["holders"][0]["user"], "bob");
    EXPECT_EQ(w["holders"][0]["host"], "tally-sbx");
    EXPECT_EQ(w["holders"][0]["tokens"], 2);
    EXPECT_TRUE(products[2]["refused"].contains("status_text")) << products[2];
    EXPECT_FALSE(
        tally_json({"status"})["servers"][0]["vendors"][0]["products"][0].contains("holders"));

    // A server that cannot be reached: nothing on standard output, the error on standard error.
    const outcome unreachable =
        tally({"--json", "--server", "127.0.0.1:9", "--timeout", "1", "status"});
    EXPECT_EQ(unreachable.code, 3);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_FALSE(nlohmann::json::parse(unreachable.err, nullptr, false).is_discarded())
        << unreachable.err;

    waiting.signal(SIGTERM);
    waiting.wait();
}

// A grant of a version whose records are outside their dates is given back at once by the
// client, with a status that says why; a date reads as it was written in every zone, and one
// already past is accepted with a warning.
TEST_F(TallyToolDates, GrantsOutsideTheirDatesAreRefusedAndGivenBack)
{
    const outcome old = admin({"products", "add", test_vendor, "Old", "1.0", "--id", "8",
                               "--licenses", "5", "--expires", "2020-01-01"});
    ASSERT_EQ(old.code, 0) << old.err;
    EXPECT_NE(old.err.find("tallyadmin: warning: the expiry date 2020-01-01 is in the past"),
              std::string::npos)
        << old.err;
    add({"9", "Later", "1.0", "5", "--start", "2099-01-01"});
    add({"10", "Current", "1.0", "5", "--start", "2020-01-01", "--expires", "2099-12-31"});

    const struct {
        const char* product;
        int code;
        const char* err;
    } cases[] = {
        {"8", 1, "tally: request: License has expired ("},
        {"9", 1, "tally: request: License is not valid yet: its start date has not come ("},
        {"10", 0, ""},
    };
    for (const auto& c : cases) {
        const outcome o = tally({"request", test_vendor, c.product, "1.0", "--user", "dana"});
        EXPECT_EQ(o.code, c.code) << c.product << "\n" << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << c.product << "\n" << o.err;
        const nlohmann::json held = tally_json({"users", test_vendor, c.product, "1.0"});
        EXPECT_EQ(held["in_use"], c.code == 0 ? 1 : 0) << c.product;  // nothing left behind
    }
    const nlohmann::json granted =
        tally_json({"request", test_vendor, "10", "1.0", "--user", "erin"});
    EXPECT_EQ(granted["start"], "2020-01-01T00:00:00Z");
    EXPECT_EQ(granted["expiry"], "2099-12-31T00:00:00Z");
    EXPECT_GT(granted["days_left"].get<int>(), 365);
    const outcome text = tally({"request", test_vendor, "10", "1.0"});
    EXPECT_TRUE(
        std::regex_search(text.out, std::regex("\nexpires +2099-12-31 \\(\\d+ days left\\)\n")))
        << text.out;

    // A queued request whose turn comes when its version's only record has expired: the
    // grant the queue hands over is given back too.
    add({"13", "Queued", "1.0", "1"});
    const std::string held = request_of("13", "frank");
    process waiting = start({"request", test_vendor, "13", "1.0", "--wait", "--user", "gina"});
    ASSERT_TRUE(one_waits("13"));
    const nlohmann::json records = tally_json({"products", test_vendor});
    std::string stamp;
    for (const nlohmann::json& r : records["products"])
        if (r["product"] == 13) stamp = std::to_string(r["time_stamp"].get<std::uint32_t>());
    const outcome expired =
        admin({"products", "add", test_vendor, "Queued", "1.0", "--id", "13", "--licenses", "1",
               "--expires", "2020-01-01", "--stamp", "1700000000"});  // not the first record's
    ASSERT_EQ(expired.code, 0) << expired.err;
    const outcome deleted = admin({"products", "delete", test_vendor, "13", "--stamp", stamp});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    ASSERT_EQ(tally({"release", test_vendor, "13", "1.0", held}).code, 0);
    EXPECT_EQ(exit_code(waiting.wait(std::chrono::seconds(30))), 1) << waiting.err();
    EXPECT_NE(waiting.err().find("License has expired"), std::string::npos) << waiting.err();
    EXPECT_EQ(tally_json({"users", test_vendor, "13", "1.0"})["in_use"], 0);

    // West of UTC, the dates read as they were written.
    const outcome listed =
        run_tool("/usr/bin/env", {"TZ=America/New_York", TALLY_PATH, "products", test_vendor});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\n +10  Current +1\\.0 .* 2020-01-01 "
                                                         "\\(01/01/20\\)  2099-12-31 ")))
        << listed.out;
    const outcome status = run_tool("/usr/bin/env", {"TZ=America/New_York", TALLY_PATH, "status"});
    EXPECT_NE(status.out.find(" 2020-01-01 expired\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" starts 2099-01-01\n"), std::string::npos) << status.out;
}

TEST_F(TallyTool, ExitCodesTellRefusalsUsageAndAnUnreachableServer)
{
    request({"--tokens", "10000"});  // every token is taken
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err;  // a part of standard error
    } cases[] = {
        {{"request", test_vendor, "4", "1.0"}, 1, "tally: request: No licenses available"},
        {{"request", test_vendor, "4", "1.0", "--wait", "--wait-timeout", "1"},
         1,
         "Still waiting for a license"},
        {{"request", "No Such Vendor", "4", "1.0"}, 1, "No such vendor"},
        {{"users", test_vendor, "77", "1.0"}, 1, "tally: current users: "},
        {{"--server", "127.0.0.1:9", "info"}, 3, "communications failure"},
        {{"request", test_vendor, "4"}, 2, "VERSION is required"},
        {{"request", test_vendor, "four", "1.0"}, 2, "tally: "},
        {{"request", test_vendor, "4", "1.0", "--tokens", "0"}, 2, "--tokens"},
        {{"request", test_vendor, "4", "123456789012"}, 2, "at most 11 characters"},
        {{"release", test_vendor, "4", "1.0", "not-an-id"}, 2, "hex digits"},
        {{"run", test_vendor, "4", "1.0"}, 2, "CMD is required"},
        {{"frobnicate"}, 2, "tally: unknown subcommand: frobnicate\n"},
        {{"--json", "frobnicate", "x"}, 2, "tally: unknown subcommand: frobnicate\n"},
        {{}, 2, "A subcommand is required"},
        {{"--help"}, 0, ""},
        {{"run", "--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        const outcome o = tally(c.args);
        EXPECT_EQ(o.code, c.code) << command_line(c.args) << "\n" << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << command_line(c.args) << "\n" << o.err;
    }
    EXPECT_NE(tally({"--help"}).out.find("Exit codes:"), std::string::npos);
    const outcome version = tally({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("tally \\d+\\.\\d+\\.\\d+\n")))
        << version.out;
}

// A server that does not answer is given its time limit, named, and then the next server of
// the list is asked; a host without a server is "not found", exit 3 as well.
TEST_F(TallyTool, AServerThatDoesNotAnswerGivesWayToTheNext)
{
    using clock = std::chrono::steady_clock;
    const std::string nothing_there = "127.0.0.1:9";
    const clock::time_point start = clock::now();
    const outcome alone = tally({"--server", nothing_there, "--timeout", "2", "info"});
    EXPECT_EQ(alone.code, 3) << alone.err;
    EXPECT_NE(alone.err.find("tally: server information: communications failure"),
              std::string::npos)
        << alone.err;
    EXPECT_NE(alone.err.find("(" + nothing_there + ")\n"), std::string::npos) << alone.err;
    EXPECT_LT(clock::now() - start, std::chrono::seconds(4));

    const nlohmann::json info =
        tally_json({"--server", nothing_there, "--server", server_, "info"});
    EXPECT_FALSE(info.is_discarded());
    const outcome granted = tally({"--server", nothing_there, "--server", server_, "request",
                                   test_vendor, "4", "1.0", "--user", "second"});
    EXPECT_EQ(granted.code, 0) << granted.err;
    EXPECT_NE(users().find("second"), std::string::npos);

    ASSERT_EQ(box_->shell("mv /var/tally/tallyd.port /tmp/tallyd.port"), 0);
    const outcome none = tally({"--server", "localhost", "--json", "info"});
    EXPECT_EQ(none.code, 3) << none.err;
    EXPECT_NE(none.err.find("Tally server not found"), std::string::npos) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(nlohmann::json::parse(none.err, nullptr, false)["server"], "localhost") << none.err;
    ASSERT_EQ(box_->shell("mv /tmp/tallyd.port /var/tally/tallyd.port"), 0);
}

// `tally run` follows its server to its next run through the port file; when the server it
// now reaches does not know the grant, the same is asked for again there and tally says so.
// Told to stop, it ends within two seconds.
TEST_F(TallyTool, RunFollowsItsServerAndSaysWhenItsLicenseMoved)
{
    process run = start({"--server", "localhost", "run", test_vendor, "4", "1.0", "--interval", "3",
                         "--user", "mover", "--", "/bin/sh", "-c", "echo running; exec sleep 60"});
    ASSERT_TRUE(run.wait_for_output("running\n")) << run.err();

    tallyd_.signal(SIGTERM);
    tallyd_.wait();
    served_tallyd again = start_tallyd(*box_);
    ASSERT_NE(again.port, 0);
    tallyd_ = std::move(again.daemon);
    server_ = "127.0.0.1:" + std::to_string(again.port);

    // The server's next run knows the grant; given back behind the holder's back, it is gone.
    std::string id;
    const nlohmann::json log = run_tool_json(TALLYRPT_PATH, {"events"});
    ASSERT_FALSE(log.is_discarded());
    for (const nlohmann::json& e : log["events"])
        if (e.value("user", "") == "mover" && e.value("action", "") == "grant") id = e["id"];
    ASSERT_FALSE(id.empty());
    const outcome released = tally({"release", test_vendor, "4", "1.0", id});
    ASSERT_EQ(released.code, 0) << released.err;
    EXPECT_EQ(users().find("mover"), std::string::npos);

    EXPECT_TRUE(run.wait_for_error(
        "tally: license moved to server localhost 127.0.0.1:" + std::to_string(again.port),
        std::chrono::seconds(10)))
        << run.err();
    EXPECT_NE(users().find("mover"), std::string::npos);

    const auto told = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(exit_code(run.wait(std::chrono::seconds(5))), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::seconds(2));
    EXPECT_EQ(users().find("mover"), std::string::npos);
}

// A server that stops answering holds tally run up no longer than its own time limits: told to
// stop in the middle of a check-in, it still ends within two seconds.
TEST_F(TallyTool, RunEndsSoonAfterSIGTERMWhenItsServerIsSilent)
{
    process run = start({"run", test_vendor, "4", "1.0", "--interval", "3", "--", "/bin/sh", "-c",
                         "echo running; exec sleep 60"});
    ASSERT_TRUE(run.wait_for_output("running\n")) << run.err();
    tallyd_.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a check-in is under way
    const auto told = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(exit_code(run.wait(std::chrono::seconds(10))), 128 + SIGTERM) << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::seconds(2));
    tallyd_.signal(SIGCONT);
}

// How a command under `tally run` ends, and the exit code tally then gives.
struct ending {
    const char* name;
    const char* script;  // after "echo running"
    int code;
};

TEST_F(TallyTool, RunHoldsATokenExactlyWhileItsCommandRuns)
{
    const char* wait_for_go = "while [ ! -e /tmp/go-$0 ]; do sleep 0.05; done; ";
    const ending endings[] = {
        {"fails", "exit 3", 3},
        {"killed", "kill -KILL $$", 128 + SIGKILL},
        {"tally-termed", nullptr, 128 + SIGTERM},  // the command sleeps; tally gets SIGTERM
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.name);
        const std::string user = std::string("run-") + e.name;
        const std::string script = e.script ? std::string("echo running; ") + wait_for_go + e.script
                                            : std::string("echo running; exec sleep 60");
        process run = start({"run", test_vendor, "4", "1.0", "--user", user, "--", "/bin/sh", "-c",
                             script, e.name});
        ASSERT_TRUE(run.wait_for_output("running\n")) << run.err();
        EXPECT_NE(users().find(user), std::string::npos);

        if (e.script)
            box_->shell(std::string("touch /tmp/go-") + e.name);
        else
            run.signal(SIGTERM);
        EXPECT_EQ(exit_code(run.wait(std::chrono::seconds(30))), e.code) << run.err();
        EXPECT_EQ(users().find(user), std::string::npos);
    }
    const outcome missing =
        tally({"run", test_vendor, "4", "1.0", "--user", "run-missing", "--", "/no/such/command"});
    EXPECT_EQ(missing.code, 127) << missing.err;
    EXPECT_EQ(users().find("run-missing"), std::string::npos);
}

TEST_F(TallyTool, RunWaitsInTheQueueAndLeavesItWhenTold)
{
    const std::string all = request({"--tokens", "10000"});

    // Told to stop while it waits: it gives its place up and never runs the command.
    process first = start({"run", test_vendor, "4", "1.0", "--wait", "--", "/bin/echo", "ran"});
    ASSERT_TRUE(one_waits("4"));
    first.signal(SIGTERM);
    EXPECT_EQ(exit_code(first.wait()), 128 + SIGTERM);
    EXPECT_EQ(first.out(), "");
    EXPECT_EQ(tally({"wait-queue", test_vendor, "4", "1.0"}).out, "0 requests wait\n");

    // Its turn comes when the tokens are given back.
    process second = start({"run", test_vendor, "4", "1.0", "--wait", "--user", "patient", "--",
                            "/bin/sh", "-c", "echo running; exec sleep 60"});
    ASSERT_TRUE(one_waits("4"));
    EXPECT_EQ(tally({"release", test_vendor, "4", "1.0", all}).code, 0);
    ASSERT_TRUE(second.wait_for_output("running\n", std::chrono::seconds(20))) << second.err();
    EXPECT_NE(users().find("patient"), std::string::npos);
    second.signal(SIGTERM);
    EXPECT_EQ(exit_code(second.wait()), 128 + SIGTERM);
    EXPECT_EQ(users().find("patient"), std::string::npos);
}

// A grant that went stale while tally could not check in is taken back by the next request
// that finds no token free; tally says so, and the command runs on.
TEST_F(TallyTool, RunSaysWhenItsGrantWasLostAndLetsTheCommandGoOn)
{
    process run = start({"run", test_vendor, "4", "1.0", "--interval", "3", "--user", "lost", "--",
                         "/bin/sh", "-c", "echo running; exec sleep 60"});
    ASSERT_TRUE(run.wait_for_output("running\n")) << run.err();
    run.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    request({"--tokens", "10000"});  // takes the stale token back
    EXPECT_EQ(users().find("lost"), std::string::npos);
    run.signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    run.signal(SIGTERM);
    EXPECT_EQ(exit_code(run.wait()), 128 + SIGTERM);  // the command was still running
    EXPECT_NE(run.err().find("tally: check-in: License is no longer granted to this user"),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.err().find("tally: request: No licenses available"), std::string::npos)
        << run.err();
}

}  // namespace
}  // namespace tally::testing
