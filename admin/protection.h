// Protected administration: calls that change the server's data (vendors, products, the log)
// are served only for callers at one of this host's own addresses, or at an address that
// the administrator lists in admin_hosts_name (one host name or address per line, "#" starts
// a comment; read at start and again whenever its modification time changes; no file means
// this host only).  Queries stay open to everyone.
#pragma once

#include <string>

#include "base/status.h"
#include "rpc/interface.h"

namespace tally {

inline constexpr char default_admin_hosts_name[] = "/var/tally/admin_hosts";

// Whether the caller of the call on `h` may run `operation`.  When not, status is
// rpc_not_authenticated and a message record in the log names the caller's address and the
// operation.  A null handle is the server itself, always allowed.
bool admin_caller_allowed(handle_t h, const char* operation, status_t& status);

// The caller's address as the log names it.
std::string caller_text(handle_t h);

// The decision alone, for a caller at `addr` as the runtime gives it: an address of one of
// this host's interfaces now, or one that admin_hosts lists (read again first when the file
// changed).  Anything but an Internet address is refused.
bool admin_address_allowed(const socket_addr_t& addr, std::uint32_t addr_len);

// Test seams: the file's path, and forgetting what was read.
void set_admin_hosts_name(const std::string& path);
namespace protection {
void reset();
}  // namespace protection

}  // namespace tally
