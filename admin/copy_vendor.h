// Copying a vendor of this server's database, with its license records, to another license
// server (the administration call ls_copy_vendor, managers/copy_vendor.h): the calls this
// server makes to the other one's administration interface for it.
#pragma once

#include "base/status.h"
#include "lb/broker_client.h"

namespace tally {

// The other server is found by its host name among the license servers the location brokers
// know ("Tally server not found" when it is not); the vendor by its name here ("No such
// vendor").  The other server adds the vendor and then each record, and checks that this
// server may administer it; its first refusal is the result.  A vendor with a public key is
// copied with its key and without its records: the other server takes its products only
// from license keys of its own.
status_t copy_vendor_to_host(const char* host, const char* vendor_name);

// The copy itself, to the server at `target`.
status_t copy_vendor_to(const server_address& target, const char* vendor_name);

}  // namespace tally
