// tallyd serves its interfaces through the runtime: a client in another process of the
// sandbox asks it whether it is alive, which interfaces it has, and calls an operation of
// an operation of a license interface; clients that fall silent in the middle of a
// call hold nobody else up, and nor does a lock on the host's shared last-UUID file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

class TallydRpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
        tallyd_ = box_->start({TALLYD_PATH, "-v"}, quiet());
        ASSERT_TRUE(tallyd_.wait_for_output("Listening...\n")) << tallyd_.out() << tallyd_.err();
        port_ = box_->tallyd_port();
        ASSERT_NE(port_, 0);
    }

    static run_options quiet()
    {
        run_options o;
        o.unset_env = {"TALLYD$ARGS"};
        return o;
    }

    process start_probe(const std::string& what, const std::string& arg = "")
    {
        std::vector<std::string> argv = {RPC_PROBE_PATH, std::to_string(port_), what};
        if (!arg.empty()) argv.push_back(arg);
        run_options options;
        options.env = probe_env_;
        return box_->start(argv, options);
    }

    std::string probe(const std::string& what, const std::string& arg = "")
    {
        process p = start_probe(what, arg);
        p.wait(std::chrono::seconds(60));
        return p.out();
    }

    // A probe's answer, which must come within a second.
    std::string prompt_probe(const std::string& what, const std::string& arg = "")
    {
        const auto start = std::chrono::steady_clock::now();
        std::string out = probe(what, arg);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << what;
        return out;
    }

    // A caller whose who-are-you call-back is out, and will stay unanswered.
    process silent_caller()
    {
        process p = start_probe("silent", "30");
        EXPECT_TRUE(p.wait_for_output("sent\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return p;
    }

    std::unique_ptr<sandbox> box_;
    process tallyd_;
    int port_ = 0;
    std::vector<std::string> probe_env_;  // added to each probe's environment
};

TEST_F(TallydRpc, AnswersTheManagementInterfaceAndRefusesUnbuiltOperations)
{
    EXPECT_EQ(probe("are_you_there"), "status 00000000\n");
    // The conversation interface (the server's calls to the location brokers registered it
    // first), the six license interfaces in registration order, then the management one.
    EXPECT_EQ(probe("interfaces"),
              "333a22760000.0d.00.00.80.9c.00.00.00 3 1\n"
              "34275946a000.0d.00.00.05.55.00.00.00 6 14\n"
              "3bd624ea7000.0d.00.00.80.9c.00.00.00 1 18\n"
              "3be3f5a01000.0d.00.00.da.b4.00.00.00 0 18\n"
              "34ffb0c67000.0d.00.00.c0.90.00.00.00 6 12\n"
              "3b8e975e9000.0d.00.00.80.9c.00.00.00 1 1\n"
              "40d343b93000.0d.00.01.4e.4f.00.00.00 1 2\n"
              "36ce399d4000.0d.00.00.c3.66.00.00.00 0 4\n"
              "status 00000000\n");
    EXPECT_EQ(probe("ls", "16"), "status 00000000\n");  // the server's identity
    EXPECT_EQ(probe("ls", "18"), "status 1c010002\n");  // beyond the interface
    EXPECT_EQ(probe("shutdown"), "status 1c040001\n");  // not allowed
    EXPECT_EQ(probe("are_you_there"), "status 00000000\n");
    tallyd_.signal(SIGTERM);
    const int status = tallyd_.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(tallyd_.err(), "");
}

TEST_F(TallydRpc, ACallerThatNeverAnswersItsCallBackHoldsUpNobody)
{
    process silent = silent_caller();
    EXPECT_EQ(prompt_probe("counted"), "status 00000000 requests 1\n");
    EXPECT_EQ(prompt_probe("ls", "16"), "status 00000000\n");  // through a call-back of its own

    // A request that arrives while another caller takes its time over the call-back is
    // answered at once; that caller's call then goes on.
    process slow = start_probe("slow", "400");
    ASSERT_TRUE(slow.wait_for_output("asked\n"));
    EXPECT_EQ(prompt_probe("counted"), "status 00000000 requests 1\n");
    slow.wait();
    EXPECT_EQ(slow.out(), "asked\nstatus 00000000\n");
}

TEST_F(TallydRpc, TermEndsTheServerWhileACallBackIsOut)
{
    process silent = silent_caller();
    const auto start = std::chrono::steady_clock::now();
    tallyd_.signal(SIGTERM);
    const int status = tallyd_.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(tallyd_.out().find("Terminating...\n"), std::string::npos) << tallyd_.out();
}

TEST_F(TallydRpc, ParkedFragmentsLockNoNewClientOut)
{
    EXPECT_EQ(probe("park", "200"), "parked 200\n");
    EXPECT_EQ(prompt_probe("are_you_there"), "status 00000000\n");
    EXPECT_EQ(prompt_probe("ls", "16"), "status 00000000\n");
}

// The server's first call-back to a caller takes a UUID for the server's own activity, while
// any user may hold the lock of the file that keeps UUIDs unique on the host.
TEST_F(TallydRpc, ALockOnTheLastUuidFileDoesNotFreezeTheServer)
{
    probe_env_ = {"RPC_PROBE_LAST_UUID=/tmp/probe_last_uuid"};  // the probe keeps clear of it
    const outside_lock lock(*box_, "/tmp/last_uuid");
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(prompt_probe("ls", "16"), "status 00000000\n");
    EXPECT_EQ(prompt_probe("are_you_there"), "status 00000000\n");
}

}  // namespace
}  // namespace tally::testing
