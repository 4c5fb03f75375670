/*
 * Splits the text at its last colon into a host, which inet_pton must accept as a dotted IPv4
 * address, and a port of one to five decimal digits no greater than 65535.
 */
#include "web/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace tally::web {

std::optional<listen_address> parse_listen_address(std::string_view text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    listen_address where{std::string(text.substr(0, colon)), 0};
    const std::string_view port = text.substr(colon + 1);
    in_addr ignored{};
    if (inet_pton(AF_INET, where.host.c_str(), &ignored) != 1) return std::nullopt;
    // With at most five digits, from_chars cannot overflow an unsigned, so a port like 99999 is
    // parsed and then refused by the 65535 check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535) return std::nullopt;
    where.port = std::uint16_t(value);
    return where;
}

}  // namespace tally::web
