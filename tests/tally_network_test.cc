// Three hosts on one network, each with the hosts file a Debian installation has (its own
// name at 127.0.1.1, nothing of the others), its tally-broker and its tallyd; tally-a's
// broker is the network's.  What a license administrator sees there: servers found from
// other hosts by vendor, no loopback address in the directory, calls that fail fast on a
// server that is gone, a running `tally run` that follows its grant to a restarted or a
// second server, and a directory that recovers from partitions and from the network
// broker's host going away.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/lan.h"
#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

constexpr std::size_t a = 0, b = 1, c = 2;
constexpr char test_vendor[] = "Marwick-Dunmore Tally Test";

// Polls `ready` every half second until it holds or the time is up.
template <typename Ready>
bool eventually(seconds limit, Ready ready)
{
    const auto end = steady::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (steady::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

class TallyNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        net_ = std::make_unique<lan>(std::vector<std::string>{"tally-a", "tally-b", "tally-c"});
        for (std::size_t h : {a, b, c}) net_->start_broker(h);
        for (std::size_t h : {a, b, c}) {
            // Every host lets tally-a's root administer its server.
            ASSERT_EQ(net_->host(h).shell("echo 10.77.0.1 >/var/tally/admin_hosts"), 0);
            start_server(h);
        }
    }

    void start_server(std::size_t h)
    {
        served_tallyd s = net_->start_tallyd(h);
        ASSERT_NE(s.port, 0);
        servers_[h] = std::move(s.daemon);
    }

    // Tools as a user of the host runs them: nothing in the environment names a server.
    process start(std::size_t h, std::vector<std::string> argv, run_options o = {})
    {
        o.unset_env.insert(o.unset_env.end(), {"TALLY_SERVER", "TALLY_TIMEOUT"});
        return net_->host(h).start(argv, o);
    }
    outcome run(std::size_t h, const std::vector<std::string>& argv, const run_options& o = {})
    {
        process p = start(h, argv, o);
        outcome out;
        out.code = exit_code(p.wait(seconds(90)));
        out.out = p.out();
        out.err = p.err();
        return out;
    }
    // The host's own server, named as its administrator would.
    run_options own_server(std::size_t h)
    {
        run_options o;
        o.env = {"TALLY_SERVER=127.0.0.1:" + std::to_string(net_->host(h).tallyd_port())};
        return o;
    }
    json run_json(std::size_t h, std::vector<std::string> argv, const run_options& o = {})
    {
        argv.insert(argv.begin() + 1, "--json");
        const outcome out = run(h, argv, o);
        EXPECT_EQ(out.code, 0) << command_line(argv) << out.err;
        return json::parse(out.out, nullptr, false);
    }

    // The servers that the network's broker lists, as host h's tally shows them.
    std::vector<std::string> listed(std::size_t h)
    {
        std::vector<std::string> servers;
        const outcome out = run(h, {TALLY_PATH, "--json", "servers"});
        const json doc = json::parse(out.out, nullptr, false);
        if (out.code != 0 || doc.is_discarded()) return servers;
        for (const json& s : doc["servers"]) servers.push_back(s["server"].get<std::string>());
        return servers;
    }
    int listed_at(std::size_t from, std::size_t h)
    {
        int n = 0;
        for (const std::string& s : listed(from)) n += s.rfind(net_->address(h) + ":", 0) == 0;
        return n;
    }

    // A vendor with one product of `licenses` tokens, added on host h's server.
    std::string add_vendor(std::size_t h, const std::string& name, int licenses = 2)
    {
        const json added = run_json(h, {TALLYADMIN_PATH, "vendors", "add", name}, own_server(h));
        const outcome product = run(h,
                                    {TALLYADMIN_PATH, "products", "add", name, "Tool", "1.0",
                                     "--id", "1", "--licenses", std::to_string(licenses)},
                                    own_server(h));
        EXPECT_EQ(product.code, 0) << product.err;
        return added.value("id", "");
    }

    // True when host h's server logged a grant or a check-in of a holder on tally-b at or
    // after `since` (seconds of the epoch).
    bool holds_for_b(std::size_t h, std::time_t since)
    {
        const outcome out =
            run(h, {TALLYRPT_PATH, "--json", "events", "--kind", "action"}, own_server(h));
        const json doc = json::parse(out.out, nullptr, false);
        if (out.code != 0 || doc.is_discarded()) return false;
        for (const json& e : doc["events"]) {
            const std::string action = e.value("action", "");
            if (e.value("host", "") == "tally-b" && (action == "grant" || action == "check-in") &&
                e.value("stamp", 0L) >= since)
                return true;
        }
        return false;
    }

    std::unique_ptr<lan> net_;
    process servers_[3];
};

TEST_F(TallyNetwork, AnotherHostFindsTheServerOfItsVendorAndNoLoopbackIsListed)
{
    const std::vector<std::string> all = listed(b);
    for (std::size_t h : {a, b, c}) EXPECT_EQ(listed_at(b, h), 1) << ::testing::PrintToString(all);
    for (const std::string& s : all)
        EXPECT_NE(s.rfind("10.77.0.", 0), std::string::npos) << ::testing::PrintToString(all);

    // Solo lives on the last server only: the tools choose by vendor, not by position.
    add_vendor(c, "Solo");
    auto start = steady::now();
    const outcome solo = run(b, {TALLY_PATH, "request", "Solo", "1", "1.0"});
    EXPECT_EQ(solo.code, 0) << solo.err;
    EXPECT_LT(seconds_since(start), 10);
    start = steady::now();
    const outcome any = run(b, {TALLY_PATH, "request", test_vendor, "4", "1.0"});
    EXPECT_EQ(any.code, 0) << any.err;
    EXPECT_LT(seconds_since(start), 10);

    // A host named without a port: its broker knows where its server is.
    const json info = run_json(b, {TALLY_PATH, "--server", net_->address(c), "info"});
    EXPECT_EQ(info.value("host", ""), "tally-c") << info;

    // An entry that would send other hosts to their own loopback is refused.
    run_options loopback_entry;
    loopback_entry.env = {"LB_PROBE_BROKER=" + net_->address(a), "LB_PROBE_ENTRY_HOST=127.0.0.1"};
    const outcome refused = run(b, {LB_PROBE_PATH, "insert", "7", "4000"}, loopback_entry);
    EXPECT_EQ(refused.out.find("status 00000000"), std::string::npos) << refused.out;
    const outcome lookup = run(a, {LB_PROBE_PATH, "lookup", "7"});
    EXPECT_EQ(lookup.out.find("7 4000"), std::string::npos) << lookup.out;
}

TEST_F(TallyNetwork, AVendorCopiedToAHostByItsNameGrantsThere)
{
    add_vendor(a, "Acme");
    const outcome copied =
        run(a, {TALLYADMIN_PATH, "vendors", "copy", "Acme", "tally-b"}, own_server(a));
    ASSERT_EQ(copied.code, 0) << copied.err;
    for (int i = 0; i < 2; ++i) {
        const outcome granted = run(b, {TALLY_PATH, "request", "Acme", "1", "1.0"}, own_server(b));
        EXPECT_EQ(granted.code, 0) << granted.err;
    }
    const outcome refused = run(b, {TALLY_PATH, "request", "Acme", "1", "1.0"}, own_server(b));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("No licenses available"), std::string::npos) << refused.err;

    // A vendor with a public key goes with its key and without its records, which came from
    // license keys: B then takes its products only from keys that the vendor signed.
    const json pub =
        run_json(a, {TALLYADMIN_PATH, "keys", "generate", "--secret-key", "/tmp/keyed.key"});
    const json keyed = run_json(
        a,
        {TALLYADMIN_PATH, "vendors", "add", "Keyed", "--public-key", pub.value("public_key", "")},
        own_server(a));
    const outcome signed_key =
        run(a, {TALLYADMIN_PATH, "keys", "sign", "--secret-key", "/tmp/keyed.key", "--vendor",
                keyed.value("id", ""), "--product-id", "7", "--name", "Rocket", "--version", "1.0",
                "--licenses", "1", "--lock", "any"});
    ASSERT_EQ(signed_key.code, 0) << signed_key.err;
    const std::string license_key = signed_key.out.substr(0, signed_key.out.find('\n'));
    ASSERT_EQ(run(a, {TALLYADMIN_PATH, "products", "install", license_key}, own_server(a)).code, 0);
    const outcome keyed_copy =
        run(a, {TALLYADMIN_PATH, "vendors", "copy", "Keyed", "tally-b"}, own_server(a));
    ASSERT_EQ(keyed_copy.code, 0) << keyed_copy.err;
    const json products =
        run_json(b, {TALLYADMIN_PATH, "products", "list", "Keyed"}, own_server(b));
    EXPECT_TRUE(products["products"].empty()) << products;
    const outcome plain = run(b,
                              {TALLYADMIN_PATH, "products", "add", "Keyed", "Rocket", "1.0", "--id",
                               "7", "--licenses", "100"},
                              own_server(b));
    EXPECT_EQ(plain.code, 1);
    EXPECT_NE(plain.err.find("Vendor takes products only from signed license keys"),
              std::string::npos)
        << plain.err;
    EXPECT_EQ(run(b, {TALLYADMIN_PATH, "products", "install", license_key}, own_server(b)).code, 0);

    // A host that no broker knows: no server to copy to, which a script sees as exit 3.
    const outcome unknown =
        run(a, {TALLYADMIN_PATH, "vendors", "copy", "Acme", "tally-x"}, own_server(a));
    EXPECT_EQ(unknown.code, 3);
    EXPECT_NE(unknown.err.find("Tally server not found"), std::string::npos) << unknown.err;
}

TEST_F(TallyNetwork, StartUpCanBeStoppedAtAnyMomentAndLeavesNothingStale)
{
    run_options o;
    o.unset_env = {"TALLYD$ARGS"};
    const outcome second = run(b, {TALLYD_PATH}, o);
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("tallyd: tallyd already running."), std::string::npos) << second.err;

    // Killed, the server leaves entries that the next one probes as it starts; an order to
    // stop that arrives meanwhile ends it in order.
    servers_[b].signal(SIGKILL);
    servers_[b].wait();
    for (int ms : {300, 1000, 2500}) {
        process starting = start(b, {TALLYD_PATH, "-v"}, o);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const auto stop = steady::now();
        starting.signal(SIGTERM);
        const int status = starting.wait(seconds(30));
        EXPECT_TRUE(WIFEXITED(status)) << "after " << ms << " ms: " << starting.out();
        EXPECT_LT(seconds_since(stop), 5) << "after " << ms << " ms: " << starting.out();
    }
    start_server(b);
    const std::string port = std::to_string(net_->host(b).tallyd_port());
    const std::vector<std::string> all = listed(c);
    EXPECT_EQ(listed_at(c, b), 1) << ::testing::PrintToString(all);
    EXPECT_EQ(std::count(all.begin(), all.end(), net_->address(b) + ":" + port), 1)
        << ::testing::PrintToString(all);

    // A server that ends withdraws its entries.
    servers_[b].signal(SIGTERM);
    servers_[b].wait();
    EXPECT_EQ(listed_at(c, b), 0) << ::testing::PrintToString(listed(c));
    EXPECT_EQ(listed_at(c, a), 1) << ::testing::PrintToString(listed(c));
}

TEST_F(TallyNetwork, ACallToAServerThatIsGoneFailsFastNamingIt)
{
    add_vendor(a, "Acme");
    const std::string port = std::to_string(net_->host(a).tallyd_port());
    servers_[a].signal(SIGKILL);
    servers_[a].wait();
    // Named, and found through the brokers that still list it.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{TALLY_PATH, "--server", net_->address(a) + ":" + port, "request",
                                   "Acme", "1", "1.0"},
          std::vector<std::string>{TALLY_PATH, "request", "Acme", "1", "1.0"}}) {
        const auto start = steady::now();
        const outcome out = run(b, argv);
        EXPECT_EQ(out.code, 3) << command_line(argv) << out.err;
        EXPECT_LT(seconds_since(start), 10) << command_line(argv);
        EXPECT_NE(out.err.find(net_->address(a)), std::string::npos) << out.err;
    }
}

TEST_F(TallyNetwork, TallyRunFollowsItsGrantToTheRestartedServer)
{
    add_vendor(a, "Acme");
    process held = start(
        b, {TALLY_PATH, "run", "--interval", "30", "Acme", "1", "1.0", "--", "/bin/sleep", "600"});
    ASSERT_TRUE(eventually(seconds(15), [&] { return holds_for_b(a, 0); })) << held.err();

    servers_[a].signal(SIGKILL);
    servers_[a].wait();
    // Records of the next run are those of a later second than any of the killed one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::time_t restarted = std::time(nullptr);
    start_server(a);
    EXPECT_TRUE(eventually(seconds(60), [&] { return holds_for_b(a, restarted); })) << held.err();
    EXPECT_TRUE(held.running()) << held.err();

    // Whatever its server does, an order to stop ends it at once.
    servers_[a].signal(SIGSTOP);
    const auto stop = steady::now();
    held.signal(SIGTERM);
    held.wait(seconds(30));
    EXPECT_LT(seconds_since(stop), 2.5) << held.err();
    servers_[a].signal(SIGCONT);
}

TEST_F(TallyNetwork, TallyRunMovesToTheSecondServerOfItsVendor)
{
    add_vendor(a, "Twin");
    const outcome copied =
        run(a, {TALLYADMIN_PATH, "vendors", "copy", "Twin", "tally-c"}, own_server(a));
    ASSERT_EQ(copied.code, 0) << copied.err;
    process held = start(
        b, {TALLY_PATH, "run", "--interval", "30", "Twin", "1", "1.0", "--", "/bin/sleep", "600"});
    std::size_t first = 3;
    ASSERT_TRUE(eventually(seconds(15), [&] {
        for (std::size_t h : {a, c})
            if (holds_for_b(h, 0)) first = h;
        return first != 3;
    })) << held.err();
    const std::size_t second = first == a ? c : a;

    const std::time_t killed = std::time(nullptr);
    servers_[first].signal(SIGKILL);
    servers_[first].wait();
    EXPECT_TRUE(eventually(seconds(60), [&] { return holds_for_b(second, killed); })) << held.err();
    EXPECT_TRUE(held.wait_for_error("license moved to server " + net_->address(second)))
        << held.err();
    EXPECT_TRUE(held.running()) << held.err();
}

TEST_F(TallyNetwork, AServerCutOffLongerThanTheSweepIsListedAgain)
{
    net_->link(b, false);
    std::this_thread::sleep_for(seconds(120));
    EXPECT_EQ(listed_at(c, b), 0) << ::testing::PrintToString(listed(c));
    net_->link(b, true);
    const auto back = steady::now();
    EXPECT_TRUE(eventually(seconds(60), [&] { return listed_at(c, b) == 1; }))
        << ::testing::PrintToString(listed(c));
    EXPECT_LT(seconds_since(back), 60);
}

TEST_F(TallyNetwork, AServerStartsWithoutTheNetworkBrokerAndRegistersWhenItIsBack)
{
    servers_[b].signal(SIGTERM);
    servers_[b].wait();
    net_->link(a, false);
    // Its own host's clients find it through its port file meanwhile.
    const auto start = steady::now();
    start_server(b);
    EXPECT_LT(seconds_since(start), 15);
    const json info = run_json(b, {TALLY_PATH, "info"});
    EXPECT_EQ(info.value("host", ""), "tally-b") << info;

    net_->link(a, true);
    EXPECT_TRUE(eventually(seconds(60), [&] { return listed_at(c, b) == 1; }))
        << ::testing::PrintToString(listed(c));
}

}  // namespace
}  // namespace tally::testing
