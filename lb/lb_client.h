// The location broker client: registering the server's entries with the brokers, and finding
// and withdrawing the entries of servers.  Until brokers run, it is a stand-in that keeps the
// entry it is given and reaches no broker: nothing is registered anywhere, no other server
// can be found and nothing is withdrawn.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "rpc/socket.h"

namespace tally {

// The address of one of the server's sockets, as an entry carries it.
struct server_address {
    std::uint32_t length = 0;
    socket_addr_t addr;
};

// One registration: who (object, type, interface), what it says of itself, and where.
struct lb_entry_t {
    uuid_t object, type, interface;
    char annotation[64];
    server_address address;
};

// The single-instance check (test: only count the servers that answer) and the withdrawal of
// stale entries; returns how many servers answered.
int cleanup_servers(const uuid_t& object, const uuid_t& type, const uuid_t& interface, bool test,
                    bool verbose);
void lb__register(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                  const char annotation[64], const server_address& address, lb_entry_t& entry,
                  status_t& status);
void lb__unregister(const lb_entry_t& entry, status_t& status);

}  // namespace tally
