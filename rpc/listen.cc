// The server's receiving half: its sockets (file handlers of the event loop), the receive
// loop, and the dispatch of every packet by type.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>

#include "base/clock.h"
#include "base/faults.h"
#include "rpc/activity.h"
#include "rpc/debug.h"
#include "rpc/internal.h"
#include "rpc/loop.h"
#include "rpc/server.h"

namespace tally {

namespace {

struct server_socket {
    int fd = -1;
    std::uint32_t family = 0;
};

// A forwarding-information packet: the first sender of the packet that follows it.
struct fwd_info {
    bool held = false;
    socket_addr_t broker;
    rpc_fwd_prefix_t prefix;
    uuid_t actuid;
    std::uint32_t seq = 0;
    std::uint16_t fragnum = 0;
};

struct lsn_state {
    server_socket sockets[rpc_max_server_sockets];
    int nsockets = 0;
    std::uint32_t boot = 0;
    bool started = false;    // rpc::listen's first call done
    bool listening = false;  // inside rpc::listen
    bool serve_while_calling = false;
    bool shutdown = false;
    fwd_info fwd;
};
lsn_state lsn;

// Datagrams served in one turn from one socket before the loop looks at the others.
constexpr int max_pkts_per_turn = 64;

void close_sockets()
{
    for (int i = 0; i < lsn.nsockets; ++i) {
        rpc::loop_remove_file(lsn.sockets[i].fd);
        close(lsn.sockets[i].fd);
    }
    lsn.nsockets = 0;
}

// The file handler of a server socket.
void socket_readable(int fd, void*);

void use_family_on_port(std::uint32_t family, std::uint16_t port, socket_addr_t& addr,
                        std::uint32_t& addr_len, status_t& status)
{
    status = status_ok;
    if (lsn.nsockets == rpc_max_server_sockets) {
        status = rpc_too_many_sockets;
        return;
    }
    if (!socket::valid_family(family, status)) return;
    // Non-blocking always: the loop polls, then reads a socket until it has nothing left.
    const int fd = socket_inet_open(port, status);
    if (fd < 0) return;
    sockaddr_in in{};
    socklen_t size = sizeof in;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) {
        status = rpc_cant_create_sock;
        close(fd);
        return;
    }
    socket::from_local_rep(in, addr);
    addr_len = socket_addr_size;
    socket_netaddr_t netaddr;
    std::uint32_t netaddr_len = 0;
    socket::inq_my_netaddr(family, netaddr, netaddr_len, status);
    if (status == status_ok) socket::set_netaddr(addr, addr_len, netaddr, netaddr_len, status);
    if (status == status_ok) rpc::loop_add_file(fd, socket_readable, nullptr, status);
    if (status != status_ok) {
        close(fd);
        return;
    }
    lsn.sockets[lsn.nsockets++] = {fd, family};
}

// A forwarding prefix says where replies and call-backs go; only the location broker of
// this host may set one, so it must come from an own address at the broker's port.
bool from_local_broker(const socket_addr_t& from, std::uint32_t from_len)
{
    status_t st;
    socket_addr_t broker = from;
    std::uint32_t broker_len = from_len;
    socket::set_wk_port(broker, broker_len, socket_wk_lb_forward, st);
    if (st != status_ok ||
        socket::inq_port(from, from_len, st) != socket::inq_port(broker, broker_len, st))
        return false;
    return socket_inet_is_own(socket_inet_ip(from));
}

// Forwarded packets take their first sender's address and label.  False: drop the packet.
bool unwrap_forwarded(rpc_pkt_t& pkt, socket_addr_t& from, std::uint32_t& from_len)
{
    rpc_pkt_hdr_t& h = pkt.hdr;
    if (h.flags & rpc_f_forwarded) {
        if (!from_local_broker(from, from_len)) {
            if (rpc::debug)
                rpc::printf(
                    "(rpc::listen_dispatch) Forwarded packet not from the local broker, "
                    "dropped [%s]\n",
                    rpc::act_seq_string(h));
            return false;
        }
        status_t st;
        if (!socket::valid_family(pkt.fwd.addr.family, st) || pkt.fwd.addr_len < socket_addr_size)
            return false;
        if (h.flags2 & rpc_f2_fwd_info) {
            lsn.fwd = {true, from, pkt.fwd, h.actuid, h.seq, h.fragnum};
            return false;
        }
        from = pkt.fwd.addr;
        from_len = socket_addr_size;
        h.drep = pkt.fwd.drep;
        h.flags &= std::uint8_t(~rpc_f_forwarded);
        return true;
    }
    fwd_info& info = lsn.fwd;
    if (info.held && info.broker == from && info.actuid == h.actuid && info.seq == h.seq &&
        info.fragnum == h.fragnum) {
        info.held = false;
        from = info.prefix.addr;
        from_len = socket_addr_size;
        h.drep = info.prefix.drep;
    }
    return true;
}

bool dispatched_type(std::uint8_t ptype)
{
    return ptype == rpc_request || ptype == rpc_ping || ptype == rpc_ack || ptype == rpc_quit ||
           ptype == rpc_fack;
}

void handle_by_type(int socket, rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len)
{
    switch (pkt.hdr.ptype) {
        case rpc_request:
            rpc::detail::do_request(socket, pkt, from, from_len);
            break;
        case rpc_ping:
            rpc::detail::do_ping(socket, pkt, from, from_len);
            break;
        case rpc_ack:
            rpc::detail::do_ack(socket, pkt, from, from_len);
            break;
        case rpc_quit:
            rpc::detail::do_quit(socket, pkt, from, from_len);
            break;
        case rpc_fack:
            rpc::detail::do_fack(socket, pkt, from, from_len);
            break;
        default:
            break;
    }
}

void dispatch(int socket, rpc_pkt_t& pkt, socket_addr_t from, std::uint32_t from_len)
{
    if (!unwrap_forwarded(pkt, from, from_len)) return;
    rpc_pkt_hdr_t& h = pkt.hdr;
    // Answers to the server's own call-backs carry the caller's hints and boot time, not
    // ours: they are matched before any check of those.
    if (rpc::detail::is_callback_answer(h)) {
        rpc::detail::do_callback_answer(pkt, from);
        return;
    }
    if ((h.ahint != rpc_no_hint && h.ahint >= rpc_max_activities) ||
        (h.ihint != rpc_no_hint && h.ihint >= rpc_max_ifs)) {
        if (rpc::debug)
            rpc::printf("(rpc::listen_dispatch) Bad hints [%s]\n", rpc::act_seq_string(h));
        return;
    }
    // Only the packets a server serves are answered at all: a "reject" for anything else
    // could be answered with another by a peer, for ever.
    if (!dispatched_type(h.ptype)) {
        if (rpc::debug)
            rpc::printf("(do_bad_pkt) Bad pkt, ptype=%s [%s]\n", rpc::pkt_name(h.ptype),
                        rpc::act_seq_string(h));
        return;
    }
    if (lsn.boot == 0) lsn.boot = std::uint32_t(clock::seconds());
    if (h.server_boot != 0 && h.server_boot != lsn.boot) {
        rpc::send_rejection(socket, rpc_wrong_boot_time, pkt, from, from_len);
        return;
    }
    h.server_boot = lsn.boot;
    try {
        cleanup_handler handler;
        handle_by_type(socket, pkt, from, from_len);
    } catch (const fault& f) {
        pfm::enable_faults();
        // A manager given up by its caller, and the end of the process, go on unwinding.
        if (f.status == rpc_call_abandoned || pfm::termination_fault(f.status))
            pfm::signal(f.status);
        if (rpc::debug)
            rpc::printf("(rpc::listen_dispatch) Fault while dispatching, st=%08" PRIx32 "\n",
                        f.status);
    }
}

void reject_bad_version(int socket, const socket_addr_t& from, std::uint32_t from_len)
{
    rpc_pkt_t reject;
    reject.hdr.ptype = rpc_reject;
    reject.hdr.ihint = reject.hdr.ahint = 0;
    rpc::set_pkt_body_st(reject, rpc_unknown_version);
    rpc::sendto(socket, reject, from, from_len);
}

// Receive buffers, one per nesting of the loop (a manager's outgoing call turns it again
// while the request it serves is still in use).
constexpr int buffer_depth = 8;
rpc_pkt_t receive_buffers[buffer_depth];
int loop_depth = 0;

// Serves what waits on one server socket.  With requests_too false (a call is executing)
// requests are dropped: their clients send them again.
void serve_socket(int fd, bool requests_too)
{
    rpc_pkt_t local;
    rpc_pkt_t& pkt = loop_depth < buffer_depth ? receive_buffers[loop_depth] : local;
    ++loop_depth;
    struct depth_guard {
        ~depth_guard() { --loop_depth; }
    } guard;
    for (int n = 0; n < max_pkts_per_turn && !lsn.shutdown; ++n) {
        socket_addr_t from;
        std::uint32_t from_len = 0;
        status_t st;
        const rpc_rcv r = rpc::recvfrom(fd, pkt, from, from_len, st);
        if (r == rpc_rcv::nothing || r == rpc_rcv::failed) return;
        if (r == rpc_rcv::bad_version) {
            reject_bad_version(fd, from, from_len);
            continue;
        }
        if (r != rpc_rcv::ok) continue;
        if (pkt.hdr.ptype == rpc_request && !requests_too) {
            if (rpc::debug) rpc::printf("(check_for_pkt) dropping request packet in interrupt\n");
            continue;
        }
        dispatch(fd, pkt, from, from_len);
    }
}

bool requests_served()
{
    return !rpc::detail::server_busy() && (lsn.listening || lsn.serve_while_calling);
}

void socket_readable(int fd, void*) { serve_socket(fd, requests_served()); }

void serve_all(bool requests_too)
{
    for (int i = 0; i < lsn.nsockets; ++i) serve_socket(lsn.sockets[i].fd, requests_too);
}

}  // namespace

// --- sockets -------------------------------------------------------------------------------

void rpc::use_family(std::uint32_t family, socket_addr_t& addr, std::uint32_t& addr_len,
                     status_t& status)
{
    use_family_on_port(family, 0, addr, addr_len, status);
}

void rpc::use_family_wk(std::uint32_t family, const rpc_if_spec_t& ifspec, socket_addr_t& addr,
                        std::uint32_t& addr_len, status_t& status)
{
    const std::uint16_t port = family < rpc_max_wk_ports ? ifspec.port[family] : 0;
    if (port == 0) {
        status = rpc_no_port;
        return;
    }
    use_family_on_port(family, port, addr, addr_len, status);
}

void rpc::use_family_and_port(std::uint32_t family, std::uint16_t port, socket_addr_t& addr,
                              std::uint32_t& addr_len, status_t& status)
{
    use_family_on_port(family, port, addr, addr_len, status);
}

// --- the receive loop ----------------------------------------------------------------------

void rpc::detail::check_for_pkts()
{
    if (rpc::detail::server_busy()) serve_all(false);
}

// What a serving process needs once: the management interface, and the timers that age
// activities and watch the sockets while a call executes.
void start_serving()
{
    if (lsn.started) return;
    rpc::detail::register_rrpc();
    rpc::periodically(rpc::detail::scan_activities, "RPC activity scanner", 3);
    rpc::periodically(rpc::detail::check_for_pkts, "RPC packet checker", 2);
    lsn.started = true;
}

void rpc::listen(std::uint32_t, status_t& status)
{
    status = status_ok;
    start_serving();
    lsn.shutdown = false;
    struct listening_scope {
        listening_scope() { lsn.listening = true; }
        ~listening_scope() { lsn.listening = false; }
    } scope;
    try {
        cleanup_handler handler;
        while (!lsn.shutdown) rpc::loop_turn(-1, -1);
    } catch (const fault& f) {
        pfm::enable_faults();
        if (f.status == rpc_listen_shutdown) return;
        if (!pfm::termination_fault(f.status))
            rpc::printf("(rlisten) Exiting, st=%08" PRIx32 "\n", f.status);
        pfm::signal(f.status);
    }
}

void rpc::shutdown(status_t& status)
{
    status = status_ok;
    lsn.shutdown = true;
}

rpc_rcv rpc::listen_recv(int socket, rpc_pkt_t& pkt, socket_addr_t& from, std::uint32_t& from_len,
                         status_t& status)
{
    const rpc_rcv r = rpc::recvfrom(socket, pkt, from, from_len, status);
    if (r == rpc_rcv::bad_version) reject_bad_version(socket, from, from_len);
    return r;
}

void rpc::listen_dispatch(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                          std::uint32_t from_len, status_t& status)
{
    status = status_ok;
    dispatch(socket, pkt, from, from_len);
}

void rpc::detail::serve_callback(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                                 std::uint32_t from_len)
{
    dispatch(socket, pkt, from, from_len);
}

void rpc::send_rejection(int socket, status_t status, rpc_pkt_t& pkt, const socket_addr_t& to,
                         std::uint32_t to_len)
{
    pkt.hdr.ptype = rpc_reject;
    pkt.hdr.flags &= std::uint8_t(~rpc_f_forwarded);
    pkt.hdr.flags2 = 0;
    rpc::set_pkt_body_st(pkt, status);
    rpc::sendto(socket, pkt, to, to_len);
}

void rpc::set_serve_while_calling(bool on)
{
    lsn.serve_while_calling = on;
    if (on) start_serving();
}

std::uint32_t rpc::server_boot_time() { return lsn.boot; }

void rpc::reset_server()
{
    close_sockets();
    rpc::detail::reset_registry();
    lsn.boot = 0;
    lsn.started = lsn.listening = lsn.serve_while_calling = lsn.shutdown = false;
    lsn.fwd = {};
    rpc::detail::reset_activities();
    rpc::detail::reset_mgmt();
}

}  // namespace tally
