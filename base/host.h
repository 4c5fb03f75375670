// This host: its name and its own Internet address.  UUIDs carry the address as their host
// identifier, and the socket layer answers "my address" from here, so both name the host alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace tally {

// The host name, truncated to size - 1 and terminated; empty when the system gives none.
void okra_hostname(char* buffer, std::size_t size);

// The IPv4 address (network order) that the host name resolves to: socket_cant_get_local_name
// when the host has no name, socket_cant_find_name when the name does not resolve.
void host__inet_address(std::uint8_t (&address)[4], status_t& status);

}  // namespace tally
