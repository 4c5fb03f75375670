// The server's registrations with the location brokers: its sockets (one per address family
// it serves) and the table of every entry it registered while it runs, so that deleting or
// renaming a vendor can withdraw that vendor's entries and termination can withdraw them all.
// The table only grows: a withdrawn entry keeps its slot.
//
// A broker may lose entries (its sweep dropped a server it could not reach, it was restarted
// with an empty table, or it could not be reached when the server registered): the table
// remembers which entries are wanted, and refresh_registrations, run at a steady interval,
// registers them again.
#pragma once

#include <cstdint>
#include <string>

#include "lb/broker_client.h"
#include "lb/host_view.h"

namespace tally {

constexpr int max_families = 32;
constexpr int max_registrations = 512;

// What became of a slot's entry.
enum class registration_state : std::uint8_t { pending, listed, withdrawn };

struct registrations {
    server_address slist[max_families];
    int families = 0;
    lb_entry_t entries[max_registrations];
    registration_state states[max_registrations] = {};
    int entry_count = 0;
    // A broker could not be reached: the rest of a pass makes no calls, each of which would
    // wait as long; the next refresh tries again.
    bool unreachable = false;
};

// The statuses that say a broker could not be reached, rather than that it refused.
constexpr bool lb_unreachable(status_t st)
{
    return st == lb_server_unavailable || is_rpc_failure(st);
}

// The broker calls of the table, each taking an entry and giving a status; tests put their
// own in.
struct registration_services {
    lb_unregister_fn insert = lb::insert;
    lb_unregister_fn inq_listed = lb::inq_listed;
    lb_unregister_fn unregister = lb::unregister;
};

registrations& server_registrations();
// Empties the table and goes back to the real brokers.
void reset_registrations();
void use_registration_services(registration_services services);

// Registers one entry under object in the next slot; false when the table is full (nothing
// is registered then).  The registration's own status comes back in status: when a broker
// cannot be reached, the entry is kept as pending (registered by a later refresh) and no
// broker is called again until then.
bool register_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    const std::string& annotation, const server_address& address, status_t& status);

// What a vendor's entries say of the server: "TLY[2.0]: " and the vendor's name.
std::string vendor_annotation(const char* vendor_name);

// The status of a vendor registration that found the table full.
constexpr status_t registrations_full = 0xFFFFFFFF;

// Registers a vendor once per address family, as an entry of the ls interface under object;
// the registrations' own statuses are ignored.  When the table fills, prints "too many vendors
// on this db - delete some please", registers no more and returns registrations_full;
// otherwise status_ok.
status_t register_vendor(const uuid_t& object, const uuid_t& vendor_id, const char* name);
// The steady check: registers the pending entries again, and all of them when the brokers
// lost the server's first entry (a cheap lookup of that one stands for the rest).  Returns how
// many were registered.  Refusals stay pending; unreachable brokers end the pass.
int refresh_registrations();

// Withdraws every entry of the table whose type is the vendor (their slots stay).
void unregister_vendor(const uuid_t& vendor_id);
// Withdraws every entry of the table; failures other than "not registered" are printed.  Once
// the brokers cannot be reached, the remaining entries are left to their probes.
void unregister_all();

}  // namespace tally
