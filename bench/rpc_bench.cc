// Load generator for the runtime: round trips per second of rrpc are_you_there against a
// server process running rpc::listen, from 1 and from 16 client processes, beside a bare UDP
// echo server with the same clients as the baseline measured in the same run; and calls
// with a 3,000-byte request and a 3,000-byte reply.  Everything on 127.0.0.1.
//   rpc_bench [seconds per round, default 0.6]
#include <cstdio>
#include <cstdlib>

#include "base/faults.h"
#include "bench/loopback_load.h"
#include "rpc/client.h"
#include "rpc/management.h"
#include "rpc/server.h"
#include "rpc/test_interface.h"

namespace {

using namespace tally;
using namespace tally::bench;

constexpr std::size_t big = 3000;
constexpr int rounds = 5;

double seconds_per_run = 0.6;

// --- the runtime: a server process and its clients -----------------------------------------
std::uint16_t open_rpc()
{
    pfm::init(pfm_init_signal_handlers);
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc::use_family(socket_family_ip, addr, len, st);
    testing_if::register_echo(st);
    return socket::inq_port(addr, len, st);
}

void serve_rpc()
{
    pfm::catch_faults([] {
        status_t st;
        rpc::listen(0, st);
    });
}

client_tally rpc_client(std::uint16_t port, bool big_calls, steady::time_point until)
{
    status_t st;
    handle_t h = rpc::bind(uuid::nil, socket_inet_addr(loopback, port), socket_addr_size, st);
    client_tally t;
    std::uint32_t id = 0;
    while (steady::now() < until) {
        if (big_calls)
            st = testing_if::call_echo<testing_if::echo_op>(h, ++id, big, big);
        else
            rrpc::are_you_there(h, st);
        ++(st == status_ok ? t.count : t.failures);
    }
    rpc::free_handle(h, st);
    return t;
}

// Round trips per second of the echo baseline and of the runtime, each the best of the rounds.
std::pair<double, double> alternating(const client_run& baseline, const client_run& subject,
                                      int clients = 1)
{
    const auto best =
        bench::alternating(rounds, {[&] { return measure(clients, seconds_per_run, baseline); },
                                    [&] { return measure(clients, seconds_per_run, subject); }});
    return {best[0].per_second, best[1].per_second};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) seconds_per_run = std::atof(argv[1]);
    std::uint16_t echo_port = 0, rpc_port = 0;
    const pid_t echo = start_echo(smallest_call, echo_port);
    const pid_t server = start_server(open_rpc, serve_rpc, rpc_port);

    std::printf("rpc_bench: round trips per second on 127.0.0.1, best of %d rounds of %.1f s\n",
                rounds, seconds_per_run);
    for (int clients : {1, 16}) {
        const auto [base, rpc] = alternating(
            [&](steady::time_point until) {
                return echo_client(echo_port, smallest_call.short_request, until);
            },
            [&](steady::time_point until) { return rpc_client(rpc_port, false, until); }, clients);
        const double ratio = rpc / base;
        std::printf("  %2d client%s  udp echo %9.0f   rrpc are_you_there %9.0f   ratio %.2f%s\n",
                    clients, clients == 1 ? " " : "s", base, rpc, ratio,
                    clients > 1    ? ""
                    : ratio >= 0.8 ? "  (goal >= 0.80): met"
                                   : "  (goal >= 0.80): NOT MET");
    }
    const auto [base_big, rpc_big] =
        alternating([&](steady::time_point until) { return echo_client(echo_port, big, until); },
                    [&](steady::time_point until) { return rpc_client(rpc_port, true, until); });
    std::printf(
        "   1 client   3000-byte request and reply: %9.0f calls/s"
        "   (udp echo of 3000 bytes %9.0f, ratio %.2f)\n",
        rpc_big, base_big, rpc_big / base_big);
    stop(server);
    stop(echo);
    return 0;
}
