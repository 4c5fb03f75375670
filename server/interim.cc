#include "server/interim.h"

#include <cstring>

namespace tally::interim {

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

void verify_db() {}
void init_db() {}
void init_vnd_info() {}
uuid_t db_id() { return uuid__nil; }

int get_all_vendors(vendor_record*, int, int, int& remaining, status_t& status)
{
    status = status_ok;
    remaining = 0;
    return 0;
}

void sync_cur_vs_prod(const uuid_t&, status_t& status) { status = status_ok; }
void close_db() {}

}  // namespace tally::interim
