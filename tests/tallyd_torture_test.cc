// tallyd attacked in a sandbox: a stream of hostile datagrams while a well-behaved client
// must be answered within a second throughout, with the server's memory bounded; then
// SIGKILLs at random moments of its start-up, each followed by a restart that must find its
// files sound and unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int attack_seconds = 40;

class TallydTorture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
        seed_ = std::random_device{}();
        RecordProperty("seed", std::to_string(seed_));
        std::printf("seed %u\n", seed_);
    }

    process start_tallyd()
    {
        run_options o;
        o.unset_env = {"TALLYD$ARGS"};
        // Under the address sanitizer, freed memory waits in a quarantine of 256 MiB by
        // default: kept small, what the server holds shows in its resident size.
        const char* asan = std::getenv("ASAN_OPTIONS");
        o.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=8"};
        return box_->start({TALLYD_PATH, "-v"}, o);
    }

    std::string file(const std::string& path)
    {
        std::string out;
        box_->shell("cat " + path, &out);
        return out;
    }

    std::unique_ptr<sandbox> box_;
    unsigned seed_ = 0;
};

// The resident size of a process, in KiB.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Reads what the process writes for `limit` (a text it never writes): a process whose pipe
// nobody reads would stop at its next line.
void keep_reading(process& p, milliseconds limit) { p.wait_for_output("\x01\x02", limit); }

TEST_F(TallydTorture, HostileTrafficLeavesEveryoneElseServed)
{
    process tallyd = start_tallyd();
    ASSERT_TRUE(tallyd.wait_for_output("Listening...\n")) << tallyd.out() << tallyd.err();
    const int port = box_->tallyd_port();
    ASSERT_NE(port, 0);
    process torture = box_->start({RPC_TORTURE_PATH, std::to_string(port),
                                   std::to_string(attack_seconds), std::to_string(seed_)});
    keep_reading(tallyd, seconds(attack_seconds / 4));
    const long early_kib = resident_kib(tallyd.pid());
    keep_reading(tallyd, seconds(attack_seconds * 3 / 4 - 1));
    torture.wait(seconds(attack_seconds));
    const long late_kib = resident_kib(tallyd.pid());

    std::istringstream report(torture.out());
    std::string calls_word, failures_word, slowest_word, hostile_word;
    int calls = 0, failures = -1;
    long slowest_ms = -1, hostile = 0;
    report >> calls_word >> calls >> failures_word >> failures >> slowest_word >> slowest_ms >>
        hostile_word >> hostile;
    ASSERT_EQ(calls_word, "calls") << torture.out() << torture.err();
    std::printf("%sresident %ld KiB a quarter in, %ld KiB at the end\n", torture.out().c_str(),
                early_kib, late_kib);
    EXPECT_GT(calls, attack_seconds * 5);
    EXPECT_EQ(failures, 0);
    EXPECT_LT(slowest_ms, 1000);
    EXPECT_GT(hostile, attack_seconds * 1000L);
    // What it holds is bounded by its tables, not by what it was sent.
    EXPECT_LT(late_kib, early_kib + 32 * 1024) << early_kib << " KiB a quarter in";

    ASSERT_TRUE(tallyd.running());
    tallyd.signal(SIGTERM);
    const int status = tallyd.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(TallydTorture, KilledAtRandomMomentsOfStartUpItComesBackWhole)
{
    const auto begin = std::chrono::steady_clock::now();
    process first = start_tallyd();
    ASSERT_TRUE(first.wait_for_output("Listening...\n")) << first.out() << first.err();
    const auto start_up =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
    first.signal(SIGTERM);
    first.wait();
    const std::string db = file("/var/tally/lic_db");
    ASSERT_FALSE(db.empty());

    std::mt19937 random(seed_);
    std::uniform_int_distribution<long> moment(0, start_up.count() * 6 / 5);
    for (int round = 0; round < 20; ++round) {
        const long at_ms = moment(random);
        process victim = start_tallyd();
        std::this_thread::sleep_for(milliseconds(at_ms));
        victim.signal(SIGKILL);
        victim.wait();

        // The start after a kill asks each entry the killed server left with the brokers
        // whether its server answers, a few seconds each.
        process again = start_tallyd();
        ASSERT_TRUE(again.wait_for_output("Listening...\n", std::chrono::seconds(60)))
            << "after a kill at " << at_ms << " ms: " << again.out() << again.err();
        again.signal(SIGTERM);
        again.wait();
        EXPECT_EQ(again.err(), "") << "after a kill at " << at_ms << " ms";
        ASSERT_EQ(file("/var/tally/lic_db"), db) << "after a kill at " << at_ms << " ms";
        ASSERT_EQ(file("/var/tally/lic_db.bak"), db) << "after a kill at " << at_ms << " ms";
    }
    std::string listing;
    box_->shell("ls /var/tally", &listing);
    EXPECT_EQ(listing.find("damaged"), std::string::npos) << listing;
}

}  // namespace
}  // namespace tally::testing
