// Binding and rebinding to servers: the servers a binding may use, the handle pointed at one
// of them, and the C interface that opens, times and closes a binding.
#include "client/binding.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "base/host.h"
#include "lb/glb_settings.h"
#include "rpc/socket.h"

using namespace tally;
using namespace tally::client_detail;

std::mutex tally::client_detail::library_mutex;

namespace {

// The IPv4 address of a host name (host order).
status_t resolve(const std::string& host, std::uint32_t& ip)
{
    if (host == "localhost") {
        ip = INADDR_LOOPBACK;
        return status_ok;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return socket_cant_find_name;
    ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return status_ok;
}

// The address other hosts reach this one by (host order).
std::optional<std::uint32_t> own_address()
{
    std::uint8_t own[4];
    status_t st;
    host::inet_address(own, st);
    if (st != status_ok) return std::nullopt;
    std::uint32_t ip;
    std::memcpy(&ip, own, 4);
    return ntohl(ip);
}

// Whether ip is this host: loopback, or the address other hosts reach it by.
bool is_this_host(std::uint32_t ip) { return is_loopback_ip(ip) || own_address() == ip; }

std::optional<std::uint16_t> own_port()
{
    return client_detail::read_port_file(client_detail::port_file_path());
}

// This host's server as other hosts reach it, when it has one.
std::optional<endpoint> own_server()
{
    const std::optional<std::uint16_t> port = own_port();
    const std::optional<std::uint32_t> ip = port ? own_address() : std::nullopt;
    if (!ip) return std::nullopt;
    return endpoint{*ip, *port};
}

// The servers of one host (`name` at ip) or of the network (no name) that the brokers list,
// of the vendor when type names one.
void add_listed(const uuid_t& type, const std::string& name, const std::uint32_t* ip,
                std::vector<candidate>& out)
{
    server_address at;
    if (ip) {
        at.addr = socket_inet_addr(*ip, 0);
        at.length = socket_addr_size;
    } else if (!glb_sites_listed()) {
        return;  // the library never broadcasts on its own
    }
    status_t st;
    std::vector<endpoint> listed;
    for (const lb_entry_t& e : known_servers(type, lb_lookup_max, st, ip ? &at : nullptr)) {
        if (e.address.family != socket_family_ip) continue;
        status_t ignored;
        std::uint32_t at_ip = socket_inet_ip(e.address);
        // A host's own broker may list its server by a loopback address: it is on that host.
        if (ip && is_loopback_ip(at_ip)) at_ip = *ip;
        listed.push_back({at_ip, socket::inq_port(e.address, e.address_length, ignored)});
    }
    // Another host's loopback entries in the network's list are never this host's.
    for (const endpoint& e :
         client_detail::usable_entries(listed, ip ? std::nullopt : own_server()))
        out.push_back({e, name, false});
}

// The servers the name stands for: the one it names with its port; this host's through its
// port file; another host's through that host's broker (unless brokers are not to be asked).
status_t add_named(const client_detail::server_name& n, const uuid_t& type, bool ask_brokers,
                   std::vector<candidate>& out)
{
    std::uint32_t ip;
    if (const status_t st = resolve(n.host, ip); st != status_ok) return st;
    if (n.port) {
        out.push_back({{ip, *n.port}, n.host, false});
    } else if (is_this_host(ip)) {
        if (const std::optional<std::uint16_t> port = own_port())
            out.push_back({{ip, *port}, n.host, true});
    } else if (ask_brokers) {
        add_listed(type, n.host, &ip, out);
    }
    return status_ok;
}

}  // namespace

namespace tally::client_detail {

// The servers a binding may use, in the order they are tried, once each; the search stops
// once `enough` are found.  type is the vendor a call is about (nil: any server).  Without
// ask_brokers only what costs no call is taken: the names with ports and the port file.
std::vector<candidate> candidates(const tally_server& s, const uuid_t& type, std::size_t enough,
                                  bool ask_brokers, status_t& status)
{
    status = status_ok;
    std::vector<candidate> found;
    const uuid_t wanted = uuid::equal(type, uuid::nil) ? ls_v1_if_spec.id : type;
    if (s.through_brokers) {
        if (const std::optional<std::uint16_t> port = own_port())
            found.push_back({{INADDR_LOOPBACK, *port}, "localhost", true});
        if (ask_brokers && found.size() < enough) add_listed(wanted, "", nullptr, found);
    }
    for (const client_detail::server_name& n : s.named) {
        if (found.size() >= enough) break;
        const status_t st = add_named(n, wanted, ask_brokers, found);
        if (status == status_ok) status = st;  // a name that does not resolve, said if no other
    }
    std::vector<candidate> unique;
    for (candidate& c : found)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const candidate& u) { return u.at == c.at; }))
            unique.push_back(std::move(c));
    return unique;
}

// Points the handle at the server's address and port, with the binding's time limit; a new
// binding also forgets the boot time of the server it knew.
status_t bind_to(tally_server& s)
{
    status_t st;
    const socket_addr_t addr = socket_inet_addr(s.at.ip, s.at.port);
    if (!s.handle)
        s.handle = rpc::bind(uuid::nil, addr, socket_addr_size, st);
    else
        rpc::set_binding(s.handle, addr, socket_addr_size, st);
    if (st == status_ok) rpc::set_call_limit(s.handle, s.timeout_ms, st);
    ++s.bindings;
    return st;
}

status_t move_to(tally_server& s, const candidate& c)
{
    s.at = c.at;
    s.name = c.name;
    s.port_from_file = c.from_port_file;
    return bind_to(s);
}

// Follows the server of this host to the port it now names.  An unreadable file leaves
// the binding as it is: the call then tells whether the server is still there.
void follow_port_file(tally_server& s)
{
    if (!s.port_from_file) return;
    const std::optional<std::uint16_t> port = own_port();
    if (!port || *port == s.at.port) return;
    s.at.port = *port;
    bind_to(s);
}

// A record of a reply as the caller sees it.
tally_product take_product(const ls_prod_record& from)
{
    tally_product to{};
    to.product = from.prod_id;
    take_text(to.name, from.prod_name);
    take_text(to.version, from.version);
    to.type = from.lic_type;
    to.licenses = std::int32_t(from.num_lics);
    to.start_date = from.start_date;
    to.expiry_date = from.exp_date;
    to.time_stamp = from.time_stamp;
    // A block of bytes on the wire: the text is what comes before the first NUL, within the
    // length the record gives.
    static_assert(sizeof to.annotation > sizeof from.annotation);
    const std::size_t length = std::min<std::size_t>(
        std::size_t(std::max<std::int16_t>(from.annot_len, 0)), sizeof from.annotation);
    std::memcpy(to.annotation, from.annotation,
                strnlen(reinterpret_cast<const char*>(from.annotation), length));
    return to;
}

}  // namespace tally::client_detail

// --- the C interface -------------------------------------------------------------------------

tally_status tally_uuid_parse(const char* text, tally_uuid* out)
{
    if (!text || !out || std::strlen(text) != TALLY_UUID_TEXT - 1) return tlib_bad_parameter;
    // The scan alone would take shorter fields and signs; the text must be the one form.
    for (std::size_t i = 0; i < TALLY_UUID_TEXT - 1; ++i) {
        const bool dot = i >= 12 && (i - 12) % 3 == 0;
        const char c = text[i];
        if (dot ? c != '.' : !std::isxdigit(static_cast<unsigned char>(c)))
            return tlib_bad_parameter;
    }
    uuid_t id;
    status_t st;
    uuid::decode(text, id, st);
    if (st != status_ok) return tlib_bad_parameter;
    *out = from_uuid(id);
    return status_ok;
}

void tally_uuid_format(const tally_uuid* id, char out[TALLY_UUID_TEXT])
{
    if (!out) return;
    if (!id) {
        out[0] = '\0';
        return;
    }
    uuid::encode(to_uuid(*id), out);
}

const char* tally_status_text(tally_status status, char* buffer, size_t size)
{
    if (!buffer || size == 0) return buffer;
    const status_t st = status;
    return errors::c_text(st, buffer, size);
}

tally_status tally_open(const char* server, tally_server** out)
{
    if (!out) return tlib_bad_parameter;
    *out = nullptr;
    return guarded([&]() -> status_t {
        const char* text = server && *server ? server : std::getenv("TALLY_SERVER");
        auto s = std::make_unique<tally_server>();
        s->timeout_ms = client_detail::timeout_from_text(std::getenv("TALLY_TIMEOUT"));
        if (text && *text) {
            auto list = client_detail::split_server_list(text);
            if (!list) return tlib_bad_parameter;
            s->named = std::move(*list);
        } else {
            s->through_brokers = true;
        }
        status_t st;
        const std::vector<candidate> first = candidates(*s, uuid::nil, 1, true, st);
        if (first.empty()) return st != status_ok ? st : ls_server_not_found;
        if (const status_t bound = move_to(*s, first.front()); bound != status_ok) return bound;
        // The library runs no event loop between calls: replies are acknowledged at once.
        rpc::set_async_ack(true);
        *out = s.release();
        return status_ok;
    });
}

tally_status tally_set_timeout(tally_server* server, uint32_t ms)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        server->timeout_ms = ms ? ms : client_detail::default_timeout_ms;
        status_t st;
        rpc::set_call_limit(server->handle, server->timeout_ms, st);
        return st;
    });
}

const char* tally_server_address(tally_server* server, char* buffer, size_t size)
{
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    guarded([&] {
        if (!server) return status_ok;
        const in_addr ip{htonl(server->at.ip)};
        char numeric[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip, numeric, sizeof numeric);
        // A server named by its address is not named twice.
        const bool named = !server->name.empty() && server->name != numeric;
        std::snprintf(buffer, size, "%s%s%s:%u", named ? server->name.c_str() : "",
                      named ? " " : "", numeric, server->at.port);
        return status_ok;
    });
    return buffer;
}

void tally_close(tally_server* server)
{
    if (!server) return;
    guarded([&] {
        status_t ignored;
        if (server->handle) rpc::free_handle(server->handle, ignored);
        delete server;
        return status_ok;
    });
}
