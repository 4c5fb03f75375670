#include "lb/lb_client.h"

#include <cstring>

namespace tally {

int cleanup_servers(const uuid_t&, const uuid_t&, const uuid_t&, bool, bool) { return 0; }

void lb__register(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                  const char annotation[64], const server_address& address, lb_entry_t& entry,
                  status_t& status)
{
    status = status_ok;
    entry.object = object;
    entry.type = type;
    entry.interface = interface;
    std::memcpy(entry.annotation, annotation, sizeof entry.annotation);
    entry.address = address;
}

void lb__unregister(const lb_entry_t&, status_t& status) { status = status_ok; }

}  // namespace tally
