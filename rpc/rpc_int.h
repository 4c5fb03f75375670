// Internals shared by the receive loop (rpc_lsn.cc), the activities (rpc_server.cc), the
// client side (rpc_client.cc) and the management interfaces (rpc_mgmt.cc).  Not for use
// outside the runtime.
#pragma once

#include <cstdint>

#include "rpc/rpc_if.h"

namespace tally {

// --- the receive loop (rpc_lsn.cc) ----------------------------------------------------------
// The packet checker: while a call executes, serves the server sockets except requests.
void rpc___check_for_pkts();
bool rpc___fault_mode();

// --- activities (rpc_server.cc) --------------------------------------------------------------
// Handlers of the packets a server receives; the header is in local order, the lock held.
void rpc___do_request(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                      std::uint32_t from_len);
void rpc___do_ping(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void rpc___do_ack(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void rpc___do_quit(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void rpc___do_fack(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
// True while a call executes or a who-are-you call-back is out: the loop must not start
// another call then.
bool rpc___server_busy();
void rpc___scan_activities();
void rpc___reset_activities();

// Sends a packet of type `ptype` and empty body built from `hdr`, to `to`.
void rpc___send_empty(int socket, const rpc_pkt_hdr_t& hdr, std::uint8_t ptype,
                      const socket_addr_t& to, std::uint32_t to_len);

// --- management and conversation (rpc_mgmt.cc) ----------------------------------------------
void rpc___register_rrpc();
void rpc___register_conv();
void rpc___reset_mgmt();

}  // namespace tally
