// Load generation on 127.0.0.1 for the benchmarks that measure a server process against a
// bare UDP echo server as the baseline: server and client processes, the echo server and its
// clients, and measurement rounds that each keep their round trips per second and the time
// of every round trip.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/packet.h"

namespace tally::bench {

using steady = std::chrono::steady_clock;

constexpr std::uint32_t loopback = 0x7F000001;

// Servers and clients share the first processor, the same for baseline and subject: where
// the scheduler happens to place two processes otherwise changes a single client's round
// trip by more than the runtime does, and on one processor every microsecond the runtime
// spends shows (on two, cross-processor wake-ups hide it).
inline void pin_to_first_processor()
{
    if (std::thread::hardware_concurrency() < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

inline void write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) _exit(1);
        p += n;
        size -= std::size_t(n);
    }
}

inline bool read_all(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// A child process on the first processor that runs `body`, which reports through the
// write end of a pipe; returns the child's pid and the read end.
inline std::pair<pid_t, int> start_child(const std::function<void(int report_fd)>& body)
{
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        pin_to_first_processor();
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Starts a server process; returns its pid, and its port through `port`.
inline pid_t start_server(const std::function<std::uint16_t()>& open,
                          const std::function<void()>& serve, std::uint16_t& port)
{
    const auto [pid, report] = start_child([&](int fd) {
        const std::uint16_t p = open();
        write_all(fd, &p, sizeof p);
        serve();
    });
    if (!read_all(report, &port, sizeof port)) std::exit(1);
    close(report);
    return pid;
}

inline void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline sockaddr_in loopback_addr(std::uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(loopback);
    in.sin_port = htons(port);
    return in;
}

// User and system time of a process and all its threads so far.
inline double cpu_seconds(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                          &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// --- what the clients measured ----------------------------------------------------------------

// What one client process did: its completed round trips (or pairs of calls), and the time
// of each call it timed, in nanoseconds, by kind (a client that times two calls of a pair
// keeps two kinds).
struct client_tally {
    long count = 0;
    long failures = 0;
    std::vector<std::vector<std::uint32_t>> ns;

    explicit client_tally(std::size_t kinds = 1) : ns(kinds) {}
    void time(std::size_t kind, steady::duration d)
    {
        ns[kind].push_back(
            std::uint32_t(std::min<std::int64_t>(std::chrono::nanoseconds(d).count(), UINT32_MAX)));
    }
};

// One measurement of all the clients together.
struct measurement {
    double per_second = 0;
    long failures = 0;
    std::vector<std::vector<std::uint32_t>> ns;  // every client's times, by kind

    // The median time of a kind, in microseconds (0 when none was timed).
    double p50_us(std::size_t kind) const
    {
        if (kind >= ns.size() || ns[kind].empty()) return 0;
        std::vector<std::uint32_t> v = ns[kind];
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2] / 1000.0;
    }
};

// The best of several measurements of one subject: the most round trips per second, and
// the lowest median of each kind.
struct best_of {
    double per_second = 0;
    long failures = 0;
    std::vector<double> p50_us;

    void add(const measurement& m)
    {
        per_second = std::max(per_second, m.per_second);
        failures += m.failures;
        p50_us.resize(std::max(p50_us.size(), m.ns.size()), 0);
        for (std::size_t k = 0; k < m.ns.size(); ++k) {
            const double p = m.p50_us(k);
            if (p > 0 && (p50_us[k] == 0 || p < p50_us[k])) p50_us[k] = p;
        }
    }
    double p50(std::size_t kind) const { return kind < p50_us.size() ? p50_us[kind] : 0; }
};

inline void send_tally(int fd, const client_tally& t)
{
    write_all(fd, &t.count, sizeof t.count);
    write_all(fd, &t.failures, sizeof t.failures);
    const std::size_t kinds = t.ns.size();
    write_all(fd, &kinds, sizeof kinds);
    for (const auto& v : t.ns) {
        const std::size_t n = v.size();
        write_all(fd, &n, sizeof n);
        write_all(fd, v.data(), n * sizeof v[0]);
    }
}

inline bool receive_tally(int fd, client_tally& t)
{
    std::size_t kinds = 0;
    if (!read_all(fd, &t.count, sizeof t.count) || !read_all(fd, &t.failures, sizeof t.failures) ||
        !read_all(fd, &kinds, sizeof kinds) || kinds > 16)
        return false;
    t.ns.resize(kinds);
    for (auto& v : t.ns) {
        std::size_t n = 0;
        if (!read_all(fd, &n, sizeof n) || n > (std::size_t(1) << 28)) return false;
        v.resize(n);
        if (!read_all(fd, v.data(), n * sizeof v[0])) return false;
    }
    return true;
}

// A client's run until the deadline, and what it does before all clients start together
// (connecting, a first call); the process keeps whatever the preparation made.
using client_run = std::function<client_tally(steady::time_point until)>;
using client_prepare = std::function<void()>;

// Runs `clients` client processes for one measurement of `seconds`.
inline measurement measure(int clients, double seconds, const client_run& run,
                           const client_prepare& prepare = nullptr)
{
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    const auto start = steady::now() + std::chrono::milliseconds(200);  // all start together
    const auto until = start + std::chrono::duration_cast<steady::duration>(
                                   std::chrono::duration<double>(seconds));
    for (int c = 0; c < clients; ++c) {
        const auto [pid, report] = start_child([&](int fd) {
            if (prepare) prepare();
            std::this_thread::sleep_until(start);
            send_tally(fd, run(until));
        });
        pipes.push_back(report);
        pids.push_back(pid);
    }
    measurement m;
    long total = 0;
    for (std::size_t c = 0; c < pids.size(); ++c) {
        client_tally t;
        if (receive_tally(pipes[c], t)) {
            total += t.count;
            m.failures += t.failures;
            m.ns.resize(std::max(m.ns.size(), t.ns.size()));
            for (std::size_t k = 0; k < t.ns.size(); ++k)
                m.ns[k].insert(m.ns[k].end(), t.ns[k].begin(), t.ns[k].end());
        }
        close(pipes[c]);
        waitpid(pids[c], nullptr, 0);
    }
    m.per_second = double(total) / seconds;
    return m;
}

// The machine is shared and noisy: the subjects (the baseline first) take turns, and each
// keeps its best over the rounds.
inline std::vector<best_of> alternating(int rounds,
                                        const std::vector<std::function<measurement()>>& subjects)
{
    std::vector<best_of> best(subjects.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t s = 0; s < subjects.size(); ++s) best[s].add(subjects[s]());
    return best;
}

// --- the baseline: a bare UDP echo server and its clients -------------------------------------

// The echo server answers a datagram of `short_request` bytes with one of `short_reply`
// (the sizes of the runtime's smallest call and its answer), any other with itself.
struct echo_sizes {
    std::size_t short_request = 0;
    std::size_t short_reply = 0;
};
constexpr echo_sizes smallest_call{rpc_pkt_hdr_size,
                                   rpc_pkt_hdr_size + 4};  // an empty body; a status

inline int& echo_socket()
{
    static int fd = -1;
    return fd;
}

inline std::uint16_t open_echo()
{
    int& fd = echo_socket();
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in in = loopback_addr(0);
    socklen_t size = sizeof in;
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
    return ntohs(in.sin_port);
}

[[noreturn]] inline void serve_echo(echo_sizes sizes)
{
    static char buffer[65536];
    const int fd = echo_socket();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, -1);
        sockaddr_in from;
        socklen_t size = sizeof from;
        for (ssize_t n; (n = recvfrom(fd, buffer, sizeof buffer, 0,
                                      reinterpret_cast<sockaddr*>(&from), &size)) >= 0;
             size = sizeof from) {
            const std::size_t out =
                std::size_t(n) == sizes.short_request ? sizes.short_reply : std::size_t(n);
            sendto(fd, buffer, out, 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }
}

// Starts the echo server process; returns its pid, and its port through `port`.
inline pid_t start_echo(echo_sizes sizes, std::uint16_t& port)
{
    return start_server(
        open_echo, [sizes] { serve_echo(sizes); }, port);
}

// Round trips of datagrams of `length` bytes until the deadline, each timed.
inline client_tally echo_client(std::uint16_t port, std::size_t length, steady::time_point until)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const sockaddr_in to = loopback_addr(port);
    std::vector<char> buffer(65536, 'x');
    client_tally t;
    for (auto sent = steady::now(); sent < until;) {
        sendto(fd, buffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        const bool answered =
            poll(&p, 1, 1000) > 0 && recv(fd, buffer.data(), buffer.size(), 0) > 0;
        const auto now = steady::now();
        if (answered) {
            ++t.count;
            t.time(0, now - sent);
        } else {
            ++t.failures;
        }
        sent = now;
    }
    close(fd);
    return t;
}

}  // namespace tally::bench
