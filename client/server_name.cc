/*
 * Turns the text an application names servers by into hosts with optional ports, drops the
 * broker-listed endpoints not worth trying, reads the TALLY_TIMEOUT text, and reads this host's
 * port file. split_server_list hands each comma-separated piece to split_server_name, which uses
 * parse_port for the port. read_port_file reads a few bytes and passes them through
 * parse_port_text. The port file's location is module state written by set_port_file_path and read
 * by port_file_path.
 */
#include "client/server_name.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/host.h"
#include "client/tally.h"

namespace tally::client_detail {

namespace {

// Longer than any port and its line end: a longer file is not a port file.
constexpr std::size_t port_file_max = 16;

// Set together by set_port_file_path; port_file_path reads the flag to choose between them.
std::string port_file_override;
bool port_file_overridden = false;

std::optional<std::uint16_t> parse_port(std::string_view digits)
{
    // Five digits at most keeps the sum below from overflowing: "99999" becomes 99999, which the
    // range check then refuses.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
    }
    if (value == 0 || value > 0xFFFF) return std::nullopt;
    return std::uint16_t(value);
}

}  // namespace

std::optional<server_name> split_server_name(std::string_view text)
{
    server_name name;
    // With no colon, npos makes substr take the whole text as host; "a:" fails because its empty
    // port is refused.
    const std::size_t colon = text.find(':');
    name.host = std::string(text.substr(0, colon));
    if (name.host.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
        name.port = parse_port(text.substr(colon + 1));
        if (!name.port) return std::nullopt;
    }
    return name;
}

std::optional<std::vector<server_name>> split_server_list(std::string_view text)
{
    std::vector<server_name> list;
    for (;;) {
        const std::size_t comma = text.find(',');
        std::optional<server_name> name = split_server_name(text.substr(0, comma));
        // An empty piece, as in "a,,b" or a trailing comma, fails the whole list, as does a ninth
        // name.
        if (!name || list.size() == server_list_max) return std::nullopt;
        list.push_back(std::move(*name));
        if (comma == std::string_view::npos) return list;
        text.remove_prefix(comma + 1);
    }
}

std::vector<endpoint> usable_entries(const std::vector<endpoint>& listed,
                                     std::optional<endpoint> own)
{
    std::vector<endpoint> usable;
    for (const endpoint& e : listed) {
        // Duplicates keep the position of their first appearance.
        if (e.port == 0 || is_loopback_ip(e.ip) || e == own) continue;
        if (std::find(usable.begin(), usable.end(), e) == usable.end()) usable.push_back(e);
    }
    return usable;
}

std::uint32_t timeout_from_text(const char* seconds)
{
    constexpr std::uint32_t longest = 3600;
    // Beyond four characters no value can lie in 1..3600, and the cap also bounds the sum.
    if (!seconds || !*seconds || std::strlen(seconds) > 4) return default_timeout_ms;
    std::uint32_t value = 0;
    for (const char* c = seconds; *c; ++c) {
        if (*c < '0' || *c > '9') return default_timeout_ms;
        value = value * 10 + std::uint32_t(*c - '0');
    }
    // "30" gives 30000 ms; "0" or "5000" gives the default.
    return value >= 1 && value <= longest ? value * 1000 : default_timeout_ms;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text)
{
    // Only one line end is stripped: "2400\n\n" is refused.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return parse_port(text);
}

std::optional<std::uint16_t> read_port_file(const char* path)
{
    int error;
    const unique_fd fd = open_regular_file(path, O_RDONLY, 0, error);
    if (!fd.valid()) return std::nullopt;
    // One byte beyond the limit shows an overlong file: reading port_file_max + 1 bytes means it
    // is refused.
    char text[port_file_max + 1];
    const std::size_t n = read_full_at(fd.get(), 0, text, sizeof text, error);
    if (error != 0 || n == 0 || n > port_file_max) return std::nullopt;
    return parse_port_text(std::string_view(text, n));
}

const char* port_file_path()
{
    return port_file_overridden ? port_file_override.c_str() : TALLY_PORT_FILE;
}

void set_port_file_path(const char* path)
{
    port_file_overridden = path != nullptr;
    port_file_override = path ? path : "";
}

}  // namespace tally::client_detail
