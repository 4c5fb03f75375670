// Where the runtime's parts reach across to each other.  A client waiting for a reply hands
// the call-backs it receives to the server side (the server side sends its own who-are-you
// call-backs from its server sockets, server.cc); both sides register the runtime's own
// interfaces when they start.  Declared here, below them all, so that the client side
// (client.cc) and the server side (server.cc, listen.cc) never include each other.  Not
// for use outside the runtime.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "rpc/packet.h"
#include "rpc/socket.h"

namespace tally {

namespace rpc::detail {
// --- the receive loop (listen.cc) ---------------------------------------------------------
// Serves a request or ping that a call's socket received for this process's server side: a
// call-back to the calling activity, or a who-are-you.
void serve_callback(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
// The packet checker (a timer; tests also run it by hand): while a call executes, serves
// the server sockets except requests.
void check_for_pkts();

// --- the runtime's own interfaces (management.cc) ----------------------------------------------
// Registers the conversation interface (once per process: on its first call) and the
// management interface (on the first rpc::listen).
void register_conv();
void register_rrpc();
void reset_mgmt();
}  // namespace rpc::detail

}  // namespace tally
