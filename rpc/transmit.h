// Sending and receiving packets: the checks every received datagram passes, the rules of
// every send, forwarding, the statistics, the lossy test mode, and the registries of packet
// encryption and authentication types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rpc/packet.h"
#include "rpc/socket.h"

namespace tally {

// --- statistics ----------------------------------------------------------------------------
struct rpc_stats_t {
    std::uint32_t calls_out = 0;
    std::uint32_t calls_in = 0;
    std::uint32_t pkts_sent = 0;
    std::uint32_t pkts_rcvd = 0;
    struct {
        std::uint32_t sent = 0;
        std::uint32_t rcvd = 0;
    } pstats[rpc_ptype_count];
    std::uint32_t frag_resends = 0;
    std::uint32_t dup_frags_rcvd = 0;
};
namespace rpc {
extern rpc_stats_t stats;

void dump_stats(std::FILE* stream);
}  // namespace rpc

// --- encryption and authentication registries ---------------------------------------------
constexpr unsigned rpc_max_encr_types = 256;

// A packet encryption context: its type number and the type's own state.
struct rpc_encr_ctx_t {
    std::uint8_t type = 0;
    void* state = nullptr;
};

struct rpc_encr_ops_t {
    std::size_t trailer_size = 0;
    // Before a datagram of `length` bytes goes out; writes trailer_size bytes at `trailer`.
    // A non-zero status is raised as a fault.
    void (*encrypt)(rpc_encr_ctx_t& ctx, std::uint8_t* datagram, std::size_t length,
                    std::uint32_t seq, std::uint8_t* trailer, status_t& status) = nullptr;
    // After a datagram arrives, before its header is checked; `length` excludes the trailer.
    // A non-zero status drops the packet.
    void (*decrypt)(std::uint8_t* datagram, std::size_t length, status_t& status) = nullptr;
    void (*release)(rpc_encr_ctx_t& ctx) = nullptr;
};

namespace rpc {
// Type numbers 0..255; 256 or more gives rpc_invalid_auth_type.
void register_encrtype(unsigned type, const rpc_encr_ops_t* ops, status_t& status);
const rpc_encr_ops_t* encrtype_ops(unsigned type);
}  // namespace rpc
   // null when none

namespace rpc {
// --- sending -------------------------------------------------------------------------------
// Sends a packet: labelled with this host's data representation and the context's
// encryption type, encrypted when there is a context, body length + 80 bytes (+ 24 when
// forwarded).  A failed send is retried once after the socket's pending error is cleared.
// True when the packet went out (or was dropped on purpose by the lossy mode).
bool sendto(int socket, const rpc_pkt_t& pkt, const socket_addr_t& to, std::uint32_t to_length,
            rpc_encr_ctx_t* encr = nullptr);

// Sends a packet of type `ptype` with an empty body, its header built from `hdr` (not
// forwarded), to `to`: the acknowledgements, pings, quits and answers of the protocol.
void send_empty(int socket, const rpc_pkt_hdr_t& hdr, std::uint8_t ptype, const socket_addr_t& to,
                std::uint32_t to_length);

// Passes on a received packet for its first sender: with the forwarding prefix in one
// datagram when the body fits beside it, else as a forwarding-information packet followed
// by the packet unchanged.
bool forward(int socket, const rpc_pkt_t& pkt, const socket_addr_t& sender,
             std::uint32_t sender_length, const socket_addr_t& to, std::uint32_t to_length);
}  // namespace rpc

// --- receiving -----------------------------------------------------------------------------
enum class rpc_rcv {
    nothing,      // no datagram (would block, interrupted, empty)
    ok,           // a checked packet
    dropped,      // failed a check; dropped silently
    bad_version,  // not protocol version 4: a server answers it with a "reject"
    failed,       // the receive itself failed (status rpc_cant_recv)
};

namespace rpc {
// The checks of one received datagram, in place: decryption by its encryption type, then
// the header (version, type, byte order, length).  Accepted packets are counted.
rpc_rcv check_datagram(std::uint8_t* data, std::size_t size, rpc_pkt_t& pkt);

// Receives one datagram from `socket` and checks it.
rpc_rcv recvfrom(int socket, rpc_pkt_t& pkt, socket_addr_t& from, std::uint32_t& from_length,
                 status_t& status);

// A client socket is told of ICMP errors for the datagrams it sends (IP_RECVERR), so that a
// call to a port or host that cannot be reached ends at once instead of after its time-outs.
void report_unreachable(int socket);
// Reads every error queued on the socket; true when one says that `to` (address and port)
// cannot be reached.  Errors about other destinations (an earlier call's) are dropped.
bool take_unreachable(int socket, const socket_addr_t& to);
// The debug line of a packet's peer: "<prefix> <host name>[<port>]".
void debug_addr(const char* prefix, const socket_addr_t& addr, std::uint32_t length);

// Test hook: statistics zero, registries empty, the lossy mode's stashed packet forgotten.
void reset_xmit();
}  // namespace rpc

}  // namespace tally
