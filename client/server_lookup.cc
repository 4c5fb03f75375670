// The location brokers: which license servers the network knows.
#include "client/binding.h"
#include "rpc/socket.h"

using namespace tally;
using namespace tally::client_detail;

namespace tally::client_detail {

// The license servers the network's broker knows (or with `at`, the broker of that host), of
// the vendor (type) or all of them.  Lookups wait briefly: the brokers answer at once or not
// at all.
std::vector<lb_entry_t> known_servers(const uuid_t& type, std::size_t max, status_t& status,
                                      const server_address* at)
{
    lb::reach_brokers(true);
    lb::use_short_timeouts(1);
    std::vector<lb_entry_t> found(std::min<std::size_t>(max, lb_lookup_max));
    std::uint32_t handle = 0, n = 0;
    lb::lookup_range(uuid::nil, type, ls_v1_if_spec.id, at, handle, std::uint32_t(found.size()), n,
                     found.data(), status);
    if (status == lb_not_registered) status = status_ok;
    found.resize(status == status_ok ? n : 0);
    return found;
}

}  // namespace tally::client_detail

// --- the location brokers ----------------------------------------------------------------------

tally_status tally_find_servers(const tally_uuid* vendor, tally_server_entry* servers,
                                size_t capacity, size_t* count)
{
    return guarded([&]() -> status_t {
        if ((!servers && capacity) || !count) return tlib_bad_parameter;
        *count = 0;
        status_t st;
        const std::vector<lb_entry_t> found =
            known_servers(vendor ? to_uuid(*vendor) : ls_v1_if_spec.id, capacity, st);
        if (st != status_ok) return st;
        for (const lb_entry_t& e : found) {
            tally_server_entry& to = servers[(*count)++];
            to = tally_server_entry{};
            char host[48];
            std::size_t host_length = sizeof host;
            std::uint16_t port = 0;
            socket::to_numeric_name(e.address, e.address_length, host, host_length, port, st);
            // "ip:#a.b.c.d" is the runtime's form; tally_open takes "a.b.c.d:port".
            const char* bare = std::strchr(host, '#');
            std::snprintf(to.name, sizeof to.name, "%s:%u", bare ? bare + 1 : host, port);
            std::memcpy(to.annotation, e.annotation, sizeof e.annotation);
            to.vendor = vendor ? *vendor : tally_uuid{};
        }
        return status_ok;
    });
}
