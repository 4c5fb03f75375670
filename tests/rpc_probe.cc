// A client for the integration tests: calls a server on this host's loopback and prints
// what came back, one line per result.
//   rpc_probe PORT are_you_there | interfaces | shutdown | ls OPNUM
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/u_pfm.h"
#include "idl/ls.h"
#include "rpc/rpc_client.h"
#include "rpc/rrpc.h"

using namespace tally;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: rpc_probe PORT are_you_there|interfaces|shutdown|ls OPNUM\n");
        return 2;
    }
    pfm__init(pfm_init_signal_handlers);
    status_t st;
    const socket_addr_t server = socket_inet_addr(0x7F000001, std::uint16_t(std::atoi(argv[1])));
    handle_t h = rpc__bind(uuid__nil, server, socket_addr_size, st);
    const char* what = argv[2];
    if (std::strcmp(what, "are_you_there") == 0) {
        rrpc__are_you_there(h, st);
        std::printf("status %08" PRIx32 "\n", st);
    } else if (std::strcmp(what, "shutdown") == 0) {
        rrpc__shutdown(h, st);
        std::printf("status %08" PRIx32 "\n", st);
    } else if (std::strcmp(what, "interfaces") == 0) {
        rpc_if_spec_t ifs[rpc_max_wk_ports];
        std::uint32_t last = 0;
        rrpc__inq_interfaces(h, rpc_max_wk_ports, ifs, last, st);
        for (std::uint32_t i = 0; st == status_ok && i <= last && i < rpc_max_wk_ports; ++i)
            std::printf("%s %" PRIu32 " %u\n", uuid__string(ifs[i].id).c_str(), ifs[i].vers,
                        unsigned(ifs[i].opcnt));
        std::printf("status %08" PRIx32 "\n", st);
    } else if (std::strcmp(what, "ls") == 0 && argc > 3) {
        rpc_pkt_t request, reply;
        st = pfm__catch([&] {
            rpc__sar(h, 0, ls_v1_if_spec, std::uint16_t(std::atoi(argv[3])), request, reply);
        });
        std::printf("status %08" PRIx32 "\n", st);
    } else {
        return 2;
    }
    rpc__free_handle(h, st);
    return 0;
}
