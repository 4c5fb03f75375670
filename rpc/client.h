// The client side of the runtime: send-and-await-reply through a binding handle
// (rpc/handle.h).
//
// A stub marshals its arguments into a request packet and calls rpc::sar, which sends the
// request (in blasts of fragments when it is large), waits with growing time-outs, pings a
// silent server, collects the response and acknowledges it.  A failed call raises its
// status as a fault after sending "quit" to the server; the stubs of rpc/idl.h turn it into
// the operation's status result where it has one.
#pragma once

#include <cstdint>

#include "rpc/handle.h"
#include "rpc/interface.h"

namespace tally {

// rpc::sar options.
constexpr unsigned rpc_call_broadcast = 0x01;  // clear the binding first: broadcast
constexpr unsigned rpc_call_idempotent = 0x02;
constexpr unsigned rpc_call_maybe = 0x04;

constexpr int rpc_max_client_sockets = 64;
constexpr int rpc_max_acks_owed = 32;

namespace rpc {
// On: each response is acknowledged at once instead of by the periodic acknowledger.
void set_async_ack(bool on);

// Send and await reply: `request` holds the header space and request.hdr.len bytes of body;
// `reply` receives the response (its header carries the sender's data representation).
// Options: rpc_call_*.  Failures are raised as faults.
void sar(handle_t h, unsigned options, const rpc_if_spec_t& ifspec, std::uint16_t opnum,
         const rpc_pkt_t& request, rpc_pkt_t& reply);

// Test hook: handles are not touched; sockets closed, tables empty, sequence 0.
void reset_client();
}  // namespace rpc

}  // namespace tally
