// The server side of the runtime: sockets, registration (rpc/registry.h), the receive loop
// and its dispatch, and the activities that execute each call once (listen.cc,
// server.cc).
//
// Everything runs on the process's one thread.  rpc::listen turns the event loop
// (rpc/loop.h), in which each server socket is a file handler and the activity scanner and
// the packet checker are timers.  A client call made meanwhile (rpc::sar) turns the same loop
// while it waits, so pings, acknowledgements and call-backs are answered during it.  A
// manager learns about the call it serves through its handle (rpc/handle.h).
//
// The packet path takes no lock: on this one thread a terminating signal becomes a fault
// only at the loop's wait (pfm::poll), and timers run only at a turn of the loop, so
// nothing interrupts a table change.  Registrations and the timers still hold pfm::lock,
// and a manager may hold it around work of its own: the loop's timers then wait.
#pragma once

#include <cstdint>

#include "rpc/handle.h"
#include "rpc/interface.h"
#include "rpc/registry.h"

namespace tally {

constexpr int rpc_max_server_sockets = 5;
constexpr int rpc_max_activities = 128;

namespace rpc {
// --- sockets -------------------------------------------------------------------------------
// Opens a server socket of `family` on any free port, the interface's well-known port, or a
// given port, and returns its address with this host's network address filled in.
void use_family(std::uint32_t family, socket_addr_t& addr, std::uint32_t& addr_len,
                status_t& status);
void use_family_wk(std::uint32_t family, const rpc_if_spec_t& ifspec, socket_addr_t& addr,
                   std::uint32_t& addr_len, status_t& status);
void use_family_and_port(std::uint32_t family, std::uint16_t port, socket_addr_t& addr,
                         std::uint32_t& addr_len, status_t& status);

// --- the receive loop ----------------------------------------------------------------------
// On its first call registers the management interface and starts the activity scanner and
// the packet checker; then serves until rpc::shutdown (returns with status 0) or a fault
// (passed on to the caller).  The call limit is not used.
void listen(std::uint32_t call_limit, status_t& status);
// Ends the receive loop after the packet in hand.
void shutdown(status_t& status);

// For a caller that runs a loop of its own: receive one packet from a server socket, and
// dispatch a received one.  rpc::listen_recv gives rpc_rcv::nothing when none is waiting.
rpc_rcv listen_recv(int socket, rpc_pkt_t& pkt, socket_addr_t& from, std::uint32_t& from_len,
                    status_t& status);
void listen_dispatch(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len,
                     status_t& status);

// Turns the packet header into a "reject" carrying `status` and sends it to `to`.
void send_rejection(int socket, status_t status, rpc_pkt_t& pkt, const socket_addr_t& to,
                    std::uint32_t to_len);

// Lets the client's wait also serve requests arriving on the server sockets while no call
// is executing.  rpc::listen turns it on while it runs; a program that makes calls from a
// loop of its own between turns of the server (a test driving both ends) turns it on itself,
// which also starts what rpc::listen starts on its first call.
// Otherwise requests that arrive during a call are dropped, and their senders retransmit.
void set_serve_while_calling(bool on);
}  // namespace rpc

// Remote shutdown through the management interface: off at start.  When allowed, a check
// function (optional) decides each request.
using rpc_shutdown_check_fn = bool (*)(handle_t h, status_t& status);
namespace rpc {
void allow_remote_shutdown(bool allow, rpc_shutdown_check_fn check, status_t& status);

// The server's boot time (0 until the first packet arrived).
std::uint32_t server_boot_time();

// Test hook: every socket closed, every table empty, boot time forgotten.
void reset_server();
}  // namespace rpc

}  // namespace tally
