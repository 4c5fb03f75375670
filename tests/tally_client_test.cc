// The client library against the real tallyd: licensed applications in processes of their
// own (ls_client) ask for the test vendor's product (10000 tokens of version 1.0), queue for
// it, check in, give it back, and keep their grants across a restart of the server.  Each
// finds the server through the port file, as an application on the server's host does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

constexpr char all_tokens[] = "10000";

// The UDP ports that a process has bound, found through its descriptors (other processes of
// the sandbox have ports too).
std::set<int> ports_of(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    if (DIR* dir = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(dir)) {
            char target[64];
            const ssize_t n =
                readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, std::size_t(n));
            if (link.rfind("socket:[", 0) == 0) sockets.insert(link.substr(8, link.size() - 9));
        }
        closedir(dir);
    }
    std::set<int> ports;
    std::ifstream table(proc + "/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (sockets.count(inode))
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

class TallyClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
    }

    void start_tallyd()
    {
        run_options o;
        o.unset_env = {"TALLYD$ARGS", "TALLY_SERVER"};
        tallyd_ = box_->start({TALLYD_PATH, "-v"}, o);
        ASSERT_TRUE(tallyd_.wait_for_output("Listening...\n")) << tallyd_.out() << tallyd_.err();
        // The clients look for the server of their host in the file it keeps.
        // (Its other socket is the one it calls the location brokers from.)
        std::string published;
        box_->shell("cat /var/tally/tallyd.port", &published);
        ASSERT_EQ(ports_of(tallyd_.pid()).count(std::atoi(published.c_str())), 1u) << published;
    }

    void stop_tallyd()
    {
        tallyd_.signal(SIGTERM);
        tallyd_.wait();
    }

    // A client running `steps` as `user`, with more options before them.
    process client(const std::string& user, std::vector<std::string> args)
    {
        std::vector<std::string> argv = {LS_CLIENT_PATH, "--user", user};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options o;
        o.unset_env = {"TALLY_SERVER"};
        return box_->start(argv, o);
    }

    // A client run to its end; its output.
    std::string run(const std::string& user, std::vector<std::string> args)
    {
        process p = client(user, std::move(args));
        p.wait(std::chrono::seconds(60));
        return p.out() + p.err();
    }

    void touch(const std::string& path) { ASSERT_EQ(box_->shell("touch " + path), 0); }

    std::unique_ptr<sandbox> box_;
    process tallyd_;
};

TEST_F(TallyClient, TokensRunOutAndComeBackOnRelease)
{
    start_tallyd();
    process holder =
        client("alice", {"--tokens", "9990", "request", "await:/tmp/go", "release", "users"});
    ASSERT_TRUE(holder.wait_for_output("request ok\n")) << holder.out() << holder.err();

    EXPECT_EQ(run("bob", {"--tokens", "11", "request", "users"}),
              "vendor ok\nopen ok\n"
              "request No licenses available (tally/server) [1d01000f]\n"
              "users 1 10000\nuser alice 9990\nusers ok\n");
    // The ten that are left are granted; a grant's holder checks in and gives them back.
    EXPECT_EQ(run("carol", {"--tokens", "10", "request", "check", "release"}),
              "vendor ok\nopen ok\nrequest ok\ncheck ok\nrelease ok\n");

    touch("/tmp/go");
    holder.wait();
    EXPECT_EQ(holder.out(),
              "vendor ok\nopen ok\nrequest ok\nrelease ok\nusers 0 10000\nusers ok\n");
    EXPECT_EQ(run("bob", {"--tokens", all_tokens, "request", "release", "release"}),
              "vendor ok\nopen ok\nrequest ok\nrelease ok\n"
              "release No active license to be released (tally/server) [1d010012]\n");
}

TEST_F(TallyClient, ListingsNameTheTestVendorAndItsProduct)
{
    start_tallyd();
    EXPECT_EQ(run("anyone", {"vendor:Marwick-Dunmore Tally Test", "vendor:Nobody", "products"}),
              "vendor ok\nopen ok\n"
              "vendor 4ca0fd5cf000.0d.00.02.1a.9a.00.00.00\nvendor:Marwick-Dunmore Tally Test ok\n"
              "vendor:Nobody No such vendor (tally/server) [1d01001b]\n"
              "product 4 Tally Test Product 1.0 type 0 licenses 10000\nproducts 1 more 0\n"
              "products ok\n");
}

// The queue is served by the user file's priorities, not by arrival: priority 1 before 2
// before the unlisted 3.
TEST_F(TallyClient, TheQueueIsServedInPriorityOrder)
{
    ASSERT_EQ(box_->shell("printf '%s\\n' 'VENDOR \"Marwick-Dunmore Tally Test\" ALL ALLOW' "
                          "'  holder low mid -p 2 high -p 1' > /var/tally/user_file"),
              0);
    start_tallyd();
    process holder =
        client("holder", {"--tokens", all_tokens, "request", "await:/tmp/go", "release"});
    ASSERT_TRUE(holder.wait_for_output("request ok\n")) << holder.out() << holder.err();
    EXPECT_EQ(run("stranger", {"request"}),
              "vendor ok\nopen ok\n"
              "request Not authorized to use product (tally/server) [1d01000b]\n");

    // Each waiter, once granted, notes its name and gives all the tokens back.
    std::vector<process> waiters;
    for (const char* user : {"low", "mid", "high"}) {
        waiters.push_back(client(user, {"--tokens", all_tokens, "queue",
                                        std::string("mark:/tmp/order:") + user, "release"}));
        // Each joins in front of those of a lower priority.
        ASSERT_TRUE(waiters.back().wait_for_output("queue place 1\n"))
            << user << ": " << waiters.back().out() << waiters.back().err();
    }
    EXPECT_EQ(run("holder", {"size"}), "vendor ok\nopen ok\nsize 3\nsize ok\n");

    touch("/tmp/go");
    for (process& w : waiters) {
        w.wait(std::chrono::seconds(30));
        EXPECT_NE(w.out().find("queue ok\nrelease ok\n"), std::string::npos) << w.out() << w.err();
    }
    std::string order;
    box_->shell("cat /tmp/order", &order);
    EXPECT_EQ(order, "high\nmid\nlow\n");
    holder.wait();
    EXPECT_EQ(run("holder", {"size"}), "vendor ok\nopen ok\nsize 0\nsize ok\n");
}

// A holder that stops checking in keeps its tokens only while nobody needs them: the next
// request that finds none free takes them back, and the holder learns it at its check-in.
TEST_F(TallyClient, AHolderThatStopsCheckingInLosesItsGrant)
{
    start_tallyd();
    process sleeper = client("sleeper", {"--tokens", all_tokens, "--interval", "3", "request",
                                         "await:/tmp/go", "check", "release"});
    ASSERT_TRUE(sleeper.wait_for_output("request ok\n")) << sleeper.out() << sleeper.err();
    // Within its interval the grant stands.
    EXPECT_EQ(run("eager", {"request"}),
              "vendor ok\nopen ok\nrequest No licenses available (tally/server) [1d01000f]\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    EXPECT_EQ(run("eager", {"request", "users"}),
              "vendor ok\nopen ok\nrequest ok\nusers 1 10000\nuser eager 1\nusers ok\n");
    touch("/tmp/go");
    sleeper.wait();
    EXPECT_EQ(sleeper.out(),
              "vendor ok\nopen ok\nrequest ok\n"
              "check License is no longer granted to this user (tally/server) [1d010013]\n"
              "release No active license to be released (tally/server) [1d010012]\n");
}

// Grants live in the server's files: a holder goes on checking in with the server's next run,
// which it finds on its new port.
TEST_F(TallyClient, GrantsOutliveARestartOfTheServer)
{
    start_tallyd();
    process holder = client(
        "holder", {"--tokens", "5", "request", "await:/tmp/go", "check", "release", "users"});
    ASSERT_TRUE(holder.wait_for_output("request ok\n")) << holder.out() << holder.err();

    stop_tallyd();
    start_tallyd();
    EXPECT_EQ(run("other", {"users"}),
              "vendor ok\nopen ok\nusers 1 10000\nuser holder 5\nusers ok\n");
    touch("/tmp/go");
    holder.wait(std::chrono::seconds(60));
    EXPECT_EQ(holder.out(),
              "vendor ok\nopen ok\nrequest ok\ncheck ok\nrelease ok\nusers 0 10000\nusers ok\n");
}

}  // namespace
}  // namespace tally::testing
