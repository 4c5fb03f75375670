// This host as the cache and the cleanup see it, and the calls they make to the brokers, held
// as values so that tests can play the brokers, the servers and this host's addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lb/broker_client.h"

namespace tally {

// The shapes of lb::lookup_range, lb::unregister (also that of lb::insert and lb::inq_listed)
// and socket::inq_my_netaddr.
using lb_lookup_fn = std::function<void(
    const uuid_t& object, const uuid_t& type, const uuid_t& interface,
    const server_address* location, std::uint32_t& lookup_handle, std::uint32_t max,
    std::uint32_t& count, lb_entry_t entries[], status_t& status)>;
using lb_unregister_fn = std::function<void(const lb_entry_t& entry, status_t& status)>;
using lb_my_netaddr_fn = std::function<void(std::uint32_t family, socket_netaddr_t& netaddr,
                                            std::uint32_t& length, status_t& status)>;

// This host's socket address (port 0) in one family.
struct lb_host_address {
    server_address address;
    std::uint32_t family() const { return address.addr.family; }
};

// One address per family that the runtime supports (at most 32 families) and for which
// my_netaddr finds this host's network address; the others are left out.
std::vector<lb_host_address> lb_host_addresses(const lb_my_netaddr_fn& my_netaddr);

// True when the entry's network address is `host`'s.
bool lb_entry_is_at(const lb_entry_t& entry, const lb_host_address& host);

}  // namespace tally
