// An interim stand-in for the module that tallyd's start-up and termination call before it
// exists: the location broker client.  The change that builds the real module removes it
// and takes its call sites.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "rpc/socket.h"

namespace tally::interim {

// --- location broker client ------------------------------------------------------------
// The address of one of the server's sockets, as an entry carries it.
struct server_address {
    std::uint32_t length = 0;
    socket_addr_t addr;
};
// The single-instance check and the withdrawal of stale entries: no broker yet, so no
// other server can be found and nothing is withdrawn.
int cleanup_servers(const uuid_t& object, const uuid_t& type, const uuid_t& interface, bool test,
                    bool verbose);
struct lb_entry_t {
    uuid_t object, type, interface;
    char annotation[64];
    server_address address;
};
void lb__register(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                  const char annotation[64], const server_address& address, lb_entry_t& entry,
                  status_t& status);
void lb__unregister(const lb_entry_t& entry, status_t& status);

// Until brokers find the server, clients on this host find its port in a file: one line,
// the decimal UDP port of its IPv4 socket.  Written (through a temporary file and a rename,
// never through a link) once the server listens, removed at termination.
inline constexpr char port_file_name[] = "/var/tally/tallyd.port";
void publish_port(const server_address& address);
void withdraw_port();

}  // namespace tally::interim
