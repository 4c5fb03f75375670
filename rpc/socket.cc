#include "rpc/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace tally {

void socket__valid_families(std::uint32_t& count, std::uint32_t families[], status_t& status)
{
    status = status_ok;
    std::uint32_t listed = 0;
    for (std::uint32_t family = 0; family < socket_max_families; ++family) {
        if (family != socket_family_ip) continue;
        if (listed == count) {
            status = socket_buff_too_small;
            break;
        }
        families[listed++] = family;
    }
    count = listed;
}

void okra_hostname(char* buffer, std::size_t size)
{
    if (size == 0) return;
    if (gethostname(buffer, size) != 0) buffer[0] = '\0';
    buffer[size - 1] = '\0';
}

void socket__inq_my_netaddr(std::uint32_t family, socket_netaddr_t& netaddr,
                            std::uint32_t& length, status_t& status)
{
    status = status_ok;
    length = 0;
    if (family != socket_family_ip) {
        status = socket_family_not_valid;
        return;
    }
    char name[101];
    okra_hostname(name, sizeof name);
    if (name[0] == '\0') {
        status = socket_cant_get_local_name;
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) {
        status = socket_cant_find_name;
        return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memset(netaddr.bytes, 0, sizeof netaddr.bytes);
    std::memcpy(netaddr.bytes, &in->sin_addr.s_addr, 4);
    length = 4;
    freeaddrinfo(found);
}

}  // namespace tally
