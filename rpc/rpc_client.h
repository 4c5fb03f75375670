// The client side of the runtime: handles, bindings and send-and-await-reply.
//
// A stub marshals its arguments into a request packet and calls rpc__sar, which sends the
// request (in blasts of fragments when it is large), waits with growing time-outs, pings a
// silent server, collects the response and acknowledges it.  A failed call raises its
// status as a fault after sending "quit" to the server; the stubs of rpc/idl.h turn it into
// the operation's status result where it has one.
#pragma once

#include <cstdint>

#include "rpc/rpc_if.h"

namespace tally {

// rpc__sar options.
constexpr unsigned rpc_call_broadcast = 0x01;  // clear the binding first: broadcast
constexpr unsigned rpc_call_idempotent = 0x02;
constexpr unsigned rpc_call_maybe = 0x04;

constexpr int rpc_max_client_sockets = 64;
constexpr int rpc_max_calls_in_progress = 32;
constexpr int rpc_max_acks_owed = 32;

handle_t rpc__alloc_handle(const uuid_t& object, std::uint32_t family, status_t& status);
// Allocates and binds in one step; null (and the status) on failure.
handle_t rpc__bind(const uuid_t& object, const socket_addr_t& addr, std::uint32_t addr_len,
                   status_t& status);
void rpc__set_binding(handle_t h, const socket_addr_t& addr, std::uint32_t addr_len,
                      status_t& status);
// Forgets the server: no port, no boot time, no hints.  The next call goes to the
// interface's well-known port or the location broker's forwarding port.
void rpc__clear_server_binding(handle_t h, status_t& status);
// As above, and unbound: the next call is a broadcast.
void rpc__clear_binding(handle_t h, status_t& status);
// The bound address (for a server-side handle: the caller's); rpc_unbound_handle when none.
void rpc__inq_binding(handle_t h, socket_addr_t& addr, std::uint32_t& addr_len, status_t& status);
void rpc__inq_object_client(handle_t h, uuid_t& object, status_t& status);
bool rpc__set_short_timeout(handle_t h, bool on, status_t& status);
// On: each response is acknowledged at once instead of by the periodic acknowledger.
void rpc__set_async_ack(bool on);
handle_t rpc__dup_handle(handle_t h, status_t& status);
void rpc__free_handle(handle_t h, status_t& status);

// Send and await reply: `request` holds the header space and request.hdr.len bytes of body;
// `reply` receives the response (its header carries the sender's data representation).
// Options: rpc_call_*.  Failures are raised as faults.
void rpc__sar(handle_t h, unsigned options, const rpc_if_spec_t& ifspec, std::uint16_t opnum,
              const rpc_pkt_t& request, rpc_pkt_t& reply);

// This process's activity (made on first use, and again after a fork).
const uuid_t& rpc__get_my_activity();

// The conversation manager's view of the calls in progress: the sequence number of this
// process's call for `actuid`, recording the server's boot time when it is the first.
// rpc_not_in_call when no such call is in progress, rpc_you_crashed when the call recorded
// another boot time.
void rpc__who_are_you(const uuid_t& actuid, std::uint32_t server_boot, std::uint32_t& seq,
                      status_t& status);

// Test hook: handles are not touched; sockets closed, tables empty, sequence 0.
void rpc__reset_client();

}  // namespace tally
