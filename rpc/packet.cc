/*
 * Encodes and decodes the parts of a datagram: the 80-byte header, the forwarding prefix, whole
 * packets, the status body of fault and reject packets, and diagnostic texts. Header integers are
 * always stored and loaded big-endian. Conversion to another order happens on an in-memory copy
 * through rpc::swab_header, which runs before packing and after loading. rpc::unpack_pkt relies on
 * rpc::unpack_hdr having checked that the datagram holds the declared prefix and body, and only
 * then copies them. The text helpers return static buffers that each call overwrites.
 */
#include "rpc/packet.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "rpc/debug.h"

namespace tally {

namespace {

// Indexed by packet type, so the order must follow the type constants 0 to 10; rpc::pkt_name
// guards the index.
constexpr const char* ptype_names[rpc_ptype_count] = {
    "request", "ping", "response", "fault", "working", "nocall",
    "reject",  "ack",  "quit",     "fack",  "quack",
};

// The header's layout.
constexpr std::size_t off_drep = 4, off_object = 8, off_if_id = 24, off_actuid = 40,
                      off_server_boot = 56, off_if_vers = 60, off_seq = 64, off_opnum = 68,
                      off_ihint = 70, off_ahint = 72, off_len = 74, off_fragnum = 76,
                      off_encr_type = 78, off_reserved = 79;

// A UUID field of the header, read and written big-endian; rpc::swab_header then turns its
// two integer fields when the sender's order differs.
void put_uuid(std::uint8_t* p, const uuid_t& u)
{
    const auto bytes = uuid::bytes(u);
    std::memcpy(p, bytes.data(), bytes.size());
}

uuid_t get_uuid(const std::uint8_t* p) { return uuid::from_bytes(p); }

// Only the two integer fields are reversed; the remaining ten bytes are a byte string and keep
// their order for every sender.
void swab_uuid(uuid_t& u)
{
    u.time_high = byte_reverse(u.time_high);
    u.time_low = byte_reverse(u.time_low);
}

// False means big-endian: these helpers never apply the sender's order themselves, because
// rpc::swab_header has already applied it to the values.
void store32(std::uint8_t* p, std::uint32_t v) { wire_store(p, v, false); }
void store16(std::uint8_t* p, std::uint16_t v) { wire_store(p, v, false); }
std::uint32_t load32(const std::uint8_t* p) { return wire_load<std::uint32_t>(p, false); }
std::uint16_t load16(const std::uint8_t* p) { return wire_load<std::uint16_t>(p, false); }

// Bytes a datagram needs beyond the header for what its header declares.
std::size_t declared_size(const rpc_pkt_hdr_t& hdr)
{
    // For example, a body length of 3 without forwarding needs 83 bytes, and a forwarded packet
    // with length 2 needs 80 + 24 + 2 = 106.
    return rpc_pkt_hdr_size + hdr.len + ((hdr.flags & rpc_f_forwarded) ? rpc_fwd_prefix_size : 0);
}

}  // namespace

// Reversing twice restores a value, so pack_hdr uses this to produce the sender's order and
// unpack_hdr uses it to undo that order. The drep label, the single bytes and the UUID tails are
// left alone.
void rpc::swab_header(rpc_pkt_hdr_t& h)
{
    h.len = byte_reverse(h.len);
    h.seq = byte_reverse(h.seq);
    h.fragnum = byte_reverse(h.fragnum);
    swab_uuid(h.object);
    swab_uuid(h.if_id);
    swab_uuid(h.actuid);
    h.if_vers = byte_reverse(h.if_vers);
    h.opnum = byte_reverse(h.opnum);
    h.ihint = byte_reverse(h.ihint);
    h.ahint = byte_reverse(h.ahint);
    h.server_boot = byte_reverse(h.server_boot);
}

void rpc::pack_hdr(const rpc_pkt_hdr_t& hdr, std::uint8_t out[rpc_pkt_hdr_size])
{
    // The work is done on a copy, so the caller's header stays in local order.
    rpc_pkt_hdr_t h = hdr;
    // With a little-endian label, seq 0x0A0B0C0D becomes 0x0D0C0B0A here, and the big-endian store
    // then emits 0D 0C 0B 0A, which are the little-endian bytes.
    if (rpc_drep_swaps(h.drep)) rpc::swab_header(h);
    out[0] = h.version;
    out[1] = h.ptype;
    out[2] = h.flags;
    out[3] = h.flags2;
    // The label goes out as plain bytes, never reordered, so a receiver can read it before it
    // knows the integer order.
    rpc_drep_to_bytes(h.drep, out + off_drep);
    put_uuid(out + off_object, h.object);
    put_uuid(out + off_if_id, h.if_id);
    put_uuid(out + off_actuid, h.actuid);
    store32(out + off_server_boot, h.server_boot);
    store32(out + off_if_vers, h.if_vers);
    store32(out + off_seq, h.seq);
    store16(out + off_opnum, h.opnum);
    store16(out + off_ihint, h.ihint);
    store16(out + off_ahint, h.ahint);
    store16(out + off_len, h.len);
    store16(out + off_fragnum, h.fragnum);
    out[off_encr_type] = h.encr_type;
    out[off_reserved] = h.reserved;
}

bool rpc::unpack_hdr(const std::uint8_t* data, std::size_t size, rpc_pkt_hdr_t& h)
{
    // The length is checked before any byte is read; a 79-byte datagram is refused at this point.
    if (size < rpc_pkt_hdr_size) {
        if (rpc::debug)
            rpc::printf("(rpc__unpack_hdr) Packet too short; is %zu, data len is %u\n", size, 0u);
        return false;
    }
    if (data[0] != rpc_version) {
        if (rpc::debug) rpc::printf("(rpc__unpack_hdr) Bad RPC version (%u)\n", data[0]);
        return false;
    }
    // Types above rpc_max_ptype (10) are refused, so 11 fails and 10 passes.
    if (data[1] > rpc_max_ptype) {
        if (rpc::debug) rpc::printf("(rpc__unpack_hdr) Bad pkt type (%d)\n", data[1]);
        return false;
    }
    h.version = data[0];
    h.ptype = data[1];
    h.flags = data[2];
    h.flags2 = data[3];
    h.drep = rpc_drep_from_bytes(data + off_drep);
    h.object = get_uuid(data + off_object);
    h.if_id = get_uuid(data + off_if_id);
    h.actuid = get_uuid(data + off_actuid);
    h.server_boot = load32(data + off_server_boot);
    h.if_vers = load32(data + off_if_vers);
    h.seq = load32(data + off_seq);
    h.opnum = load16(data + off_opnum);
    h.ihint = load16(data + off_ihint);
    h.ahint = load16(data + off_ahint);
    h.len = load16(data + off_len);
    h.fragnum = load16(data + off_fragnum);
    h.encr_type = data[off_encr_type];
    h.reserved = data[off_reserved];
    // This must come before declared_size, which needs len in local order to size the datagram.
    if (rpc_drep_swaps(h.drep)) rpc::swab_header(h);
    // A length of 1 in an 80-byte datagram is refused; 81 bytes are accepted.
    if (size < declared_size(h)) {
        if (rpc::debug)
            rpc::printf("(rpc__unpack_hdr) Packet too short; is %zu, data len is %u\n", size,
                        unsigned(h.len));
        return false;
    }
    // No sender can put more in one datagram than the family's largest packet.
    if (declared_size(h) > rpc_max_pkt_size) {
        if (rpc::debug)
            rpc::printf("(rpc__unpack_hdr) Packet too long; data len is %u\n", unsigned(h.len));
        return false;
    }
    return true;
}

bool rpc::unpack_pkt(const std::uint8_t* data, std::size_t size, rpc_pkt_t& pkt)
{
    // Once this check has passed, size is at least declared_size, so reading the prefix and the
    // hdr.len body bytes stays inside data.
    if (!rpc::unpack_hdr(data, size, pkt.hdr)) return false;
    std::size_t at = rpc_pkt_hdr_size;
    if (pkt.hdr.flags & rpc_f_forwarded) {
        pkt.fwd = rpc::unpack_fwd_prefix(data + at, pkt.hdr.drep);
        at += rpc_fwd_prefix_size;
    }
    // The body's size becomes exactly hdr.len, unlike writer buffers, whose size is their
    // capacity.
    pkt.body.assign(data + at, data + at + pkt.hdr.len);
    return true;
}

std::size_t rpc::pack_pkt(const rpc_pkt_hdr_t& hdr, const rpc_pkt_t& pkt, std::uint8_t* out,
                          std::size_t capacity)
{
    const std::size_t size = declared_size(hdr);
    // On refusal nothing is written. A body larger than hdr.len is allowed because only hdr.len
    // bytes are sent.
    if (size > capacity || pkt.body.size() < hdr.len) return 0;
    rpc::pack_hdr(hdr, out);
    std::size_t at = rpc_pkt_hdr_size;
    if (hdr.flags & rpc_f_forwarded) {
        rpc::pack_fwd_prefix(pkt.fwd, hdr.drep, out + at);
        at += rpc_fwd_prefix_size;
    }
    rpc::block_copy(pkt.body.data(), out + at, hdr.len);
    return size;
}

void rpc::pack_fwd_prefix(const rpc_fwd_prefix_t& prefix, const rpc_drep_t& order,
                          std::uint8_t out[rpc_fwd_prefix_size])
{
    // The prefix integers follow the order passed in (the packet header's label), not the prefix's
    // own drep field.
    const bool little = rpc_drep_is_little(order);
    wire_store(out, prefix.addr_len, little);
    wire_store(out + 4, prefix.addr.family, little);
    // The address bytes are copied as they are, with no order conversion.
    std::memcpy(out + 6, prefix.addr.data, sizeof prefix.addr.data);
    rpc_drep_to_bytes(prefix.drep, out + 20);
}

rpc_fwd_prefix_t rpc::unpack_fwd_prefix(const std::uint8_t in[rpc_fwd_prefix_size],
                                        const rpc_drep_t& order)
{
    const bool little = rpc_drep_is_little(order);
    rpc_fwd_prefix_t prefix;
    prefix.addr_len = wire_load<std::uint32_t>(in, little);
    prefix.addr.family = wire_load<std::uint16_t>(in + 4, little);
    std::memcpy(prefix.addr.data, in + 6, sizeof prefix.addr.data);
    prefix.drep = rpc_drep_from_bytes(in + 20);
    return prefix;
}

const char* rpc::pkt_name(unsigned ptype)
{
    // Any value from 11 up gets the fallback text instead of indexing past the table.
    return ptype < rpc_ptype_count ? ptype_names[ptype] : "BOGUS PACKET TYPE";
}

void rpc::set_pkt_body_st(rpc_pkt_t& pkt, status_t st)
{
    // Written in the order rpc::sendto labels every packet with.
    if (pkt.body.size() < 4) pkt.body.resize(4);
    // The status is written in the order rpc::send_drep gives, which matches the label the packet
    // will carry, so get_pkt_body_st on the receiver reads it back by that label.
    wire_store(pkt.body.data(), st, rpc_drep_is_little(rpc::send_drep()));
    // The length becomes 4 even when the buffer is larger, so a fault or reject body carries only
    // the status.
    pkt.hdr.len = 4;
}

void rpc::get_pkt_body_st(const rpc_pkt_t& pkt, status_t& st)
{
    // Both the declared length and the actual bytes must cover four bytes; a length of 3 gives
    // rpc_bad_pkt even if the buffer holds more.
    if (pkt.hdr.len < 4 || pkt.body.size() < 4) {
        st = rpc_bad_pkt;
        return;
    }
    st = wire_load<std::uint32_t>(pkt.body.data(), rpc_drep_is_little(pkt.hdr.drep));
}

const char* rpc::uuid_string(const uuid_t& uuid)
{
    // Every call returns the same buffer, so two calls in one printf argument list show the same
    // UUID.
    static char text[uuid_text_size];
    uuid::encode(uuid, text);
    return text;
}

const char* rpc::act_seq_string(const rpc_pkt_hdr_t& hdr)
{
    static char text[uuid_text_size + 32];
    char act[uuid_text_size];
    uuid::encode(hdr.actuid, act);
    // For example, seq 7 and fragment 2 give "<activity>, 7.2". snprintf truncates rather than
    // overflowing.
    std::snprintf(text, sizeof text, "%s, %" PRIu32 ".%u", act, hdr.seq, unsigned(hdr.fragnum));
    return text;
}

}  // namespace tally
