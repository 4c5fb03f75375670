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

    // A refusal is a document too, beside its message on standard error.
    const outcome refused = tally({"--json", "products", "No Such Vendor"});
    EXPECT_EQ(refused.code, 1);
    const nlohmann::json failure = nlohmann::json::parse(refused.out, nullptr, false);
    ASSERT_FALSE(failure.is_discarded()) << refused.out;
    EXPECT_EQ(failure["status"], 0x1D01001B);
    EXPECT_NE(failure["status_text"].get<std::string>().find("No such vendor"), std::string::npos);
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
        {{"frobnicate"}, 2, "tally: "},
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
    EXPECT_NE(none.err.find("(localhost)\n"), std::string::npos) << none.err;
    EXPECT_FALSE(nlohmann::json::parse(none.out, nullptr, false).is_discarded()) << none.out;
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
    const auto queued = [&] {
        for (int i = 0; i < 100; ++i) {
            if (tally({"wait-queue", test_vendor, "4", "1.0"}).out == "1 request waits\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };

    // Told to stop while it waits: it gives its place up and never runs the command.
    process first = start({"run", test_vendor, "4", "1.0", "--wait", "--", "/bin/echo", "ran"});
    ASSERT_TRUE(queued());
    first.signal(SIGTERM);
    EXPECT_EQ(exit_code(first.wait()), 128 + SIGTERM);
    EXPECT_EQ(first.out(), "");
    EXPECT_EQ(tally({"wait-queue", test_vendor, "4", "1.0"}).out, "0 requests wait\n");

    // Its turn comes when the tokens are given back.
    process second = start({"run", test_vendor, "4", "1.0", "--wait", "--user", "patient", "--",
                            "/bin/sh", "-c", "echo running; exec sleep 60"});
    ASSERT_TRUE(queued());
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
