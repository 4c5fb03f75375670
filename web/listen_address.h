// Where tally-web listens: "ADDR:PORT", an IPv4 address and a port (0: any free port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::web {

struct listen_address {
    std::string host;  // dotted IPv4
    std::uint16_t port = 0;
};

// Nothing for any other text: no port, a port past 65535, a host name, an IPv6 address.
std::optional<listen_address> parse_listen_address(std::string_view text);

}  // namespace tally::web
