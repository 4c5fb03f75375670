// This host: its name and its own Internet address.  UUIDs carry the address as their host
// identifier, and the socket layer answers "my address" from here, so both name the host alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/status.h"

namespace tally {

// The host name, truncated to size - 1 and terminated; empty when the system gives none.
void okra_hostname(char* buffer, std::size_t size);

namespace host {
// The IPv4 address (network order) by which other hosts reach this one:
// socket_cant_get_local_name when the host has no name.  See host_address_choice for how it
// is chosen.
void inet_address(std::uint8_t (&address)[4], status_t& status);
}  // namespace host

// What the address is chosen from, each in host order.  A host's name often resolves to a
// loopback address (a Debian installation maps it to 127.0.1.1), which no other host can
// use; so the first of these that is not loopback serves: the address the name resolves to,
// the source address the kernel would use on the default route, the first address of an
// interface that is up.  Only a host with none of them keeps its loopback address (the name's,
// else 127.0.0.1).
struct host_address_choice {
    std::optional<std::uint32_t> resolved;
    std::optional<std::uint32_t> route_source;
    std::vector<std::uint32_t> interfaces;
};
std::uint32_t choose_host_address(const host_address_choice& choice);

// True for 127.0.0.0/8 (host order).
constexpr bool is_loopback_ip(std::uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace tally
