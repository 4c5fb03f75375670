// Sockets and addresses: the family-independent face of the host's datagram sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/status.h"

namespace tally {

// Address family numbers; only the Internet family has a handler.
constexpr std::uint32_t socket_family_unspec = 0;
constexpr std::uint32_t socket_family_ip = 2;
constexpr std::uint32_t socket_max_families = 14;  // numbers 0..13 are examined

// A network address without port: 4 bytes for the Internet family.
constexpr std::size_t socket_netaddr_max = 12;
struct socket_netaddr_t {
    std::uint8_t bytes[socket_netaddr_max];
};

// Lists the family numbers that have a handler, at most `count` of them; `count` returns
// how many were listed.
void socket__valid_families(std::uint32_t& count, std::uint32_t families[], status_t& status);

// This host's own network address in `family`: its host name resolved to the first address.
void socket__inq_my_netaddr(std::uint32_t family, socket_netaddr_t& netaddr,
                            std::uint32_t& length, status_t& status);

// The host name; always succeeds.
void okra_hostname(char* buffer, std::size_t size);

}  // namespace tally
