#include "broker/probe.h"

#include <algorithm>
#include <string>

#include "broker/console.h"
#include "broker/managers.h"
#include "broker/store.h"
#include "rpc/handle.h"
#include "rpc/loop.h"
#include "rpc/management.h"

namespace tally {

namespace {

struct probe_state {
    std::uint32_t interval = 60;
    bool first = true;
    bool running = false;
};

probe_state& probe()
{
    static probe_state s;
    return s;
}

bool same_address(const lb_entry& a, const lb_entry& b)
{
    return a.address_length == b.address_length && a.address == b.address;
}

bool is_own_address(const lb_entry& e)
{
    const auto& own = broker_own_addresses();
    return std::find(own.begin(), own.end(), e.address) != own.end();
}

// One call with short time-outs: a server that is gone costs about two seconds.
bool answers(const lb_entry& e)
{
    status_t st;
    handle_t h = rpc::bind(uuid::nil, e.address, e.address_length, st);
    if (h == nullptr) return true;  // not an address to judge by
    rpc::set_short_timeout(h, true, st);
    rrpc::are_you_there(h, st);
    status_t free_st;
    rpc::free_handle(h, free_st);
    return st == status_ok;
}

// The calls of a sweep turn the loop, whose timers may come due again meanwhile: a sweep
// never starts inside another.
void probe_timer()
{
    if (probe().running) return;
    if (probe().first) {
        // From the first sweep soon after start, on to the regular interval.
        probe().first = false;
        rpc::stop_periodic(&probe_timer);
        rpc::periodically(&probe_timer, "dead entry probe", probe().interval);
    }
    probe().running = true;
    struct running_guard {
        ~running_guard() { probe().running = false; }
    } guard;
    drop_dead_entries();
}

}  // namespace

std::vector<socket_addr_t>& broker_own_addresses()
{
    static std::vector<socket_addr_t> own;
    return own;
}

std::size_t drop_dead_entries()
{
    // A copy: the calls below turn the loop, which may serve inserts and deletes meanwhile.
    std::vector<lb_entry> snapshot, checked, dead;
    for (const held_entry& held : broker_entries().entries()) snapshot.push_back(held.entry);
    for (const lb_entry& e : snapshot) {
        if (e.address.family != socket_family_ip || e.address_length != socket_addr_size ||
            is_own_address(e))
            continue;
        const auto seen = std::find_if(checked.begin(), checked.end(),
                                       [&](const lb_entry& c) { return same_address(c, e); });
        if (seen != checked.end()) continue;
        checked.push_back(e);
        if (!answers(e)) dead.push_back(e);
    }
    std::size_t dropped = 0;
    for (const lb_entry& e : snapshot)
        if (std::any_of(dead.begin(), dead.end(),
                        [&](const lb_entry& d) { return same_address(d, e); }) &&
            broker_entries().remove(e, role_any) == status_ok)
            ++dropped;
    if (dropped > 0) {
        broker_trace("entries of servers that are gone, dropped: " + std::to_string(dropped));
        save_table(broker_entries(), broker_table_path());
    }
    return dropped;
}

void start_dead_entry_probe(std::uint32_t interval_seconds)
{
    probe().interval = interval_seconds;
    probe().first = true;
    rpc::periodically(&probe_timer, "dead entry probe", 1);
}

}  // namespace tally
