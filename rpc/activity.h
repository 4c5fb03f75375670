// Server activities (server.cc) as the dispatcher (listen.cc) and the loop's timers see
// them.  Not for use outside the runtime.
#pragma once

#include <cstdint>

#include "rpc/packet.h"
#include "rpc/socket.h"

namespace tally {

namespace rpc::detail {
// Handlers of the packets a server receives, the header in local order.
void do_request(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void do_ping(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void do_ack(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void do_quit(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
void do_fack(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);

// An answer to a who-are-you call-back of the server side: a response, fault or reject
// addressed to this process's own activity.  Matched by sequence and sender; anything else
// is dropped.
bool is_callback_answer(const rpc_pkt_hdr_t& h);
void do_callback_answer(rpc_pkt_t& pkt, const socket_addr_t& from);

// The call-back timer (every second while call-backs are out): sends each again, and drops
// the request of a caller that has not answered in time.
void time_callbacks();

// True while a call executes: the loop must not start another call then.
bool server_busy();

// The activity scanner (a timer): ages every activity, or is postponed while a call executes.
void scan_activities();

// Test hook: every activity freed, fault mode off.
void reset_activities();
}  // namespace rpc::detail

}  // namespace tally
