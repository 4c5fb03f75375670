// License servers found by their host names: among the servers the location brokers know,
// the one whose announcement names the host.
//
// A name may select its address family: "//name" the family 13, "ip:name" (any family's
// name and a colon) that family; without one every family this host can use will do.  A name
// holding a "." is fully qualified and must name the server's host exactly; a short name
// matches a server whose host name begins with it as its first label, and must match only
// one server of a family (a server of the Internet family is preferred over others).
#pragma once

#include <string>
#include <vector>

#include "lb/broker_client.h"

namespace tally {

// The host name an entry's announcement carries ("TLY[2.0] @ ip:host" gives "host").
std::string announced_host(const lb_entry_t& entry);

// The entry of the license server named `host` among `servers`; false when there is none or
// the name is ambiguous (a line on standard error says which).
bool find_server_entry(const std::string& host, const std::vector<lb_entry_t>& servers,
                       lb_entry_t& found);

// The address of the license server on `host`, among the servers the network's location
// broker knows; false when it knows none by that name.  A name that starts with "/" is tried
// again without its first two characters.
bool get_node_address(const char* host, server_address& address);

}  // namespace tally
