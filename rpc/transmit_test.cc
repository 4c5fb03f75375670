/*
 * Exercises the transmit layer over two real loopback UDP sockets per test: packets sent from one
 * socket are drained or received on the other, and their bytes, headers and counters are checked.
 * Each test starts and ends with reset_xmit, and teardown also clears the global debug and lossy
 * flags, so no test sees another's statistics, registered hooks or stash. Some tests skip the
 * socket and hand packed bytes straight to check_datagram to reach each rejection path.
 */
#include "rpc/transmit.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/faults.h"
#include "rpc/debug.h"

namespace tally {
namespace {

// A UDP socket bound to a free loopback port.
struct loopback_socket {
    int fd = -1;
    socket_addr_t addr;
    loopback_socket()
    {
        // The socket is non-blocking, so drain and recvfrom return as soon as the queue is empty
        // instead of waiting.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A zero port lets the kernel choose a free one, and getsockname then reads back the
        // address actually bound.
        bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
        socklen_t size = sizeof in;
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
        socket::from_local_rep(in, addr);
    }
    ~loopback_socket() { close(fd); }
    // The raw datagrams waiting on the socket.
    std::vector<std::vector<std::uint8_t>> drain() const
    {
        std::vector<std::vector<std::uint8_t>> out;
        std::uint8_t buf[2048];
        // The loop stops at the first failing recv, which on the non-blocking socket is an empty
        // queue.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, buf + n);
        return out;
    }
};

rpc_pkt_t request_with_body(std::size_t len)
{
    rpc_pkt_t pkt;
    pkt.hdr.ptype = rpc_request;
    pkt.hdr.seq = 41;
    // The little-endian label lets the tests show that sendto replaces it with the sender's own
    // representation.
    pkt.hdr.drep = {rpc_drep_int_little, 0, {0, 0}};  // as received from a little-endian peer
    pkt.hdr.len = std::uint16_t(len);
    pkt.body.assign(len, 0x5A);
    return pkt;
}

class Transmit : public ::testing::Test {
protected:
    void SetUp() override { rpc::reset_xmit(); }
    void TearDown() override
    {
        // These flags are process-wide, so they are cleared here rather than in the tests that set
        // them.
        rpc::debug = rpc::lossy = 0;
        rpc::reset_xmit();
    }
    loopback_socket a, b;
};

TEST_F(Transmit, SendAndReceiveOverLoopback)
{
    rpc_pkt_t pkt = request_with_body(5);
    ASSERT_TRUE(rpc::sendto(a.fd, pkt, b.addr, 16));
    rpc_pkt_t got;
    socket_addr_t from;
    std::uint32_t from_length;
    status_t st;
    ASSERT_EQ(rpc::recvfrom(b.fd, got, from, from_length, st), rpc_rcv::ok);
    EXPECT_EQ(from, a.addr);
    EXPECT_EQ(got.hdr.drep, rpc::local_drep);  // every packet goes out labelled as local
    EXPECT_EQ(got.hdr.seq, 41u);
    EXPECT_EQ(got.body, pkt.body);
    // A second receive finds the queue empty, showing that exactly one datagram was sent.
    EXPECT_EQ(rpc::recvfrom(b.fd, got, from, from_length, st), rpc_rcv::nothing);
    EXPECT_EQ(rpc::stats.pkts_sent, 1u);
    EXPECT_EQ(rpc::stats.pstats[rpc_request].sent, 1u);
    EXPECT_EQ(rpc::stats.pkts_rcvd, 1u);
    EXPECT_EQ(rpc::stats.pstats[rpc_request].rcvd, 1u);

    // A body one byte over the limit makes packing fail, so sendto returns false.
    pkt.hdr.len = rpc_max_body_size + 1;
    pkt.body.resize(pkt.hdr.len);
    EXPECT_FALSE(rpc::sendto(a.fd, pkt, b.addr, 16));
}

// A process that plays a peer of another representation labels what it sends with it and
// writes body statuses in its order; the receiver reads both by the label.
TEST_F(Transmit, APlayedRepresentationLabelsWhatIsSent)
{
    const rpc_drep_t little{rpc_drep_int_little, 0, {0, 0}};
    rpc::play_drep(little);
    rpc_pkt_t pkt = request_with_body(0);
    pkt.hdr.ptype = rpc_fault;
    rpc::set_pkt_body_st(pkt, rpc_op_rng_error);
    const bool sent = rpc::sendto(a.fd, pkt, b.addr, 16);
    // The local representation is restored before any assertion, so a failure cannot leave later
    // tests playing the little-endian one.
    rpc::play_drep(rpc::local_drep);
    ASSERT_TRUE(sent);
    rpc_pkt_t got;
    socket_addr_t from;
    std::uint32_t from_length;
    status_t st;
    ASSERT_EQ(rpc::recvfrom(b.fd, got, from, from_length, st), rpc_rcv::ok);
    EXPECT_EQ(got.hdr.drep, little);
    EXPECT_EQ(got.hdr.seq, 41u);
    EXPECT_EQ(std::vector<std::uint8_t>(got.body.begin(), got.body.begin() + 4),
              (std::vector<std::uint8_t>{0x02, 0x00, 0x01, 0x1C}));
    rpc::get_pkt_body_st(got, st);
    EXPECT_EQ(st, rpc_op_rng_error);
}

TEST_F(Transmit, ReceiveChecksDropWithoutCounting)
{
    rpc_pkt_t pkt = request_with_body(0);
    std::uint8_t bytes[rpc_max_pkt_size];
    rpc::pack_pkt(pkt, bytes, sizeof bytes);
    rpc_pkt_t got;
    // Each corruption is checked separately against an otherwise valid 80-byte packed header: a
    // wrong version, a type byte the unpacker rejects, then a length one byte short.
    bytes[0] = 3;
    EXPECT_EQ(rpc::check_datagram(bytes, 80, got), rpc_rcv::bad_version);
    bytes[0] = 4;
    bytes[1] = 11;
    EXPECT_EQ(rpc::check_datagram(bytes, 80, got), rpc_rcv::dropped);
    bytes[1] = rpc_ack;
    EXPECT_EQ(rpc::check_datagram(bytes, 79, got), rpc_rcv::dropped);
    // None of the rejected datagrams was counted, and the first one that passes is.
    EXPECT_EQ(rpc::stats.pkts_rcvd, 0u);
    EXPECT_EQ(rpc::check_datagram(bytes, 80, got), rpc_rcv::ok);
    EXPECT_EQ(rpc::stats.pstats[rpc_ack].rcvd, 1u);
}

TEST_F(Transmit, ForwardingSplitsWhenTheBodyDoesNotFitBesideThePrefix)
{
    const socket_addr_t sender = socket_inet_addr(0x0A000001, 2000);
    // The 900-byte body fits beside the prefix, so a single datagram arrives.
    ASSERT_TRUE(rpc::forward(a.fd, request_with_body(900), sender, 16, b.addr, 16));
    auto datagrams = b.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].size(), 1004u);
    rpc_pkt_t got;
    ASSERT_EQ(rpc::check_datagram(datagrams[0].data(), 1004, got), rpc_rcv::ok);
    EXPECT_EQ(got.hdr.flags & rpc_f_forwarded, rpc_f_forwarded);
    EXPECT_EQ(got.fwd.addr, sender);
    EXPECT_EQ(got.fwd.drep.int_char, rpc_drep_int_little);  // the first sender's label
    EXPECT_EQ(got.body.size(), 900u);

    // At 930 bytes the body no longer fits, so the split yields two datagrams.
    ASSERT_TRUE(rpc::forward(a.fd, request_with_body(930), sender, 16, b.addr, 16));
    datagrams = b.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    ASSERT_EQ(datagrams[0].size(), 104u);
    ASSERT_EQ(rpc::check_datagram(datagrams[0].data(), 104, got), rpc_rcv::ok);
    EXPECT_EQ(got.hdr.flags & rpc_f_forwarded, rpc_f_forwarded);
    EXPECT_EQ(got.hdr.flags2, rpc_f2_fwd_info);
    EXPECT_EQ(got.hdr.len, 0);
    EXPECT_EQ(got.fwd.addr, sender);
    ASSERT_EQ(datagrams[1].size(), 1010u);
    ASSERT_EQ(rpc::check_datagram(datagrams[1].data(), 1010, got), rpc_rcv::ok);
    // The second datagram is the packet exactly as given, without the forwarding flag.
    EXPECT_EQ(got.hdr.flags, 0);
    EXPECT_EQ(got.hdr.seq, 41u);
}

TEST_F(Transmit, LossyModeDropsAboutOnePacketInTen)
{
    rpc::lossy = 1;
    // A fixed seed makes the draw sequence, and therefore the counts below, repeatable.
    std::srand(7);
    const rpc_pkt_t pkt = request_with_body(1);
    constexpr int sends = 2000;
    ::testing::internal::CaptureStderr();
    int received = 0;
    for (int i = 0; i < sends; ++i) {
        ASSERT_TRUE(rpc::sendto(a.fd, pkt, b.addr, 16));
        // Draining after every send keeps the count exact, since a resent stash adds one datagram
        // to the send that follows it.
        received += int(b.drain().size());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const int dropped = count("(rpc__sendto) Drop pkt"), resent = count("Re-xmit pkt");
    // With 2000 sends, about 200 drops are expected, and a margin of 70 allows for the seeded
    // sequence.
    EXPECT_GT(dropped, sends / 10 - 70);
    EXPECT_LT(dropped, sends / 10 + 70);
    EXPECT_GT(count("Stash pkt"), 0);
    // Every send except the dropped ones delivers one datagram, and each resend delivers one more.
    EXPECT_EQ(received, sends - dropped + resent);
}

TEST_F(Transmit, EncryptionHooksWrapTheDatagram)
{
    static const rpc_encr_ops_t ops = {
        4,
        [](rpc_encr_ctx_t&, std::uint8_t* d, std::size_t n, std::uint32_t seq,
           std::uint8_t* trailer, status_t& st) {
            // This test hook inverts the body bytes after the header and uses the 4-byte sequence
            // number as its trailer.
            for (std::size_t i = rpc_pkt_hdr_size; i < n; ++i) d[i] ^= 0xFF;
            std::memcpy(trailer, &seq, 4);
            st = status_ok;
        },
        [](std::uint8_t* d, std::size_t n, status_t& st) {
            for (std::size_t i = rpc_pkt_hdr_size; i < n; ++i) d[i] ^= 0xFF;
            // The decrypt hook accepts the datagram only if the first body byte is back to 0x5A
            // after the second inversion.
            st = d[rpc_pkt_hdr_size] == 0x5A ? status_ok : rpc_not_authenticated;
        },
        nullptr,
    };
    status_t st;
    // Type 256 is one past the 0..255 range, so it is rejected.
    rpc::register_encrtype(256, &ops, st);
    EXPECT_EQ(st, rpc_invalid_auth_type);
    rpc::register_encrtype(7, &ops, st);
    ASSERT_EQ(st, status_ok);
    rpc_encr_ctx_t ctx{7, nullptr};
    ASSERT_TRUE(rpc::sendto(a.fd, request_with_body(3), b.addr, 16, &ctx));
    auto datagrams = b.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    // The datagram is the 80-byte header, the 3-byte body and the 4-byte trailer.
    EXPECT_EQ(datagrams[0].size(), 80u + 3 + 4);
    EXPECT_EQ(datagrams[0][78], 7);
    rpc_pkt_t got;
    EXPECT_EQ(rpc::check_datagram(datagrams[0].data(), datagrams[0].size(), got), rpc_rcv::ok);
    EXPECT_EQ(got.body, std::vector<std::uint8_t>(3, 0x5A));
    datagrams[0][80] ^= 1;  // fails the hook's check (the body is decrypted in place again)
    EXPECT_EQ(rpc::check_datagram(datagrams[0].data(), datagrams[0].size(), got), rpc_rcv::dropped);
}

TEST_F(Transmit, StatisticsDumpAndDebugLines)
{
    rpc::stats.calls_out = 3;
    rpc::stats.pstats[rpc_fack].rcvd = 2;
    rpc::stats.dup_frags_rcvd = 1;
    char* text = nullptr;
    std::size_t size = 0;
    // open_memstream gathers the dump into memory, and fclose flushes it into text and size.
    std::FILE* f = open_memstream(&text, &size);
    rpc::dump_stats(f);
    std::fclose(f);
    const std::string dump(text, size);
    std::free(text);
    EXPECT_EQ(dump.substr(0, 28), "\t# of remote calls out:\t3\n\t#");
    EXPECT_NE(dump.find("\t# of pkts rcvd:\t0\n"), std::string::npos);
    // This confirms that the per-type lines come in pkt_name order and that frag resends follow
    // right after the last of them.
    EXPECT_NE(dump.find("\t\tfack\t2\n\t\tquack\t0\n\t# of frag resends:\t0\n"), std::string::npos);
    EXPECT_NE(dump.find("\t# of dup frags rcvd:\t1\n"), std::string::npos);

    rpc::debug = 1;
    ::testing::internal::CaptureStderr();
    rpc::debug_addr("from", socket_inet_addr(0x7F000001, 4321), 16);
    // With a length of 8, the name lookup fails here, so the placeholder is printed and the port
    // comes out as 0.
    rpc::debug_addr("to", socket_inet_addr(0x7F000001, 9), 8);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.substr(0, 8), "from ip:");
    EXPECT_NE(lines.find("[4321]\n"), std::string::npos);
    EXPECT_NE(lines.find("to < name not available >[0]\n"), std::string::npos);
}

}  // namespace
}  // namespace tally
