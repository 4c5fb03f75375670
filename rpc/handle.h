// Binding handles: a client's handle names an object and, once bound, a server address; the
// handle of a call being served (made by the server side for each call it executes) names the
// caller, and gives a manager the caller's address, the call's object, and client handles
// bound to the caller for call-backs.  The client side calls through handles (rpc::sar); the
// server side makes and reads them.
#pragma once

#include <cstdint>

#include "rpc/interface.h"

namespace tally {

namespace rpc {
handle_t alloc_handle(const uuid_t& object, std::uint32_t family, status_t& status);
// Allocates and binds in one step; null (and the status) on failure.
handle_t bind(const uuid_t& object, const socket_addr_t& addr, std::uint32_t addr_len,
              status_t& status);
void set_binding(handle_t h, const socket_addr_t& addr, std::uint32_t addr_len, status_t& status);
// Forgets the server: no port, no boot time, no hints.  The next call goes to the
// interface's well-known port or the location broker's forwarding port.
void clear_server_binding(handle_t h, status_t& status);
// As above, and unbound: the next call is a broadcast.
void clear_binding(handle_t h, status_t& status);
// The bound address (for a server-side handle: the caller's); rpc_unbound_handle when none.
void inq_binding(handle_t h, socket_addr_t& addr, std::uint32_t& addr_len, status_t& status);
bool set_short_timeout(handle_t h, bool on, status_t& status);
// Bounds every later call through the handle: after `ms` milliseconds (0: no bound beyond the
// protocol's attempts and pings) the call ends with "communications failure", whatever the
// server does.  Returns the previous bound.
std::uint32_t set_call_limit(handle_t h, std::uint32_t ms, status_t& status);
void free_handle(handle_t h, status_t& status);

// --- the call being served -----------------------------------------------------------------
// A server-side handle lives while its call executes; rpc_invalid_handle for any other.
void get_callers_addr(handle_t h, socket_addr_t& addr, std::uint32_t& addr_len, status_t& status);
// A client handle bound to the current caller, for a call-back: the caller's activity and
// the call's next proxy sequence number.  The caller frees the handle.
handle_t server_to_client_handle(handle_t h, uuid_t& actuid, std::uint32_t& seq, status_t& status);
// A call-back's response named a later sequence: the next call-back goes beyond it.
void set_proxy_seq(handle_t h, std::uint32_t seq);
}  // namespace rpc

}  // namespace tally
