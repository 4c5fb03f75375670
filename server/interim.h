// Interim stand-ins for the modules that tallyd's start-up and termination call before
// those modules exist: the location broker client and the RPC runtime's server side.  Each group
// is removed by the change that builds the real module, which then takes its call sites.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "rpc/uuid.h"
#include "server/status.h"

namespace tally::interim {

// --- RPC runtime, server side ----------------------------------------------------------
// One bound datagram socket of the server.
struct server_address {
    std::uint32_t length = 0;
    sockaddr_in addr{};
};
// Opens and binds a datagram socket for `family` on any port.
void rpc__use_family(std::uint32_t family, server_address& address, status_t& status);
// Accepts an interface registration by name; nothing is served yet.
void rpc__register(const char* interface_name, status_t& status);
// Waits on the server's sockets, dropping what arrives, until a fault ends the wait.
void rpc__listen(status_t& status);

// --- location broker client ------------------------------------------------------------
// The single-instance check and the withdrawal of stale entries: no broker yet, so no
// other server can be found and nothing is withdrawn.
int cleanup_servers(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    bool test, bool verbose);
struct lb_entry_t {
    uuid_t object, type, interface;
    char annotation[64];
    server_address address;
};
void lb__register(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                  const char annotation[64], const server_address& address, lb_entry_t& entry,
                  status_t& status);
void lb__unregister(const lb_entry_t& entry, status_t& status);

}  // namespace tally::interim
