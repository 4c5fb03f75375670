// tallyd's command line, start-up and termination, on the real binary in sandboxes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

// Waits (up to 10 s) until the process has a handler for sig: a signal before that ends it
// as the signal's default action does, before any code of ours runs (how long that takes
// depends on the machine's load, not on the server).
bool wait_until_it_catches(pid_t pid, int sig)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

constexpr char version_line[] = "tallyd version 2.0.1 (KT1.3.2) SOLARIS\n";

// What -v prints of the single-instance check and the withdrawal of stale entries, before
// the version: for each of the two license interfaces a test, then a withdrawal; with no
// server registered, no server answers.
std::string broker_check_lines()
{
    const char* const ls10 = "34275946a000.0d.00.00.05.55.00.00.00";
    const char* const ls = "3bd624ea7000.0d.00.00.80.9c.00.00.00";
    std::string lines;
    const auto pass = [&](const char* what, const char* type, const char* interface) {
        lines += std::string(what) + " matching location broker entries:\n------------\n" +
                 "   object = *\n     type = " + type + "\ninterface = " + interface +
                 "\n------------\nnumber of good local servers = 0\n";
    };
    pass("Testing", ls10, ls10);
    pass("Testing", ls, ls);
    pass("Unregistering", "*", ls10);
    pass("Unregistering", "*", ls);
    return lines;
}
constexpr char usage_line[] = "tallyd [-o[verride]] [-n[o] lcwvpetms]\n";
constexpr char unrecognized[] = "?(tallyd) Unrecognized or redundant argument\n";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

run_options with_args_variable(const std::string& words)
{
    run_options options;
    options.env = {"TALLYD$ARGS=" + words};
    return options;
}

class Tallyd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
    }

    process start(std::vector<std::string> args, run_options options = {})
    {
        args.insert(args.begin(), TALLYD_PATH);
        if (options.unset_env.empty()) options.unset_env = {"TALLYD$ARGS"};
        return box_->start(args, options);
    }

    // Runs tallyd to its end (it must not reach the listening loop).
    process run(std::vector<std::string> args, run_options options = {})
    {
        process p = start(std::move(args), std::move(options));
        p.wait();
        return p;
    }

    void stop_broker()
    {
        box_->broker().signal(SIGTERM);
        box_->broker().wait();
    }

    // Starts the host's broker again; the server's steady check registers with it, and the
    // server then ends as usual.
    void expect_registered_at_new_broker(process& server)
    {
        box_->start_broker("tally-sbx");
        EXPECT_TRUE(server.wait_for_output(" entries with the location brokers\n")) << server.out();
        EXPECT_TRUE(box_->broker().wait_for_output("inserted an entry at")) << box_->broker().out();
        server.signal(SIGTERM);
        EXPECT_EQ(exit_code(server.wait()), 1);
    }

    std::unique_ptr<sandbox> box_;
};

TEST_F(Tallyd, UsageLinesAndExitOne)
{
    for (const char* option : {"-u", "-usage"}) {
        process p = run({"-v", "-bogus", option});  // honoured anywhere, before the rest
        EXPECT_EQ(exit_code(p.wait()), 1);
        EXPECT_EQ(p.out(), std::string(version_line) + usage_line);
    }
    // Also while "TALLYD$ARGS" replaces the arguments.
    process p = run({"-u"}, with_args_variable("-v"));
    EXPECT_EQ(p.out(), std::string(version_line) + usage_line);
}

TEST_F(Tallyd, RefusesToRunWithoutSuperUserPrivileges)
{
    ASSERT_EQ(box_->shell("cp " TALLYD_PATH " /tmp/tallyd && chmod 755 /tmp/tallyd"), 0);
    run_options nobody;
    nobody.uid = 65534;
    process p = box_->start({"/tmp/tallyd", "-u"}, nobody);
    EXPECT_EQ(exit_code(p.wait()), 255);
    EXPECT_EQ(p.err(), "tallyd: This program requires super user privileges\n");
    EXPECT_EQ(p.out(), "");
}

TEST_F(Tallyd, UsageErrors)
{
    const struct {
        std::vector<std::string> args;
        std::string env;  // "TALLYD$ARGS", when set
        std::string out;
    } cases[] = {
        {{"-x"}, "", unrecognized},
        {{"-n", "xyz"},
         "",
         "?(tallyd) The -no option must be followed by one or more of [lcwvpetms]\n"},
        {{"-n"}, "", unrecognized},
        {{"-v", "-l"}, "", unrecognized},
        {{"-f"}, "", unrecognized},
        // The variable's words replace the real arguments, and -u among them is not a
        // usage request.
        {{"-v"}, "-u", unrecognized},
        {{},
         "-v -n \"xyz\"",
         "?(tallyd) The -no option must be followed by one or more of [lcwvpetms]\n"},
    };
    for (const auto& c : cases) {
        process p = run(c.args, c.env.empty() ? run_options{} : with_args_variable(c.env));
        EXPECT_EQ(exit_code(p.wait()), 1) << c.env;
        EXPECT_EQ(p.out(), c.out) << c.env;
    }

    std::string words;
    for (int i = 0; i < 64; ++i) words += "-v ";
    process p = run({}, with_args_variable(words));
    EXPECT_EQ(exit_code(p.wait()), 1);
    EXPECT_EQ(p.out(), unrecognized);
}

TEST_F(Tallyd, StartsFromTheVariableAndEndsOnTerminatingSignals)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        // The real argument -x would be refused; the variable's words are read instead.
        process p = start({"-x"}, with_args_variable("-v -n \"l c\" -f 5"));
        ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
        p.signal(sig);
        EXPECT_EQ(exit_code(p.wait()), 1) << sig;
        EXPECT_EQ(p.out(), broker_check_lines() + version_line +
                               "entering: init_vnd_info()\nListening...\nTerminating...\n");
    }
}

// A server whose broker is gone ends after one withdrawal finds no broker, instead of waiting
// as long again for each of its entries.
TEST_F(Tallyd, EndsSoonWhenItsBrokerIsGone)
{
    process p = start({"-v"});
    ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
    box_->broker().signal(SIGKILL);
    box_->broker().wait();
    p.signal(SIGTERM);
    EXPECT_EQ(exit_code(p.wait(std::chrono::seconds(80))), 1);
    EXPECT_NE(p.out().find("?(tallyd) location broker unreachable: "), std::string::npos)
        << p.out();
}

// The brokers can lose the server's entries (here the host's broker comes back with an empty
// table): the steady check, every second here, registers them again.
TEST_F(Tallyd, RegistersAgainWhenItsBrokerLostItsEntries)
{
    process p = start({"-v", "-r", "1"});
    ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
    stop_broker();
    ASSERT_EQ(box_->shell("rm /var/tally-broker/lb_table"), 0);
    expect_registered_at_new_broker(p);
}

// Without its brokers the server starts all the same and serves its own host (its port file
// says where); it registers once they are back.
TEST_F(Tallyd, StartsWithoutItsBrokerAndRegistersOnceItIsBack)
{
    stop_broker();
    process p = start({"-v", "-r", "1"});
    ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
    EXPECT_NE(box_->tallyd_port(), 0);
    EXPECT_NE(p.out().find("?(tallyd) Location broker unreachable, registering again every 1 "
                           "seconds: "),
              std::string::npos)
        << p.out();
    expect_registered_at_new_broker(p);
}

// The network's broker is out of reach (its host, named by the site list, does not answer):
// the server starts soon all the same, serving its own host, and a terminating signal ends it
// soon at any moment of that start.
TEST_F(Tallyd, StartsSoonWhileTheNetworkBrokerIsOutOfReach)
{
    std::string out;
    ASSERT_EQ(box_->shell("exec 2>&1; ip link add tly0 type veth peer name tly1 && "
                          "ip addr add 10.79.0.1/24 dev tly0 && ip link set tly0 up && "
                          "ip link set tly1 up",
                          &out),
              0)
        << out;
    run_options away;
    away.env = {"OKRA_KVR_GLB_SITE=ip:#10.79.0.2"};
    for (const int delay_ms : {500, 2500, -1}) {
        process p = start({"-v"}, away);
        const auto started = std::chrono::steady_clock::now();
        if (delay_ms < 0) {
            ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
            EXPECT_NE(p.out().find("?(tallyd) Location broker unreachable"), std::string::npos)
                << p.out();
            EXPECT_NE(box_->tallyd_port(), 0);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        }
        const auto signalled = std::chrono::steady_clock::now();
        p.signal(SIGTERM);
        EXPECT_EQ(exit_code(p.wait(std::chrono::seconds(10))), 1) << delay_ms;
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5))
            << delay_ms;
    }
}

// A server killed outright leaves its entries, and a socket that never answers takes its
// port: the next server's start probes them until their time-outs.  A terminating signal at
// any moment of that start ends it in good order, within a few seconds.
TEST_F(Tallyd, EndsSoonOnATerminatingSignalAtAnyMomentOfItsStart)
{
    using std::chrono::milliseconds;
    for (const int delay_ms : {100, 700, 1500, 2500}) {
        process old = start({"-v"});
        ASSERT_TRUE(old.wait_for_output("Listening...\n")) << old.out() << old.err();
        const std::string port = std::to_string(box_->tallyd_port());
        old.signal(SIGKILL);
        old.wait();
        process silent = box_->start(
            {"/usr/bin/python3", "-c",
             "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.bind(('', " +
                 port + "))\nprint('up', flush=True)\ntime.sleep(600)\n"});
        ASSERT_TRUE(silent.wait_for_output("up\n")) << silent.err();

        process p = start({"-v"});
        ASSERT_TRUE(wait_until_it_catches(p.pid(), SIGTERM)) << p.out() << p.err();
        std::this_thread::sleep_for(milliseconds(delay_ms));
        const auto signalled = std::chrono::steady_clock::now();
        p.signal(SIGTERM);
        EXPECT_EQ(exit_code(p.wait(std::chrono::seconds(10))), 1) << delay_ms << " ms";
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5))
            << delay_ms << " ms";
        EXPECT_NE(p.out().find("Terminating...\n"), std::string::npos) << p.out();
        silent.signal(SIGKILL);
        silent.wait();
    }
}

TEST_F(Tallyd, SixtyThreeWordsInTheVariableAreAccepted)
{
    std::string words;
    for (int i = 0; i < 63; ++i) words += "-v ";
    process p = start({}, with_args_variable(words));
    ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out();
    p.signal(SIGTERM);
    EXPECT_EQ(exit_code(p.wait()), 1);
}

// Any user may lock the host's shared last-UUID file.  A new database takes a UUID at
// start-up all the same, and a terminating signal still ends the server.
TEST_F(Tallyd, ALockOnTheLastUuidFileDoesNotStopTheStart)
{
    const outside_lock lock(*box_, "/tmp/last_uuid");
    ASSERT_TRUE(lock.held());
    process p = start({"-v"});
    ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(exit_code(p.wait()), 1);
}

}  // namespace
}  // namespace tally::testing
