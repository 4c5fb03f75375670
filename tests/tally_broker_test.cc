// tally-broker on the real binary in a sandbox: a client inserts, looks up and deletes
// through port 135; the table survives a restart; a second copy does not start; entries of
// servers that are gone are dropped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class TallyBroker : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>("tally-sbx", false);  // the test starts its own
    }

    // The sweep is off unless a test asks for it: most play servers by entries alone, at
    // ports where nothing answers.
    process start_broker(const std::vector<std::string>& options = {"-s", "0"})
    {
        std::vector<std::string> argv{TALLY_BROKER_PATH, "-v"};
        argv.insert(argv.end(), options.begin(), options.end());
        process p = box_->start(argv);
        EXPECT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
        return p;
    }

    void stop(process& broker)
    {
        broker.signal(SIGTERM);
        broker.wait();
    }

    // Runs lb_probe to its end; its standard output.
    std::string probe(const std::vector<std::string>& args, const run_options& options = {})
    {
        std::vector<std::string> argv{LB_PROBE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_probe(argv, options);
    }

    std::string run_probe(const std::vector<std::string>& argv, const run_options& options)
    {
        process p = box_->start(argv, options);
        EXPECT_EQ(exit_code(p.wait(std::chrono::seconds(30))), 0) << p.out() << p.err();
        return p.out();
    }

    std::unique_ptr<sandbox> box_;
};

constexpr char ok[] = "status 00000000\n";
constexpr char none[] = "pages\nstatus 1c020003\n";

TEST_F(TallyBroker, InsertLookupDeleteThroughTheWellKnownPort)
{
    process broker = start_broker();
    EXPECT_EQ(probe({"insert", "1", "3001", "first"}), ok);
    EXPECT_EQ(probe({"insert", "2", "3002", "second"}), ok);
    EXPECT_EQ(probe({"insert", "1", "3001", "replaced"}), ok);
    EXPECT_EQ(probe({"lookup"}), "1 3001 replaced\n2 3002 second\npages 2\n" + std::string(ok));
    EXPECT_EQ(probe({"lookup", "2"}), "2 3002 second\npages 1\n" + std::string(ok));
    EXPECT_EQ(probe({"delete", "1", "3001"}), ok);
    EXPECT_EQ(probe({"delete", "1", "3001"}), "status 1c020003\n");  // no matching entry
    EXPECT_EQ(probe({"lookup", "1"}), none);
    // The network's broker is listed at this host's broker, on a port of its own.
    const std::string glb = probe({"glb"});
    EXPECT_EQ(glb.rfind("glb ", 0), 0u) << glb;
    EXPECT_NE(glb.find("\nstatus 00000000\n"), std::string::npos) << glb;
    EXPECT_EQ(glb.find("glb 135 "), std::string::npos) << glb;
    stop(broker);
}

// The host's broker and the network's answer from one table, each with the entries it was
// given: a server registers with both and withdraws from each in turn.
TEST_F(TallyBroker, EachBrokerKeepsItsOwnEntries)
{
    process broker = start_broker();
    run_options glb;
    glb.env = {"LB_PROBE_VIA=glb"};
    EXPECT_EQ(probe({"insert", "1", "3001", "both"}), ok);
    EXPECT_EQ(probe({"insert", "1", "3001", "both"}, glb), ok);
    EXPECT_EQ(probe({"insert", "2", "3002", "network"}, glb), ok);
    EXPECT_EQ(probe({"lookup"}), "1 3001 both\npages 1\n" + std::string(ok));
    EXPECT_EQ(probe({"lookup"}, glb), "1 3001 both\n2 3002 network\npages 2\n" + std::string(ok));
    EXPECT_EQ(probe({"delete", "1", "3001"}, glb), ok);
    EXPECT_EQ(probe({"delete", "1", "3001"}), ok);
    EXPECT_EQ(probe({"delete", "2", "3002"}), "status 1c020003\n");  // not the host's
    EXPECT_EQ(probe({"lookup"}), none);
    stop(broker);

    broker = start_broker();
    EXPECT_EQ(probe({"lookup"}, glb), "2 3002 network\npages 1\n" + std::string(ok));
    stop(broker);
}

// The location broker client of the servers against the real broker: the network's broker
// found through this host's, then registration, lookup and withdrawal.
TEST_F(TallyBroker, ServesTheLocationBrokerClient)
{
    process broker = start_broker();
    run_options sites;
    sites.env = {"OKRA_KVR_GLB_SITE=ip:#127.0.0.1"};
    EXPECT_EQ(probe({"client", "4", "3004"}, sites),
              "register 00000000\nlookup 00000000 1\nunregister 00000000\n"
              "lookup 1c020003 0\nstatus 00000000\n");
    EXPECT_EQ(probe({"lookup"}), none);
    stop(broker);
}

TEST_F(TallyBroker, ThousandEntriesComeBackInPagesAndSurviveARestart)
{
    process broker = start_broker();
    ASSERT_EQ(probe({"insert_many", "7", "20001", "1000"}), ok);
    EXPECT_NE(probe({"lookup", "7"}).find("pages 400 400 200\nstatus 00000000\n"),
              std::string::npos);
    EXPECT_EQ(probe({"delete", "7", "20001"}), ok);
    stop(broker);

    broker = start_broker();
    const std::string after = probe({"lookup", "7"});
    EXPECT_EQ(after.find("7 20001 \n"), std::string::npos);
    EXPECT_EQ(after.rfind("7 20002 \n", 0), 0u);
    EXPECT_NE(after.find("pages 400 400 199\n"), std::string::npos) << after.substr(0, 200);
    // The network broker's entry of the earlier run was replaced, not added to.
    const std::string glb = probe({"glb"});
    EXPECT_EQ(glb.find("glb "), glb.rfind("glb ")) << glb;
    stop(broker);
}

// The network's broker is listed at the address other hosts reach this one by, not at a
// loopback address, and named by the host's name.
TEST_F(TallyBroker, TheNetworkBrokerIsListedAtTheHostsNetworkAddress)
{
    std::string out;
    ASSERT_EQ(box_->shell("exec 2>&1; ip link add tly0 type veth peer name tly1 && "
                          "ip addr add 10.78.0.1/24 dev tly0 && ip link set tly0 up && "
                          "ip link set tly1 up",
                          &out),
              0)
        << out;
    process broker = start_broker();
    const std::string glb = probe({"glb"});
    EXPECT_NE(glb.find(" 10.78.0.1 network broker @ tally-sbx\n"), std::string::npos) << glb;
    stop(broker);
}

TEST_F(TallyBroker, SecondCopyRefusesToStart)
{
    process first = start_broker();
    process second = box_->start({TALLY_BROKER_PATH, "-v"});
    EXPECT_EQ(exit_code(second.wait()), 1);
    EXPECT_NE(second.err().find("port 135 is in use"), std::string::npos) << second.err();
    EXPECT_EQ(second.out().find("Listening..."), std::string::npos);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(probe({"lookup"}), none);  // the first still serves
    stop(first);
}

TEST_F(TallyBroker, BadSweepIntervalIsAUsageError)
{
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-s"},
                                                  {"-s", ""},
                                                  {"-s", "x"},
                                                  {"-s", "-1"},
                                                  {"-s", "5s"},
                                                  {"-s", "86401"}}) {
        std::vector<std::string> argv{TALLY_BROKER_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        process broker = box_->start(argv);
        EXPECT_EQ(exit_code(broker.wait()), 1) << words.back();
        EXPECT_NE(broker.err().find("usage: tally-broker"), std::string::npos) << words.back();
    }
}

TEST_F(TallyBroker, DamagedTableIsKeptAsideAndTheBrokerStartsEmpty)
{
    ASSERT_EQ(box_->shell("echo garbage > /var/tally-broker/lb_table"), 0);
    process broker = start_broker();
    EXPECT_NE(broker.out().find("Damaged table /var/tally-broker/lb_table kept as "
                                "/var/tally-broker/lb_table.damaged"),
              std::string::npos)
        << broker.out();
    EXPECT_EQ(probe({"lookup"}), none);
    stop(broker);
}

// Another host, played by a second network namespace joined to the sandbox's by a veth pair
// (the broker's host at 10.77.0.1, the other at 10.77.0.2), may register and withdraw its
// own servers only.
TEST_F(TallyBroker, AnotherHostChangesOnlyItsOwnEntries)
{
    process broker = start_broker();
    process peer =
        box_->start({"/usr/bin/unshare", "--net", "/bin/sh", "-c", "echo up; exec sleep 600"});
    ASSERT_TRUE(peer.wait_for_output("up\n")) << peer.err();
    const std::string pid = std::to_string(peer.pid());
    std::string out;
    ASSERT_EQ(box_->shell(
                  "exec 2>&1; ip link add tly0 type veth peer name tly1 netns " + pid +
                      " && ip addr add 10.77.0.1/24 dev tly0 && ip link set tly0 up &&"
                      " nsenter -t " +
                      pid + " -n sh -c 'ip addr add 10.77.0.2/24 dev tly1 && ip link set tly1 up'",
                  &out),
              0)
        << out;
    const auto from_peer = [&](const std::vector<std::string>& args, const char* entry_host) {
        std::vector<std::string> argv{"/usr/bin/nsenter", "-t", pid, "-n", LB_PROBE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options options;
        options.env = {"LB_PROBE_BROKER=10.77.0.1",
                       std::string("LB_PROBE_ENTRY_HOST=") + entry_host};
        return run_probe(argv, options);
    };
    constexpr char refused[] = "status 1c020004\n";
    EXPECT_EQ(probe({"insert", "1", "3001", "local"}), ok);

    EXPECT_EQ(from_peer({"insert", "2", "3002", "theirs"}, "10.77.0.2"), ok);
    // A loopback address from another host is no use to anyone: a bad entry.
    constexpr char bad_entry[] = "status 1c020007\n";
    EXPECT_EQ(from_peer({"insert", "3", "3003", "loopback"}, "127.0.1.1"), bad_entry);
    EXPECT_EQ(from_peer({"insert", "3", "3003", "forged"}, "10.77.0.1"), refused);
    EXPECT_EQ(from_peer({"delete", "1", "3001"}, "127.0.0.1"), bad_entry);
    EXPECT_EQ(from_peer({"delete", "2", "3002"}, "10.77.0.2"), ok);
    EXPECT_EQ(from_peer({"lookup"}, "10.77.0.2"),
              "1 3001 local\npages 1\n" + std::string(ok));  // anyone may look
    stop(broker);
    EXPECT_NE(broker.out().find("?(tally-broker) Refused insert from ip:#10.77.0.2"),
              std::string::npos)
        << broker.out();
    EXPECT_NE(broker.out().find("ip:#127.0.1.1[3003], a loopback address no other host can reach"),
              std::string::npos)
        << broker.out();
}

// Calls of an interface the broker does not serve reach the server of this host registered
// for it, in one datagram and in many fragments each way.
TEST_F(TallyBroker, ForwardsCallsToTheRegisteredServer)
{
    process broker = start_broker();
    EXPECT_NE(probe({"forward", "10", "10"}).find("status 1c010003\n"), std::string::npos)
        << "no server registered yet: the broker answers the call itself";
    process server = box_->start({LB_PROBE_PATH, "serve", "5"});
    ASSERT_TRUE(server.wait_for_output(" 00000000\n")) << server.out();
    for (const char* size : {"10", "3000"})
        EXPECT_EQ(probe({"forward", size, size}), ok) << size << " bytes";
    stop(broker);
}

// Entries of a server that answers stay; those at a port where nothing answers go at the
// sweep that follows a start (the default interval).
TEST_F(TallyBroker, EntriesOfServersThatAreGoneAreDropped)
{
    process broker = start_broker({});
    process server = box_->start({LB_PROBE_PATH, "serve", "5"});
    ASSERT_TRUE(server.wait_for_output(" 00000000\n")) << server.out();
    const std::string port = server.out().substr(8, server.out().find(' ', 8) - 8);
    EXPECT_EQ(probe({"insert", "6", "3999", "gone"}), ok);
    stop(broker);

    broker = start_broker({});
    std::string left;
    for (int i = 0; i < 40; ++i) {
        left = probe({"lookup"});
        if (left.find("6 3999") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(left, "5 " + port + " serving\npages 1\n" + std::string(ok));
    EXPECT_NE(probe({"glb"}).find("glb "), std::string::npos);  // its own entry is not probed
    stop(broker);
    EXPECT_NE(broker.out().find("servers that are gone, dropped: 1\n"), std::string::npos)
        << broker.out();
}

}  // namespace
}  // namespace tally::testing
