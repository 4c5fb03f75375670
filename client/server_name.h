// How the library finds a server: the text an application names it by, and the port file
// that the server of this host keeps.  Internal to the library; its unit tests use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tally::client_detail {

// "host" or "host:port".  The host is not empty; the port, when given, is 1..65535.
struct server_name {
    std::string host;
    std::optional<std::uint16_t> port;
};

// tlib_bad_parameter when the text is not of that form.
std::optional<server_name> split_server_name(std::string_view text);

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
