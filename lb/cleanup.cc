/*
 * Withdraws location broker entries of servers at this host, or with test on keeps those that
 * still answer. cleanup_servers first pages through the matching entries at the host broker of
 * each of this host's addresses: with test on each is probed through services.probe, counted when
 * it answers and withdrawn when not, and with test off every one is withdrawn. It then pages
 * through the network broker's matches, passes over those not at this host, and withdraws the rest
 * unless test found a good local server and this one answers too. Every lookup, withdrawal and
 * probe goes through the cleanup_services passed in.
 */
#include "lb/cleanup.h"

#include <cstdio>

#include "base/faults.h"
#include "rpc/handle.h"
#include "rpc/management.h"

namespace tally {

namespace {

// The most entries asked for per lookup.
constexpr std::uint32_t lookup_batch = 64;

// Calls `each` for every entry that matches, a batch at a time, at the broker of
// `location` (none: the network's).  A failed lookup ends the search quietly.
template <class Each>
void for_each_match(const cleanup_services& services, const uuid_t& object, const uuid_t& type,
                    const uuid_t& interface, const server_address* location, Each&& each)
{
    // Reused for every page; lookup_handle 0 starts a new search, and the loop ends when it comes
    // back 0.
    lb_entry_t batch[lookup_batch];
    std::uint32_t lookup_handle = 0;
    do {
        std::uint32_t count = 0;
        status_t st;
        services.lookup(object, type, interface, location, lookup_handle, lookup_batch, count,
                        batch, st);
        // Any failure, no match included, stops this broker's walk without a report.
        if (st != status_ok) return;
        // Bounded by the buffer too, whatever count says.
        for (std::uint32_t i = 0; i < count && i < lookup_batch; ++i) each(batch[i]);
    } while (lookup_handle != 0);
}

// The result of unregistering is dropped, so one failed withdrawal does not stop the sweep.
void withdraw(const cleanup_services& services, const lb_entry_t& entry, bool verbose)
{
    if (verbose) print_lb_entry(entry);
    status_t ignored;
    services.unregister(entry, ignored);
}

bool at_this_host(const lb_entry_t& entry, const std::vector<lb_host_address>& hosts)
{
    for (const lb_host_address& host : hosts)
        if (lb_entry_is_at(entry, host)) return true;
    return false;
}

void print_id(const char* label, const uuid_t& id)
{
    // A nil id prints as *, the match-anything value.
    if (id == uuid::nil) {
        std::printf("%s = *\n", label);
        return;
    }
    char text[uuid_text_size];
    uuid::encode(id, text);
    std::printf("%s = %s\n", label, text);
}

}  // namespace

// Binds to the entry's address under its object id with a short time-out and calls are_you_there;
// true only when nothing was raised and the call's status is ok.
bool test_lb_entry(const lb_entry_t& entry)
{
    status_t st;
    handle_t h = rpc::bind(entry.object, entry.address, entry.address_length, st);
    if (!h) return false;
    rpc::set_short_timeout(h, true, st);
    // The stub hands a failed call back as its status; a fault would still mean no answer.
    status_t call_st = status_ok;
    const status_t raised = pfm::catch_faults([&] { rrpc::are_you_there(h, call_st); });
    rpc::free_handle(h, st);
    return raised == status_ok && call_st == status_ok;
}

int cleanup_servers(const uuid_t& object, const uuid_t& type, const uuid_t& interface, bool test,
                    bool verbose, const cleanup_services& services)
{
    if (verbose) {
        std::printf(test ? "Testing matching location broker entries:\n"
                         : "Unregistering matching location broker entries:\n");
        std::printf("------------\n");
        print_uuids(object, type, interface);
        std::printf("------------\n");
    }
    const std::vector<lb_host_address> hosts = lb_host_addresses(services.my_netaddr);

    // Counts only entries at the host brokers that answered the probe.
    int good = 0;
    for (const lb_host_address& host : hosts)
        for_each_match(services, object, type, interface, &host.address,
                       [&](const lb_entry_t& entry) {
                           if (test && services.probe(entry))
                               ++good;
                           else
                               withdraw(services, entry, verbose);
                       });
    if (verbose) std::printf("number of good local servers = %d\n", good);

    for_each_match(services, object, type, interface, nullptr, [&](const lb_entry_t& entry) {
        if (!at_this_host(entry, hosts)) return;
        // A local entry is kept here only with test on and a good server found in the host-broker
        // pass: with good at 0, every network entry at this host is withdrawn, answering or not.
        if (good > 0 && test && services.probe(entry)) return;
        withdraw(services, entry, verbose);
    });
    return good;
}

void print_lb_entry(const lb_entry_t& entry)
{
    std::printf("Unregistering the following location broker entry:\n");
    std::printf("------------\n");
    print_uuids(entry.object, entry.type, entry.interface);
    // The precision bounds the print to the field, terminated or not.
    std::printf("%.*s\n", int(sizeof entry.annotation), entry.annotation);
    std::printf("------------\n");
}

void print_uuids(const uuid_t& object, const uuid_t& type, const uuid_t& interface)
{
    print_id("   object", object);
    print_id("     type", type);
    print_id("interface", interface);
}

}  // namespace tally
