// Periodic tasks of the runtime (the activity scanner, the packet checker, the reply
// acknowledger): timers of the one event loop.  The loop waits (pfm__poll) no longer than
// rpc__periodic_timeout_ms() and then calls rpc__run_periodic(); the client's wait for a
// reply does the same.  Time is clock__now(), so tests move it instead of sleeping.
#pragma once

#include <poll.h>

#include <cstdint>

namespace tally {

using rpc_periodic_fn = void (*)();

constexpr int rpc_max_periodic = 5;

// Registers `function` to run every interval_seconds, first at now + interval.  A function
// already registered keeps its entry.  More than five tasks is a fatal program error (the
// runtime registers at most three).
void rpc__periodically(rpc_periodic_fn function, const char* name, std::uint32_t interval_seconds);
// Frees the function's entry for reuse.
void rpc__stop_periodic(rpc_periodic_fn function);
bool rpc__periodic_running(rpc_periodic_fn function);

// Milliseconds until the next task is due: 0 when one is due now, -1 when there is none.
int rpc__periodic_timeout_ms();
// Runs every task whose time has come, each after moving its due time to now + interval.
// Does nothing while faults are inhibited (the runtime is inside rpc__lock): the loop comes
// back to it.  A fault raised by a task passes on to the caller.
void rpc__run_periodic();

// The blocking wait of the runtime's loops (the receive loop and the client's wait for a
// reply): pfm__poll, so that a terminating signal during it becomes a fault.
int rpc__loop_poll(pollfd* fds, nfds_t count, int timeout_ms);

// Test hook: in virtual time a wait that finds nothing ready moves the (frozen) clock to its
// end at once instead of sleeping, so that time-outs of seconds take none.  Only sound when
// every peer of the test runs in the process (nothing can arrive while it would sleep).
void rpc__set_virtual_time(bool on);

// Test hook: forgets every task, and leaves virtual time.
void rpc__reset_periodic();

}  // namespace tally
