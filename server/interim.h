// Until brokers find the server, an interim way for clients of this host to find it.
#pragma once

#include "lb/broker_client.h"

namespace tally::interim {

// Until brokers find the server, clients on this host find its port in a file: one line,
// the decimal UDP port of its IPv4 socket.  Written (through a temporary file and a rename,
// never through a link) once the server listens, removed at termination.
inline constexpr char port_file_name[] = "/var/tally/tallyd.port";
void publish_port(const server_address& address);
void withdraw_port();

}  // namespace tally::interim
