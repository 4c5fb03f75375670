// Load generator for the runtime: round trips per second of rrpc are_you_there against a
// server process running rpc__listen, from 1 and from 16 client processes, beside a bare UDP
// echo server with the same clients as the baseline measured in the same run; and calls
// with a 3,000-byte request and a 3,000-byte reply.  Everything on 127.0.0.1.
//   rpc_bench [seconds per round, default 0.6]
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/u_pfm.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_test_if.h"
#include "rpc/rrpc.h"

namespace {

using namespace tally;
using steady = std::chrono::steady_clock;

constexpr std::uint32_t loopback = 0x7F000001;
constexpr std::size_t request_datagram = rpc_pkt_hdr_size;    // are_you_there: empty body
constexpr std::size_t reply_datagram = rpc_pkt_hdr_size + 4;  // its status
constexpr std::size_t big = 3000;

double seconds_per_run = 0.6;

// Servers and clients share the first processor, the same for baseline and subject: where
// the scheduler happens to place two processes otherwise changes a single client's round
// trip by more than the runtime does, and on one processor every microsecond the runtime
// spends shows (on two, cross-processor wake-ups hide it).
void pin(int cpu)
{
    if (std::thread::hardware_concurrency() < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// A child process on the first processor that runs `body`, which reports through the
// write end of a pipe; returns the child's pid and the read end.
std::pair<pid_t, int> start_child(const std::function<void(int report_fd)>& body)
{
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        pin(0);
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Starts a server process; returns its pid, and its port through `port`.
pid_t start_server(const std::function<std::uint16_t()>& open, const std::function<void()>& serve,
                   std::uint16_t& port)
{
    const auto [pid, report] = start_child([&](int fd) {
        const std::uint16_t p = open();
        if (write(fd, &p, sizeof p) != sizeof p) _exit(1);
        serve();
    });
    if (read(report, &port, sizeof port) != sizeof port) std::exit(1);
    close(report);
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

sockaddr_in loopback_addr(std::uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(loopback);
    in.sin_port = htons(port);
    return in;
}

// --- the baseline: a bare UDP echo server and its clients ---------------------------------
int echo_fd = -1;

std::uint16_t open_echo()
{
    echo_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in in = loopback_addr(0);
    socklen_t size = sizeof in;
    bind(echo_fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    getsockname(echo_fd, reinterpret_cast<sockaddr*>(&in), &size);
    return ntohs(in.sin_port);
}

void serve_echo()
{
    static char buffer[65536];
    for (;;) {
        pollfd p{echo_fd, POLLIN, 0};
        poll(&p, 1, -1);
        sockaddr_in from;
        socklen_t size = sizeof from;
        for (ssize_t n; (n = recvfrom(echo_fd, buffer, sizeof buffer, 0,
                                      reinterpret_cast<sockaddr*>(&from), &size)) >= 0;
             size = sizeof from) {
            const std::size_t out =
                std::size_t(n) == request_datagram ? reply_datagram : std::size_t(n);
            sendto(echo_fd, buffer, out, 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }
}

// Round trips of one echo client until the deadline.
long echo_client(std::uint16_t port, std::size_t length, steady::time_point until)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const sockaddr_in to = loopback_addr(port);
    std::vector<char> buffer(65536, 'x');
    long n = 0;
    while (steady::now() < until) {
        sendto(fd, buffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        if (recv(fd, buffer.data(), buffer.size(), 0) > 0) ++n;
    }
    close(fd);
    return n;
}

// --- the runtime: a server process and its clients -----------------------------------------
std::uint16_t open_rpc()
{
    pfm__init(pfm_init_signal_handlers);
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc__use_family(socket_family_ip, addr, len, st);
    testing_if::register_echo(st);
    return socket__inq_port(addr, len, st);
}

void serve_rpc()
{
    pfm__catch([] {
        status_t st;
        rpc__listen(0, st);
    });
}

long rpc_client(std::uint16_t port, bool big_calls, steady::time_point until)
{
    status_t st;
    handle_t h = rpc__bind(uuid__nil, socket_inet_addr(loopback, port), socket_addr_size, st);
    long n = 0;
    std::uint32_t id = 0;
    while (steady::now() < until) {
        if (big_calls)
            st = testing_if::call_echo<testing_if::echo_op>(h, ++id, big, big);
        else
            rrpc__are_you_there(h, st);
        if (st == status_ok) ++n;
    }
    rpc__free_handle(h, st);
    return n;
}

// Runs `clients` client processes for one measurement; returns round trips per second.
double measure(int clients, const std::function<long(steady::time_point)>& client)
{
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    const auto start = steady::now() + std::chrono::milliseconds(200);  // all start together
    const auto until = start + std::chrono::duration_cast<steady::duration>(
                                   std::chrono::duration<double>(seconds_per_run));
    for (int c = 0; c < clients; ++c) {
        const auto [pid, report] = start_child([&](int fd) {
            std::this_thread::sleep_until(start);
            const long n = client(until);
            if (write(fd, &n, sizeof n) != sizeof n) _exit(1);
        });
        pipes.push_back(report);
        pids.push_back(pid);
    }
    long total = 0;
    for (std::size_t c = 0; c < pids.size(); ++c) {
        long n = 0;
        if (read(pipes[c], &n, sizeof n) == sizeof n) total += n;
        close(pipes[c]);
        waitpid(pids[c], nullptr, 0);
    }
    return double(total) / seconds_per_run;
}

// The machine is shared and noisy: baseline and subject take turns, and each keeps its
// best round.
constexpr int rounds = 5;
std::pair<double, double> alternating(const std::function<double()>& baseline,
                                      const std::function<double()>& subject)
{
    double best_base = 0, best_subject = 0;
    for (int r = 0; r < rounds; ++r) {
        best_base = std::max(best_base, baseline());
        best_subject = std::max(best_subject, subject());
    }
    return {best_base, best_subject};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) seconds_per_run = std::atof(argv[1]);
    std::uint16_t echo_port = 0, rpc_port = 0;
    const pid_t echo = start_server(open_echo, serve_echo, echo_port);
    const pid_t server = start_server(open_rpc, serve_rpc, rpc_port);

    std::printf("rpc_bench: round trips per second on 127.0.0.1, best of %d rounds of %.1f s\n",
                rounds, seconds_per_run);
    for (int clients : {1, 16}) {
        const auto [base, rpc] = alternating(
            [&] {
                return measure(clients, [&](steady::time_point until) {
                    return echo_client(echo_port, request_datagram, until);
                });
            },
            [&] {
                return measure(clients, [&](steady::time_point until) {
                    return rpc_client(rpc_port, false, until);
                });
            });
        const double ratio = rpc / base;
        std::printf("  %2d client%s  udp echo %9.0f   rrpc are_you_there %9.0f   ratio %.2f%s\n",
                    clients, clients == 1 ? " " : "s", base, rpc, ratio,
                    clients > 1    ? ""
                    : ratio >= 0.8 ? "  (goal >= 0.80): met"
                                   : "  (goal >= 0.80): NOT MET");
    }
    const auto [base_big, rpc_big] = alternating(
        [&] {
            return measure(
                1, [&](steady::time_point until) { return echo_client(echo_port, big, until); });
        },
        [&] {
            return measure(
                1, [&](steady::time_point until) { return rpc_client(rpc_port, true, until); });
        });
    std::printf(
        "   1 client   3000-byte request and reply: %9.0f calls/s"
        "   (udp echo of 3000 bytes %9.0f, ratio %.2f)\n",
        rpc_big, base_big, rpc_big / base_big);
    stop(server);
    stop(echo);
    return 0;
}
