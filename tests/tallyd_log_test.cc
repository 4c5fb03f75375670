// tallyd's log on the real binary in sandboxes: the new log's mark and start record, -l, the
// -n letter s, and the stop record of a termination.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

constexpr char default_log[] = "/var/tally/log_file";
constexpr char mark[] = "fffffc13";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::uint32_t seconds_now()
{
    return std::uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

class TallydLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
    }

    // Starts tallyd, waits until it listens, then terminates it.
    void run_and_terminate(std::vector<std::string> args)
    {
        args.insert(args.begin(), {TALLYD_PATH, "-v"});
        run_options options;
        options.unset_env = {"TALLYD$ARGS"};
        process p = box_->start(args, options);
        ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(exit_code(p.wait()), 1);
    }

    // The file's bytes in hexadecimal, "" when it does not exist.
    std::string hex(const std::string& path)
    {
        std::string out;
        box_->shell("test -f " + path + " && od -An -v -tx1 " + path + " | tr -d ' \\n'", &out);
        return out;
    }

    std::string mode(const std::string& path)
    {
        std::string out;
        box_->shell("stat -c %a " + path, &out);
        return out;
    }

    // The time stamp of a server start or stop record at byte `at` of the hex text.
    static std::uint32_t stamp_at(const std::string& hex_text, std::size_t at)
    {
        return std::uint32_t(std::stoul(hex_text.substr(2 * at, 8), nullptr, 16));
    }

    std::unique_ptr<sandbox> box_;
};

TEST_F(TallydLog, FreshStartWritesTheMarkAndAStartRecordAndTerminationAStopRecord)
{
    const std::uint32_t before = seconds_now();
    run_and_terminate({});
    const std::uint32_t after = seconds_now();

    const std::string log = hex(default_log);
    ASSERT_EQ(log.size(), 2u * (4 + 8 + 8)) << log;
    EXPECT_EQ(log.substr(0, 8), mark);
    EXPECT_EQ(log.substr(8, 8), "00050004");   // server start
    EXPECT_EQ(log.substr(24, 8), "00040004");  // server stop
    for (std::size_t at : {8u, 16u}) {
        EXPECT_GE(stamp_at(log, at), before);
        EXPECT_LE(stamp_at(log, at), after);
    }
    EXPECT_EQ(mode(default_log), "644\n");

    // A second run appends to the same log.
    run_and_terminate({});
    const std::string again = hex(default_log);
    ASSERT_EQ(again.size(), 2u * (4 + 4 * 8));
    EXPECT_EQ(again.substr(0, log.size()), log);
    EXPECT_EQ(again.substr(40, 8), "00050004");
    EXPECT_EQ(again.substr(56, 8), "00040004");
}

TEST_F(TallydLog, OptionLPutsTheLogElsewhere)
{
    run_and_terminate({"-l", "/tmp/elsewhere"});
    EXPECT_EQ(hex(default_log), "");
    const std::string log = hex("/tmp/elsewhere");
    ASSERT_EQ(log.size(), 2u * 20);
    EXPECT_EQ(log.substr(0, 16), std::string(mark) + "00050004");
}

TEST_F(TallydLog, LetterSSuppressesStartAndStopRecords)
{
    run_and_terminate({"-n", "s"});
    EXPECT_EQ(hex(default_log), mark);
}

TEST_F(TallydLog, ALogThatCannotBeCreatedStopsTheStart)
{
    run_options options;
    options.unset_env = {"TALLYD$ARGS"};
    process p = box_->start({TALLYD_PATH, "-l", "/tmp/no/such/dir/log"}, options);
    EXPECT_EQ(exit_code(p.wait()), 1);
    EXPECT_EQ(p.out(),
              "?(tallyd) Could not open or create log file: /tmp/no/such/dir/log\n"
              "Terminating...\n");
}

}  // namespace
}  // namespace tally::testing
