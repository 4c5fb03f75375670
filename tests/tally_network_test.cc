// Two hosts, each with its tally-broker and its tallyd: the sandbox is host A (10.77.0.1,
// "tally-sbx"), whose broker is the network's; host B (10.77.0.2, "tally-b") is a second set
// of namespaces inside it, joined to A by a veth pair, with files of its own.  Servers of
// either host are found from the other through the network's broker; a vendor copied from A
// to B grants tokens there; a second tallyd on a host does not start; a server killed and
// started again leaves no stale entry, and one that ends withdraws its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/tool_fixture.h"

namespace tally::testing {
namespace {

using nlohmann::json;

constexpr char hosts[] = "127.0.0.1 localhost\\n10.77.0.1 tally-sbx\\n10.77.0.2 tally-b\\n";

class TallyNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>("tally-sbx", false);
        // Host B: its own network, files and name, held by a process of the sandbox.
        const std::string b_setup =
            "hostname tally-b && for d in /var/tally /var/tally-broker /etc/kvr /tmp; do "
            "mount -t tmpfs tmpfs $d; done && chmod 1777 /tmp && "
            "printf '" +
            std::string(hosts) +
            "' >/etc/kvr/hosts && "
            "mount --bind /etc/kvr/hosts /etc/hosts && "
            "printf 'ip:tally-sbx\\n' >/etc/kvr/glb_site.txt && echo up && exec sleep 600";
        b_ = box_->start({"/usr/bin/unshare", "--net", "--mount", "--uts", "--propagation",
                          "private", "/bin/sh", "-c", b_setup});
        ASSERT_TRUE(b_.wait_for_output("up\n")) << b_.err();
        const std::string pid = std::to_string(b_.pid());
        const std::string link =
            "ip link add tly0 type veth peer name tly1 netns " + pid +
            " && ip addr add 10.77.0.1/24 dev tly0 && ip link set tly0 up && nsenter -t " + pid +
            " -n sh -c 'ip addr add 10.77.0.2/24 dev tly1 && ip link set tly1 up && "
            "ip link set lo up'";
        std::string out;
        ASSERT_EQ(box_->shell("exec 2>&1; " + link, &out), 0) << out;
        // Host A's names, then its broker (the network's) and its server.
        ASSERT_EQ(box_->shell("printf '" + std::string(hosts) + "' >/tmp/.sandbox/hosts"), 0);
        box_->start_broker("tally-sbx");
        a_ = start_tallyd(*box_);
        ASSERT_NE(a_.port, 0);
        // B's broker, then its server, which lets A administer it.
        ASSERT_EQ(in_b({"/bin/sh", "-c", "echo 10.77.0.1 >/var/tally/admin_hosts"}).code, 0);
        b_broker_ = start_in_b({TALLY_BROKER_PATH, "-v"});
        ASSERT_TRUE(b_broker_.wait_for_output("Listening...\n")) << b_broker_.err();
        b_tallyd_ = start_b_tallyd();
    }

    std::vector<std::string> in_b_argv(const std::vector<std::string>& argv)
    {
        std::vector<std::string> all = {
            "/usr/bin/nsenter", "-t", std::to_string(b_.pid()), "-n", "-m", "-u"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
    process start_in_b(const std::vector<std::string>& argv, const run_options& o = {})
    {
        return box_->start(in_b_argv(argv), o);
    }
    outcome finish(process p)
    {
        outcome o;
        o.code = exit_code(p.wait(std::chrono::seconds(60)));
        o.out = p.out();
        o.err = p.err();
        return o;
    }
    outcome in_b(const std::vector<std::string>& argv, const run_options& o = {})
    {
        return finish(start_in_b(argv, o));
    }
    outcome in_a(const std::vector<std::string>& argv, const run_options& o = {})
    {
        return finish(box_->start(argv, o));
    }
    process start_b_tallyd()
    {
        run_options o;
        o.unset_env = {"TALLYD$ARGS"};
        process p = start_in_b({TALLYD_PATH, "-v"}, o);
        EXPECT_TRUE(p.wait_for_output("Listening...\n", std::chrono::seconds(60)))
            << p.out() << p.err();
        return p;
    }
    // B's server, as its tools name it.
    run_options b_server()
    {
        std::string port;
        in_b_port(port);
        run_options o;
        o.env = {"TALLY_SERVER=127.0.0.1:" + port};
        return o;
    }
    void in_b_port(std::string& port)
    {
        port = in_b({"/bin/cat", "/var/tally/tallyd.port"}).out;
        while (!port.empty() && port.back() == '\n') port.pop_back();
    }
    run_options a_server()
    {
        run_options o;
        o.env = {"TALLY_SERVER=127.0.0.1:" + std::to_string(a_.port)};
        return o;
    }

    // The servers the network's broker lists, seen from B: "server annotation" lines.
    std::vector<std::string> servers_seen_from_b(const std::string& vendor = "")
    {
        std::vector<std::string> args = {TALLY_PATH, "--json", "servers"};
        if (!vendor.empty()) args.push_back(vendor);
        const outcome o = in_b(args);
        EXPECT_EQ(o.code, 0) << o.err;
        std::vector<std::string> lines;
        const json doc = json::parse(o.out, nullptr, false);
        if (doc.is_discarded()) return lines;
        for (const json& s : doc["servers"])
            lines.push_back(s["server"].get<std::string>() + " " +
                            s["annotation"].get<std::string>());
        return lines;
    }

    std::unique_ptr<sandbox> box_;
    process b_, b_broker_, b_tallyd_;
    served_tallyd a_;
};

int count_at(const std::vector<std::string>& lines, const std::string& address)
{
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(address, 0) == 0;
    return n;
}

TEST_F(TallyNetwork, ServersOfBothHostsAreFoundAndAVendorCopiedToBGrantsThere)
{
    // Both servers announce themselves: the ls10 and ls entries of each.
    const std::vector<std::string> all = servers_seen_from_b();
    EXPECT_EQ(count_at(all, "10.77.0.1:"), 1) << ::testing::PrintToString(all);
    EXPECT_EQ(count_at(all, "10.77.0.2:"), 1) << ::testing::PrintToString(all);

    // A vendor added on A is found by its id from B, at A only.
    const outcome added = in_a({TALLYADMIN_PATH, "--json", "vendors", "add", "Acme"}, a_server());
    ASSERT_EQ(added.code, 0) << added.err;
    const std::string acme = json::parse(added.out)["id"];
    ASSERT_EQ(in_a({TALLYADMIN_PATH, "products", "add", "Acme", "Anvil", "1.0", "--id", "1",
                    "--licenses", "2"},
                   a_server())
                  .code,
              0);
    const std::vector<std::string> acme_servers = servers_seen_from_b(acme);
    ASSERT_EQ(acme_servers.size(), 1u) << ::testing::PrintToString(acme_servers);
    EXPECT_NE(acme_servers[0].find("10.77.0.1:"), std::string::npos);
    EXPECT_NE(acme_servers[0].find("TLY[2.0]: Acme"), std::string::npos);

    // Copied to B by its host name, the vendor and its record grant tokens there.
    const outcome copied =
        in_a({TALLYADMIN_PATH, "vendors", "copy", "Acme", "tally-b"}, a_server());
    ASSERT_EQ(copied.code, 0) << copied.err << ::testing::PrintToString(servers_seen_from_b());
    EXPECT_EQ(count_at(servers_seen_from_b(acme), "10.77.0.2:"), 1);
    for (int i = 0; i < 2; ++i) {
        const outcome granted = in_b({TALLY_PATH, "request", "Acme", "1", "1.0"}, b_server());
        EXPECT_EQ(granted.code, 0) << granted.err;
    }
    const outcome refused = in_b({TALLY_PATH, "request", "Acme", "1", "1.0"}, b_server());
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("No licenses available"), std::string::npos) << refused.err;

    // A vendor with a public key goes with its key and without its records, which came from
    // license keys: B then takes its products only from keys that the vendor signed.
    const outcome keyed_pub =
        in_a({TALLYADMIN_PATH, "--json", "keys", "generate", "--secret-key", "/tmp/keyed.key"});
    ASSERT_EQ(keyed_pub.code, 0) << keyed_pub.err;
    const std::string keyed_key = json::parse(keyed_pub.out)["public_key"];
    const outcome keyed =
        in_a({TALLYADMIN_PATH, "--json", "vendors", "add", "Keyed", "--public-key", keyed_key},
             a_server());
    ASSERT_EQ(keyed.code, 0) << keyed.err;
    const std::string keyed_id = json::parse(keyed.out)["id"];
    const outcome signed_key =
        in_a({TALLYADMIN_PATH, "keys", "sign", "--secret-key", "/tmp/keyed.key", "--vendor",
              keyed_id, "--product-id", "7", "--name", "Rocket", "--version", "1.0", "--licenses",
              "1", "--lock", "any"},
             {});
    ASSERT_EQ(signed_key.code, 0) << signed_key.err;
    const std::string license_key = signed_key.out.substr(0, signed_key.out.find('\n'));
    ASSERT_EQ(in_a({TALLYADMIN_PATH, "products", "install", license_key}, a_server()).code, 0);
    const outcome keyed_copy =
        in_a({TALLYADMIN_PATH, "vendors", "copy", "Keyed", "tally-b"}, a_server());
    ASSERT_EQ(keyed_copy.code, 0) << keyed_copy.err;
    const outcome listed =
        in_b({TALLYADMIN_PATH, "--json", "products", "list", "Keyed"}, b_server());
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(json::parse(listed.out)["products"].empty()) << listed.out;
    const outcome plain = in_b({TALLYADMIN_PATH, "products", "add", "Keyed", "Rocket", "1.0",
                                "--id", "7", "--licenses", "100"},
                               b_server());
    EXPECT_EQ(plain.code, 1);
    EXPECT_NE(plain.err.find("Vendor takes products only from signed license keys"),
              std::string::npos)
        << plain.err;
    const outcome installed =
        in_b({TALLYADMIN_PATH, "products", "install", license_key}, b_server());
    EXPECT_EQ(installed.code, 0) << installed.err;

    // A host the brokers do not know.
    const outcome unknown =
        in_a({TALLYADMIN_PATH, "vendors", "copy", "Acme", "tally-c"}, a_server());
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("Tally server not found"), std::string::npos) << unknown.err;
}

TEST_F(TallyNetwork, ASecondServerDoesNotStartAndAKilledOneLeavesNothingStale)
{
    run_options o;
    o.unset_env = {"TALLYD$ARGS"};
    const outcome second = in_b({TALLYD_PATH}, o);
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("tallyd: tallyd already running."), std::string::npos) << second.err;

    b_tallyd_.signal(SIGKILL);
    b_tallyd_.wait();
    b_tallyd_ = start_b_tallyd();
    const std::vector<std::string> all = servers_seen_from_b();
    EXPECT_EQ(count_at(all, "10.77.0.2:"), 1) << ::testing::PrintToString(all);
    std::string port;
    in_b_port(port);
    EXPECT_EQ(count_at(all, "10.77.0.2:" + port + " "), 1) << ::testing::PrintToString(all);

    // A server that ends withdraws its entries.
    b_tallyd_.signal(SIGTERM);
    b_tallyd_.wait();
    const std::vector<std::string> after = servers_seen_from_b();
    EXPECT_EQ(count_at(after, "10.77.0.2:"), 0) << ::testing::PrintToString(after);
    EXPECT_EQ(count_at(after, "10.77.0.1:"), 1) << ::testing::PrintToString(after);

    // With no server of its own and none named, a tool of B finds A's through the brokers.
    run_options unnamed;
    unnamed.unset_env = {"TALLY_SERVER"};
    const outcome info = in_b({TALLY_PATH, "--json", "info"}, unnamed);
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(json::parse(info.out)["host"], "tally-sbx") << info.out;
}

}  // namespace
}  // namespace tally::testing
