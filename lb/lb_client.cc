/*
 * Builds a registration entry from an object, type, interface, flags, annotation and address, and
 * reports status_ok. Unregistering also reports status_ok. A ranged lookup finds nothing and
 * answers lb_not_registered. The timeout switch and the reset do nothing.
 */
#include "lb/lb_client.h"

#include <cstring>

namespace tally {

void lb__register(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                  std::uint32_t flags, const char annotation[lb_annotation_size],
                  const server_address& address, lb_entry_t& entry, status_t& status)
{
    status = status_ok;
    // Clearing first leaves every field not set below zeroed.
    entry = lb_entry_t{};
    entry.object = object;
    entry.type = type;
    entry.interface = interface;
    entry.flags = flags;
    std::memcpy(entry.annotation, annotation, sizeof entry.annotation);
    entry.address_length = address.length;
    entry.address = address.addr;
}

void lb__unregister(const lb_entry_t&, status_t& status) { status = status_ok; }

void lb__lookup_range(const uuid_t&, const uuid_t&, const uuid_t&, const server_address*,
                      std::uint32_t& lookup_handle, std::uint32_t, std::uint32_t& count,
                      lb_entry_t[], status_t& status)
{
    // Zero entries and a zero handle go with the failure status.
    lookup_handle = 0;
    count = 0;
    status = lb_not_registered;
}

std::uint32_t lb__use_short_timeouts(std::uint32_t) { return 0; }

void lb__reset() {}

}  // namespace tally
