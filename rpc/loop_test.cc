#include "rpc/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/clock.h"
#include "base/faults.h"

namespace tally {
namespace {

int scanner_runs, checker_runs;
void scanner() { ++scanner_runs; }
void checker() { ++checker_runs; }
void failing() { pfm::signal(rpc_comm_failure); }

// Time is virtual: a turn that finds nothing to do moves the clock to the end of its wait.
class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        rpc::reset_loop();
        rpc::set_virtual_time(true);
        clock::freeze({1000000, 0});
        scanner_runs = checker_runs = 0;
    }
    void TearDown() override
    {
        rpc::reset_loop();
        clock::reset();
    }
    static std::int64_t elapsed_ms()
    {
        const clock_time t = clock::now();
        return (t.sec - 1000000) * 1000 + t.usec / 1000;
    }
};

TEST_F(Loop, TimersRunAtTheirIntervalsAndATurnWaitsForTheNextOne)
{
    EXPECT_FALSE(rpc::loop_turn(-1, -1));  // nothing to wait for
    EXPECT_EQ(elapsed_ms(), 0);
    rpc::periodically(scanner, "RPC activity scanner", 3);
    rpc::periodically(checker, "RPC packet checker", 2);
    rpc::loop_turn(-1, 0);
    EXPECT_EQ(checker_runs + scanner_runs, 0);
    struct turn {
        std::int64_t at_ms;
        int checker, scanner;
    };
    for (const turn t : {turn{2000, 1, 0}, turn{3000, 1, 1}, turn{4000, 2, 1}, turn{6000, 3, 2}}) {
        rpc::loop_turn(-1, -1);
        EXPECT_EQ(elapsed_ms(), t.at_ms);
        EXPECT_EQ(checker_runs, t.checker) << t.at_ms;
        EXPECT_EQ(scanner_runs, t.scanner) << t.at_ms;
    }
    clock::advance(0, 500000);
    rpc::loop_turn(-1, -1);
    EXPECT_EQ(elapsed_ms(), 8000);
    rpc::loop_turn(-1, 700);  // a shorter limit of the caller's own
    EXPECT_EQ(elapsed_ms(), 8700);
    EXPECT_EQ(checker_runs, 4);
}

TEST_F(Loop, StoppingOneTimerFreesItsEntryAndTheOtherRunsOn)
{
    rpc::periodically(scanner, "RPC activity scanner", 3);
    rpc::periodically(checker, "RPC packet checker", 2);
    rpc::stop_periodic(scanner);
    EXPECT_FALSE(rpc::periodic_running(scanner));
    clock::advance(6);
    rpc::loop_turn(-1, 0);
    EXPECT_EQ(scanner_runs, 0);
    EXPECT_EQ(checker_runs, 1);

    // The entry is reused; rpc_max_periodic timers fit, a second registration keeps its entry.
    void (*others[])() = {[] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
    static_assert(std::size(others) + 2 == rpc_max_periodic);
    for (auto f : others) rpc::periodically(f, "other", 1);
    rpc::periodically(scanner, "RPC activity scanner", 3);
    rpc::periodically(scanner, "RPC activity scanner", 3);
    EXPECT_DEATH(rpc::periodically(failing, "one too many", 1), "too many periodic tasks");
    rpc::stop_periodic(checker);
    rpc::stop_periodic(scanner);
    for (auto f : others) rpc::stop_periodic(f);
    const std::int64_t before = elapsed_ms();
    rpc::loop_turn(-1, -1);  // no timer left to wake for
    EXPECT_EQ(elapsed_ms(), before);
}

TEST_F(Loop, NoTimerRunsWhileFaultsAreInhibitedAndFaultsPassOn)
{
    rpc::periodically(scanner, "RPC activity scanner", 3);
    clock::advance(3);
    {
        rpc_lock_guard lock;
        // Due, but not run under the lock, nor cutting the turn's own wait short.
        rpc::loop_turn(-1, 500);
        EXPECT_EQ(scanner_runs, 0);
        EXPECT_EQ(elapsed_ms(), 3500);
        lock.unlock();
    }
    rpc::loop_turn(-1, 0);
    EXPECT_EQ(scanner_runs, 1);

    rpc::periodically(failing, "failing", 1);
    clock::advance(1);
    EXPECT_EQ(pfm::catch_faults([] { rpc::loop_turn(-1, 0); }), rpc_comm_failure);
    // The failed timer was rescheduled before it ran: the next turn waits a second for it.
    EXPECT_EQ(pfm::catch_faults([] { rpc::loop_turn(-1, -1); }), rpc_comm_failure);
    EXPECT_EQ(elapsed_ms(), 5500);
}

// A pipe whose read end a handler drains and records.
struct pipe_end {
    int fds[2] = {-1, -1};
    pipe_end() { EXPECT_EQ(pipe(fds), 0); }
    ~pipe_end()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void poke() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

std::vector<int> calls;
int removed_by_handler = -1;

void drain(int fd, void* data)
{
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    calls.push_back(*static_cast<int*>(data));
    if (removed_by_handler >= 0) rpc::loop_remove_file(removed_by_handler);
}

TEST_F(Loop, HandlersOfReadableDescriptorsAreCalledWithTheirData)
{
    calls.clear();
    removed_by_handler = -1;
    pipe_end a, b, own;
    int one = 1, two = 2;
    status_t st;
    rpc::loop_add_file(a.fds[0], drain, &one, st);
    EXPECT_EQ(st, status_ok);
    rpc::loop_add_file(b.fds[0], drain, &two, st);
    b.poke();
    own.poke();
    EXPECT_TRUE(rpc::loop_turn(own.fds[0], -1));  // the caller's own: watched, not handled
    EXPECT_EQ(calls, std::vector<int>{2});
    char byte;
    EXPECT_EQ(read(own.fds[0], &byte, 1), 1);
    EXPECT_FALSE(rpc::loop_turn(own.fds[0], 0));

    // A handler that removes another: the other is not called, even though it was readable.
    calls.clear();
    removed_by_handler = b.fds[0];
    a.poke();
    b.poke();
    rpc::loop_turn(-1, 0);
    EXPECT_EQ(calls, std::vector<int>{1});
    removed_by_handler = -1;
    rpc::loop_turn(-1, 0);
    EXPECT_EQ(calls, std::vector<int>{1});

    // Waiting for one descriptor alone calls no handler and runs no timer.
    rpc::periodically(checker, "RPC packet checker", 1);
    a.poke();
    EXPECT_FALSE(rpc::loop_wait(own.fds[0], 1500));
    EXPECT_EQ(elapsed_ms(), 1500);
    EXPECT_EQ(calls, std::vector<int>{1});
    EXPECT_EQ(checker_runs, 0);

    // Replacing a handler keeps its place; a full table refuses another.
    rpc::loop_add_file(a.fds[0], drain, &two, st);
    rpc::loop_turn(-1, 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    for (int fd = 1000; fd < 1000 + rpc_loop_max_files - 1; ++fd)
        rpc::loop_add_file(fd, drain, &one, st);
    EXPECT_EQ(st, status_ok);
    rpc::loop_add_file(999, drain, &one, st);
    EXPECT_EQ(st, rpc_too_many_sockets);
}

}  // namespace
}  // namespace tally
