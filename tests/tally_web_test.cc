// tally-web against a sandboxed tallyd: the page in a real headless browser, driven over the
// WebDriver protocol; the metrics read by a strict reader of their format and held against
// what the tools say at the same moment, and the JSON document likewise; and its refusals to
// start; and, on a network of two hosts, an answer within 3 s while one server is stopped and
// 300 idle connections are open, in metrics that promtool accepts.  The test's own HTTP
// traffic runs inside the sandboxes' networks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/status.h"
#include "tests/harness/lan.h"
#include "tests/harness/metrics_text.h"
#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char test_vendor[] = "Marwick-Dunmore Tally Test";
constexpr int web_port = 8080;
constexpr int driver_port = 9515;
const std::string web_url = "http://127.0.0.1:" + std::to_string(web_port) + "/";

constexpr char chromium[] = "/usr/bin/chromium";
constexpr char chromedriver[] = "/usr/bin/chromedriver";

// A headless Chromium driven through chromedriver, both in the sandbox.  chromedriver runs as
// the first process of a PID namespace of its own, so that the browser and its helpers end with
// it, whatever way the test ends.
class browser {
public:
    explicit browser(sandbox& box)
    {
        if (access(chromium, X_OK) != 0 || access(chromedriver, X_OK) != 0) {
            failure_ = std::string("needs ") + chromium + " and " + chromedriver +
                       " (Debian's chromium and chromium-driver; scripts/deps installs them)";
            return;
        }
        run_options o;
        o.env = {"HOME=/tmp/browser-home"};  // the sandbox's /tmp: nothing is left behind
        driver_ = box.start({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                             chromedriver, "--port=" + std::to_string(driver_port)},
                            o);
        if (!driver_.wait_for_output("started successfully", 30s)) {
            failure_ = "chromedriver did not start: " + driver_.out() + driver_.err();
            return;
        }
        network_.emplace(box);
        http_.emplace("127.0.0.1", driver_port);
        http_->set_read_timeout(90, 0);
        const json options = {
            {"binary", chromium},
            {"args",
             {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=/tmp/browser-profile"}}};
        const json made = call(
            "POST", "/session",
            {{"capabilities",
              {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", options}}}}}});
        if (made.contains("value") && made["value"].contains("sessionId"))
            session_ = made["value"]["sessionId"];
        else
            failure_ = "chromium could not be started by chromedriver: " + made.dump();
    }

    ~browser()
    {
        if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);
        http_.reset();
        network_.reset();
        driver_.signal(SIGTERM);
        driver_.wait(10s);
    }

    // Why the browser cannot be used ("" when it can).
    const std::string& failure() const { return failure_; }

    void open(const std::string& url) { command("POST", "/url", {{"url", url}}); }

    // Runs a script in the page; its return value.
    json execute(const std::string& script, const json& args = json::array())
    {
        return command("POST", "/execute/sync", {{"script", script}, {"args", args}})["value"];
    }

    // The text of the first element the selector finds; nothing when there is none (or it was
    // replaced between finding and reading: the page redraws).
    std::optional<std::string> text(const std::string& selector)
    {
        const json found =
            command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
        if (!found["value"].is_object() || found["value"].contains("error")) return std::nullopt;
        const std::string id = found["value"].begin().value();
        const json text = command("GET", "/element/" + id + "/text", nullptr);
        if (!text["value"].is_string()) return std::nullopt;
        return text["value"].get<std::string>();
    }

    // Waits for the element's text to be `expected`; the last text seen when it never is.
    std::string wait_for_text(const std::string& selector, const std::string& expected,
                              std::chrono::seconds limit = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string seen = "(no element)";
        for (;;) {
            if (const std::optional<std::string> t = text(selector)) seen = *t;
            if (seen == expected || std::chrono::steady_clock::now() > deadline) return seen;
            std::this_thread::sleep_for(200ms);
        }
    }

private:
    json command(const std::string& method, const std::string& path, const json& body)
    {
        return call(method, "/session/" + session_ + path, body);
    }

    json call(const std::string& method, const std::string& path, const json& body)
    {
        httplib::Result r = method == "GET" ? http_->Get(path)
                            : method == "DELETE"
                                ? http_->Delete(path)
                                : http_->Post(path, body.dump(), "application/json");
        if (!r) return {{"value", {{"error", "no answer: " + httplib::to_string(r.error())}}}};
        return json::parse(r->body, nullptr, false);
    }

    process driver_;
    std::optional<inside_network> network_;
    std::optional<httplib::Client> http_;
    std::string session_;
    std::string failure_;
};

class TallyWeb : public ServedSandbox {
protected:
    outcome tally(const std::vector<std::string>& args) { return run_tool(TALLY_PATH, args); }
    json tally_json(const std::vector<std::string>& args)
    {
        return run_tool_json(TALLY_PATH, args);
    }
    outcome admin(const std::vector<std::string>& args) { return run_tool(TALLYADMIN_PATH, args); }

    // A vendor of the test's own with one product of `licenses`; its UUID.
    std::string add_product(const std::string& vendor, const std::string& product,
                            const std::string& id, const std::string& version, int licenses)
    {
        const json made = run_tool_json(TALLYADMIN_PATH, {"vendors", "add", vendor});
        const outcome added = admin({"products", "add", vendor, product, version, "--id", id,
                                     "--licenses", std::to_string(licenses)});
        EXPECT_EQ(added.code, 0) << added.err;
        return made.value("id", "");
    }

    process start_web(std::vector<std::string> args)
    {
        args.insert(args.begin(), TALLY_WEB_PATH);
        return box_->start(args);
    }

    // tally-web serving this sandbox's server, refreshing its page every second.
    process serve()
    {
        process web = start_web({"--server", server_, "--refresh", "1"});
        EXPECT_TRUE(web.wait_for_error("serving " + web_url, 30s)) << web.err();
        return web;
    }

    httplib::Result get(const std::string& path)
    {
        const inside_network network(*box_);
        httplib::Client http("127.0.0.1", web_port);
        http.set_read_timeout(60, 0);
        return http.Get(path);
    }

    json status_json()
    {
        httplib::Result r = get("/status.json");
        if (!r || r->status != 200) {
            ADD_FAILURE() << "no status.json";
            return json();
        }
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        return json::parse(r->body);
    }

    metrics_document metrics()
    {
        httplib::Result r = get("/metrics");
        if (!r || r->status != 200) {
            ADD_FAILURE() << "no metrics";
            return {};
        }
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        try {
            return parse_metrics(r->body);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << r->body;
            return {};
        }
    }
};

TEST_F(TallyWeb, ThePageInABrowserFollowsAGrantWithoutReloading)
{
    // A vendor and a product whose names are markup: the page shows them as text.
    const std::string markup_vendor = "<i>Acme</i> & \"Co\"", markup_product = "Tool <b>x</b>";
    const std::string markup_id = add_product(markup_vendor, markup_product, "1", "1.0", 2);
    const int licenses = tally_json({"users", test_vendor, "4", "1.0"})["licenses"];
    process web = serve();

    browser b(*box_);
    ASSERT_EQ(b.failure(), "") << "the browser test cannot run";
    b.open(web_url);
    const std::string count = "tr.product[data-product=\"4\"][data-version=\"1.0\"] td.in-use";
    const std::string none = "0 of " + std::to_string(licenses),
                      one = "1 of " + std::to_string(licenses);
    ASSERT_EQ(b.wait_for_text(count, none), none);
    // Anything the page keeps survives the redraws; a reload would lose it.
    b.execute("window.tallyTestMark = 'same page'; return null;");

    const outcome granted = tally({"request", test_vendor, "4", "1.0"});
    ASSERT_EQ(granted.code, 0) << granted.err;
    EXPECT_EQ(b.wait_for_text(count, one), one);
    EXPECT_EQ(b.execute("return window.tallyTestMark;"), "same page");
    EXPECT_NE(b.text("tr.product[data-product=\"4\"] td.holders").value_or("").find("root on"),
              std::string::npos);

    const std::string vendor = "section.vendor[data-vendor=\"" + markup_id + "\"]";
    EXPECT_EQ(b.text(vendor + " h3.vendor-name"), markup_vendor);
    EXPECT_EQ(b.text(vendor + " tr.product td.name"), markup_product);
    EXPECT_EQ(b.text(vendor + " tr.product td.in-use"), "0 of 2");
    EXPECT_EQ(b.text(vendor + " tr.product td.expiry"), "none");
    // The usage chart has a line for each product version seen, drawn as SVG.
    EXPECT_EQ(b.execute("return document.querySelectorAll('svg.usage polyline.series"
                        "[data-product=\"4\"]').length;"),
              1);
    EXPECT_EQ(b.execute("return document.querySelectorAll('main i, main b').length;"), 0);
}

// Counts by product version ("vendor\0product\0version") of what tallyrpt lists.
struct log_tally {
    std::map<std::string, double> grants, denials, timeouts;
    json errors = json::array();  // the error records, in order
};

std::string series_key(const std::string& vendor, const std::string& product,
                       const std::string& version)
{
    return vendor + '\0' + product + '\0' + version;
}

TEST_F(TallyWeb, MetricsAndStatusAgreeWithTheTools)
{
    const std::string meter_vendor = "Quote \"q\" back\\slash";
    add_product(meter_vendor, "Meter", "7", "2.0", 2);
    const outcome dated = admin({"products", "add", meter_vendor, "Dated", "3.0", "--id", "8",
                                 "--licenses", "1", "--expires", "2030-06-30"});
    ASSERT_EQ(dated.code, 0) << dated.err;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(tally({"request", test_vendor, "4", "1.0"}).code, 0);
    ASSERT_EQ(tally({"request", meter_vendor, "7", "2.0", "--tokens", "2"}).code, 0);
    EXPECT_EQ(tally({"request", meter_vendor, "7", "2.0"}).code, 1);  // none left: refused
    // A request that waits in the queue while the test looks.
    process waiting = start_tool(TALLY_PATH, {"request", meter_vendor, "7", "2.0", "--wait"});
    ASSERT_TRUE(waiting.wait_for_error("waiting in the queue, place 1", 30s)) << waiting.err();
    process web = serve();

    struct product_version {
        std::string vendor, product, version;
    };
    const product_version versions[] = {{test_vendor, "4", "1.0"}, {meter_vendor, "7", "2.0"}};
    const auto server_labels = [&](const product_version& v) {
        return metric_label_map{{"server", server_},
                                {"vendor", v.vendor},
                                {"product", v.product},
                                {"version", v.version}};
    };

    // What tallyrpt lists of the log, counted as tally-web counts it.  A denial: a refusal
    // for want of licenses that the same client's place in the queue or grant does not
    // follow at once.
    const auto log_of_tools = [&] {
        log_tally t;
        json events = json::array();
        const json all = run_tool_json(TALLYRPT_PATH, {"events"});
        for (const json& e : all["events"])
            if (e["kind"] == "error" || e["kind"] == "action" || e["kind"] == "timeout")
                events.push_back(e);
        const auto grant = [](const std::string& action) {
            return action == "grant" || action == "joined" || action == "use-once" ||
                   action.starts_with("compound/");
        };
        for (std::size_t i = 0; i < events.size(); ++i) {
            const json& e = events[i];
            const std::string kind = e["kind"], action = e.value("action", "");
            const std::string key =
                series_key(e["vendor"], std::to_string(e["product"].get<int>()), e["version"]);
            t.grants[key] += grant(action);
            t.timeouts[key] += kind == "timeout";
            t.denials[key] += 0;
            const std::uint32_t status = e.value("status", 0u);
            if (status != ls_no_licenses_available && status != ls_others_waiting &&
                status != ls_not_enough_licenses)
                continue;
            if (i + 1 < events.size()) {
                const json& next = events[i + 1];
                const std::string answer = next.value("action", "");
                bool same = true;
                for (const char* field :
                     {"vendor", "product", "version", "user", "host", "display"})
                    same = same && next[field] == e[field];
                if (same && (answer == "queued" || grant(answer))) continue;
            }
            t.denials[key] += 1;
            t.errors.push_back(e);
        }
        return t;
    };
    const auto check_counters = [&](const metrics_document& m, const log_tally& t) {
        const std::tuple<const char*, const std::map<std::string, double>*> families[] = {
            {"tally_grants_total", &t.grants},
            {"tally_denials_total", &t.denials},
            {"tally_timeouts_total", &t.timeouts}};
        for (const auto& [family, expected] : families) {
            std::map<std::string, double> seen;
            for (const metric_sample& s : m.of(family)) {
                EXPECT_EQ(s.labels.at("server"), server_);
                seen[series_key(s.labels.at("vendor"), s.labels.at("product"),
                                s.labels.at("version"))] = s.value;
            }
            EXPECT_EQ(seen, *expected) << family;
        }
    };

    const metrics_document m = metrics();
    const json status = status_json();
    const log_tally counted = log_of_tools();
    for (const product_version& v : versions) {
        SCOPED_TRACE(v.vendor);
        const json users = tally_json({"users", v.vendor, v.product, v.version});
        const json queue = tally_json({"wait-queue", v.vendor, v.product, v.version});
        EXPECT_EQ(m.value("tally_tokens_in_use", server_labels(v)), users["in_use"].get<double>());
        EXPECT_EQ(m.value("tally_tokens_licensed", server_labels(v)),
                  users["licenses"].get<double>());
        EXPECT_EQ(m.value("tally_queue_length", server_labels(v)), queue["waiting"].get<double>());

        json shown;
        for (const json& vendor : status["servers"][0]["vendors"])
            for (const json& p : vendor["products"])
                if (vendor["name"] == v.vendor &&
                    std::to_string(p["product"].get<int>()) == v.product)
                    shown = p;
        ASSERT_TRUE(shown.is_object()) << status.dump(1);
        EXPECT_EQ(shown["in_use"], users["in_use"]);
        EXPECT_EQ(shown["licenses"], users["licenses"]);
        EXPECT_EQ(shown["waiting"], queue["waiting"]);
        ASSERT_EQ(shown["users"].size(), users["users"].size());
        for (std::size_t i = 0; i < shown["users"].size(); ++i)
            for (const char* field : {"user", "host", "tokens", "since_epoch"})
                EXPECT_EQ(shown["users"][i][field], users["users"][i][field]) << field;
    }
    EXPECT_EQ(m.value("tally_queue_length", server_labels(versions[1])), 1.0);
    EXPECT_EQ(counted.grants.at(series_key(meter_vendor, "7", "2.0")), 1.0);
    // The refusal; not the request that waits in the queue, nor its "Still waiting" polls.
    EXPECT_EQ(counted.denials.at(series_key(meter_vendor, "7", "2.0")), 1.0);
    check_counters(m, counted);
    EXPECT_EQ(m.value("tally_up", {{"server", server_}}), 1.0);

    // The expiry as stored: the same stamp in the metrics, its UTC date, the days left.
    json expiring;
    for (const json& vendor : status["servers"][0]["vendors"])
        for (const json& p : vendor["products"])
            if (p["product"] == 8) expiring = p;
    ASSERT_TRUE(expiring.contains("expiry_epoch")) << status.dump(1);
    const std::time_t expiry = expiring["expiry_epoch"].get<std::time_t>();
    EXPECT_EQ(
        m.value(
            "tally_license_expiry_timestamp_seconds",
            {{"server", server_}, {"vendor", meter_vendor}, {"product", "8"}, {"version", "3.0"}}),
        double(expiry));
    std::tm utc{};
    gmtime_r(&expiry, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    EXPECT_EQ(expiring["expiry"], date);
    EXPECT_NEAR(expiry, std::time(nullptr) + 86400.0 * (expiring["days_left"].get<double>() + 0.5),
                86400.0);
    EXPECT_EQ(expiring["expired"], false);

    // The latest refusals, the latest first.
    const json& shown_refusals = status["servers"][0]["log"]["denials"];
    ASSERT_EQ(shown_refusals.size(), counted.errors.size());
    for (std::size_t i = 0; i < shown_refusals.size(); ++i) {
        const json& logged = counted.errors[counted.errors.size() - 1 - i];
        EXPECT_EQ(shown_refusals[i]["status_text"], logged["status_text"]);
        EXPECT_EQ(shown_refusals[i]["time_epoch"], logged["stamp"]);
    }

    // More of the log, read on from where the last scrape ended: still equal.
    waiting.signal(SIGTERM);
    waiting.wait();
    ASSERT_EQ(tally({"request", test_vendor, "4", "1.0"}).code, 0);
    EXPECT_EQ(tally({"request", meter_vendor, "7", "2.0"}).code, 1);
    const metrics_document later = metrics();
    check_counters(later, log_of_tools());
    EXPECT_EQ(later.value("tally_queue_length", server_labels(versions[1])), 0.0);
    const metric_label_map server = {{"server", server_}};
    EXPECT_GT(later.value("tally_rpc_calls_in_total", server).value_or(0),
              m.value("tally_rpc_calls_in_total", server).value_or(0) + 2);
    EXPECT_GT(later.value("tally_rpc_packets_received_total", server).value_or(0), 0);
}

TEST_F(TallyWeb, RefusesABadCommandLineAndATakenPort)
{
    const std::vector<std::vector<std::string>> usage_errors = {
        {"--listen", "127.0.0.1"},
        {"--listen", "localhost:8080"},
        {"--listen", ":8080"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:80a"},
        {"--listen", "[::1]:8080"},
        {"--refresh", "0"},
        {"--denials", "-1"},
        {"--server", "127.0.0.1:99999"},
        {"--server", "127.0.0.1:1", "--server", "127.0.0.1:1"},
        {"--no-such-option"},
    };
    for (const std::vector<std::string>& args : usage_errors) {
        process p = start_web(args);
        EXPECT_EQ(exit_code(p.wait(30s)), 2) << command_line(args) << p.err();
        EXPECT_EQ(p.err().rfind("tally-web: ", 0), 0u) << command_line(args) << p.err();
    }

    process web = serve();
    // The port taken, and an address that is not the sandbox's (binding sends nothing).
    for (const std::string& address :
         {"127.0.0.1:" + std::to_string(web_port), std::string("192.0.2.1:8080")}) {
        process second = start_web({"--server", server_, "--listen", address});
        EXPECT_EQ(exit_code(second.wait(30s)), 1) << address << second.err();
        EXPECT_NE(second.err().find("cannot listen on " + address), std::string::npos)
            << second.err();
    }
    web.signal(SIGTERM);
    EXPECT_EQ(exit_code(web.wait(30s)), 0) << web.err();
}

// promtool's verdict on a metrics text: "" when it accepts it, else what it says; nothing
// when promtool is not installed.
std::optional<std::string> promtool_verdict(const std::string& metrics)
{
    constexpr char promtool[] = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) return std::nullopt;
    char path[] = "/tmp/tally-web-metrics.XXXXXX";
    const unique_fd file(mkstemp(path));
    if (!file.valid()) return "cannot make a temporary file";
    std::ofstream(path) << metrics;
    const std::string command = std::string(promtool) + " check metrics <" + path + " 2>&1";
    std::string said;
    if (FILE* out = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
        const int status = pclose(out);
        if (status == 0)
            said.clear();
        else if (said.empty())
            said = "promtool failed";
    }
    unlink(path);
    return said;
}

// Connections that send the start of a request and then nothing more.
std::vector<unique_fd> idle_connections(std::size_t n, int port)
{
    std::vector<unique_fd> idle;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 0; i < n; ++i) {
        unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL) != ssize_t(half.size()))
            break;
        idle.push_back(std::move(fd));
    }
    return idle;
}

// Two servers on two hosts of a network, tally-web on the first: the second stopped
// (SIGSTOP) and 300 idle connections open do not hold up an answer.
TEST(TallyWebNetwork, AStoppedServerAndIdleClientsDoNotHoldUpAnswers)
{
    if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
    lan net({"tally-a", "tally-b"});
    served_tallyd a = net.start_tallyd(0), b = net.start_tallyd(1);
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    const std::string near = "127.0.0.1:" + std::to_string(a.port);
    const std::string far = net.address(1) + ":" + std::to_string(b.port);
    run_options o;
    o.unset_env = {"TALLY_SERVER", "TALLY_TIMEOUT"};
    process web = net.host(0).start({TALLY_WEB_PATH, "--server", near, "--server", far}, o);
    ASSERT_TRUE(web.wait_for_error("serving " + web_url, 30s)) << web.err();

    const inside_network network(net.host(0));
    const auto get = [](const std::string& path) {
        httplib::Client http("127.0.0.1", web_port);
        http.set_connection_timeout(10, 0);
        http.set_read_timeout(10, 0);
        return http.Get(path);
    };
    // Both answer; what the far one says now is what it last answered later.
    {
        const httplib::Result r = get("/metrics");
        ASSERT_TRUE(r && r->status == 200);
        const metrics_document m = parse_metrics(r->body);
        EXPECT_EQ(m.value("tally_up", {{"server", near}}), 1.0);
        EXPECT_EQ(m.value("tally_up", {{"server", far}}), 1.0);
    }

    b.daemon.signal(SIGSTOP);
    struct go_on {
        process& p;
        ~go_on() { p.signal(SIGCONT); }
    } resume_b{b.daemon};
    const std::vector<unique_fd> idle = idle_connections(300, web_port);
    ASSERT_EQ(idle.size(), 300u);
    std::string metrics;
    for (const char* path : {"/metrics", "/status.json", "/metrics"}) {
        SCOPED_TRACE(path);
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Result r = get(path);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_TRUE(r) << httplib::to_string(r.error()) << " after " << took << " s";
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(took, 3.0);
        if (std::string(path) == "/metrics") {
            metrics = r->body;
            const metrics_document m = parse_metrics(r->body);
            EXPECT_EQ(m.value("tally_up", {{"server", near}}), 1.0) << took << " s";
            EXPECT_EQ(m.value("tally_up", {{"server", far}}), 0.0);
            EXPECT_TRUE(m.value("tally_last_answer_timestamp_seconds", {{"server", far}}));
            continue;
        }
        const json status = json::parse(r->body);
        ASSERT_EQ(status["servers"].size(), 2u);
        EXPECT_EQ(status["servers"][0]["reachable"], true) << took << " s";
        const json& stopped = status["servers"][1];
        EXPECT_EQ(stopped["server"], far);
        EXPECT_EQ(stopped["reachable"], false);
        EXPECT_EQ(stopped["stale"], true);  // with what it last answered
        EXPECT_FALSE(stopped["vendors"].empty());
    }

    // An idle connection is closed once its time for a request's head has passed (the
    // latest: the oldest made room for later ones when all slots were taken).
    pollfd latest{idle.back().get(), POLLIN, 0};
    EXPECT_EQ(poll(&latest, 1, 15'000), 1);
    char byte;
    EXPECT_LE(recv(idle.back().get(), &byte, 1, 0), 0);
    // It stops promptly, the stopped server's call notwithstanding, and cleanly.
    web.signal(SIGTERM);
    EXPECT_EQ(exit_code(web.wait(30s)), 0) << web.err();

    const std::optional<std::string> verdict = promtool_verdict(metrics);
    if (!verdict)
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package; scripts/deps "
                        "installs it): the metrics were not checked by it";
    EXPECT_EQ(*verdict, "") << metrics;
}

}  // namespace
}  // namespace tally::testing
