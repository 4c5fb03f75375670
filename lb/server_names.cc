/*
 * Finds a license server's broker entry from a host name a user gives. parse_name turns the name
 * into a host and an optional family, known_servers reads the ls entries through one location
 * cache kept for the whole process, announced_host pulls each entry's host out of its annotation,
 * and find_server_entry matches them; get_node_address runs that chain and copies out the address.
 */
#include "lb/server_names.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "idl/ls.h"
#include "lb/location_cache.h"
#include "rpc/socket.h"

namespace tally {

namespace {

// The annotation's colon search starts at this offset, so only a colon after the prefix counts.
constexpr std::size_t announcement_prefix = 11;  // "TLY[2.0] @ "
constexpr std::uint32_t servers_looked_up = 128;
constexpr std::uint32_t cache_latency = 60;  // seconds

// What a name asks for: the host, and the family it selects (unspecified: any).
struct wanted_name {
    std::string host;
    std::uint32_t family = socket_family_unspec;
};

// The "//" prefix is tested first, so "//a:b" asks the zox family for host "a:b"; otherwise the
// text before the first colon names the family, as "ip:beta" gives host "beta". Each failure
// prints the name on standard error and gives nullopt.
std::optional<wanted_name> parse_name(const std::string& name)
{
    wanted_name w;
    if (name.rfind("//", 0) == 0) {
        w.family = socket_family_zox;
        w.host = name.substr(2);
    } else if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
        status_t st;
        w.family = socket::family_from_name(name.c_str(), colon, st);
        if (st != status_ok) {
            std::fprintf(stderr, "Unrecognized protocol family: %s\n", name.c_str());
            return std::nullopt;
        }
        w.host = name.substr(colon + 1);
    } else {
        w.host = name;
    }
    status_t st;
    // Only a family the name chose is checked here; an unspecified one is checked per entry by
    // family_acceptable.
    if (w.family != socket_family_unspec && !socket::valid_family(w.family, st)) {
        std::fprintf(stderr, "Can't communicate with protocol family: %s\n", name.c_str());
        return std::nullopt;
    }
    return w;
}

// A name with no dot is returned whole: "gamma" stays "gamma", "alpha.example.org" gives "alpha".
std::string first_label(const std::string& name) { return name.substr(0, name.find('.')); }

bool family_acceptable(const wanted_name& w, std::uint32_t family)
{
    status_t st;
    return w.family == socket_family_unspec ? socket::valid_family(family, st) : family == w.family;
}

// The license servers the network's broker knows, through the process's location cache of
// them: made at the first need, refilled once a minute at most.
std::vector<lb_entry_t> known_servers()
{
    static std::unique_ptr<lbcm_cache> cache;
    status_t st;
    if (!cache) {
        cache = lbcm_create_cache(ls_v1_if_spec.id, "/tmp/tlycache", uuid::nil, ls_v1_if_spec.id,
                                  ls_v1_if_spec.id, {servers_looked_up, cache_latency}, st);
        // The pointer stays null, so a failed creation is tried again at the next call.
        if (!cache) return {};
    } else {
        lbcm_refresh_cache(cache.get(), st);
    }
    std::vector<lb_entry_t> servers;
    lbcm_entry_handle h;
    lbcm_get_first_valid_entry(cache.get(), uuid::nil, ls_v1_if_spec.id, ls_v1_if_spec.id, h, st);
    // The walk ends at the first status other than status_ok; entries already copied are kept.
    while (st == status_ok) {
        lb_entry_t e;
        lbcm_get_lb_entry_data(h, e, st);
        if (st != status_ok) break;
        servers.push_back(e);
        lbcm_get_next_valid_entry(cache.get(), uuid::nil, ls_v1_if_spec.id, ls_v1_if_spec.id, h,
                                  st);
    }
    return servers;
}

}  // namespace

std::string announced_host(const lb_entry_t& entry)
{
    // The field need not hold a terminator, so the text stops at its size.
    const std::string text(entry.annotation, strnlen(entry.annotation, sizeof entry.annotation));
    const std::size_t colon = text.find(':', announcement_prefix);
    if (colon == std::string::npos) return "";
    // One character past the colon is skipped, or three for the zox family: "TLY[2.0] @ ip:host"
    // has its colon at 13 and gives "host". A colon too near the end gives an empty host.
    const std::size_t skip = entry.address.family == socket_family_zox ? 3 : 1;
    return colon + skip <= text.size() ? text.substr(colon + skip) : "";
}

bool find_server_entry(const std::string& name, const std::vector<lb_entry_t>& servers,
                       lb_entry_t& found)
{
    const std::optional<wanted_name> w = parse_name(name);
    if (!w || w->host.empty()) return false;
    const bool qualified = w->host.find('.') != std::string::npos;
    const lb_entry_t* chosen = nullptr;
    std::vector<std::uint32_t> candidate_families;
    for (const lb_entry_t& e : servers) {
        if (!family_acceptable(*w, e.address.family)) continue;
        const std::string host = announced_host(e);
        if (host.empty()) continue;
        const bool host_qualified = host.find('.') != std::string::npos;
        if (qualified) {
            // A fully qualified name names one host exactly (a host announced by its first
            // label alone is matched by that label).
            if (host_qualified ? host == w->host : host == first_label(w->host)) {
                found = e;
                return true;
            }
            continue;
        }
        // A short name is compared with the host's first label, so "beta" matches
        // "beta.example.org".
        if ((host_qualified ? first_label(host) : host) != w->host) continue;
        // A second match in a family already seen makes the name ambiguous at once.
        for (const std::uint32_t f : candidate_families)
            if (f == e.address.family) {
                std::fprintf(stderr, "Duplicate fully qualified nodenames match %s\n",
                             w->host.c_str());
                return false;
            }
        candidate_families.push_back(e.address.family);
        // The first match is kept unless an Internet one comes later; the pointer stays valid as
        // servers is unchanged.
        if (!chosen ||
            (e.address.family == socket_family_ip && chosen->address.family != socket_family_ip))
            chosen = &e;
    }
    if (!chosen) return false;
    found = *chosen;
    return true;
}

bool get_node_address(const char* host, server_address& address)
{
    const std::vector<lb_entry_t> servers = known_servers();
    lb_entry_t found;
    std::string name = host;
    bool ok = find_server_entry(name, servers, found);
    // "//alpha" is first read as the zox family's "alpha", then as plain "alpha" in any family.
    if (!ok && name.size() > 2 && name[0] == '/')
        ok = find_server_entry(name.substr(2), servers, found);
    if (!ok) return false;
    address.addr = found.address;
    address.length = found.address_length;
    return true;
}

}  // namespace tally
