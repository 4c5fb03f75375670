// A client for the integration tests: calls a server on this host's loopback and prints
// what came back, one line per result.
//   rpc_probe PORT are_you_there | counted | interfaces | shutdown | ls OPNUM
// "counted" is are_you_there followed by the number of request packets it took.
//
// It also plays clients that misbehave, with packets of its own on a socket of its own:
//   rpc_probe PORT silent SECONDS    a request that needs a who-are-you call-back, and no
//                                    answer to it for SECONDS
//   rpc_probe PORT slow MILLISECONDS the same, answered after MILLISECONDS; prints the
//                                    status the call then ends with
//   rpc_probe PORT park N            N new activities that each send the first fragment of
//                                    a request and no more
// RPC_PROBE_LAST_UUID, when set, names the file that stands for /tmp/last_uuid.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/faults.h"
#include "base/uuid.h"
#include "idl/ls.h"
#include "rpc/client.h"
#include "rpc/conversation.h"
#include "rpc/management.h"
#include "rpc/test_interface.h"
#include "rpc/transmit.h"

using namespace tally;

namespace {

// A socket of the probe's own, and the server it talks to.
struct raw_client {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socket_addr_t server;

    void send(const rpc_pkt_t& pkt) { rpc::sendto(fd, pkt, server, socket_addr_size); }

    // The next packet within `ms`; false when none came.
    bool receive(rpc_pkt_t& pkt, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        socket_addr_t from;
        std::uint32_t from_len;
        status_t st;
        return rpc::recvfrom(fd, pkt, from, from_len, st) == rpc_rcv::ok;
    }
};

// A request of a license operation that is not idempotent, from a new activity: the server
// must ask who sent it before it runs.
rpc_pkt_t unknown_caller_request(std::uint8_t flags = 0)
{
    rpc_pkt_t pkt;
    pkt.hdr.ptype = rpc_request;
    pkt.hdr.flags = flags;
    pkt.hdr.if_id = ls_v1_if_spec.id;
    pkt.hdr.if_vers = ls_v1_if_spec.vers;
    pkt.hdr.opnum = ls_Get_Svr_Info_op::opnum;  // no arguments
    uuid::gen(pkt.hdr.actuid);
    pkt.hdr.seq = 1;
    pkt.hdr.len = 0;
    return pkt;
}

void print_line(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int silent(raw_client& c, int seconds)
{
    c.send(unknown_caller_request());
    print_line("sent");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int slow(raw_client& c, int ms)
{
    const rpc_pkt_t request = unknown_caller_request();
    c.send(request);
    rpc_pkt_t callback;
    if (!c.receive(callback, 5000) || callback.hdr.if_id != conv_v3_if_spec.id) return 1;
    print_line("asked");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    c.send(testing_if::who_are_you_answer(callback, request.hdr.seq, status_ok));
    rpc_pkt_t end;
    while (c.receive(end, 5000)) {
        status_t st;
        if (end.hdr.ptype == rpc_response) {
            ls_Get_Svr_Info_op::args answer;
            rpc_reader body(end);
            st = pfm::catch_faults([&] { rpc_unmarshal_reply<ls_Get_Svr_Info_op>(body, answer); });
            if (st == status_ok) st = answer.status;
        } else if (end.hdr.ptype == rpc_reject || end.hdr.ptype == rpc_fault) {
            rpc::get_pkt_body_st(end, st);
        } else {
            continue;
        }
        std::printf("status %08" PRIx32 "\n", st);
        return 0;
    }
    return 1;
}

int park(raw_client& c, int n)
{
    for (int i = 0; i < n; ++i) c.send(unknown_caller_request(rpc_f_frag | rpc_f_idempotent));
    std::printf("parked %d\n", n);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: rpc_probe PORT are_you_there|counted|interfaces|shutdown|ls OPNUM|"
                     "silent SECONDS|slow MS|park N\n");
        return 2;
    }
    pfm::init(pfm_init_signal_handlers);
    // A test may keep the probe's own UUIDs away from the host's shared file.
    if (const char* path = std::getenv("RPC_PROBE_LAST_UUID")) uuid::set_last_uuid_path(path);
    status_t st;
    const socket_addr_t server = socket_inet_addr(0x7F000001, std::uint16_t(std::atoi(argv[1])));
    const std::string_view what = argv[2];
    const int number = argc > 3 ? std::atoi(argv[3]) : 0;
    raw_client raw{.server = server};
    if (what == "silent") return silent(raw, number);
    if (what == "slow") return slow(raw, number);
    if (what == "park") return park(raw, number);

    handle_t h = rpc::bind(uuid::nil, server, socket_addr_size, st);
    if (what == "are_you_there" || what == "counted") {
        rrpc::are_you_there(h, st);
        std::printf("status %08" PRIx32, st);
        if (what == "counted")
            std::printf(" requests %" PRIu32, rpc::stats.pstats[rpc_request].sent);
        std::printf("\n");
    } else if (what == "shutdown") {
        rrpc::shutdown(h, st);
        std::printf("status %08" PRIx32 "\n", st);
    } else if (what == "interfaces") {
        rpc_if_spec_t ifs[rpc_max_wk_ports];
        std::uint32_t last = 0;
        rrpc::inq_interfaces(h, rpc_max_wk_ports, ifs, last, st);
        for (std::uint32_t i = 0; st == status_ok && i <= last && i < rpc_max_wk_ports; ++i)
            std::printf("%s %" PRIu32 " %u\n", uuid::string(ifs[i].id).c_str(), ifs[i].vers,
                        unsigned(ifs[i].opcnt));
        std::printf("status %08" PRIx32 "\n", st);
    } else if (what == "ls" && argc > 3) {
        rpc_pkt_t request, reply;
        st = pfm::catch_faults(
            [&] { rpc::sar(h, 0, ls_v1_if_spec, std::uint16_t(number), request, reply); });
        std::printf("status %08" PRIx32 "\n", st);
    } else {
        return 2;
    }
    rpc::free_handle(h, st);
    return 0;
}
