#include "admin/protection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "log/log.h"
#include "rpc/handle.h"

namespace tally {

namespace {

// Addresses are kept in their IPv6 form, an IPv4 one as ::ffff:a.b.c.d, so that both ways of
// writing an IPv4 address match it.  No port is kept: callers are told apart by address.
using host_addr = std::array<std::uint8_t, 16>;

host_addr mapped_ipv4(std::uint32_t ip)  // host order
{
    host_addr a{};
    a[10] = a[11] = 0xFF;
    a[12] = std::uint8_t(ip >> 24);
    a[13] = std::uint8_t(ip >> 16);
    a[14] = std::uint8_t(ip >> 8);
    a[15] = std::uint8_t(ip);
    return a;
}

host_addr from_ipv6(const in6_addr& in)
{
    host_addr a;
    std::memcpy(a.data(), in.s6_addr, a.size());
    return a;
}

// The file is read whole into memory; an administrator's list of hosts is short, and a file
// beyond these bounds is not one.
constexpr std::size_t max_file_size = 64 * 1024;
constexpr std::size_t max_line_length = 512;
constexpr std::size_t max_name_length = 253;  // the longest host name the resolver takes

// What a check compares to see whether the file changed since it was read: the entry at the
// path as lstat sees it (a replaced file is another inode, a rewritten one has another time
// or size), or its absence.
struct file_signature {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;

    friend bool operator==(const file_signature&, const file_signature&) = default;
};

struct protection_state {
    std::string path = default_admin_hosts_name;
    bool read = false;  // whether `signature` and `hosts` describe a reading of `path`
    file_signature signature;
    std::vector<host_addr> hosts;
};

protection_state& state()
{
    static protection_state s;
    return s;
}

file_signature signature_of(const std::string& path)
{
    struct stat st;
    file_signature sig;
    if (lstat(path.c_str(), &st) != 0) return sig;
    sig.exists = true;
    sig.dev = st.st_dev;
    sig.ino = st.st_ino;
    sig.mode = st.st_mode;
    sig.size = st.st_size;
    sig.mtime_sec = st.st_mtim.tv_sec;
    sig.mtime_nsec = st.st_mtim.tv_nsec;
    return sig;
}

void report(const std::string& text)
{
    std::fprintf(stderr, "?(tallyd) admin_hosts: %s\n", text.c_str());
}

void report_line(std::size_t number, const std::string& text)
{
    report("line " + std::to_string(number) + ": " + text);
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A text the resolver may be asked about: the characters of host names only, not starting
// like an option or an empty label, and not a malformed numeric address (which the resolver
// would read in one of the old short forms rather than refuse).
bool looks_like_host_name(std::string_view name)
{
    if (name.empty() || name.size() > max_name_length) return false;
    if (name[0] == '-' || name[0] == '.') return false;
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
    return !std::all_of(name.begin(), name.end(),
                        [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The addresses of one entry: a literal IPv4 or IPv6 address, or every address the name
// resolves to now.  Empty, with the reason in `why`, when there are none.
std::vector<host_addr> addresses_of(std::string_view text, std::string& why)
{
    // The C functions below see the text up to its first NUL, which must be its end.
    const std::string entry(text);
    const bool whole = entry.find('\0') == std::string::npos;
    in_addr v4;
    if (whole && inet_pton(AF_INET, entry.c_str(), &v4) == 1)
        return {mapped_ipv4(ntohl(v4.s_addr))};
    in6_addr v6;
    if (whole && inet_pton(AF_INET6, entry.c_str(), &v6) == 1) return {from_ipv6(v6)};
    if (!looks_like_host_name(entry)) {
        why = "not a host name or address";
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(entry.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        why = "cannot resolve " + entry + ": " + gai_strerror(rc);
        return {};
    }
    std::vector<host_addr> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            out.push_back(mapped_ipv4(ntohl(in->sin_addr.s_addr)));
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
            out.push_back(from_ipv6(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr));
        }
    }
    freeaddrinfo(found);
    if (out.empty()) why = "cannot resolve " + entry + ": no address";
    return out;
}

// One line of the file to its host entry: the text before any "#", without the blanks
// around it.  Empty for a blank or comment line.
std::string_view entry_of(std::string_view line)
{
    line = line.substr(0, line.find('#'));
    constexpr std::string_view blanks = " \t\r\f\v";
    const std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

void parse(std::string_view text, std::vector<host_addr>& hosts)
{
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() > max_line_length) {
            report_line(number, "longer than " + std::to_string(max_line_length) + " characters");
            continue;
        }
        const std::string_view entry = entry_of(line);
        if (entry.empty()) continue;
        if (entry.find_first_of(" \t") != std::string_view::npos) {
            report_line(number, "more than one host on a line");
            continue;
        }
        std::string why;
        const std::vector<host_addr> found = addresses_of(entry, why);
        if (found.empty()) {
            report_line(number, why);
            continue;
        }
        hosts.insert(hosts.end(), found.begin(), found.end());
    }
}

// Reads the file at `path` into `hosts`: nothing when it is missing, unusable or too large
// (the last two reported), so that only this host is allowed.
void read_hosts(const std::string& path, std::vector<host_addr>& hosts)
{
    hosts.clear();
    int error = 0;
    const unique_fd fd = open_regular_file(path, O_RDONLY, 0, error);
    if (!fd.valid()) {
        if (error == not_a_regular_file)
            report(not_regular_text(path));
        else if (error != ENOENT)
            report(path + ": " + std::strerror(error));
        return;
    }
    std::string text(max_file_size + 1, '\0');
    text.resize(read_full_at(fd.get(), 0, text.data(), text.size(), error));
    if (error != 0) {
        report(path + ": " + std::strerror(error));
        return;
    }
    if (text.size() > max_file_size) {
        report(path + " is larger than " + std::to_string(max_file_size) +
               " bytes; no host of it is allowed");
        return;
    }
    parse(text, hosts);
}

// This host's own addresses: those of its interfaces now, so that an address added or
// removed while the server runs counts at once.
bool is_own_address(const host_addr& caller)
{
    constexpr std::uint32_t max_interfaces = 32;
    okra_ifreq_t list[max_interfaces];
    std::uint32_t count = 0;
    status_t st;
    okra_ifconf(list, max_interfaces, count, st);
    for (std::uint32_t i = 0; i < count; ++i)
        if (mapped_ipv4(list[i].addr) == caller) return true;
    return false;
}

// The listed hosts, read again first when the file changed since the last reading.
const std::vector<host_addr>& listed_hosts()
{
    protection_state& s = state();
    const file_signature now = signature_of(s.path);
    if (!s.read || now != s.signature) {
        read_hosts(s.path, s.hosts);
        s.signature = now;
        s.read = true;
    }
    return s.hosts;
}

std::string address_text(const socket_addr_t& addr, std::uint32_t addr_len)
{
    if (addr.family != socket_family_ip || addr_len < socket_addr_size) return "an unknown address";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr.data + 2, text, sizeof text);
    return text;
}

}  // namespace

bool admin_address_allowed(const socket_addr_t& addr, std::uint32_t addr_len)
{
    if (addr.family != socket_family_ip || addr_len < socket_addr_size) return false;
    const host_addr caller = mapped_ipv4(socket_inet_ip(addr));
    // The file is looked at on every check, so that its faults are reported as soon as it
    // changes, not when the first foreign caller comes.
    const std::vector<host_addr>& listed = listed_hosts();
    return std::find(listed.begin(), listed.end(), caller) != listed.end() ||
           is_own_address(caller);
}

bool admin_caller_allowed(handle_t h, const char* operation, status_t& status)
{
    status = status_ok;
    if (h == nullptr) return true;
    socket_addr_t addr;
    std::uint32_t addr_len = 0;
    status_t st;
    rpc::get_callers_addr(h, addr, addr_len, st);
    if (st == status_ok && admin_address_allowed(addr, addr_len)) return true;

    status = rpc_not_authenticated;
    const std::string text =
        status_code_text(status) + ": " + (operation ? operation : "") + " from " + caller_text(h);
    log_msg(" ", text.c_str());
    return false;
}

std::string caller_text(handle_t h)
{
    if (h == nullptr) return "this process";
    socket_addr_t addr;
    std::uint32_t addr_len = 0;
    status_t st;
    rpc::get_callers_addr(h, addr, addr_len, st);
    return st == status_ok ? address_text(addr, addr_len) : "an unknown address";
}

void set_admin_hosts_name(const std::string& path)
{
    state().path = path;
    state().read = false;
}

void protection::reset() { state() = protection_state{}; }

}  // namespace tally
