// This process as a caller: its activity, the sequence numbers of its calls, and the calls in
// progress that a server may ask about in a who-are-you call-back.  The client side enters
// its calls here; the conversation manager, and the server side when the caller is this very
// process, answer from it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"

namespace tally {

constexpr int rpc_max_calls_in_progress = 32;

namespace rpc {
// This process's activity (made on first use, and again after a fork).
const uuid_t& get_my_activity();

// The conversation manager's view of the calls in progress: the sequence number of this
// process's call for `actuid`, recording the server's boot time when it is the first.
// rpc_not_in_call when no such call is in progress, rpc_you_crashed when the call recorded
// another boot time.
void who_are_you(const uuid_t& actuid, std::uint32_t server_boot, std::uint32_t& seq,
                 status_t& status);
}  // namespace rpc

namespace rpc::detail {
// --- for the client side -------------------------------------------------------------------
// The process ID, read once and again in a child after fork: asked on every call.
pid_t my_pid();
// The sequence number of the process's next call.
std::uint32_t next_seq();
// A response named a later sequence: the next call goes beyond it.
void raise_seq(std::uint32_t seq);
// Enters a call in progress; returns its slot.  All slots busy is a fatal program error.
int enter_call(const uuid_t& actuid, std::uint32_t seq);
void leave_call(int slot);

// Test hook: sequence 0, no call in progress, a new activity on next use.
void reset_calls();
}  // namespace rpc::detail

}  // namespace tally
