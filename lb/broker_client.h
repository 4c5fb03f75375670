// The location broker client: registering the server's entries with the brokers, finding
// entries, and withdrawing the entries of servers that no longer answer.
//
// Every host runs a broker of its own (llb, at its well-known port); the network's broker
// (glb) is found through the host brokers of the sites that glb_settings.h lists, or else by
// broadcast.  Brokers are reached only once lb::reach_brokers(true) was called: until then
// registering and withdrawing keep the entry and succeed, and lookups find nothing.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "idl/lb.h"
#include "rpc/socket.h"

namespace tally {

using lb_entry_t = lb_entry;

// The address of one of the server's sockets, as an entry carries it.
struct server_address {
    std::uint32_t length = 0;
    socket_addr_t addr;
};

namespace lb {
// Registers the entry with this host's broker and then, unless flags has lb_local_only,
// with the network's: a failure at this host's broker ends it before the network's is tried.
// At most lb_annotation_size - 1 bytes are taken from annotation, and the entry's
// annotation is always terminated.  The entry made comes back.
void register_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    std::uint32_t flags, const char annotation[lb_annotation_size],
                    const server_address& address, lb_entry_t& entry, status_t& status);
// The entry lb::register_entry makes, without registering it.
lb_entry_t make_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                      std::uint32_t flags, const char annotation[lb_annotation_size],
                      const server_address& address);
// Registers a made entry as lb::register_entry does: this host's broker, then the network's.
void insert(const lb_entry_t& entry, status_t& status);
// Whether the brokers still list the entry (its object, type and interface at its address):
// status_ok when this host's broker does and, unless it is local only, the network's too;
// lb_not_registered when one of them lost it; else why they could not be asked.
void inq_listed(const lb_entry_t& entry, status_t& status);
// Withdraws the entry from the network's broker (unless it is local only) and then from this
// host's: a failure at the network's broker ends it before this host's is touched.
void unregister(const lb_entry_t& entry, status_t& status);

// Up to max entries that match object, type and interface (a nil UUID matches any), from the
// search that lookup_handle continues (0: a new one; it comes back 0 when nothing follows):
// at the host broker at `location`, or with none at the network's broker, whose answers list
// this host's entries first.  "no matching entry available" when none came back.
void lookup_range(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                  const server_address* location, std::uint32_t& lookup_handle, std::uint32_t max,
                  std::uint32_t& count, lb_entry_t entries[], status_t& status);

// Short time-outs for the calls to both brokers (0: the runtime's own); returns the previous
// setting of the network broker's.
std::uint32_t use_short_timeouts(std::uint32_t value);

// A bound in milliseconds for every later call to a broker (0: none beyond the runtime's
// attempts), so that a broker that cannot be reached holds its caller up no longer than that.
void set_call_limit(std::uint32_t ms);

// After a search for the network's broker that found none, the calls of the next `seconds`
// (0: none) give up at once with lb_server_unavailable instead of searching again: a server
// whose network broker is out of reach pays for one search, not one per entry or lookup.
void pause_glb_search(std::uint32_t seconds);
// Binds to the network's broker at `address` instead of looking for it.
void set_glb_address(const server_address& address, status_t& status);

// Whether the brokers are reached at all (off at first).
void reach_brokers(bool on);

// Forgets the network's broker and everything read about where it is (for tests).
void reset();
}  // namespace lb

}  // namespace tally
