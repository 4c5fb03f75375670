// tallyrpt against a real tallyd in a sandbox, after a scripted day of the server's clock:
// grants, releases, a time-out, a queue, a refusal, vendor and product changes and a client
// message, made through tally and tallyadmin over three runs of the server (08:00, 10:30 and
// 16:00 UTC; the clocks of the server and the tools are moved together with faketime).  The
// reports over the wire and from the log file agree, every filter selects what it should, the
// summary's figures equal those worked out here from the log as the server's own reader gives
// it, and the chart is an SVG document with one series per product.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

using nlohmann::json;

constexpr char faketime_library[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr std::time_t day = 1797120000;  // 2026-12-13T00:00:00Z
constexpr std::time_t hour = 3600;

// Log record kinds and actions, as the server's own reader numbers them.
constexpr int error_kind = 1, action_kind = 2, timeout_kind = 3;
constexpr int grant = 1, release = 2, queued = 4, wait_granted = 5;

class TallyRpt : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        if (access(faketime_library, R_OK) != 0) GTEST_SKIP() << "needs faketime";
        box_ = std::make_unique<sandbox>();
    }

    // The server runs, its clock and the tools' set to `when` from now on.
    void start_server_at(std::time_t when)
    {
        const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        const std::time_t shift = when - std::time(nullptr);
        clock_.env = {
            "FAKETIME=" + std::string(shift >= 0 ? "+" : "") + std::to_string(shift),
            std::string("LD_PRELOAD=") + faketime_library, "TZ=UTC",
            // The sanitizer's runtime is not first among the libraries any more.
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
        run_options options = clock_;
        options.unset_env = {"TALLYD$ARGS"};
        tallyd_ = box_->start({TALLYD_PATH, "-v"}, options);
        ASSERT_TRUE(tallyd_.wait_for_output("Listening...\n")) << tallyd_.out() << tallyd_.err();
        server_ = "127.0.0.1:" + std::to_string(box_->tallyd_port());
    }

    void stop_server()
    {
        tallyd_.signal(SIGTERM);
        // A terminating signal ends the server with exit code 1.
        EXPECT_EQ(exit_code(tallyd_.wait(std::chrono::seconds(30))), 1) << tallyd_.err();
    }

    process start(const std::string& path, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options options = clock_;
        options.env.push_back("TALLY_SERVER=" + server_);
        return box_->start(argv, options);
    }

    outcome run(const std::string& path, const std::vector<std::string>& args)
    {
        process p = start(path, args);
        outcome o;
        o.code = exit_code(p.wait(std::chrono::seconds(120)));
        o.out = p.out();
        o.err = p.err();
        return o;
    }

    json run_json(const std::string& path, std::vector<std::string> args)
    {
        args.insert(args.begin(), "--json");
        const outcome o = run(path, args);
        EXPECT_EQ(o.code, 0) << command_line(args) << "\n" << o.err;
        return json::parse(o.out, nullptr, false);
    }
    void ok(const std::string& path, const std::vector<std::string>& args)
    {
        const outcome o = run(path, args);
        EXPECT_EQ(o.code, 0) << command_line(args) << "\n" << o.err;
    }
    std::string request(const std::vector<std::string>& args)
    {
        std::vector<std::string> with = {"request", "Acme"};
        with.insert(with.end(), args.begin(), args.end());
        return run_json(TALLY_PATH, with).value("id", "");
    }

    json rpt(std::vector<std::string> args) { return run_json(TALLYRPT_PATH, std::move(args)); }
    json events(std::vector<std::string> filters = {})
    {
        filters.insert(filters.begin(), "events");
        return rpt(filters)["events"];
    }

    // The scripted day.  Grants that live through a restart check in once a day: the server
    // frees the stale ones when it starts.
    void live_the_day()
    {
        const std::string daily = "86400";
        start_server_at(day + 8 * hour);
        ok(TALLYADMIN_PATH, {"vendors", "add", "Acme"});
        ok(TALLYADMIN_PATH, {"vendors", "add", "Bolt"});
        ok(TALLYADMIN_PATH, {"vendors", "rename", "Bolt", "Bolt Works"});
        ok(TALLYADMIN_PATH,
           {"products", "add", "Acme", "Anvil", "1.0", "--id", "1", "--licenses", "2"});
        ok(TALLYADMIN_PATH,
           {"products", "add", "Acme", "Rocket", "2.0", "--id", "2", "--licenses", "1"});
        ids_["alice"] =
            request({"1", "1.0", "--user", "alice", "--tokens", "2", "--interval", daily});
        const outcome denied = run(TALLY_PATH, {"request", "Acme", "1", "1.0", "--user", "carol"});
        EXPECT_EQ(denied.code, 1);
        EXPECT_NE(denied.err.find("No licenses available"), std::string::npos) << denied.err;
        ids_["dave"] = request({"2", "2.0", "--user", "dave", "--interval", daily});
        ok(TALLY_PATH, {"message", "Acme", "backup at noon, \"all\" hosts"});
        stop_server();

        // Bob stops checking in: frank's request for both tokens takes his back.
        start_server_at(day + 10 * hour + 30 * 60);
        ok(TALLY_PATH, {"release", "Acme", "1", "1.0", ids_["alice"]});
        request({"1", "1.0", "--user", "bob", "--interval", "2"});
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        ids_["frank"] =
            request({"1", "1.0", "--user", "frank", "--tokens", "2", "--interval", daily});
        process erin = start(TALLY_PATH, {"--json", "request", "Acme", "2", "2.0", "--user", "erin",
                                          "--interval", daily, "--wait", "--wait-timeout", "60"});
        ASSERT_TRUE(erin.wait_for_error("place 1")) << erin.err();
        ok(TALLY_PATH, {"release", "Acme", "2", "2.0", ids_["dave"]});
        EXPECT_EQ(exit_code(erin.wait(std::chrono::seconds(60))), 0) << erin.err();
        ids_["erin"] = json::parse(erin.out(), nullptr, false).value("id", "");
        ok(TALLYADMIN_PATH, {"products", "rename", "Acme", "2", "Rocket Pro"});
        stop_server();

        start_server_at(day + 16 * hour);
        ok(TALLY_PATH, {"release", "Acme", "1", "1.0", ids_["frank"]});
        ok(TALLY_PATH, {"release", "Acme", "2", "2.0", ids_["erin"]});
    }

    // The log as the server's own reader gives it.
    json log_records()
    {
        process p = box_->start({LICDB_DUMP_PATH, "log", "/var/tally/log_file"});
        EXPECT_EQ(exit_code(p.wait(std::chrono::seconds(30))), 0) << p.err();
        return json::parse(p.out(), nullptr, false)["records"];
    }

    // The stamp of the one record of `kind` (and `action`) of the user.
    static std::int64_t stamp_of(const json& records, int kind, const std::string& user,
                                 int action = 0)
    {
        const json* found = nullptr;
        for (const json& r : records)
            if (r["kind"] == kind && r.value("user", "") == user &&
                (action == 0 || r.value("action", 0) == action)) {
                EXPECT_EQ(found, nullptr) << "two records of " << user;
                found = &r;
            }
        EXPECT_NE(found, nullptr) << "no record " << kind << "/" << action << " of " << user;
        return found ? found->value("time", std::int64_t(0)) : 0;
    }

    std::unique_ptr<sandbox> box_;
    run_options clock_;
    process tallyd_;
    std::string server_;
    std::map<std::string, std::string> ids_;
};

TEST_F(TallyRpt, AScriptedDayIsReportedAlikeOverTheWireAndFromTheFile)
{
    ASSERT_NO_FATAL_FAILURE(live_the_day());
    const json all = events();
    ASSERT_TRUE(all.is_array());
    const std::string file = "/var/tally/log_file";
    EXPECT_EQ(rpt({"--file", file, "events"})["events"], all);
    // A file's summary knows the licenses only from a server named beside it.
    const json summary = rpt({"summary"});
    EXPECT_EQ(summary, rpt({"--server", server_, "--file", file, "summary"}));
    json unknown = summary;
    for (json& v : unknown["utilisation"]) v["licensed"] = nullptr;
    EXPECT_EQ(rpt({"--file", file, "summary"}), unknown);

    // What the day left in the log, kind by kind.
    std::map<std::string, int> kinds;
    for (const json& e : all) kinds[e["kind"]] += 1;
    EXPECT_EQ(kinds["vendor-added"], 2);
    EXPECT_EQ(kinds["vendor-renamed"], 1);
    EXPECT_EQ(kinds["product-changed"], 2);
    EXPECT_EQ(kinds["product-renamed"], 1);
    EXPECT_EQ(kinds["timeout"], 1);
    EXPECT_EQ(kinds["start"], 3);
    EXPECT_EQ(kinds["stop"], 2);
    const auto client_message = [](const json& e) {
        return e["kind"] == "message" && e["text"] == "backup at noon, \"all\" hosts";
    };
    EXPECT_EQ(std::count_if(all.begin(), all.end(), client_message), 1);

    // Each filter takes exactly the records it should: the name filters pass over the
    // server's start and stop records, which name nothing.
    const auto start_stop = [](const json& e) {
        return e["kind"] == "start" || e["kind"] == "stop";
    };
    const auto user_is = [&](std::set<std::string> users) {
        return [=](const json& e) {
            return start_stop(e) || (e.contains("user") && users.count(e["user"]));
        };
    };
    const std::time_t from = day + 10 * hour, to = day + 12 * hour;
    const struct {
        std::vector<std::string> args;
        std::function<bool(const json&)> takes;
    } filters[] = {
        {{"--user", "alice"}, user_is({"alice"})},
        {{"--user", "alice,carol"}, user_is({"alice", "carol"})},
        {{"--vendor", "Acme"},
         [&](const json& e) { return start_stop(e) || e["vendor"] == "Acme"; }},
        {{"--product", "Anvil"},
         [&](const json& e) { return start_stop(e) || e.value("product_name", "") == "Anvil"; }},
        {{"--kind", "error"}, [](const json& e) { return e["kind"] == "error"; }},
        {{"--kind", "action,timeout"},
         [](const json& e) { return e["kind"] == "action" || e["kind"] == "timeout"; }},
        {{"--since", "2026-12-13T10:00:00Z", "--until", "2026-12-13T12:00Z"},
         [&](const json& e) { return e["stamp"] >= from && e["stamp"] <= to; }},
        {{"--since", "2026-12-13T10:00:00Z", "--user", "frank", "--kind", "action"},
         [&](const json& e) {
             return e["stamp"] >= from && e["kind"] == "action" && e["user"] == "frank";
         }},
    };
    for (const auto& f : filters) {
        json expected = json::array();
        for (const json& e : all)
            if (f.takes(e)) expected.push_back(e);
        EXPECT_FALSE(expected.empty()) << command_line(f.args);
        EXPECT_LT(expected.size(), all.size()) << command_line(f.args);
        EXPECT_EQ(events(f.args), expected) << command_line(f.args);
        std::vector<std::string> from_file = {"--file", file};
        from_file.insert(from_file.end(), f.args.begin(), f.args.end());
        EXPECT_EQ(events(from_file), expected) << command_line(f.args);
    }

    // CSV: a header and a line per record (the message's comma and quotes quoted).
    const outcome csv = run(TALLYRPT_PATH, {"events", "--csv"});
    EXPECT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), std::ptrdiff_t(all.size() + 1));
    EXPECT_NE(csv.out.find(",\"backup at noon, \"\"all\"\" hosts\"\n"), std::string::npos)
        << csv.out;
}

TEST_F(TallyRpt, TheSummaryAgreesWithTheLogWorkedOutByHandAndTheChartIsSvg)
{
    ASSERT_NO_FATAL_FAILURE(live_the_day());
    const json log = log_records();
    const auto held = [&](const std::string& user, int end_kind = action_kind) {
        return stamp_of(log, end_kind, user, end_kind == action_kind ? release : 0) -
               stamp_of(log, action_kind, user, grant);
    };
    const std::int64_t alice = held("alice"), bob = held("bob", timeout_kind),
                       frank = held("frank"), dave = held("dave"), erin = held("erin");
    const std::int64_t erin_queued = stamp_of(log, action_kind, "erin", wait_granted) -
                                     stamp_of(log, action_kind, "erin", queued);
    EXPECT_NEAR(alice, 2.5 * hour, 120);
    EXPECT_NEAR(frank, 5.5 * hour, 120);
    EXPECT_NEAR(bob, 3, 2);
    EXPECT_EQ(stamp_of(log, error_kind, "carol") / hour, (day + 8 * hour) / hour);

    const json summary = rpt({"summary", "--chart", "/tmp/chart.svg"});
    ASSERT_EQ(summary["products"].size(), 2u) << summary.dump(2);
    const json& anvil = summary["products"][0];
    const json& rocket = summary["products"][1];
    EXPECT_EQ(anvil["product_name"], "Anvil");
    EXPECT_EQ(anvil["grants"], 3);
    EXPECT_EQ(anvil["held_seconds"], alice + bob + frank);
    EXPECT_DOUBLE_EQ(anvil["mean_held_hours"].get<double>(),
                     double(alice + bob + frank) / 3 / hour);
    EXPECT_EQ(anvil["denials"], 1);
    EXPECT_EQ(anvil["queued"], 0);
    EXPECT_EQ(rocket["product_name"], "Rocket Pro") << "named as its latest record names it";
    EXPECT_EQ(rocket["grants"], 2);
    EXPECT_EQ(rocket["held_seconds"], dave + erin);
    EXPECT_EQ(rocket["denials"], 0) << "erin's refusal sent her to the queue";
    EXPECT_EQ(rocket["queued"], 1);
    EXPECT_EQ(rocket["queued_seconds"], erin_queued);

    std::map<std::string, json> users;
    for (const json& u : summary["users"]) users[u["user"]] = u;
    EXPECT_EQ(users["alice"]["held_seconds"], alice);
    EXPECT_EQ(users["bob"]["held_seconds"], bob);
    EXPECT_EQ(users["carol"]["denials"], 1);
    EXPECT_EQ(users["carol"]["grants"], 0);
    EXPECT_EQ(users["erin"]["queued_seconds"], erin_queued);

    // 08:00 alice holds both Anvil tokens, 10:30 frank does; the Rocket has one.
    const json peaks = {{{"day", "2026-12-13"},
                         {"vendor", "Acme"},
                         {"product", 1},
                         {"product_name", "Anvil"},
                         {"peak_tokens", 2}},
                        {{"day", "2026-12-13"},
                         {"vendor", "Acme"},
                         {"product", 2},
                         {"product_name", "Rocket Pro"},
                         {"peak_tokens", 1}}};
    EXPECT_EQ(summary["daily_peaks"], peaks);

    // A window ends what is still held at its end.
    const json morning = rpt({"summary", "--until", "2026-12-13T09:00:00Z"});
    EXPECT_EQ(morning["products"][0]["held_seconds"],
              day + 9 * hour - stamp_of(log, action_kind, "alice", grant));
    // A window that starts while frank holds both Anvil tokens and erin the Rocket counts
    // their hours from its start, though their grants were made before it.
    const json afternoon = rpt({"summary", "--since", "2026-12-13T12:00:00Z"});
    EXPECT_EQ(afternoon, rpt({"--server", server_, "--file", "/var/tally/log_file", "summary",
                              "--since", "2026-12-13T12:00:00Z"}));
    ASSERT_EQ(afternoon["products"].size(), 2u) << afternoon.dump(2);
    EXPECT_EQ(afternoon["products"][0]["grants"], 0);
    EXPECT_EQ(afternoon["products"][0]["held_seconds"],
              stamp_of(log, action_kind, "frank", release) - (day + 12 * hour));
    EXPECT_EQ(afternoon["products"][1]["held_seconds"],
              stamp_of(log, action_kind, "erin", release) - (day + 12 * hour));
    EXPECT_EQ(afternoon["daily_peaks"][0]["peak_tokens"], 2);
    // Frank held both Anvil licenses the whole afternoon.
    ASSERT_EQ(afternoon["utilisation"].size(), 2u) << afternoon.dump(2);
    EXPECT_EQ(afternoon["utilisation"][0]["version"], "1.0");
    EXPECT_EQ(afternoon["utilisation"][0]["peak_tokens"], 2);
    EXPECT_DOUBLE_EQ(afternoon["utilisation"][0]["average_tokens"].get<double>(), 2.0);
    EXPECT_EQ(afternoon["utilisation"][0]["licensed"], 2);
    EXPECT_EQ(afternoon["utilisation"][1]["licensed"], 1);
    // From the file alone the licenses are unknown: an empty CSV field, a word in the table.
    const outcome csv =
        run(TALLYRPT_PATH, {"--file", "/var/tally/log_file", "summary", "--since",
                            "2026-12-13T12:00:00Z", "--by", "utilisation", "--csv"});
    EXPECT_EQ(csv.out,
              "vendor,product,product_name,version,peak_tokens,average_tokens,licensed\n"
              "Acme,1,Anvil,1.0,2,2.00,\nAcme,2,Rocket Pro,2.0,1,1.00,\n")
        << csv.err;
    const outcome text = run(TALLYRPT_PATH, {"summary", "--by", "utilisation"});
    EXPECT_NE(text.out.find("LICENSED"), std::string::npos) << text.out << text.err;
    EXPECT_NE(text.out.find("100%"), std::string::npos) << text.out;

    std::string svg;
    ASSERT_EQ(box_->shell("cat /tmp/chart.svg", &svg), 0);
    xmlDocPtr doc = xmlReadMemory(svg.data(), int(svg.size()), "chart.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr) << svg;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    xmlXPathObjectPtr series =
        xmlXPathEvalExpression(BAD_CAST "/s:svg/s:polyline[@class='series']/@data-product", ctx);
    ASSERT_NE(series, nullptr);
    std::vector<std::string> products;
    for (int i = 0; i < xmlXPathNodeSetGetLength(series->nodesetval); ++i) {
        xmlChar* value = xmlNodeGetContent(series->nodesetval->nodeTab[i]);
        products.emplace_back(reinterpret_cast<const char*>(value));
        xmlFree(value);
    }
    EXPECT_EQ(products, (std::vector<std::string>{"1", "2"}));
    xmlXPathFreeObject(series);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
}

TEST_F(TallyRpt, CleanupKeepsWhatFollowsAndBadRequestsAreRefused)
{
    start_server_at(day + 8 * hour);
    ok(TALLYADMIN_PATH, {"vendors", "add", "Early"});
    stop_server();
    start_server_at(day + 12 * hour);
    ok(TALLYADMIN_PATH, {"vendors", "add", "Late"});
    ok(TALLYRPT_PATH, {"cleanup", "--before", "2026-12-13T10:00Z"});
    const json left = events();
    ASSERT_FALSE(left.empty());
    for (const json& e : left) EXPECT_GT(e["stamp"], day + 10 * hour) << e;
    EXPECT_EQ(events({"--kind", "vendor-added"}).size(), 1u);

    const struct {
        std::vector<std::string> args;
        int code;
        std::string says;
    } refusals[] = {
        {{"--file", "/var/tally/log_file", "cleanup", "--before", "2026-12-13"}, 2, "--file"},
        {{"--file", "/var/tally/no_such_log", "events"}, 3, "No such file"},
        {{"--file", "/var/tally/lic_db", "events"}, 1, "/var/tally/lic_db:"},
        {{"events", "--user", "a,b,c,d,e,f,g,h,i,j,k"}, 2, "--user"},
        {{"events", "--vendor", std::string(32, 'v')}, 2, "at most 31"},
        {{"events", "--since", "2026-12-14", "--until", "2026-12-13"}, 2, "--since is after"},
        {{"events", "--since", "yesterday"}, 2, "a time is written"},
        {{"events", "--kind", "grant"}, 2, "--kind"},
        {{"events", "--json", "--csv"}, 2, "choose one"},
        {{"--json", "--file", "/var/tally/lic_db", "events"},
         1,
         "{\"error\":\"/var/tally/lic_db\""},
        {{"--file", "/var/tally/lic_db", "events", "--csv"}, 1, "/var/tally/lic_db:"},
    };
    // A failed report prints nothing on standard output: no empty table, no empty document.
    for (const auto& r : refusals) {
        const outcome o = run(TALLYRPT_PATH, r.args);
        EXPECT_EQ(o.code, r.code) << command_line(r.args) << "\n" << o.err;
        EXPECT_NE(o.err.find(r.says), std::string::npos) << command_line(r.args) << "\n" << o.err;
        EXPECT_EQ(o.out, "") << command_line(r.args);
    }
    // With --json the error is one JSON object on standard error.
    const outcome failed = run(TALLYRPT_PATH, {"--json", "--file", "/var/tally/lic_db", "events"});
    EXPECT_FALSE(json::parse(failed.err, nullptr, false).is_discarded()) << failed.err;
}

}  // namespace
}  // namespace tally::testing
