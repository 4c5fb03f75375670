#include "server/interim.h"

#include <cstdio>
#include <string>

#include "base/files.h"

namespace tally::interim {

namespace {
// Only the server that wrote the file removes it: a second copy that refuses to start
// leaves the first one's alone.
bool port_published = false;
}  // namespace

void publish_port(const server_address& address)
{
    if (address.addr.family != socket_family_ip) return;
    status_t st;
    const std::uint16_t port = socket::inq_port(address.addr, address.length, st);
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
