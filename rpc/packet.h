// Packets of the datagram RPC protocol: the 80-byte header, packet types and flags, the
// forwarding prefix, and packet buffers.
//
// Header on the wire (integers in the order that bytes 4..7 declare; this system sends
// big-endian):
//    0 1 version (4)        1 1 packet type       2 1 flags          3 1 flags2
//    4 4 data representation label
//    8 16 object UUID      24 16 interface UUID  40 16 activity UUID
//   56 4 server boot time  60 4 interface version 64 4 sequence number
//   68 2 operation number  70 2 interface hint   72 2 activity hint  74 2 body length
//   76 2 fragment number   78 1 encryption type  79 1 reserved
// In the UUID fields only time high and time low are integers; the other ten bytes are a
// byte string.
//
// In memory a header is a plain record in this host's terms; rpc::pack_hdr and
// rpc::unpack_hdr are its codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "rpc/data_rep.h"
#include "rpc/socket.h"

namespace tally {

constexpr std::uint8_t rpc_version = 4;
constexpr std::size_t rpc_pkt_hdr_size = 80;
constexpr std::size_t rpc_fwd_prefix_size = 24;
// The largest datagram (Internet family) and the body that fits beside the header.
constexpr std::size_t rpc_max_pkt_size = socket_inet_max_pkt_size;
constexpr std::size_t rpc_max_body_size = rpc_max_pkt_size - rpc_pkt_hdr_size;  // 944
// The largest request or reply body of any call: what fragment reassembly and the
// marshalling writer accept before they refuse.
constexpr std::size_t rpc_max_call_body = 0xFFFF;  // 64 KiB less one: fits a body length

constexpr std::uint16_t rpc_no_hint = 0xFFFF;

// Packet types.
constexpr std::uint8_t rpc_request = 0;
constexpr std::uint8_t rpc_ping = 1;
constexpr std::uint8_t rpc_response = 2;
constexpr std::uint8_t rpc_fault = 3;
constexpr std::uint8_t rpc_working = 4;
constexpr std::uint8_t rpc_nocall = 5;
constexpr std::uint8_t rpc_reject = 6;
constexpr std::uint8_t rpc_ack = 7;
constexpr std::uint8_t rpc_quit = 8;
constexpr std::uint8_t rpc_fack = 9;
constexpr std::uint8_t rpc_quack = 10;
constexpr std::uint8_t rpc_max_ptype = rpc_quack;
constexpr std::size_t rpc_ptype_count = 11;

// Flags (byte 2).
constexpr std::uint8_t rpc_f_forwarded = 0x01;  // a forwarding prefix follows the header
constexpr std::uint8_t rpc_f_last_frag = 0x02;
constexpr std::uint8_t rpc_f_frag = 0x04;
constexpr std::uint8_t rpc_f_no_fack = 0x08;
constexpr std::uint8_t rpc_f_maybe = 0x10;
constexpr std::uint8_t rpc_f_idempotent = 0x20;
constexpr std::uint8_t rpc_f_broadcast = 0x40;
constexpr std::uint8_t rpc_f_blast_ok = 0x80;
// Flags2 (byte 3).
constexpr std::uint8_t rpc_f2_fwd_info = 0x01;  // forwarding-information packet

struct rpc_pkt_hdr_t {
    std::uint8_t version = rpc_version;
    std::uint8_t ptype = rpc_request;
    std::uint8_t flags = 0;
    std::uint8_t flags2 = 0;
    rpc_drep_t drep{};
    uuid_t object, if_id, actuid;
    std::uint32_t server_boot = 0;
    std::uint32_t if_vers = 0;
    std::uint32_t seq = 0;
    std::uint16_t opnum = 0;
    std::uint16_t ihint = rpc_no_hint;
    std::uint16_t ahint = rpc_no_hint;
    std::uint16_t len = 0;  // body bytes after the header (and forwarding prefix)
    std::uint16_t fragnum = 0;
    std::uint8_t encr_type = 0;
    std::uint8_t reserved = 0;

    friend bool operator==(const rpc_pkt_hdr_t&, const rpc_pkt_hdr_t&) = default;
};

// The prefix of a forwarded packet: the first sender's address and data representation.
//   0 4 address length   4 16 socket address   20 4 data representation label
struct rpc_fwd_prefix_t {
    std::uint32_t addr_len = 0;
    socket_addr_t addr;
    rpc_drep_t drep{};
};

// A packet buffer: header, forwarding prefix (when hdr.flags has rpc_f_forwarded) and a
// body whose size is the buffer's capacity; hdr.len bytes of it are used.
struct rpc_pkt_t {
    rpc_pkt_hdr_t hdr;
    rpc_fwd_prefix_t fwd;
    std::vector<std::uint8_t> body;
};
using rpc_pkt_ptr = std::unique_ptr<rpc_pkt_t>;

namespace rpc {
// Reverses the integer fields of a header: what a receiver does when the sender's integer
// order is not its own.
void swab_header(rpc_pkt_hdr_t& hdr);

// Writes the 80 header bytes, integers in the order that hdr.drep declares.
void pack_hdr(const rpc_pkt_hdr_t& hdr, std::uint8_t out[rpc_pkt_hdr_size]);

// Reads and checks the header of a datagram of `size` bytes: version 4, a known type, and
// room for the body (and the forwarding prefix of a forwarded packet), which must fit in
// the largest packet.  The header comes
// out in local order.  False (with a debug line) when the datagram must be dropped.
bool unpack_hdr(const std::uint8_t* data, std::size_t size, rpc_pkt_hdr_t& hdr);

// A whole datagram into a packet buffer: header checks as above, then the prefix and body.
bool unpack_pkt(const std::uint8_t* data, std::size_t size, rpc_pkt_t& pkt);
// A packet buffer into a datagram: header `hdr` (in the order of hdr.drep), the packet's
// prefix when hdr is flagged forwarded, and hdr.len bytes of the packet's body.  Returns the
// datagram's length; 0 when it does not fit `capacity` or the body holds less than hdr.len.
std::size_t pack_pkt(const rpc_pkt_hdr_t& hdr, const rpc_pkt_t& pkt, std::uint8_t* out,
                     std::size_t capacity);
inline std::size_t pack_pkt(const rpc_pkt_t& pkt, std::uint8_t* out, std::size_t capacity)
{
    return rpc::pack_pkt(pkt.hdr, pkt, out, capacity);
}

void pack_fwd_prefix(const rpc_fwd_prefix_t& prefix, const rpc_drep_t& order,
                     std::uint8_t out[rpc_fwd_prefix_size]);
rpc_fwd_prefix_t unpack_fwd_prefix(const std::uint8_t in[rpc_fwd_prefix_size],
                                   const rpc_drep_t& order);

// The packet type's name ("request", ...), "BOGUS PACKET TYPE" beyond 10.
const char* pkt_name(unsigned ptype);

// The status in the first four bytes of a "fault" or "reject" body.  Setting writes it in
// this host's order and makes the body those four bytes; getting reads it in the order of
// the packet's label, and gives rpc_bad_pkt for a body shorter than four bytes.
void set_pkt_body_st(rpc_pkt_t& pkt, status_t st);
void get_pkt_body_st(const rpc_pkt_t& pkt, status_t& st);

// Texts for diagnostics, in a static buffer each: the UUID, and "activity, seq.frag".
const char* uuid_string(const uuid_t& uuid);
const char* act_seq_string(const rpc_pkt_hdr_t& hdr);
}  // namespace rpc

}  // namespace tally
