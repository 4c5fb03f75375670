#include "broker/forward.h"

#include <unistd.h>

#include <vector>

#include "broker/managers.h"
#include "rpc/debug.h"
#include "rpc/loop.h"
#include "rpc/packet.h"
#include "rpc/server.h"
#include "rpc/transmit.h"

namespace tally {

namespace {

// Datagrams read in one turn before the loop looks at its other sockets.
constexpr int max_pkts_per_turn = 64;

bool served_here(const uuid_t& interface)
{
    rpc_if_spec_t specs[rpc_max_ifs];
    std::uint32_t count = 0;
    status_t st;
    rpc::inq_if_specs(specs, rpc_max_ifs, count, st);
    for (std::uint32_t i = 0; i < count; ++i)
        if (specs[i].id == interface) return true;
    return false;
}

// A server of this host registered with the host's broker for the packet's interface and
// object (a nil object takes any); null when none.
const lb_entry* forwarding_target(const rpc_pkt_hdr_t& h, std::vector<lb_entry>& found)
{
    status_t st;
    found = broker_entries()
                .lookup(role_llb, h.object, uuid::nil, h.if_id, 0, lb_lookup_max, st)
                .entries;
    for (const lb_entry& e : found)
        if (is_own_host(e.address, e.address_length)) return &e;
    return nullptr;
}

// The broker's managers never call out, so no request arrives here while one of its calls
// executes: everything the runtime serves is dispatched at once.
void port_readable(int fd, void*)
{
    rpc_pkt_t pkt;
    std::vector<lb_entry> found;
    for (int n = 0; n < max_pkts_per_turn; ++n) {
        socket_addr_t from;
        std::uint32_t from_len = 0;
        status_t st;
        const rpc_rcv r = rpc::listen_recv(fd, pkt, from, from_len, st);
        if (r == rpc_rcv::nothing || r == rpc_rcv::failed) return;
        if (r != rpc_rcv::ok) continue;
        // Packets already forwarded once are never passed on again (no loops).
        const lb_entry* target = nullptr;
        if (!(pkt.hdr.flags & rpc_f_forwarded) && !served_here(pkt.hdr.if_id))
            target = forwarding_target(pkt.hdr, found);
        if (target) {
            if (rpc::debug)
                rpc::debug_addr("forwarding to", target->address, target->address_length);
            rpc::forward(fd, pkt, from, from_len, target->address, target->address_length);
        } else {
            rpc::listen_dispatch(fd, pkt, from, from_len, st);
        }
    }
}

}  // namespace

void open_forwarding_port(status_t& status)
{
    status = status_ok;
    const int fd = socket_inet_open(llb_ip_port, status);
    if (fd < 0) return;
    // The socket lives as long as the process.
    rpc::loop_add_file(fd, port_readable, nullptr, status);
    if (status != status_ok) close(fd);
}

}  // namespace tally
