/*
 * Checks the header codec against bytes built by hand. A little-endian sender's header is read
 * field by field and then packed back to the identical bytes. Other tests cover the length,
 * version and type checks, the type names, the status body read under either integer order, and a
 * forwarded packet's round trip. Each test builds its packets on its own, with no shared state.
 */
#include "rpc/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tally {
namespace {

// Writes the n low bytes of v at offset at, least significant first.
void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// A header as a little-endian sender writes it, byte by byte.
std::vector<std::uint8_t> little_endian_header()
{
    // Holds the 80 header bytes plus a 3-byte body; flags2 (byte 3) stays zero.
    std::vector<std::uint8_t> b(rpc_pkt_hdr_size + 3);
    b[0] = 4;
    b[1] = rpc_ping;
    b[2] = rpc_f_frag | rpc_f_blast_ok;
    // Label byte 0x10 marks little-endian integers.
    b[4] = 0x10;
    for (std::size_t uuid_at : {8u, 24u, 40u}) {
        // Each UUID's values are offset by its position, so the three fields differ and a mix-up
        // between them would show.
        put_le(b, uuid_at, 0x11223344 + uuid_at, 4);
        put_le(b, uuid_at + 4, 0x5566 + uuid_at, 2);
        // The tail bytes are a byte string that must come out unreversed.
        for (int i = 6; i < 16; ++i) b[uuid_at + i] = std::uint8_t(0xA0 + i + uuid_at);
    }
    put_le(b, 56, 0x01020304, 4);  // server boot time
    put_le(b, 60, 7, 4);           // interface version
    put_le(b, 64, 0x0A0B0C0D, 4);  // sequence
    put_le(b, 68, 5, 2);           // operation
    put_le(b, 70, 3, 2);           // interface hint
    put_le(b, 72, 0xFFFF, 2);      // activity hint
    put_le(b, 74, 3, 2);           // body length
    put_le(b, 76, 0x0102, 2);      // fragment number
    // These bytes match the body length of 3 declared at byte 74.
    b[80] = 'a', b[81] = 'b', b[82] = 'c';
    return b;
}

TEST(PacketHeader, LittleEndianSenderIsReadWithUuidTailsUntouched)
{
    const auto bytes = little_endian_header();
    rpc_pkt_t pkt;
    ASSERT_TRUE(rpc::unpack_pkt(bytes.data(), bytes.size(), pkt));
    const rpc_pkt_hdr_t& h = pkt.hdr;
    EXPECT_EQ(h.ptype, rpc_ping);
    EXPECT_EQ(h.flags, rpc_f_frag | rpc_f_blast_ok);
    EXPECT_EQ(h.server_boot, 0x01020304u);
    EXPECT_EQ(h.if_vers, 7u);
    EXPECT_EQ(h.seq, 0x0A0B0C0Du);
    EXPECT_EQ(h.opnum, 5);
    EXPECT_EQ(h.ihint, 3);
    EXPECT_EQ(h.ahint, 0xFFFF);
    EXPECT_EQ(h.len, 3);
    EXPECT_EQ(h.fragnum, 0x0102);
    std::size_t uuid_at = 8;
    for (const uuid_t* u : {&h.object, &h.if_id, &h.actuid}) {
        EXPECT_EQ(u->time_high, 0x11223344u + uuid_at);
        EXPECT_EQ(u->time_low, 0x5566u + uuid_at);
        const auto stored = uuid::bytes(*u);
        // Bytes 6 to 15 of the UUID's byte form must equal what was written, which shows that only
        // time_high and time_low were swapped.
        for (int i = 6; i < 16; ++i) EXPECT_EQ(stored[i], std::uint8_t(0xA0 + i + uuid_at));
        uuid_at += 16;
    }
    EXPECT_EQ(std::string(pkt.body.begin(), pkt.body.end()), "abc");

    // Packed again in the sender's order, the header is the same bytes.
    std::uint8_t again[rpc_pkt_hdr_size + 3];
    // The header keeps the 0x10 label it was read with, so pack_pkt writes little-endian again and
    // the header plus body must match byte for byte.
    ASSERT_EQ(rpc::pack_pkt(pkt, again, sizeof again), sizeof again);
    EXPECT_EQ(std::memcmp(again, bytes.data(), sizeof again), 0);
}

TEST(PacketHeader, DatagramMustHoldTheBodyItDeclares)
{
    rpc_pkt_t pkt;
    pkt.hdr.len = 0;
    // 80 + 24 + 1 = 105 bytes: enough for the header, a prefix and a one-byte body.
    std::uint8_t bytes[rpc_pkt_hdr_size + rpc_fwd_prefix_size + 1] = {};
    rpc::pack_hdr(pkt.hdr, bytes);
    // A length of 0 needs exactly the 80 header bytes.
    EXPECT_TRUE(rpc::unpack_hdr(bytes, rpc_pkt_hdr_size, pkt.hdr));
    pkt.hdr.len = 1;
    rpc::pack_hdr(pkt.hdr, bytes);
    EXPECT_FALSE(rpc::unpack_hdr(bytes, rpc_pkt_hdr_size, pkt.hdr));
    EXPECT_TRUE(rpc::unpack_hdr(bytes, rpc_pkt_hdr_size + 1, pkt.hdr));
    // A forwarded packet also needs room for its prefix.
    pkt.hdr.flags = rpc_f_forwarded;
    rpc::pack_hdr(pkt.hdr, bytes);
    // A forwarded packet with length 1 needs 105 bytes, which is sizeof bytes; 81 is too few.
    EXPECT_FALSE(rpc::unpack_hdr(bytes, rpc_pkt_hdr_size + 1, pkt.hdr));
    EXPECT_TRUE(rpc::unpack_hdr(bytes, sizeof bytes, pkt.hdr));
    EXPECT_FALSE(rpc::unpack_hdr(bytes, 79, pkt.hdr));
}

TEST(PacketHeader, VersionAndTypeChecks)
{
    rpc_pkt_hdr_t hdr;
    std::uint8_t bytes[rpc_pkt_hdr_size];
    rpc::pack_hdr(hdr, bytes);
    // Only version 4 is accepted.
    bytes[0] = 3;
    EXPECT_FALSE(rpc::unpack_hdr(bytes, sizeof bytes, hdr));
    bytes[0] = 4;
    bytes[1] = 11;
    EXPECT_FALSE(rpc::unpack_hdr(bytes, sizeof bytes, hdr));
    bytes[1] = 10;
    EXPECT_TRUE(rpc::unpack_hdr(bytes, sizeof bytes, hdr));
}

TEST(PacketHeader, TypeNames)
{
    const char* names[] = {"request", "ping", "response", "fault", "working", "nocall",
                           "reject",  "ack",  "quit",     "fack",  "quack"};
    for (unsigned t = 0; t < 11; ++t) EXPECT_STREQ(rpc::pkt_name(t), names[t]);
    EXPECT_STREQ(rpc::pkt_name(11), "BOGUS PACKET TYPE");
}

TEST(PacketHeader, BodyStatusInEitherOrder)
{
    rpc_pkt_t pkt;
    rpc::set_pkt_body_st(pkt, rpc_wrong_boot_time);
    EXPECT_EQ(pkt.hdr.len, 4);
    EXPECT_EQ(pkt.body[0], 0x1C);
    status_t st;
    rpc::get_pkt_body_st(pkt, st);
    EXPECT_EQ(st, rpc_wrong_boot_time);
    // Only the label changes. The same four bytes read as little-endian give the reversed value
    // 0x0600011C.
    pkt.hdr.drep.int_char = rpc_drep_int_little;  // as received from a little-endian peer
    rpc::get_pkt_body_st(pkt, st);
    EXPECT_EQ(st, 0x0600011Cu);
    // The declared length of 3 is too short even though the buffer still holds four bytes.
    pkt.hdr.len = 3;
    rpc::get_pkt_body_st(pkt, st);
    EXPECT_EQ(st, rpc_bad_pkt);
}

TEST(PacketHeader, ForwardingPrefixRoundTrip)
{
    rpc_pkt_t pkt;
    pkt.hdr.flags = rpc_f_forwarded;
    pkt.hdr.len = 2;
    pkt.body = {7, 8};
    pkt.fwd.addr = socket_inet_addr(0x7F000001, 4321);
    pkt.fwd.addr_len = 16;
    // The prefix's own label is independent of the header label that orders the prefix's integers.
    pkt.fwd.drep = {rpc_drep_int_little | rpc_drep_char_ebcdic, 0, {0, 0}};
    std::uint8_t bytes[rpc_max_pkt_size];
    const std::size_t n = rpc::pack_pkt(pkt, bytes, sizeof bytes);
    // Header 80, prefix 24 and body 2.
    EXPECT_EQ(n, 80u + 24 + 2);
    rpc_pkt_t back;
    ASSERT_TRUE(rpc::unpack_pkt(bytes, n, back));
    EXPECT_EQ(back.fwd.addr, pkt.fwd.addr);
    EXPECT_EQ(back.fwd.addr_len, 16u);
    EXPECT_EQ(back.fwd.drep, pkt.fwd.drep);
    EXPECT_EQ(back.body, pkt.body);
}

}  // namespace
}  // namespace tally
