#include "base/host.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace tally {

void okra_hostname(char* buffer, std::size_t size)
{
    if (size == 0) return;
    if (gethostname(buffer, size) != 0) buffer[0] = '\0';
    buffer[size - 1] = '\0';
}

void host__inet_address(std::uint8_t (&address)[4], status_t& status)
{
    status = status_ok;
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
    std::memcpy(address, &in->sin_addr.s_addr, 4);
    freeaddrinfo(found);
}

}  // namespace tally
