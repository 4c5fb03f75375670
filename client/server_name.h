// How the library finds a server: the text an application names it by, and the port file
// that the server of this host keeps.  Internal to the library; its unit tests use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/tally.h"

namespace tally::client_detail {

// "host" or "host:port".  The host is not empty; the port, when given, is 1..65535.
struct server_name {
    std::string host;
    std::optional<std::uint16_t> port;
};

// tlib_bad_parameter when the text is not of that form.
std::optional<server_name> split_server_name(std::string_view text);

// A list of servers to try in turn: names of that form separated by commas ("a:2400,b"), at
// most server_list_max of them, none empty.
constexpr std::size_t server_list_max = 8;
std::optional<std::vector<server_name>> split_server_list(std::string_view text);

// A server's address and port (host order).
struct endpoint {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    friend bool operator==(const endpoint&, const endpoint&) = default;
};

// The servers worth trying among those the brokers list, in their order and once each.  A
// loopback address is the registering host's own, which no other host can reach, and this
// host's server is found through its port file: neither is kept.  own is this host's server
// at the address other hosts reach it by, when it has one.
std::vector<endpoint> usable_entries(const std::vector<endpoint>& listed,
                                     std::optional<endpoint> own);

// How long a call waits for one server before the next is tried: TALLY_TIMEOUT (seconds, 1 to
// 3600) when it holds a number of that range, else the default.
constexpr std::uint32_t default_timeout_ms = TALLY_DEFAULT_TIMEOUT_MS;
std::uint32_t timeout_from_text(const char* seconds);

// The port a port file holds: decimal digits and at most one line end, nothing else, and a
// value from 1 to 65535.  The file is another program's output, so anything else is refused.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Reads the port file at `path`: a regular file of a few bytes.  Nothing when it is missing,
// not a regular file, too long or not a port.
std::optional<std::uint16_t> read_port_file(const char* path);

// Where tally_open looks for the port file: TALLY_PORT_FILE, unless a test put it elsewhere.
const char* port_file_path();
// Test hook: nullptr restores TALLY_PORT_FILE.
void set_port_file_path(const char* path);

}  // namespace tally::client_detail
