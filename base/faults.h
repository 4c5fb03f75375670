// The process fault manager.
//
// A fault is a status that cannot be returned through a status argument: pfm::signal throws
// it, and it unwinds to the innermost cleanup handler.  A cleanup handler is a
// `cleanup_handler` object that a frame establishes at the top of a `try` block; the matching
// `catch (const fault&)` is its fault path, entered with faults inhibited (the count the
// handler was established with, plus one) and obliged to enable them again.  What the frame
// owns is released by destructors as the fault unwinds.
//
// Interrupt, quit, hang-up and termination signals are only recorded by their handler and
// raised as faults at safe points: when a blocking wait (pfm::poll) is interrupted, and when
// faults are enabled again.  Inhibiting faults blocks those signals (and SIGCHLD), counted.
// Program-error signals cannot be continued from: they end the process at once.
#pragma once

#include <poll.h>

#include <cstdint>
#include <utility>

#include "base/status.h"

namespace tally {

// What pfm::signal throws.  Deliberately not a std::exception: only a fault path catches it.
struct fault {
    status_t status;
};

// pfm::init flag: install the fault handler for the process signals.
constexpr unsigned pfm_init_signal_handlers = 0x01;

namespace pfm {
void init(unsigned flags);

// Raises `status` to the innermost cleanup handler; without one, a non-zero status ends the
// process with a two-line message on standard error and exit code -1, and status 0 ends it
// with exit code 0.
[[noreturn]] void signal(status_t status);
}  // namespace pfm

namespace pgm {
// Raises status 0: every handler's fault path runs, then the process exits with code 0.
[[noreturn]] void exit();
}  // namespace pgm

namespace pfm {
void inhibit_faults();
void enable_faults();
inline void inhibit() { pfm::inhibit_faults(); }
inline void enable() { pfm::enable_faults(); }
// The runtime's lock: faults inhibited, so that a terminating signal is held back until it is
// released, and the event loop's timers wait (registrations, the timers themselves, and any
// manager's work that must not be cut short hold it).
inline void lock() { pfm::inhibit_faults(); }

std::int32_t fault_inh_count();

// True for the faults that mean "stop the process": interrupt, quit and stop.
bool termination_fault(status_t status);

// Safe point: raises a recorded terminating signal as a fault when faults are enabled.
void check_signals();

// The blocking wait of every loop of the process: poll(2), with a terminating signal that
// arrives before or during the wait raised as a fault (unless faults are inhibited, in which
// case the signal stays held back and the wait goes on).  The signal handler also wakes the
// wait through a pipe of its own, so none slips in between the look and the wait.
int poll(pollfd* fds, nfds_t count, int timeout_ms);
}  // namespace pfm

// A cleanup record.  Establishing pushes it with the current inhibit count; it is released
// by the frame that established it, explicitly or by its destructor.
class cleanup_handler {
public:
    cleanup_handler();
    ~cleanup_handler();
    cleanup_handler(const cleanup_handler&) = delete;
    cleanup_handler& operator=(const cleanup_handler&) = delete;

    // Pops the record; refused with pfm_bad_rls_order when it is not the innermost one.
    status_t release();
    // After a fault was handled: pushes the record again and enables faults, so that the
    // handler stays in force (for loops that serve on after a fault).
    void reset();

private:
    friend void pfm::signal(status_t);
    cleanup_handler* outer_ = nullptr;
    std::int32_t inhibit_count_ = 0;
    bool established_ = false;
};

namespace pfm {
// Runs body under a cleanup handler of its own.  Returns 0, or the status of a fault that
// reached the handler, with faults enabled again; what body owned was released on the way.
template <class Body>
status_t catch_all(Body&& body)
{
    try {
        cleanup_handler handler;
        std::forward<Body>(body)();
        return status_ok;
    } catch (const fault& f) {
        pfm::enable_faults();
        return f.status;
    }
}
// The same, except that a terminating signal's fault is no status to report: it passes on to
// the next handler, so that no call made on the way (a probe, a lookup) can swallow the
// order to stop.  Only the frames that must answer before they stop (the runtime serving a
// call) use pfm::catch_all.
template <class Body>
status_t catch_faults(Body&& body)
{
    const status_t status = pfm::catch_all(std::forward<Body>(body));
    if (pfm::termination_fault(status)) pfm::signal(status);
    return status;
}
}  // namespace pfm

// Holds the runtime's lock for a scope.  unlock() ends it where the scope's work is done: it
// enables faults, and so is a safe point at which a terminating signal held back meanwhile
// is raised.  A guard not unlocked (a return before the end, or a fault unwinding the scope)
// is released by its destructor, which never raises: it only restores the count, and a
// held-back signal waits for the next safe point (the loop's wait, or the next enable).  A
// fault that unwinds the scope has already set the count for its handler, which covers this
// lock, so the guard then leaves the count alone.
class rpc_lock_guard {
public:
    rpc_lock_guard();
    ~rpc_lock_guard();
    rpc_lock_guard(const rpc_lock_guard&) = delete;
    rpc_lock_guard& operator=(const rpc_lock_guard&) = delete;

    // Enables faults: may raise a held-back terminating signal.
    void unlock();

private:
    int exceptions_at_entry_;
    bool locked_ = true;
};

namespace pfm {
// Test hook: no handlers, count 0, signal mask and dispositions as before pfm::init.
void reset();
}  // namespace pfm

}  // namespace tally
