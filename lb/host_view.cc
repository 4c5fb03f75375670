/*
 * Builds this host's socket addresses, one per family the socket layer lists and my_netaddr
 * resolves, and tells whether an entry lies at one of them. A family whose lookup or set_netaddr
 * fails is left out.
 */
#include "lb/host_view.h"

namespace tally {

namespace {
constexpr std::uint32_t max_families = 32;
}

std::vector<lb_host_address> lb_host_addresses(const lb_my_netaddr_fn& my_netaddr)
{
    std::uint32_t families[max_families];
    // count goes in as the array's capacity and the loop then runs over the count that
    // valid_families leaves in it.
    std::uint32_t count = max_families;
    status_t st;
    socket::valid_families(count, families, st);
    std::vector<lb_host_address> hosts;
    for (std::uint32_t i = 0; i < count; ++i) {
        socket_netaddr_t netaddr;
        std::uint32_t netaddr_length = 0;
        my_netaddr(families[i], netaddr, netaddr_length, st);
        if (st != status_ok) continue;
        lb_host_address host;
        host.address.addr.family = static_cast<std::uint16_t>(families[i]);
        host.address.length = socket_addr_size;
        socket::set_netaddr(host.address.addr, host.address.length, netaddr, netaddr_length, st);
        if (st == status_ok) hosts.push_back(host);
    }
    return hosts;
}

bool lb_entry_is_at(const lb_entry_t& entry, const lb_host_address& host)
{
    return socket::equal(entry.address, entry.address_length, host.address.addr,
                         host.address.length, socket_eq_netaddr);
}

}  // namespace tally
