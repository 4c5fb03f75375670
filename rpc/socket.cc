/*
 * Translates between the runtime's family-tagged socket addresses and the host's IPv4 sockets:
 * text names, ports, network addresses, host ids, comparison and the local sockaddr_in form. A
 * family counts as valid only when handler_for finds a handler, and only the Internet family has
 * one, so the address operations first check family and length through handler_of and then read
 * one fixed layout: the port big-endian in data[0..1], the IPv4 address in network order in
 * data[2..5]. okra_ifconf reads the host's interface list, which socket_inet_is_own and the
 * broadcast query both use; socket_inet_select_broadcast then keeps the usable broadcast
 * interfaces.
 */
#include "rpc/socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/host.h"

namespace tally {

namespace {

// A network interface control request on a datagram socket, retried when interrupted.
int interface_ioctl(int fd, unsigned long command, void* argument)
{
    int rc;
    // An EINTR failure means a signal interrupted the request before it completed, so it is
    // repeated instead of being reported as a failure.
    do {
        rc = ioctl(fd, command, argument);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// An operation of the Internet handler given an address shorter than 16 bytes.
constexpr status_t socket_bad_length = 0xFFFFFFFF;

// Several names may share one family number: "ns" reads as the ipx family, and because the ipx
// family has no handler, valid_family rejects it later.
struct family_name {
    std::uint32_t family;
    const char* name;
};
// The names read; the first entry of a family is the name written.
constexpr family_name family_names[] = {
    {socket_family_unspec, "unspec"}, {socket_family_ip, "ip"}, {socket_family_ipx, "ipx"},
    {socket_family_ipx, "ns"},        {socket_family_dn, "dn"}, {socket_family_zox, "zox"},
};

// The operations a family provides; only the Internet family has a handler.
struct socket_handler {
    std::uint32_t max_pkt_size;
    // With one entry here, set_wk_port accepts only index 0 and answers socket_internal_error for
    // any other index.
    std::uint16_t wk_ports[1];  // by well-known index
    void (*inq_my_netaddr)(socket_netaddr_t&, std::uint32_t&, status_t&);
    void (*inq_broad_addrs)(std::uint16_t, socket_addr_t[], std::uint32_t&, std::uint32_t,
                            status_t&);
    bool (*same_network)(const socket_addr_t&, const socket_addr_t&);
    // The count of address bytes, starting at data+2, that inq_netaddr, set_netaddr, inq_hostid
    // and equal copy or compare.
    std::uint32_t netaddr_length;
    std::uint32_t hostid_length;
};

// --- Internet address bytes ----------------------------------------------------------------
std::uint16_t inet_port(const socket_addr_t& a)
{
    // Big-endian: data {0x1F, 0x90} gives 0x1F90, port 8080.
    return std::uint16_t(a.data[0] << 8 | a.data[1]);
}
void inet_set_port(socket_addr_t& a, std::uint16_t port)
{
    a.data[0] = std::uint8_t(port >> 8);
    a.data[1] = std::uint8_t(port);
}

void inet_inq_my_netaddr(socket_netaddr_t& netaddr, std::uint32_t& length, status_t& status)
{
    std::uint8_t address[4];
    host::inet_address(address, status);
    if (status != status_ok) return;
    // Zeroed first so the bytes past the four written are zero.
    netaddr = {};
    std::memcpy(netaddr.bytes, address, 4);
    length = 4;
}

void inet_inq_broad_addrs(std::uint16_t port, socket_addr_t addrs[], std::uint32_t& count,
                          std::uint32_t max_count, status_t& status)
{
    // At most 32 interfaces are read; any beyond that are not considered.
    okra_ifreq_t list[32];
    std::uint32_t n = 0;
    okra_ifconf(list, 32, n, status);
    if (status != status_ok) return;
    socket_inet_select_broadcast(list, n, port, addrs, count, max_count, status);
}

// Class A compares one byte, class B two, class C three; other classes are never the same
// network.
bool inet_same_network(const socket_addr_t& a, const socket_addr_t& b)
{
    const std::uint8_t* x = a.data + 2;
    const std::uint8_t* y = b.data + 2;
    std::size_t bytes;
    if ((x[0] & 0x80) == 0)
        bytes = 1;
    else if ((x[0] & 0xC0) == 0x80)
        bytes = 2;
    else if ((x[0] & 0xE0) == 0xC0)
        bytes = 3;
    else
        return false;
    return std::memcmp(x, y, bytes) == 0;
}

namespace inet {
// The Internet handler: 4 address bytes, a host id length of 6, and one well-known port.
constexpr socket_handler socket_handler = {
    socket_inet_max_pkt_size,
    {socket_inet_lb_forward_port},
    inet_inq_my_netaddr,
    inet_inq_broad_addrs,
    inet_same_network,
    4,
    6,
};
}  // namespace inet

const socket_handler* handler_for(std::uint32_t family)
{
    return family == socket_family_ip ? &inet::socket_handler : nullptr;
}

// The handler of an address, with the length checked; null and status set when none.
const socket_handler* handler_of(const socket_addr_t& addr, std::uint32_t length, status_t& status)
{
    // Set to ok first so a caller can rely on status whether or not a handler comes back.
    status = status_ok;
    const socket_handler* h = handler_for(addr.family);
    if (!h) {
        status = socket_family_not_valid;
        return nullptr;
    }
    // Shorter addresses cannot hold the port and address bytes the handler reads.
    if (length < socket_addr_size) {
        status = socket_bad_length;
        return nullptr;
    }
    return h;
}

bool put_text(const std::string& text, char* buffer, std::size_t& buffer_length, status_t& status)
{
    // Needs room for the text plus its terminating NUL; on failure the buffer and buffer_length
    // are left as they were.
    if (text.size() + 1 > buffer_length) {
        status = socket_buff_too_small;
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    // On success buffer_length becomes the text length without the NUL: "ip:" in a 16-byte buffer
    // writes 4 bytes and leaves 3.
    buffer_length = text.size();
    return true;
}

bool parse_port(std::string_view digits, std::uint16_t& port)
{
    // At most five digits; leading zeros pass ("00080" gives 80), and "70000" passes the length
    // test but fails the range test below.
    if (digits.empty() || digits.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + std::uint32_t(c - '0');
    }
    if (value > 0xFFFF) return false;
    port = std::uint16_t(value);
    return true;
}

// The host part of a text name to an IPv4 address in network order.
void inet_host_from_name(std::string_view host, std::uint8_t out[4], status_t& status)
{
    if (host.size() >= socket_inet_host_max) {
        status = socket_buff_too_large;
        return;
    }
    // An empty host part names this host's own address.
    if (host.empty()) {
        socket_netaddr_t mine;
        std::uint32_t length;
        inet_inq_my_netaddr(mine, length, status);
        if (status == status_ok) std::memcpy(out, mine.bytes, 4);
        return;
    }
    // Copied into a std::string so inet_pton and getaddrinfo get a NUL-terminated text, with a
    // leading '#' removed.
    const std::string text(host.substr(host[0] == '#' ? 1 : 0));
    // A '#' prefix marks a numeric dotted address; any other host part is looked up by name.
    if (host[0] == '#') {
        in_addr a;
        if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
            status = socket_bad_numeric_name;
            return;
        }
        std::memcpy(out, &a.s_addr, 4);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found) {
        status = socket_cant_find_name;
        return;
    }
    // Only the first address found is used.
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr, 4);
    freeaddrinfo(found);
}

// Called only for families that have passed handler_of, so the result is "ip:".
std::string family_prefix(std::uint32_t family)
{
    char name[16];
    std::size_t length = sizeof name;
    status_t st;
    socket::family_to_name(family, name, length, st);
    return std::string(name) + ":";
}

std::string dotted(const socket_addr_t& addr)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr.data + 2, text, sizeof text);
    return text;
}

}  // namespace

bool socket::valid_family(std::uint32_t family, status_t& status)
{
    status = handler_for(family) ? status_ok : socket_family_not_valid;
    return status == status_ok;
}

// count is the capacity on entry and the number listed on return; when the capacity runs out, the
// families listed so far are kept and status is socket_buff_too_small.
void socket::valid_families(std::uint32_t& count, std::uint32_t families[], status_t& status)
{
    status = status_ok;
    std::uint32_t listed = 0;
    for (std::uint32_t family = 0; family < socket_max_families; ++family) {
        if (!handler_for(family)) continue;
        if (listed == count) {
            status = socket_buff_too_small;
            break;
        }
        families[listed++] = family;
    }
    count = listed;
}

std::uint32_t socket::family_from_name(const char* name, std::size_t length, status_t& status)
{
    status = status_ok;
    const std::string_view text(name, length);
    // The match is exact over length bytes, so "IP" does not match "ip".
    for (const family_name& f : family_names)
        if (text == f.name) return f.family;
    status = socket_family_not_valid;
    return 0;
}

void socket::family_to_name(std::uint32_t family, char* buffer, std::size_t& length,
                            status_t& status)
{
    status = status_ok;
    for (const family_name& f : family_names)
        if (f.family == family) {
            // Any failure here comes from put_text, when the buffer is too small.
            put_text(f.name, buffer, length, status);
            return;
        }
    status = socket_family_not_valid;
}

std::uint16_t socket::inq_port(const socket_addr_t& addr, std::uint32_t length, status_t& status)
{
    return handler_of(addr, length, status) ? inet_port(addr) : 0;
}

void socket::set_port(socket_addr_t& addr, std::uint32_t& length, std::uint16_t port,
                      status_t& status)
{
    if (handler_of(addr, length, status)) inet_set_port(addr, port);
}

void socket::set_wk_port(socket_addr_t& addr, std::uint32_t& length, std::uint32_t wk_index,
                         status_t& status)
{
    const socket_handler* h = handler_of(addr, length, status);
    if (!h) return;
    if (wk_index >= std::size(h->wk_ports)) {
        status = socket_internal_error;
        return;
    }
    inet_set_port(addr, h->wk_ports[wk_index]);
}

void socket::from_name(std::uint32_t family, const char* name, std::size_t name_length,
                       std::uint16_t port, socket_addr_t& addr, std::uint32_t& length,
                       status_t& status)
{
    status = status_ok;
    if (name_length >= socket_name_max) {
        status = socket_buff_too_large;
        return;
    }
    // Ends at the first NUL within name_length, so a padded buffer is accepted.
    std::string_view text(name, strnlen(name, name_length));
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        family = socket::family_from_name(text.data(), colon, status);
        if (status != status_ok) return;
        text.remove_prefix(colon + 1);
    } else if (family == socket_family_unspec) {
        status = socket_invalid_name_format;
        return;
    }
    if (!socket::valid_family(family, status)) return;
    // A bracketed port replaces the port argument; the brackets must end the text and hold digits
    // only.
    if (const std::size_t open = text.find('['); open != std::string_view::npos) {
        const std::size_t close = text.find(']', open);
        if (close == std::string_view::npos || close + 1 != text.size() ||
            !parse_port(text.substr(open + 1, close - open - 1), port)) {
            status = socket_invalid_name_format;
            return;
        }
        text = text.substr(0, open);
    }
    // Built apart from addr so that on any failure addr and length are left unchanged.
    socket_addr_t result;
    result.family = std::uint16_t(family);
    inet_host_from_name(text, result.data + 2, status);
    if (status != status_ok) return;
    inet_set_port(result, port);
    addr = result;
    length = socket_addr_size;
}

void socket::to_numeric_name(const socket_addr_t& addr, std::uint32_t length, char* buffer,
                             std::size_t& buffer_length, std::uint16_t& port, status_t& status)
{
    if (!handler_of(addr, length, status)) return;
    if (put_text(family_prefix(addr.family) + "#" + dotted(addr), buffer, buffer_length, status))
        port = inet_port(addr);
}

void socket::to_name(const socket_addr_t& addr, std::uint32_t length, char* buffer,
                     std::size_t& buffer_length, std::uint16_t& port, status_t& status)
{
    if (!handler_of(addr, length, status)) return;
    char host[NI_MAXHOST];
    // This host's own addresses are named by its host name: a reverse lookup of a LAN address
    // finds nothing where only the name's loopback entry is in the hosts file, and a loopback
    // address would name every host "localhost".
    const std::uint32_t ip = socket_inet_ip(addr);
    // The unspecified address 0 is treated as this host's own.
    if (ip == 0 || socket_inet_is_own(ip)) {
        okra_hostname(host, sizeof host);
        if (host[0] == '\0') {
            status = socket_cant_get_local_name;
            return;
        }
    } else {
        sockaddr_in in;
        socket::to_local_rep(addr, in);
        // NI_NAMEREQD makes the lookup fail rather than give numeric text, so an address without a
        // name falls back to the numeric form.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host,
                        nullptr, 0, NI_NAMEREQD) != 0) {
            socket::to_numeric_name(addr, length, buffer, buffer_length, port, status);
            return;
        }
    }
    if (put_text(family_prefix(addr.family) + host, buffer, buffer_length, status))
        port = inet_port(addr);
}

std::uint32_t socket::max_pkt_size(std::uint32_t family, status_t& status)
{
    const socket_handler* h = handler_for(family);
    status = h ? status_ok : socket_family_not_valid;
    return h ? h->max_pkt_size : 0;
}

void socket::inq_my_netaddr(std::uint32_t family, socket_netaddr_t& netaddr, std::uint32_t& length,
                            status_t& status)
{
    status = status_ok;
    // Cleared before the family check, so a failure leaves length 0.
    length = 0;
    const socket_handler* h = handler_for(family);
    if (!h) {
        status = socket_family_not_valid;
        return;
    }
    h->inq_my_netaddr(netaddr, length, status);
}

void socket::inq_netaddr(const socket_addr_t& addr, std::uint32_t length, socket_netaddr_t& netaddr,
                         std::uint32_t& netaddr_length, status_t& status)
{
    const socket_handler* h = handler_of(addr, length, status);
    if (!h) return;
    netaddr = {};
    std::memcpy(netaddr.bytes, addr.data + 2, h->netaddr_length);
    netaddr_length = h->netaddr_length;
}

void socket::set_netaddr(socket_addr_t& addr, std::uint32_t& length,
                         const socket_netaddr_t& netaddr, std::uint32_t netaddr_length,
                         status_t& status)
{
    const socket_handler* h = handler_of(addr, length, status);
    if (!h) return;
    // Only the address bytes are replaced; the port in data[0..1] is kept.
    if (netaddr_length < h->netaddr_length) {
        status = socket_bad_length;
        return;
    }
    std::memcpy(addr.data + 2, netaddr.bytes, h->netaddr_length);
}

void socket::inq_hostid(const socket_addr_t& addr, std::uint32_t length, socket_host_id_t& hostid,
                        std::uint32_t& hostid_length, status_t& status)
{
    const socket_handler* h = handler_of(addr, length, status);
    if (!h) return;
    hostid = {};
    hostid.family = addr.family;
    std::memcpy(hostid.host, addr.data + 2, h->netaddr_length);
    hostid_length = h->hostid_length;
}

void socket::inq_broad_addrs(std::uint32_t family, std::uint16_t port, socket_addr_t addrs[],
                             std::uint32_t& count, std::uint32_t max_count, status_t& status)
{
    status = status_ok;
    count = 0;
    const socket_handler* h = handler_for(family);
    if (!h) {
        status = socket_family_not_valid;
        return;
    }
    h->inq_broad_addrs(port, addrs, count, max_count, status);
}

// Families must match first. If either address lacks a handler or is too short, the whole
// structures are compared byte for byte and must also have equal lengths. Otherwise each flag adds
// one test, so flags 0 makes any two valid addresses of the same family equal; the netaddr and
// hostid flags compare the same four bytes.
bool socket::equal(const socket_addr_t& a, std::uint32_t a_length, const socket_addr_t& b,
                   std::uint32_t b_length, unsigned flags)
{
    if (a.family != b.family) return false;
    status_t st;
    const socket_handler* h = handler_of(a, a_length, st);
    if (!h || !handler_of(b, b_length, st))
        return a_length == b_length && a_length <= sizeof a && std::memcmp(&a, &b, sizeof a) == 0;
    if ((flags & socket_eq_network) && !h->same_network(a, b)) return false;
    if ((flags & (socket_eq_netaddr | socket_eq_hostid)) &&
        std::memcmp(a.data + 2, b.data + 2, h->netaddr_length) != 0)
        return false;
    if ((flags & socket_eq_port) && inet_port(a) != inet_port(b)) return false;
    return true;
}

// Both forms hold port and address in network order, so the bytes are copied unchanged; nothing is
// checked here.
void socket::to_local_rep(const socket_addr_t& addr, sockaddr_in& local)
{
    local = {};
    local.sin_family = addr.family;
    std::memcpy(&local.sin_port, addr.data, 2);
    std::memcpy(&local.sin_addr.s_addr, addr.data + 2, 4);
}

void socket::from_local_rep(const sockaddr_in& local, socket_addr_t& addr)
{
    addr = {};
    addr.family = local.sin_family;
    std::memcpy(addr.data, &local.sin_port, 2);
    std::memcpy(addr.data + 2, &local.sin_addr.s_addr, 4);
}

// ip is in host order: 0x0A000001 with port 135 gives data {0x00, 0x87, 10, 0, 0, 1}.
socket_addr_t socket_inet_addr(std::uint32_t ip, std::uint16_t port)
{
    socket_addr_t a;
    a.family = socket_family_ip;
    inet_set_port(a, port);
    a.data[2] = std::uint8_t(ip >> 24);
    a.data[3] = std::uint8_t(ip >> 16);
    a.data[4] = std::uint8_t(ip >> 8);
    a.data[5] = std::uint8_t(ip);
    return a;
}

// The inverse of socket_inet_addr, giving the address in host order.
std::uint32_t socket_inet_ip(const socket_addr_t& a)
{
    return std::uint32_t(a.data[2]) << 24 | std::uint32_t(a.data[3]) << 16 |
           std::uint32_t(a.data[4]) << 8 | a.data[5];
}

// --- the host's interface list -----------------------------------------------------------

int socket_inet_open(std::uint16_t port, status_t& status)
{
    status = status_ok;
    // Non-blocking, so a receive on an empty socket returns at once instead of blocking.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        status = rpc_cant_create_sock;
        return -1;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // Bound to every local address; port 0 lets the kernel choose a free one.
    in.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        // An address in use gets its own status, apart from other bind failures.
        status = errno == EADDRINUSE ? rpc_addr_in_use : rpc_cant_bind_sock;
        close(fd);
        return -1;
    }
    return fd;
}

bool socket_inet_is_own(std::uint32_t ip)
{
    if ((ip >> 24) == 127) return true;
    okra_ifreq_t list[32];
    std::uint32_t n = 0;
    status_t st;
    // When the list cannot be read, n stays 0 and only loopback addresses count as own.
    okra_ifconf(list, 32, n, st);
    for (std::uint32_t i = 0; i < n; ++i)
        if (list[i].addr == ip) return true;
    return false;
}

void okra_ifconf(okra_ifreq_t list[], std::uint32_t max, std::uint32_t& count, status_t& status)
{
    status = status_ok;
    count = 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        status = socket_cant_create_socket;
        return;
    }
    alignas(ifreq) char buffer[1024];
    ifconf conf{};
    conf.ifc_len = sizeof buffer;
    conf.ifc_buf = buffer;
    if (interface_ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        close(fd);
        status = socket_cant_get_if_config;
        return;
    }
    // The kernel rewrites ifc_len to the bytes it filled, so this is the number of entries
    // returned, at most what the buffer holds.
    const int entries = conf.ifc_len / int(sizeof(ifreq));
    for (int i = 0; i < entries && count < max; ++i) {
        ifreq req;
        std::memcpy(&req, buffer + i * sizeof(ifreq), sizeof req);
        if (req.ifr_addr.sa_family != AF_INET) continue;
        okra_ifreq_t& entry = list[count++];
        entry = {};
        // Copies one byte fewer than the field, so the name stays NUL-terminated by the zeroing
        // above.
        std::memcpy(entry.name, req.ifr_name, sizeof entry.name - 1);
        entry.family = socket_family_ip;
        sockaddr_in in;
        std::memcpy(&in, &req.ifr_addr, sizeof in);
        // Stored in host order, the form socket_inet_ip gives and socket_inet_is_own compares.
        entry.addr = ntohl(in.sin_addr.s_addr);
        // The flags and broadcast requests reuse req and overwrite the address union, which is why
        // the address was saved into in first.
        if (interface_ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
            if (req.ifr_flags & IFF_UP) entry.flags |= okra_if_up;
            if (req.ifr_flags & IFF_BROADCAST) entry.flags |= okra_if_broadcast;
        }
        // An interface without broadcast stays in the list, without a broadcast address.
        if (!(entry.flags & okra_if_broadcast)) continue;
        if (interface_ioctl(fd, SIOCGIFBRDADDR, &req) != 0) {
            std::fprintf(stderr, "(socket_inet/get interface broadcast address): %s\n",
                         std::strerror(errno));
            // A failed broadcast query is logged and leaves the entry with has_broadaddr false.
            continue;
        }
        std::memcpy(&in, &req.ifr_broadaddr, sizeof in);
        entry.broadaddr = ntohl(in.sin_addr.s_addr);
        entry.has_broadaddr = true;
    }
    close(fd);
}

void socket_inet_select_broadcast(const okra_ifreq_t list[], std::uint32_t n, std::uint16_t port,
                                  socket_addr_t addrs[], std::uint32_t& count,
                                  std::uint32_t max_count, status_t& status)
{
    status = status_ok;
    count = 0;
    // Both flags are required: an interface that is up but cannot broadcast, or the reverse, is
    // skipped.
    constexpr std::uint32_t wanted = okra_if_up | okra_if_broadcast;
    for (std::uint32_t i = 0; i < n; ++i) {
        const okra_ifreq_t& entry = list[i];
        if (entry.family != socket_family_ip || (entry.flags & wanted) != wanted ||
            !entry.has_broadaddr)
            continue;
        // On overflow the addresses gathered so far stay, count equals max_count and status is
        // socket_buff_too_small.
        if (count == max_count) {
            status = socket_buff_too_small;
            return;
        }
        addrs[count++] = socket_inet_addr(entry.broadaddr, port);
    }
}

}  // namespace tally
