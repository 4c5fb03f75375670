#include "server/interim.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rpc/socket.h"
#include "rpc/u_pfm.h"

namespace tally::interim {

namespace {
std::vector<int> server_sockets;
}

void rpc__use_family(std::uint32_t family, server_address& address, status_t& status)
{
    status = status_ok;
    if (family != socket_family_ip) {
        status = socket_family_not_valid;
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        status = rpc_cant_create_sock;
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(fd);
        status = rpc_cant_bind_sock;
        return;
    }
    server_sockets.push_back(fd);
    address.addr = addr;
    address.length = sizeof addr;
}

void rpc__register(const char*, status_t& status) { status = status_ok; }

void rpc__listen(status_t& status)
{
    status = status_ok;
    std::vector<pollfd> fds;
    for (int fd : server_sockets) fds.push_back({fd, POLLIN, 0});
    char datagram[2048];
    for (;;) {
        if (pfm__poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            status = rpc_cant_recv;
            return;
        }
        for (const pollfd& p : fds)
            if (p.revents & POLLIN) {
                ssize_t ignored = recv(p.fd, datagram, sizeof datagram, 0);
                (void)ignored;
            }
    }
}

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

}  // namespace tally::interim
