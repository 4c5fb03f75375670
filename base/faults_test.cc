/*
 * Exercises the fault manager through its public calls: where a fault lands and the inhibit count
 * on its fault path, and the order in which cleanup records may be released. It also covers lock
 * guards unwound by a fault, and terminating signals held back until a safe point. Death tests
 * cover exiting with and without handlers. The tests that need signal handlers call pfm::init
 * themselves.
 */
#include "base/faults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace tally {
namespace {

class FaultManager : public ::testing::Test {
protected:
    // Resetting before and after each test means every test starts with no records, count 0 and
    // the original dispositions.
    void SetUp() override { pfm::reset(); }
    void TearDown() override { pfm::reset(); }
};

TEST_F(FaultManager, FaultReachesInnermostHandlerWithFaultsInhibited)
{
    int outer_count = -1, inner_count = -1;
    status_t outer = pfm::catch_faults([&] {
        pfm::inhibit();  // the inner handler is established at count 1
        try {
            cleanup_handler inner;
            pfm::inhibit();
            pfm::inhibit();
            // The count is 3 here, but the fault sets it to the inner record's 1 plus one. The two
            // enables then bring it back to 0 before ls_bad_io reaches the catch_faults record.
            pfm::signal(ls_not_enough_licenses);
        } catch (const fault& f) {
            inner_count = pfm::fault_inh_count();  // established at 1, so 2 on the fault path
            EXPECT_EQ(f.status, ls_not_enough_licenses);
            pfm::enable();
        }
        pfm::enable();
        outer_count = pfm::fault_inh_count();
        pfm::signal(ls_bad_io);
    });
    EXPECT_EQ(inner_count, 2);
    EXPECT_EQ(outer_count, 0);
    EXPECT_EQ(outer, ls_bad_io);
    EXPECT_EQ(pfm::fault_inh_count(), 0);
}

TEST_F(FaultManager, ReleasingOutOfOrderIsRefused)
{
    cleanup_handler outer;
    cleanup_handler inner;
    // The outer record is refused because inner, pushed later, is still the innermost.
    EXPECT_EQ(outer.release(), pfm_bad_rls_order);
    EXPECT_EQ(inner.release(), status_ok);
    EXPECT_EQ(outer.release(), status_ok);
    EXPECT_EQ(outer.release(), pfm_bad_rls_order);  // already released
}

TEST_F(FaultManager, ResetKeepsTheHandlerInForce)
{
    cleanup_handler handler;
    int faults = 0;
    for (int i = 0; i < 3; ++i) {
        try {
            pfm::signal(rpc_comm_failure);
        } catch (const fault&) {
            ++faults;
            // The fault popped the record, so reset must push it again. Without reset, the next
            // signal would find no handler and would end the process.
            handler.reset();
        }
    }
    EXPECT_EQ(faults, 3);
    EXPECT_EQ(pfm::fault_inh_count(), 0);
    EXPECT_EQ(handler.release(), status_ok);
}

TEST_F(FaultManager, LockGuardsUnwoundByAFaultLeaveTheCountToTheHandler)
{
    status_t st = pfm::catch_faults([] {
        rpc_lock_guard a;
        rpc_lock_guard b;
        // Two guards make the count 2, and the fault then sets it to 1 for the catch_all record.
        // Both guard destructors see the unwinding and leave the count alone, so the single enable
        // of the fault path brings it to 0.
        pfm::signal(rpc_proto_error);
    });
    EXPECT_EQ(st, rpc_proto_error);
    EXPECT_EQ(pfm::fault_inh_count(), 0);

    {
        rpc_lock_guard a;
        EXPECT_EQ(pfm::fault_inh_count(), 1);
    }
    EXPECT_EQ(pfm::fault_inh_count(), 0);
}

// unlock() is the safe point of a guarded scope; a guard left without it never raises, and
// the held-back signal waits for the next safe point.
TEST_F(FaultManager, AnInterruptHeldBackByALockGuardIsRaisedAtASafePoint)
{
    pfm::init(pfm_init_signal_handlers);
    bool past_unlock = false;
    status_t st = pfm::catch_all([&] {
        rpc_lock_guard lock;
        // SIGINT is blocked while the lock is held. unlock unblocks it, the handler records it,
        // and check_signals raises it before unlock returns.
        raise(SIGINT);
        lock.unlock();
        past_unlock = true;
    });
    EXPECT_EQ(st, fault_interrupt);
    EXPECT_FALSE(past_unlock);
    EXPECT_EQ(pfm::fault_inh_count(), 0);

    bool past_scope = false;
    st = pfm::catch_all([&] {
        {
            rpc_lock_guard lock;
            raise(SIGINT);
        }  // left early: the count goes back, nothing is raised
        past_scope = true;
        EXPECT_EQ(pfm::fault_inh_count(), 0);
        pollfd none{-1, 0, 0};
        pfm::poll(&none, 1, 10000);
        ADD_FAILURE() << "the wait did not raise the held-back interrupt";
    });
    EXPECT_TRUE(past_scope);
    EXPECT_EQ(st, fault_interrupt);
}

TEST_F(FaultManager, InterruptHeldBackWhileInhibitedIsDeliveredOnEnable)
{
    pfm::init(pfm_init_signal_handlers);
    bool ran_on = false;
    status_t st = pfm::catch_all([&] {
        pfm::inhibit();
        pfm::inhibit();
        raise(SIGINT);
        // This enable leaves the count at 1, so no check is made; the enable that reaches 0 raises
        // the signal.
        pfm::enable();
        ran_on = true;  // still held back at count 1
        pfm::enable();  // delivered here
        ADD_FAILURE() << "enable returned";
    });
    EXPECT_TRUE(ran_on);
    EXPECT_EQ(st, fault_interrupt);
    EXPECT_TRUE(pfm::termination_fault(st));
}

TEST_F(FaultManager, SignalsBecomeFaultsAtTheBlockingWait)
{
    pfm::init(pfm_init_signal_handlers);
    struct case_ {
        int sig;
        status_t expected;
    };
    for (auto c : {case_{SIGTERM, fault_interrupt}, case_{SIGHUP, fault_interrupt},
                   case_{SIGQUIT, fault_quit}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t parent = getpid();
        // After 100 ms the child signals the parent. No data is ever written to the pipe, so only
        // the signal can end the wait.
        pid_t child = fork();
        if (child == 0) {
            usleep(100 * 1000);
            kill(parent, c.sig);
            _exit(0);
        }
        status_t st = pfm::catch_all([&] {
            pollfd p{fds[0], POLLIN, 0};
            pfm::poll(&p, 1, 10000);
            ADD_FAILURE() << "wait ended without a fault";
        });
        // Reaps the child before the next case forks another.
        waitpid(child, nullptr, 0);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(st, c.expected) << "signal " << c.sig;
    }
}

// A call made on the way (a probe, a lookup) reports its failures as statuses, but an order
// to stop that arrives while it waits is no failure of the call: it reaches the outer handler.
TEST_F(FaultManager, AnInnerCatchPassesATerminatingSignalOn)
{
    pfm::init(pfm_init_signal_handlers);
    bool inner_returned = false;
    const status_t outer = pfm::catch_all([&] {
        // catch_faults sees fault_interrupt and signals it again, so the inner call never returns
        // and the outer catch_all gets the fault.
        const status_t inner = pfm::catch_faults([] {
            raise(SIGTERM);
            pollfd none{-1, 0, 0};
            pfm::poll(&none, 1, 10000);
        });
        inner_returned = true;
        EXPECT_EQ(inner, status_ok);
    });
    EXPECT_FALSE(inner_returned);
    EXPECT_EQ(outer, fault_interrupt);
    // A status that is not a termination fault is returned as usual.
    EXPECT_EQ(pfm::catch_faults([] { pfm::signal(rpc_comm_failure); }), rpc_comm_failure);
}

TEST_F(FaultManager, TerminationFaults)
{
    EXPECT_TRUE(pfm::termination_fault(fault_interrupt));
    EXPECT_TRUE(pfm::termination_fault(fault_quit));
    EXPECT_TRUE(pfm::termination_fault(fault_stop));
    EXPECT_FALSE(pfm::termination_fault(fault_odd_address));
    EXPECT_FALSE(pfm::termination_fault(status_ok));
}

using FaultManagerDeathTest = FaultManager;

TEST_F(FaultManagerDeathTest, ExitRunsEveryHandlerThenExitsZero)
{
    EXPECT_EXIT(
        {
            auto nest = [](auto&& inner, const char* name) {
                try {
                    cleanup_handler h;
                    inner();
                } catch (const fault& f) {
                    // Each fault path prints its name and status, enables faults and passes the
                    // status outward. The innermost path prints first, and after "a" no record
                    // remains, so status 0 exits with code 0.
                    std::fprintf(stderr, "%s:%x;", name, unsigned(f.status));
                    pfm::enable();
                    pfm::signal(f.status);
                }
            };
            nest([&] { nest([&] { nest([] { pgm::exit(); }, "c"); }, "b"); }, "a");
        },
        ::testing::ExitedWithCode(0), "^c:0;b:0;a:0;$");
}

TEST_F(FaultManagerDeathTest, FaultWithoutHandlerPrintsTwoLinesAndExitsMinusOne)
{
    // exit(-1) shows as exit code 255, since only the low eight bits of the status reach the
    // parent.
    EXPECT_EXIT(pfm::signal(ls_fatal_error), ::testing::ExitedWithCode(255),
                "^\\*\\*\\* Exiting: exception caught by PFM system cleanup handler\n"
                "\\*\\*\\* Fatal error - check error log \\(tally/server\\) \\[1d01001f\\]\n$");
}

TEST_F(FaultManagerDeathTest, EnablingMoreThanInhibitingIsFatal)
{
    // Enabling at count 0 fails the assertion and aborts.
    EXPECT_DEATH(pfm::enable(), "pfm__fault_inh_count > 0");
}

TEST_F(FaultManagerDeathTest, ProgramErrorSignalsEndTheProcessAtOnce)
{
    // The SIGSEGV handler writes its preformatted line, restores the default disposition and
    // raises the signal again, so the process dies of SIGSEGV without entering h.
    EXPECT_EXIT(
        {
            pfm::init(pfm_init_signal_handlers);
            cleanup_handler h;  // not entered: nothing may run after such a signal
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "\\*\\*\\* odd address error \\(OS/fault handler\\)");
}

}  // namespace
}  // namespace tally
