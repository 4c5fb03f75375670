/*
 * Tests the periodic-task table against a frozen clock, so that each advance moves time by an
 * exact amount. The tests cover the wait the loop computes, which tasks run when due, stopping and
 * reusing entries, the limit of five tasks, and that nothing runs while faults are inhibited.
 */
#include "rpc/periodic.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/u_pfm.h"

namespace tally {
namespace {

int scanner_runs, checker_runs;
void scanner() { ++scanner_runs; }
void checker() { ++checker_runs; }
// Raises rpc_comm_failure as a fault, so the test can see that a fault raised by a task reaches
// the caller of rpc__run_periodic.
void failing() { pfm__signal(rpc_comm_failure); }

class Periodic : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears tasks left over from an earlier test before the clock is frozen.
        rpc__reset_periodic();
        clock__freeze({1000000, 0});
        scanner_runs = checker_runs = 0;
    }
    void TearDown() override
    {
        rpc__reset_periodic();
        clock__reset();
    }
};

TEST_F(Periodic, TasksRunAtTheirIntervalsAndTheLoopKnowsWhenToWake)
{
    EXPECT_EQ(rpc__periodic_timeout_ms(), -1);
    rpc__periodically(scanner, "RPC activity scanner", 3);
    rpc__periodically(checker, "RPC packet checker", 2);
    // The checker's 2-second interval comes due before the scanner's 3 seconds, so the wait is
    // 2000 ms.
    EXPECT_EQ(rpc__periodic_timeout_ms(), 2000);
    rpc__run_periodic();
    EXPECT_EQ(checker_runs + scanner_runs, 0);
    // Over six one-second steps the scanner comes due at seconds 3 and 6 and the checker at 2, 4
    // and 6.
    for (int second = 1; second <= 6; ++second) {
        clock__advance(1);
        rpc__run_periodic();
    }
    EXPECT_EQ(scanner_runs, 2);
    EXPECT_EQ(checker_runs, 3);
    // Both tasks ran at second 6, so the checker is next due at 8 and the scanner at 9; half a
    // second later the checker's wait is 1500 ms.
    clock__advance(0, 500000);
    EXPECT_EQ(rpc__periodic_timeout_ms(), 1500);
}

TEST_F(Periodic, StoppingOneTaskFreesItsEntryAndTheOtherRunsOn)
{
    rpc__periodically(scanner, "RPC activity scanner", 3);
    rpc__periodically(checker, "RPC packet checker", 2);
    rpc__stop_periodic(scanner);
    EXPECT_FALSE(rpc__periodic_running(scanner));
    // The checker was due at second 2, but after six seconds it runs only once, because its due
    // time moves to now + interval.
    clock__advance(6);
    rpc__run_periodic();
    EXPECT_EQ(scanner_runs, 0);
    EXPECT_EQ(checker_runs, 1);

    // The entry is reused; five tasks fit, a second registration keeps its entry.
    void (*others[])() = {[] {}, [] {}, [] {}};
    // These three, the checker and the scanner (in the freed entry) make five; registering the
    // scanner a second time takes no new entry.
    for (auto f : others) rpc__periodically(f, "other", 1);
    rpc__periodically(scanner, "RPC activity scanner", 3);
    rpc__periodically(scanner, "RPC activity scanner", 3);
    // A sixth task is fatal; the death test runs it in a child process, so the table here is
    // unchanged.
    EXPECT_DEATH(rpc__periodically(failing, "sixth", 1), "too many periodic tasks");
    rpc__stop_periodic(checker);
    rpc__stop_periodic(scanner);
    for (auto f : others) rpc__stop_periodic(f);
    EXPECT_EQ(rpc__periodic_timeout_ms(), -1);
}

TEST_F(Periodic, NothingRunsWhileFaultsAreInhibitedAndFaultsPassOn)
{
    rpc__periodically(scanner, "RPC activity scanner", 3);
    clock__advance(3);
    {
        // Inside the lock, faults are inhibited: the due task does not run, and the wait is 0
        // because it is already overdue.
        rpc_lock_guard lock;
        rpc__run_periodic();
        EXPECT_EQ(scanner_runs, 0);
        EXPECT_EQ(rpc__periodic_timeout_ms(), 0);
        lock.unlock();
    }
    rpc__run_periodic();
    EXPECT_EQ(scanner_runs, 1);

    rpc__periodically(failing, "failing", 1);
    clock__advance(1);
    EXPECT_EQ(pfm__catch([] { rpc__run_periodic(); }), rpc_comm_failure);
    // The failed task was rescheduled before it ran.
    EXPECT_EQ(rpc__periodic_timeout_ms(), 1000);
}

}  // namespace
}  // namespace tally
