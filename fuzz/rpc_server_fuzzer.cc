// Arbitrary datagrams through the server's dispatch: hints, boot time, forwarding, the
// activities with their fragments, pings, acknowledgements and quits, and the stubs of an
// interface registered as a real one is.  Replies go to a loopback port nobody reads; time
// is virtual and moves a second per datagram, so call-backs that nobody answers are sent
// again and given up within a few datagrams.
//
// Input: datagrams as fuzz/datagrams.h reads them; those of one input arrive in turn at a
// fresh server.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "base/u_pfm.h"
#include "fuzz/datagrams.h"
#include "rpc/activity.h"
#include "rpc/loop.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_int.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_test_if.h"
#include "rpc/xmit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tally;
    rpc__reset_client();
    rpc__reset_server();
    rpc__reset_loop();
    clock__freeze({1700000000, 0});
    rpc__set_virtual_time(true);
    uuid__set_last_uuid_path("/dev/null");
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc__use_family(socket_family_ip, addr, len, st);
    if (st != status_ok) return 0;
    testing_if::register_echo(st);
    rpc__set_serve_while_calling(true);
    const socket_addr_t caller = socket_inet_addr(0x7F000001, 9);  // discard: nothing listens

    for_each_datagram(data, size, [&](std::vector<std::uint8_t>& datagram) {
        rpc_pkt_t pkt;
        if (rpc__check_datagram(datagram.data(), datagram.size(), pkt) != rpc_rcv::ok) return;
        pfm__catch([&] { rpc__listen_dispatch(-1, pkt, caller, socket_addr_size, st); });
        clock__advance(1);
        rpc___time_callbacks();
        rpc___scan_activities();
    });
    return 0;
}
