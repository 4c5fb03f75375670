// Withdrawing the entries that earlier runs of the server on this host left with the brokers,
// and the single-instance check: does a server of this host that registered the same
// interface still answer?
#pragma once

#include "lb/host_view.h"

namespace tally {

// True when the server at the entry's address answers a short "are you there"; a server
// that cannot even be bound to counts as not answering.
bool test_lb_entry(const lb_entry_t& entry);

using lb_probe_fn = std::function<bool(const lb_entry_t& entry)>;

// Who cleanup_servers asks: the brokers, the servers, and this host for its addresses.
struct cleanup_services {
    lb_lookup_fn lookup = lb::lookup_range;
    lb_unregister_fn unregister = lb::unregister;
    lb_probe_fn probe = test_lb_entry;
    lb_my_netaddr_fn my_netaddr = socket::inq_my_netaddr;
};

// Looks up the matching entries at this host's broker and then at the network's (nil ids
// match any).  In test mode the local servers that answer are counted and kept, and so are
// their entries at the network's broker; every other entry at this host's address is
// unregistered.  Returns the count of answering local servers.  Verbose: reports on standard
// output what it does.
int cleanup_servers(const uuid_t& object, const uuid_t& type, const uuid_t& interface, bool test,
                    bool verbose, const cleanup_services& services = {});

// The entry's ids and annotation, as the withdrawal of an entry reports them.
void print_lb_entry(const lb_entry_t& entry);
// "   object = ", "     type = " and "interface = ", each id's text or "*" for nil.
void print_uuids(const uuid_t& object, const uuid_t& type, const uuid_t& interface);

}  // namespace tally
