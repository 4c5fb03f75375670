// Dead entries: the broker asks each registered server whether it is there, and drops the
// entries of those that do not answer.
#pragma once

#include <vector>

#include "broker/table.h"

namespace tally {

// The broker's own server sockets: their entries are never probed.
std::vector<socket_addr_t>& broker_own_addresses();

// Probes every Internet address of the table once (short time-outs) and drops the entries
// at addresses that did not answer; the file is saved when anything was dropped.  Returns
// how many entries went.
std::size_t drop_dead_entries();

// Runs drop_dead_entries as a timer of the event loop: once soon after start, then every
// interval_seconds.
void start_dead_entry_probe(std::uint32_t interval_seconds);

}  // namespace tally
