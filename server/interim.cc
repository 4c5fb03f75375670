#include "server/interim.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/files.h"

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

namespace {
// Only the server that wrote the file removes it: a second copy that refuses to start
// leaves the first one's alone.
bool port_published = false;
}  // namespace

void publish_port(const server_address& address)
{
    if (address.addr.family != socket_family_ip) return;
    status_t st;
    const std::uint16_t port = socket__inq_port(address.addr, address.length, st);
    if (st != status_ok) return;
    const std::string temporary = std::string(port_file_name) + ".tmp";
    unlink(temporary.c_str());
    int error;
    unique_fd fd = open_regular_file(temporary, O_WRONLY | O_CREAT | O_EXCL, data_file_mode, error);
    if (!fd.valid()) return;
    char line[16];
    const int length = std::snprintf(line, sizeof line, "%u\n", unsigned(port));
    if (write(fd.get(), line, std::size_t(length)) == length && fsync(fd.get()) == 0)
        port_published = rename(temporary.c_str(), port_file_name) == 0;
    else
        unlink(temporary.c_str());
}

void withdraw_port()
{
    if (port_published) unlink(port_file_name);
}

}  // namespace tally::interim
