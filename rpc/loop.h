// The runtime's event loop: one thread, one blocking wait, file handlers and timers.  It
// knows descriptors, callbacks and time, and nothing of packets.
//
// - A file handler is a descriptor, a function and a pointer for it: a turn calls
//   proc(fd, data) when the descriptor is readable.  The receive loop's server sockets are
//   file handlers.
// - A timer is a periodic task: a function run every so many seconds (the activity scanner
//   every 3 s, the packet checker every 2 s, the client's reply acknowledger every 3 s, and while
//   who-are-you call-backs are out the call-back timer every second).
//   Timers never run while faults are inhibited (inside pfm::lock): the loop comes back to
//   them at a later turn.
// - A turn waits once (pfm::poll: a terminating signal that arrives before or during the
//   wait becomes a fault there, unless faults are inhibited), no longer than the next timer
//   is due; then it runs the due timers and calls the handlers of the readable descriptors.
//   rpc::listen turns it until shutdown.  A client waiting for a reply turns it too, with its
//   call socket as the turn's own descriptor (watched for the caller, not handled), so that
//   the server sockets and the timers are served while it waits.
//
// Handlers and timers may come and go at any time, also from inside a handler or a timer: a
// turn looks up the handler of each readable descriptor when it gets to it.  Time is
// clock::now(), so tests move it instead of sleeping.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace tally {

// --- file handlers -------------------------------------------------------------------------
using rpc_file_proc = void (*)(int fd, void* data);

// Room for the server sockets and for every socket of the client's pool.
constexpr int rpc_loop_max_files = 72;

namespace rpc {
// Adds the handler of `fd`, or replaces the one it has; rpc_too_many_sockets when the table
// is full.
void loop_add_file(int fd, rpc_file_proc proc, void* data, status_t& status);
void loop_remove_file(int fd);
}  // namespace rpc

// --- timers --------------------------------------------------------------------------------
using rpc_periodic_fn = void (*)();

constexpr int rpc_max_periodic = 8;

namespace rpc {
// Registers `function` to run every interval_seconds, first at now + interval.  A function
// already registered keeps its entry.  More than rpc_max_periodic tasks is a fatal program
// error (the runtime registers at most four, a server two of its own).
void periodically(rpc_periodic_fn function, const char* name, std::uint32_t interval_seconds);
// Frees the function's entry for reuse.
void stop_periodic(rpc_periodic_fn function);
bool periodic_running(rpc_periodic_fn function);

// --- turning -------------------------------------------------------------------------------
// One turn: waits until a handled descriptor or `own_fd` (-1: none) is readable, the next
// timer is due, or timeout_ms (-1: no limit but the timers) has passed; runs every due timer,
// each after moving its due time to now + interval (a fault raised by one passes on); calls
// the handlers of the readable descriptors.  own_fd's poll events (0: not ready), so that its
// owner can tell an error waiting (POLLERR) from a datagram without asking the socket.
short loop_turn(int own_fd, int timeout_ms);

// Waits for `fd` alone, at most timeout_ms: no timers, no handlers.  True when it is readable.
bool loop_wait(int fd, int timeout_ms);

// Test hook: in virtual time a wait that finds nothing ready moves the (frozen) clock to its
// end at once instead of sleeping, so that time-outs of seconds take none.  Only sound when
// every peer of the test runs in the process (nothing can arrive while it would sleep).
void set_virtual_time(bool on);

// Test hook: forgets every handler and timer, and leaves virtual time.
void reset_loop();
}  // namespace rpc

}  // namespace tally
