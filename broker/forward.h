// The broker's well-known port: calls of the broker's own interfaces are served there, and
// the packets of any other interface are passed on to a server of this host that registered
// it, which answers the first sender directly.
#pragma once

#include "base/status.h"

namespace tally {

// Opens the well-known port of the host's broker and serves it as a handler of the event
// loop.  rpc_addr_in_use when another process holds the port.
void open_forwarding_port(status_t& status);

}  // namespace tally
