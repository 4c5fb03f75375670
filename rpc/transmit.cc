/*
 * Moves protocol packets between sockets and the network. sendto packs a header and body into one
 * stack buffer, lets a registered encryption hook append its trailer, and hands the bytes to
 * send_datagram either directly or through the lossy test mode. recvfrom reads one datagram, and
 * check_datagram decrypts, version-checks and unpacks it in place. send_empty and forward build
 * derived packets and pass them through sendto, so every send is relabelled and counted the same
 * way. The statistics, the encryption registry and the lossy stash are process-wide state, and
 * reset_xmit clears all three together.
 */
#include "rpc/transmit.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/faults.h"
#include "rpc/debug.h"

namespace tally {

// Only packets that actually leave (or are dropped on purpose in lossy mode) and packets that pass
// every receive check are counted here.
rpc_stats_t rpc::stats;

namespace {

constexpr std::size_t max_trailer = 256;
// Every datagram buffer is sized for the largest packed packet plus the largest trailer an
// encryption hook may append, so a trailer written after a full packet still fits.
constexpr std::size_t datagram_room = rpc_max_pkt_size + max_trailer;

// The registry holds rpc_max_encr_types slots, allocated on the first registration; make_unique of
// an array value-initialises them, so unregistered types read as null.
std::unique_ptr<const rpc_encr_ops_t*[]> encr_rgy;

// The packet that the lossy mode keeps to send again later.
struct stashed_pkt {
    bool held = false;
    std::uint8_t bytes[datagram_room];
    std::size_t length = 0;
    int socket = -1;
    socket_addr_t to;
    rpc_pkt_hdr_t hdr;
};
// There is one stash for the whole process, so each stash replaces the previous one, whichever
// socket it came from.
stashed_pkt stash;

bool send_datagram(int socket, const std::uint8_t* bytes, std::size_t length,
                   const socket_addr_t& to)
{
    // The portable address is converted once, so both attempts below send to the same sockaddr_in.
    sockaddr_in addr;
    socket::to_local_rep(to, addr);
    auto once = [&] {
        return sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&addr),
                      sizeof addr) == ssize_t(length);
    };
    // A short or failed sendto counts as a failure; reading SO_ERROR clears any pending
    // asynchronous error (such as an earlier ICMP report) before the single retry.
    if (once()) return true;
    int pending = 0;
    socklen_t size = sizeof pending;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size);
    return once();
}

// What the lossy mode does with this send: 0 drop, 1 stash, 2 resend the stash first.
int lossy_draw() { return (std::rand() >> 4) % 10; }

bool send_lossy(int socket, const std::uint8_t* bytes, std::size_t length, const socket_addr_t& to,
                const rpc_pkt_hdr_t& hdr)
{
    // With lossy_draw spread over 0..9, each case takes roughly one send in ten.
    switch (lossy_draw()) {
        // The drop still returns true, so sendto counts the packet as sent even though nothing
        // went out.
        case 0:
            rpc::printf("(rpc__sendto) Drop pkt [%s]\n", rpc::act_seq_string(hdr));
            return true;
        case 1:
            rpc::printf("(rpc__sendto) Stash pkt [%s]\n", rpc::act_seq_string(hdr));
            // The stash keeps its own copy of the bytes because the caller's buffer lives on
            // sendto's stack; the current packet is still sent below.
            stash = {true, {}, length, socket, to, hdr};
            std::memcpy(stash.bytes, bytes, length);
            break;
        // The stashed packet goes out ahead of the current one, so the receiver sees a duplicate
        // out of order; its send result is ignored.
        case 2:
            if (stash.held) {
                rpc::printf("(rpc__sendto) Re-xmit pkt [%s]\n", rpc::act_seq_string(stash.hdr));
                send_datagram(stash.socket, stash.bytes, stash.length, stash.to);
            }
            break;
        default:
            break;
    }
    return send_datagram(socket, bytes, length, to);
}

// Each send or receive bumps both the grand total and the per-type counter, so the per-type counts
// always add up to the totals.
void count(std::uint32_t& total, std::uint32_t& per_type) { ++total, ++per_type; }

}  // namespace

void rpc::dump_stats(std::FILE* stream)
{
    const rpc_stats_t& s = rpc::stats;
    std::fprintf(stream, "\t# of remote calls out:\t%" PRIu32 "\n", s.calls_out);
    std::fprintf(stream, "\t# of remote calls in:\t%" PRIu32 "\n", s.calls_in);
    std::fprintf(stream, "\t# of pkts sent:\t%" PRIu32 "\n", s.pkts_sent);
    // One line per packet type follows each total, named by pkt_name.
    for (unsigned t = 0; t < rpc_ptype_count; ++t)
        std::fprintf(stream, "\t\t%s\t%" PRIu32 "\n", rpc::pkt_name(t), s.pstats[t].sent);
    std::fprintf(stream, "\t# of pkts rcvd:\t%" PRIu32 "\n", s.pkts_rcvd);
    for (unsigned t = 0; t < rpc_ptype_count; ++t)
        std::fprintf(stream, "\t\t%s\t%" PRIu32 "\n", rpc::pkt_name(t), s.pstats[t].rcvd);
    std::fprintf(stream, "\t# of frag resends:\t%" PRIu32 "\n", s.frag_resends);
    std::fprintf(stream, "\t# of dup frags rcvd:\t%" PRIu32 "\n", s.dup_frags_rcvd);
}

void rpc::register_encrtype(unsigned type, const rpc_encr_ops_t* ops, status_t& status)
{
    status = status_ok;
    if (type >= rpc_max_encr_types) {
        status = rpc_invalid_auth_type;
        return;
    }
    // Registering the same type again overwrites its slot; ops may be null, which makes the type
    // behave as unregistered.
    if (!encr_rgy) encr_rgy = std::make_unique<const rpc_encr_ops_t*[]>(rpc_max_encr_types);
    encr_rgy[type] = ops;
}

const rpc_encr_ops_t* rpc::encrtype_ops(unsigned type)
{
    return encr_rgy && type < rpc_max_encr_types ? encr_rgy[type] : nullptr;
}

bool rpc::sendto(int socket, const rpc_pkt_t& pkt, const socket_addr_t& to, std::uint32_t to_length,
                 rpc_encr_ctx_t* encr)
{
    (void)to_length;
    // The header is copied so the caller's packet is left untouched, while the outgoing copy is
    // relabelled with send_drep (which play_drep can change) and the context's type, or 0 without
    // a context.
    rpc_pkt_hdr_t hdr = pkt.hdr;
    hdr.drep = rpc::send_drep();
    hdr.encr_type = encr ? encr->type : 0;
    std::uint8_t bytes[datagram_room];
    // Packing is capped at rpc_max_pkt_size, leaving max_trailer bytes of the buffer free; a zero
    // length means the packet did not fit, reported as EMSGSIZE.
    std::size_t length = rpc::pack_pkt(hdr, pkt, bytes, rpc_max_pkt_size);
    if (length == 0) {
        errno = EMSGSIZE;
        return false;
    }
    if (encr) {
        const rpc_encr_ops_t* ops = rpc::encrtype_ops(encr->type);
        if (ops && ops->encrypt) {
            // A trailer larger than the room reserved in the buffer would overrun it, so this is
            // fatal.
            if (ops->trailer_size > max_trailer)
                rpc::die("encryption trailer too large", __FILE__, __LINE__);
            status_t st = status_ok;
            // The hook encrypts in place and writes its trailer right after the packed bytes; the
            // trailer is then added to the length.
            ops->encrypt(*encr, bytes, length, pkt.hdr.seq, bytes + length, st);
            if (st != status_ok) pfm::signal(st);
            length += ops->trailer_size;
        }
    }
    // A failed send returns before counting and before the debug line.
    const bool sent = rpc::lossy ? send_lossy(socket, bytes, length, to, hdr)
                                 : send_datagram(socket, bytes, length, to);
    if (!sent) return false;
    // The modulo keeps an out-of-range type inside the pstats array.
    count(rpc::stats.pkts_sent, rpc::stats.pstats[hdr.ptype % rpc_ptype_count].sent);
    if (rpc::debug) rpc::debug_addr("to", to, socket_addr_size);
    return true;
}

void rpc::send_empty(int socket, const rpc_pkt_hdr_t& hdr, std::uint8_t ptype,
                     const socket_addr_t& to, std::uint32_t to_length)
{
    rpc_pkt_t pkt;
    pkt.hdr = hdr;
    pkt.hdr.ptype = ptype;
    pkt.hdr.len = 0;
    // Forwarding flags are cleared because an empty reply is never itself a forwarded packet; the
    // result of sendto is discarded.
    pkt.hdr.flags &= std::uint8_t(~rpc_f_forwarded);
    pkt.hdr.flags2 = 0;
    rpc::sendto(socket, pkt, to, to_length);
}

bool rpc::forward(int socket, const rpc_pkt_t& pkt, const socket_addr_t& sender,
                  std::uint32_t sender_length, const socket_addr_t& to, std::uint32_t to_length)
{
    rpc_fwd_prefix_t prefix;
    prefix.addr = sender;
    prefix.addr_len = sender_length;
    prefix.drep = pkt.hdr.drep;
    // Example: with a 900-byte body, the forwarding prefix fits beside it in one datagram of 80 +
    // 24 + 900 = 1004 bytes; a 930-byte body does not fit, so it goes as a 104-byte information
    // packet followed by the original 1010-byte packet.
    if (pkt.hdr.len + rpc_fwd_prefix_size > rpc_max_body_size) {
        rpc_pkt_t info;
        info.hdr = pkt.hdr;
        info.hdr.flags |= rpc_f_forwarded;
        info.hdr.flags2 |= rpc_f2_fwd_info;
        info.hdr.len = 0;
        info.fwd = prefix;
        // The information packet goes first, and the original is sent only if that succeeds.
        return rpc::sendto(socket, info, to, to_length) && rpc::sendto(socket, pkt, to, to_length);
    }
    rpc_pkt_t forwarded;
    forwarded.hdr = pkt.hdr;
    forwarded.hdr.flags |= rpc_f_forwarded;
    forwarded.fwd = prefix;
    forwarded.body.assign(pkt.body.begin(), pkt.body.begin() + pkt.hdr.len);
    return rpc::sendto(socket, forwarded, to, to_length);
}

rpc_rcv rpc::check_datagram(std::uint8_t* data, std::size_t size, rpc_pkt_t& pkt)
{
    // Decryption has to come before any header check because the hook may rewrite the datagram; a
    // zero encryption-type byte (byte 78, where the encryption test finds the context's type)
    // means the datagram is in the clear.
    if (size >= rpc_pkt_hdr_size && data[78] != 0) {
        const rpc_encr_ops_t* ops = rpc::encrtype_ops(data[78]);
        if (ops && ops->decrypt) {
            // A datagram too short to hold both a header and the trailer is dropped rather than
            // passed to the hook.
            if (size < rpc_pkt_hdr_size + ops->trailer_size) return rpc_rcv::dropped;
            status_t st = status_ok;
            // The trailer is cut off before decryption, so everything after this point sees only
            // header and body.
            size -= ops->trailer_size;
            ops->decrypt(data, size, st);
            if (st != status_ok) return rpc_rcv::dropped;
        }
    }
    // Checking the version byte before unpacking lets a wrong version be reported as bad_version
    // instead of being dropped silently.
    if (size >= 1 && data[0] != rpc_version) {
        if (rpc::debug) rpc::printf("(rpc__unpack_hdr) Bad RPC version (%u)\n", data[0]);
        return rpc_rcv::bad_version;
    }
    if (!rpc::unpack_pkt(data, size, pkt)) return rpc_rcv::dropped;
    count(rpc::stats.pkts_rcvd, rpc::stats.pstats[pkt.hdr.ptype].rcvd);
    return rpc_rcv::ok;
}

rpc_rcv rpc::recvfrom(int socket, rpc_pkt_t& pkt, socket_addr_t& from, std::uint32_t& from_length,
                      status_t& status)
{
    status = status_ok;
    std::uint8_t data[datagram_room];
    sockaddr_in addr{};
    socklen_t addr_size = sizeof addr;
    // With MSG_TRUNC the call returns the datagram's full length even when the buffer was too
    // small, which the length check below relies on.
    const ssize_t n = recvfrom(socket, data, sizeof data, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&addr), &addr_size);
    // A zero-length datagram is reported as nothing, the same as an empty queue or an interrupted
    // call.
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
        return rpc_rcv::nothing;
    if (n < 0) {
        if (rpc::debug) rpc::printf("(rpc__recvfrom) recvfrom failed s=%d\n", socket);
        status = rpc_cant_recv;
        return rpc_rcv::failed;
    }
    socket::from_local_rep(addr, from);
    from_length = socket_addr_size;
    // A datagram longer than any packet was cut short by the receive: never a packet.
    if (std::size_t(n) > sizeof data) return rpc_rcv::dropped;
    const rpc_rcv result = rpc::check_datagram(data, std::size_t(n), pkt);
    if (result == rpc_rcv::ok && rpc::debug) rpc::debug_addr("from", from, from_length);
    return result;
}

void rpc::report_unreachable(int socket)
{
    const int on = 1;
    setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

bool rpc::take_unreachable(int socket, const socket_addr_t& to)
{
    bool unreachable = false;
    for (;;) {
        std::uint8_t payload[64];
        alignas(cmsghdr) char control[256];
        sockaddr_in original{};
        iovec io{payload, sizeof payload};
        msghdr m{};
        m.msg_name = &original;
        m.msg_namelen = sizeof original;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // The loop drains the error queue without blocking until it is empty, so stale errors from
        // earlier calls are consumed here as well.
        if (recvmsg(socket, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return unreachable;
        socket_addr_t dest;
        socket::from_local_rep(original, dest);
        status_t st;
        // The address the error carries is compared with `to` by family, IP and port; errors about
        // any other destination are read but ignored.
        const bool same_destination = dest.family == to.family &&
                                      socket_inet_ip(dest) == socket_inet_ip(to) &&
                                      socket::inq_port(dest, socket_addr_size, st) ==
                                          socket::inq_port(to, socket_addr_size, st);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err e;
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            const bool icmp_unreachable =
                e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == ICMP_DEST_UNREACH;
            // A match is remembered, but the loop keeps draining so no queued errors remain on the
            // socket.
            if (icmp_unreachable && same_destination) unreachable = true;
        }
    }
}

void rpc::debug_addr(const char* prefix, const socket_addr_t& addr, std::uint32_t length)
{
    char name[128];
    std::size_t name_length = sizeof name;
    std::uint16_t port = 0;
    status_t st;
    socket::to_name(addr, length, name, name_length, port, st);
    // If the name lookup fails, a placeholder is printed and the port is read directly from the
    // address.
    if (st != status_ok) {
        std::strcpy(name, "< name not available >");
        name_length = std::strlen(name);
        port = socket::inq_port(addr, length, st);
    }
    rpc::printf("%s %.*s[%d]\n", prefix, int(name_length), name, int(port));
}

void rpc::reset_xmit()
{
    rpc::stats = {};
    // Releasing the registry means the next registration allocates a fresh array in which every
    // slot is null.
    encr_rgy.reset();
    stash.held = false;
}

}  // namespace tally
