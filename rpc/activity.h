// Server activities (rpc_server.cc) as the dispatcher (rpc_lsn.cc) and the loop's timers see
// them.  Not for use outside the runtime.
#pragma once

#include <cstdint>

#include "rpc/pkt.h"
#include "rpc/socket.h"

namespace tally {

// Handlers of the packets a server receives, the header in local order.
void rpc___do_request(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                      std::uint32_t from_len);
void rpc___do_ping(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void rpc___do_ack(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void rpc___do_quit(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void rpc___do_fack(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);

// True while a call executes or a who-are-you call-back is out: the loop must not start
// another call then.
bool rpc___server_busy();

// The activity scanner (a timer): ages every activity, or is postponed while a call executes.
void rpc___scan_activities();

// Test hook: every activity freed, fault mode off.
void rpc___reset_activities();

}  // namespace tally
