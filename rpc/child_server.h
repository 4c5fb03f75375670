// For tests that need a peer: a server of the runtime in a child process, on a loopback port.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "rpc/server.h"

namespace tally {

// Forks a child that takes a port, has `setup` register its managers, and serves until it is
// killed; the parent gets the child's pid and the port (-1 and 0 when it did not start).
template <class Setup>
pid_t serve_in_child(Setup&& setup, std::uint16_t& port)
{
    port = 0;
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        status_t st;
        socket_addr_t addr;
        std::uint32_t len;
        rpc::use_family(socket_family_ip, addr, len, st);
        setup();
        const std::uint16_t taken = socket::inq_port(addr, len, st);
        if (write(fds[1], &taken, sizeof taken) != sizeof taken) _exit(1);
        pfm::catch_faults([] {
            status_t ignored;
            rpc::listen(0, ignored);
        });
        _exit(0);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &port, sizeof port) != ssize_t(sizeof port)) port = 0;
    close(fds[0]);
    return port ? pid : -1;
}

}  // namespace tally
