// The broker's managers: llb and glb insert, delete and lookup, all served from the one
// table (each broker its own entries), and glb's find server.
#pragma once

#include <cstdint>

#include "broker/table.h"
#include "idl/lb.h"

namespace tally {

// The table the managers serve (process-wide, as the runtime is one thread).
broker_table& broker_entries();

// Whether the address is this host's: loopback, the host name's address or an address of one
// of its interfaces.
bool is_own_host(const socket_addr_t& addr, std::uint32_t length);

// Whether a caller may insert or delete this entry: a caller on this host may change any
// entry (status_ok), a remote caller only entries whose address is on its own host.  A remote
// caller's entry at a loopback address is a bad entry (lb_bad_entry): no host but the broker's
// own could reach it, and the caller's own loopback is not even that; any other address not
// of the caller's host is lb_update_failed.
status_t change_verdict(const lb_entry& entry, const socket_addr_t& caller,
                        std::uint32_t caller_length, bool caller_is_own_host);

// Registers llb and glb with the runtime, each serving the entries it holds in the one table;
// false (with a console line) on failure.
bool register_broker_interfaces();

}  // namespace tally
