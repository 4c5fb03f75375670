// Sockets and addresses: the family-independent face of the host's datagram sockets.
//
// Every operation takes a socket address or a family number and goes to that family's
// handler; only the Internet family has one.  Failures are reported through the status
// argument (socket_* values of base/status.h); nothing here raises a fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/host.h"
#include "base/status.h"

struct sockaddr_in;

namespace tally {

// Address family numbers and their names: 0 "unspec", 2 "ip", 6 "ipx" (also read as "ns"),
// 12 "dn", 13 "zox".  Only 2 has a handler.
constexpr std::uint32_t socket_family_unspec = 0;
constexpr std::uint32_t socket_family_ip = 2;
constexpr std::uint32_t socket_family_ipx = 6;
constexpr std::uint32_t socket_family_dn = 12;
constexpr std::uint32_t socket_family_zox = 13;
constexpr std::uint32_t socket_max_families = 14;  // numbers 0..13 are examined

// A socket address, 16 bytes, carried with a 32-bit length (16 for the Internet family):
//   0  2  family (native order)
//   2  2  port (network order)
//   4  4  IPv4 address (network order)
//   8  8  zero
struct socket_addr_t {
    std::uint16_t family = 0;
    std::uint8_t data[14] = {};

    friend bool operator==(const socket_addr_t&, const socket_addr_t&) = default;
};
constexpr std::uint32_t socket_addr_size = 16;

// A network address without port: 4 bytes for the Internet family.
constexpr std::size_t socket_netaddr_max = 12;
struct socket_netaddr_t {
    std::uint8_t bytes[socket_netaddr_max] = {};
};

// A host identifier: family and the family's host bytes (the IPv4 address; length 6).
struct socket_host_id_t {
    std::uint16_t family = 0;
    std::uint8_t host[12] = {};
};

// The largest datagram of the Internet family, header included.
constexpr std::uint32_t socket_inet_max_pkt_size = 1024;
// Well-known port indexes: 0 is the location broker's forwarding port (135 on the Internet).
constexpr std::uint32_t socket_wk_lb_forward = 0;
constexpr std::uint16_t socket_inet_lb_forward_port = 135;

// Tests of socket::equal.
constexpr unsigned socket_eq_hostid = 0x01;
constexpr unsigned socket_eq_netaddr = 0x02;
constexpr unsigned socket_eq_port = 0x04;
constexpr unsigned socket_eq_network = 0x08;

// Longest text socket::from_name reads (shorter than this), and host part of it.
constexpr std::size_t socket_name_max = 276;
constexpr std::size_t socket_inet_host_max = 101;

namespace socket {
bool valid_family(std::uint32_t family, status_t& status);
// Lists the family numbers that have a handler, at most `count` of them; `count` returns
// how many were listed.  A list full before every number was examined gives
// socket_buff_too_small.
void valid_families(std::uint32_t& count, std::uint32_t families[], status_t& status);
std::uint32_t family_from_name(const char* name, std::size_t length, status_t& status);
// Writes the family's name (terminated) into buffer; length is its size in and the name's
// length out.
void family_to_name(std::uint32_t family, char* buffer, std::size_t& length, status_t& status);

std::uint16_t inq_port(const socket_addr_t& addr, std::uint32_t length, status_t& status);
void set_port(socket_addr_t& addr, std::uint32_t& length, std::uint16_t port, status_t& status);
void set_wk_port(socket_addr_t& addr, std::uint32_t& length, std::uint32_t wk_index,
                 status_t& status);

// Text to address: [family ":"] host ["[" port "]"], host "#a.b.c.d" or a name; an empty
// host is this host.  `port` is used when the text names none.
void from_name(std::uint32_t family, const char* name, std::size_t name_length, std::uint16_t port,
               socket_addr_t& addr, std::uint32_t& length, status_t& status);
// Address to "ip:#a.b.c.d" / "ip:hostname" (numeric when no name is found); the buffer's
// size in, the text's length out; the port separately in host order.
void to_numeric_name(const socket_addr_t& addr, std::uint32_t length, char* buffer,
                     std::size_t& buffer_length, std::uint16_t& port, status_t& status);
void to_name(const socket_addr_t& addr, std::uint32_t length, char* buffer,
             std::size_t& buffer_length, std::uint16_t& port, status_t& status);

std::uint32_t max_pkt_size(std::uint32_t family, status_t& status);

// This host's own network address in `family`: its host name resolved to the first address.
void inq_my_netaddr(std::uint32_t family, socket_netaddr_t& netaddr, std::uint32_t& length,
                    status_t& status);
void inq_netaddr(const socket_addr_t& addr, std::uint32_t length, socket_netaddr_t& netaddr,
                 std::uint32_t& netaddr_length, status_t& status);
void set_netaddr(socket_addr_t& addr, std::uint32_t& length, const socket_netaddr_t& netaddr,
                 std::uint32_t netaddr_length, status_t& status);
void inq_hostid(const socket_addr_t& addr, std::uint32_t length, socket_host_id_t& hostid,
                std::uint32_t& hostid_length, status_t& status);

// One address per up, broadcast-capable interface, each with `port`; more interfaces than
// max_count give socket_buff_too_small (with max_count listed).
void inq_broad_addrs(std::uint32_t family, std::uint16_t port, socket_addr_t addrs[],
                     std::uint32_t& count, std::uint32_t max_count, status_t& status);

// True when the families match and every test named by `flags` holds; when a test cannot be
// made, the two addresses are compared byte by byte instead.
bool equal(const socket_addr_t& a, std::uint32_t a_length, const socket_addr_t& b,
           std::uint32_t b_length, unsigned flags);

// Between the runtime's address form and the system's (the same layout on the Internet).
void to_local_rep(const socket_addr_t& addr, sockaddr_in& local);
void from_local_rep(const sockaddr_in& local, socket_addr_t& addr);
}  // namespace socket

// Convenience for code that builds Internet addresses: ip and port in host order.
socket_addr_t socket_inet_addr(std::uint32_t ip, std::uint16_t port);
std::uint32_t socket_inet_ip(const socket_addr_t& addr);  // host order

// --- the host's interface list -------------------------------------------------------------
// One interface as the list gives it.
constexpr std::uint32_t okra_if_up = 0x1;
constexpr std::uint32_t okra_if_broadcast = 0x2;
struct okra_ifreq_t {
    char name[16] = {};
    std::uint16_t family = 0;
    std::uint32_t flags = 0;  // okra_if_* bits
    std::uint32_t addr = 0;   // host order
    bool has_broadaddr = false;
    std::uint32_t broadaddr = 0;  // host order
};
// The Internet interfaces of the host, at most max of them; `count` tells how many.  When the
// list cannot be read: none, and socket_cant_create_socket or socket_cant_get_if_config.  An
// interface whose flags or broadcast address cannot be read is reported on standard error and
// listed without them.
void okra_ifconf(okra_ifreq_t list[], std::uint32_t max, std::uint32_t& count, status_t& status);
// A non-blocking datagram socket bound to `port` (0: any) on every Internet address of this
// host; -1 with rpc_cant_create_sock, rpc_addr_in_use or rpc_cant_bind_sock.
int socket_inet_open(std::uint16_t port, status_t& status);

// Whether the IPv4 address (host order) is this host's: a loopback address, or one of its
// interfaces' addresses now.
bool socket_inet_is_own(std::uint32_t ip);
// The broadcast addresses of the `n` interfaces in `list` that are up and broadcast-capable.
void socket_inet_select_broadcast(const okra_ifreq_t list[], std::uint32_t n, std::uint16_t port,
                                  socket_addr_t addrs[], std::uint32_t& count,
                                  std::uint32_t max_count, status_t& status);

}  // namespace tally
