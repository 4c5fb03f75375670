#include "lb/broker_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/faults.h"
#include "lb/glb_settings.h"
#include "lb/host_view.h"
#include "rpc/client.h"
#include "rpc/handle.h"

namespace tally {

namespace {

// The families the network's broker is looked for on, in order.
constexpr std::uint32_t glb_families[] = {socket_family_zox, socket_family_ip};
// Entries asked for per call: the network's broker, a host's broker.
constexpr std::uint32_t glb_per_call = lb_lookup_max;
constexpr std::uint32_t llb_per_call = 6;
// Entries asked of a site's broker when looking for the network's.
constexpr std::uint32_t site_lookup_max = 32;

struct client_state {
    uuid_t glb_uid = uuid::nil;
    handle_t glb_handle = nullptr;
    bool bound = false;
    std::uint32_t glb_short = 0, llb_short = 0;
    std::uint32_t call_limit_ms = 0;
    // After a search that found no network broker, none is searched for again until this
    // many seconds have passed (0: every call searches).
    std::uint32_t glb_search_pause = 0;
    std::optional<std::int64_t> glb_search_failed_at;
    // What the variables said, read at the first need; none: the files serve.
    bool environment_read = false;
    std::optional<glb_environment> environment;
    std::size_t current_object = 0;
    bool reach_brokers = false;
};

client_state state;

bool runtime_fault(status_t st) { return (st & 0xFFFF0000u) == 0x1C010000u; }

void free_handle(handle_t& h)
{
    if (!h) return;
    status_t ignored;
    rpc::free_handle(h, ignored);
    h = nullptr;
}

// The short time-out when set, and the call limit, on a new handle to a broker.
void apply_timeouts(handle_t h, std::uint32_t setting)
{
    status_t ignored;
    if (setting != 0) rpc::set_short_timeout(h, true, ignored);
    if (state.call_limit_ms != 0) rpc::set_call_limit(h, state.call_limit_ms, ignored);
}

void load_glb_uid()
{
    client_state& s = state;
    if (!s.environment_read) {
        s.environment_read = true;
        s.environment = read_glb_environment();
    }
    if (s.environment)
        s.glb_uid = s.environment->objects[s.current_object % s.environment->objects.size()];
    else
        s.glb_uid = read_glb_object_file();
}

// The sites to search, when there are any; "communications failure" raised when the file
// named cannot be opened.
std::optional<glb_site_list> open_sites()
{
    const client_state& s = state;
    if (s.environment) {
        if (!s.environment->sites) return std::nullopt;
        return glb_site_list::from_text(*s.environment->sites);
    }
    const std::string& path = glb_files().site;
    if (access(path.c_str(), F_OK) != 0) return std::nullopt;
    status_t st;
    glb_site_list list = glb_site_list::from_file(path, st);
    if (st != status_ok) pfm::signal(st);
    return list;
}

bool family_supported(std::uint32_t family)
{
    status_t ignored;
    return socket::valid_family(family, ignored);
}

// --- a host's broker ---------------------------------------------------------------------------

// A handle to the host broker at `location` (none: this host's, in the first family this host
// has an address in), at its well-known port (the addresses' port is 0).
handle_t llb_handle(const server_address* location, status_t& status)
{
    std::optional<server_address> at;
    if (location) {
        at = *location;
    } else if (const auto own = lb_host_addresses(socket::inq_my_netaddr); !own.empty()) {
        at = own.front().address;
    } else {
        status = lb_server_unavailable;
        return nullptr;
    }
    handle_t h = rpc::bind(uuid::nil, at->addr, at->length, status);
    if (h) apply_timeouts(h, state.llb_short);
    return h;
}

template <class Op>
status_t llb_call(const server_address* location, typename Op::args& a)
{
    status_t st;
    handle_t h = llb_handle(location, st);
    if (!h) return st;
    status_t result = lb_server_unavailable;
    const status_t fault = pfm::catch_faults([&] {
        llb_v4::call<Op>(h, a);
        result = a.status;
    });
    free_handle(h);
    if (fault == status_ok) return result;
    if (runtime_fault(fault)) return fault;
    pfm::signal(fault);
}

// Up to max entries, asked for at most per_call at a time through `call`, which makes one
// lookup call and gives its status.
template <class Call>
status_t paged_lookup(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                      std::uint32_t per_call, std::uint32_t& lookup_handle, std::uint32_t max,
                      std::vector<lb_entry_t>& found, Call&& call)
{
    status_t st = lb_server_unavailable;
    do {
        lb_lookup_op::args a;
        a.object = object;
        a.type = type;
        a.interface = interface;
        a.lookup_handle = lookup_handle;
        a.max = std::min<std::uint32_t>(per_call, max - std::uint32_t(found.size()));
        st = call(a);
        if (st != status_ok) break;
        if (a.entries.elems.size() > a.max) pfm::signal(kva_invalid_bound);
        found.insert(found.end(), a.entries.elems.begin(), a.entries.elems.end());
        lookup_handle = a.lookup_handle;
    } while (lookup_handle != 0 && found.size() < max);
    return st;
}

// Up to max entries from the host broker at `location`, 6 a call.
status_t llb_lookup(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    const server_address* location, std::uint32_t& lookup_handle, std::uint32_t max,
                    std::vector<lb_entry_t>& found)
{
    return paged_lookup(object, type, interface, llb_per_call, lookup_handle, max, found,
                        [&](lb_lookup_op::args& a) { return llb_call<lb_lookup_op>(location, a); });
}

// --- the network's broker ------------------------------------------------------------------

// Asks each site's host broker where the network's broker is, until one answers for it.
void search_sites(glb_site_list& sites, std::uint32_t family, handle_t h)
{
    client_state& s = state;
    std::string name;
    status_t st;
    while (sites.next(name, st)) {
        socket_addr_t addr;
        std::uint32_t length = socket_addr_size;
        socket::from_name(socket_family_unspec, name.c_str(), name.size(), 0, addr, length, st);
        if (st != status_ok || addr.family != family) continue;
        server_address site{length, addr};
        std::uint32_t handle = 0;
        std::vector<lb_entry_t> entries;
        if (llb_lookup(s.glb_uid, uuid::nil, glb_v4_if_spec.id, &site, handle, site_lookup_max,
                       entries) != status_ok)
            continue;
        const auto glb = std::find_if(entries.begin(), entries.end(), [&](const lb_entry_t& e) {
            return e.address.family == family && family_supported(family);
        });
        if (glb == entries.end()) continue;
        rpc::set_binding(h, glb->address, glb->address_length, st);
        if (st != status_ok) continue;
        apply_timeouts(h, s.glb_short);
        // Does it answer?  A lookup of one entry says.
        lb_lookup_op::args probe;
        probe.object = s.glb_uid;
        probe.max = 1;
        const status_t fault = pfm::catch_faults([&] { glb_v4::call<lb_lookup_op>(h, probe); });
        if (fault == status_ok) return;
        if (!runtime_fault(fault)) pfm::signal(fault);
    }
    pfm::signal(st != status_ok ? st : rpc_comm_failure);
}

// Finds the network's broker, unless it is found already; whether it is.
bool locate_glb()
{
    client_state& s = state;
    if (s.bound && s.glb_handle) return true;
    if (s.glb_search_failed_at) {
        const std::int64_t since = clock::seconds() - *s.glb_search_failed_at;
        if (since >= 0 && since < s.glb_search_pause) return false;
    }
    load_glb_uid();
    s.bound = false;
    std::optional<glb_site_list> sites = open_sites();
    const bool site_mode = sites.has_value();
    for (const std::uint32_t family : glb_families) {
        if (!family_supported(family)) continue;
        free_handle(s.glb_handle);
        status_t st;
        s.glb_handle = rpc::alloc_handle(s.glb_uid, family, st);
        if (!s.glb_handle) break;
        apply_timeouts(s.glb_handle, s.glb_short);
        const status_t fault = pfm::catch_faults([&] {
            if (site_mode) {
                search_sites(*sites, family, s.glb_handle);
            } else {
                glb_find_server_op::args none;
                glb_v4::call<glb_find_server_op>(s.glb_handle, none);
            }
            s.bound = true;
        });
        if (fault != status_ok) {
            if (!runtime_fault(fault)) pfm::signal(fault);
            free_handle(s.glb_handle);
            if (site_mode) sites = open_sites();  // the next family searches them afresh
        }
        if (s.bound) break;
    }
    if (s.bound)
        s.glb_search_failed_at.reset();
    else
        s.glb_search_failed_at = clock::seconds();
    return s.bound;
}

// One operation at the network's broker, located again when the runtime loses it: a broker
// that moved (restarted on another port) is found once more, and the call made again.  A
// runtime failure comes back as a fault or, from a stub with a status, as that status.
template <class Op>
status_t glb_call(typename Op::args& a)
{
    client_state& s = state;
    const typename Op::args sent = a;
    for (int attempt = 0; attempt < 2 && locate_glb(); ++attempt) {
        const status_t fault = pfm::catch_faults([&] { glb_v4::call<Op>(s.glb_handle, a); });
        if (fault != status_ok && !runtime_fault(fault)) pfm::signal(fault);
        const status_t st = fault != status_ok ? fault : a.status;
        if (!runtime_fault(st)) return st;
        s.bound = false;
        a = sent;
    }
    return lb_server_unavailable;
}

// Up to max entries from the network's broker, 400 a call.
status_t glb_lookup_once(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                         std::uint32_t& lookup_handle, std::uint32_t max,
                         std::vector<lb_entry_t>& found)
{
    return paged_lookup(object, type, interface, glb_per_call, lookup_handle, max, found,
                        [](lb_lookup_op::args& a) { return glb_call<lb_lookup_op>(a); });
}

// The network's broker's answer, with the rotation over the object ids the variables list:
// after the first come the others from the last one back.
status_t glb_lookup(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    std::uint32_t& lookup_handle, std::uint32_t max, std::vector<lb_entry_t>& found)
{
    client_state& s = state;
    if (!s.bound) lookup_handle = 0;
    const std::size_t ids = s.environment ? s.environment->objects.size() : 1;
    const std::size_t start = s.current_object;
    status_t st = glb_lookup_once(object, type, interface, lookup_handle, max, found);
    for (std::size_t turn = 1;
         turn < ids && found.empty() && (st == lb_not_registered || st == lb_server_unavailable);
         ++turn) {
        s.current_object = (start + ids - turn) % ids;
        s.bound = false;
        lookup_handle = 0;
        st = glb_lookup_once(object, type, interface, lookup_handle, max, found);
    }
    // This host's entries first; its addresses asked for once, not per entry.
    const std::vector<lb_host_address> own = lb_host_addresses(socket::inq_my_netaddr);
    std::stable_partition(found.begin(), found.end(), [&](const lb_entry_t& e) {
        return std::any_of(own.begin(), own.end(),
                           [&](const lb_host_address& h) { return lb_entry_is_at(e, h); });
    });
    return st;
}

}  // namespace

// --- registration ----------------------------------------------------------------------------

lb_entry_t lb::make_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                          std::uint32_t flags, const char annotation[lb_annotation_size],
                          const server_address& address)
{
    lb_entry_t entry{};
    entry.object = object;
    entry.type = type;
    entry.interface = interface;
    entry.flags = flags;
    // A text that fills the field is cut by one character: an entry's annotation always ends.
    std::memcpy(entry.annotation, annotation, sizeof entry.annotation - 1);
    entry.address_length = std::min<std::uint32_t>(address.length, socket_addr_size);
    std::memcpy(&entry.address, &address.addr, entry.address_length);
    return entry;
}

void lb::insert(const lb_entry_t& entry, status_t& status)
{
    status = status_ok;
    if (!state.reach_brokers) return;
    lb_insert_op::args a;
    a.entry = entry;
    status = llb_call<lb_insert_op>(nullptr, a);
    if (status != status_ok || (entry.flags & lb_local_only)) return;
    a.entry = entry;
    status = glb_call<lb_insert_op>(a);
}

void lb::register_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                        std::uint32_t flags, const char annotation[lb_annotation_size],
                        const server_address& address, lb_entry_t& entry, status_t& status)
{
    entry = lb::make_entry(object, type, interface, flags, annotation, address);
    lb::insert(entry, status);
}

void lb::inq_listed(const lb_entry_t& entry, status_t& status)
{
    status = status_ok;
    if (!state.reach_brokers) return;
    const auto listed_in = [&](const std::vector<lb_entry_t>& found) {
        return std::any_of(found.begin(), found.end(), [&](const lb_entry_t& e) {
            return e.address_length == entry.address_length && e.address == entry.address;
        });
    };
    // The entries of one server under one object: a page or two at most.
    constexpr std::uint32_t max = lb_lookup_max;
    std::vector<lb_entry_t> found;
    std::uint32_t handle = 0;
    status = llb_lookup(entry.object, entry.type, entry.interface, nullptr, handle, max, found);
    if (status == status_ok && !listed_in(found)) status = lb_not_registered;
    if (status != status_ok || (entry.flags & lb_local_only)) return;
    found.clear();
    handle = 0;
    status = glb_lookup(entry.object, entry.type, entry.interface, handle, max, found);
    if (status == status_ok && !listed_in(found)) status = lb_not_registered;
}

void lb::unregister(const lb_entry_t& entry, status_t& status)
{
    status = status_ok;
    if (!state.reach_brokers) return;
    lb_delete_op::args a;
    if (!(entry.flags & lb_local_only)) {
        a.entry = entry;
        status = glb_call<lb_delete_op>(a);
        if (status != status_ok) return;
    }
    a.entry = entry;
    status = llb_call<lb_delete_op>(nullptr, a);
}

void lb::lookup_range(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                      const server_address* location, std::uint32_t& lookup_handle,
                      std::uint32_t max, std::uint32_t& count, lb_entry_t entries[],
                      status_t& status)
{
    std::vector<lb_entry_t> found;
    found.reserve(std::min<std::uint32_t>(max, glb_per_call));
    status = !state.reach_brokers ? lb_not_registered
             : max == 0           ? status_ok
             : location ? llb_lookup(object, type, interface, location, lookup_handle, max, found)
                        : glb_lookup(object, type, interface, lookup_handle, max, found);
    count = std::uint32_t(std::min<std::size_t>(found.size(), max));
    std::copy_n(found.begin(), count, entries);
    if (count > 0 && status == lb_not_registered) status = status_ok;
}

std::uint32_t lb::use_short_timeouts(std::uint32_t value)
{
    const std::uint32_t previous = state.glb_short;
    state.glb_short = state.llb_short = value;
    return previous;
}

void lb::reach_brokers(bool on) { state.reach_brokers = on; }

void lb::pause_glb_search(std::uint32_t seconds) { state.glb_search_pause = seconds; }

void lb::set_call_limit(std::uint32_t ms)
{
    state.call_limit_ms = ms;
    status_t ignored;
    if (state.glb_handle) rpc::set_call_limit(state.glb_handle, ms, ignored);
}

void lb::set_glb_address(const server_address& address, status_t& status)
{
    client_state& s = state;
    if (uuid::equal(s.glb_uid, uuid::nil)) load_glb_uid();
    if (!s.glb_handle) s.glb_handle = rpc::alloc_handle(s.glb_uid, address.addr.family, status);
    if (!s.glb_handle) return;
    rpc::set_binding(s.glb_handle, address.addr, address.length, status);
    s.bound = status == status_ok;
}

void lb::reset()
{
    free_handle(state.glb_handle);
    state = client_state{};
}

}  // namespace tally
