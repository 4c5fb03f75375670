// The server's registrations with the location brokers: its sockets (one per address family
// it serves) and the table of every entry it registered while it runs, so that deleting or
// renaming a vendor can withdraw that vendor's entries and termination can withdraw them all.
// The table only grows: a withdrawn entry keeps its slot.
#pragma once

#include <string>

#include "lb/lb_client.h"

namespace tally {

constexpr int max_families = 32;
constexpr int max_registrations = 512;

struct registrations {
    server_address slist[max_families];
    int families = 0;
    lb_entry_t entries[max_registrations];
    int entry_count = 0;
};

registrations& server_registrations();
void registrations__reset();

// Registers one entry under object in the next slot; false when the table is full (nothing
// is registered then).  The registration's own status comes back in status.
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
// Withdraws every entry of the table whose type is the vendor (their slots stay).
void unregister_vendor(const uuid_t& vendor_id);
// Withdraws every entry of the table; failures other than "not registered" are printed.  Once
// the brokers cannot be reached, the remaining entries are left to their probes.
void unregister_all();

}  // namespace tally
