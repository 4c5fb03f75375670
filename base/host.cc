/*
 * Finds this host's name and the IPv4 address that other hosts should use for it. inet_address
 * reads the name and resolves it. It probes the default route's source, and then the interface
 * list, only while no better candidate has turned up. choose_host_address picks among what was
 * gathered, all in host order, and the result is turned into network-order bytes. Each probe
 * returns nothing on any failure.
 */
#include "base/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"

namespace tally {

namespace {

// The socket type only narrows the list; the first entry's address is taken, in host order, and
// the list is freed after it is read.
std::optional<std::uint32_t> resolve_host_name(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    const std::uint32_t ip =
        ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return ip;
}

// The source address of a datagram toward a global address, as routing would choose it.
// Connecting a datagram socket sends nothing; without a default route it fails.
std::optional<std::uint32_t> default_route_source()
{
    const unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    sockaddr_in away{};
    away.sin_family = AF_INET;
    away.sin_port = htons(9);
    away.sin_addr.s_addr = htonl(0xC6336401);  // 198.51.100.1, a documentation address
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&away), sizeof away) != 0)
        return std::nullopt;
    // After connect, getsockname reports the local address the kernel chose for that destination;
    // a zero address means none was chosen.
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
        own.sin_addr.s_addr == INADDR_ANY)
        return std::nullopt;
    return ntohl(own.sin_addr.s_addr);
}

std::vector<std::uint32_t> interface_addresses()
{
    std::vector<std::uint32_t> found;
    ifaddrs* list = nullptr;
    // A failing getifaddrs gives an empty list, which choose_host_address treats as no interfaces.
    if (getifaddrs(&list) != 0) return found;
    // Only IPv4 entries of interfaces that are up are kept, in the system's order; loopback ones
    // stay here and are passed over by choose_host_address.
    for (const ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP))
            found.push_back(
                ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    freeifaddrs(list);
    return found;
}

}  // namespace

void okra_hostname(char* buffer, std::size_t size)
{
    if (size == 0) return;
    // gethostname need not terminate a name it cut, so the last byte is always set to NUL; a
    // failure leaves an empty name.
    if (gethostname(buffer, size) != 0) buffer[0] = '\0';
    buffer[size - 1] = '\0';
}

std::uint32_t choose_host_address(const host_address_choice& choice)
{
    if (choice.resolved && !is_loopback_ip(*choice.resolved)) return *choice.resolved;
    if (choice.route_source && !is_loopback_ip(*choice.route_source)) return *choice.route_source;
    // INADDR_ANY (0) is passed over as well as loopback.
    for (const std::uint32_t ip : choice.interfaces)
        if (!is_loopback_ip(ip) && ip != INADDR_ANY) return ip;
    return choice.resolved ? *choice.resolved : INADDR_LOOPBACK;
}

void host::inet_address(std::uint8_t (&address)[4], status_t& status)
{
    status = status_ok;
    // Names longer than 100 characters are cut.
    char name[101];
    okra_hostname(name, sizeof name);
    if (name[0] == '\0') {
        status = socket_cant_get_local_name;
        return;
    }
    host_address_choice choice;
    choice.resolved = resolve_host_name(name);
    // The route source is probed only when the name gave nothing usable, and the interfaces only
    // when no route source was found either.
    if (!choice.resolved || is_loopback_ip(*choice.resolved)) {
        choice.route_source = default_route_source();
        if (!choice.route_source) choice.interfaces = interface_addresses();
    }
    // The chosen address is in host order; htonl makes the four copied bytes network order.
    const std::uint32_t ip = htonl(choose_host_address(choice));
    std::memcpy(address, &ip, 4);
}

}  // namespace tally
