// License requests and releases through the whole server: a server process with the real
// managers on files opened as tallyd opens them at start-up, served by rpc::listen, and
// client processes that each take one token and give it back, over and over, through the
// client stubs.  Three figures, each measured in the same run as its baseline:
//
//  - pairs per second from 1, 4 and 16 clients beside the bare UDP echo of the runtime's
//    benchmark, and the medians of a request's, a release's and an echo's round trip; the
//    goal is a request's median at most 1.3 times the echo's with one client, and 16 clients
//    making at least 0.9 times the pairs per second of 4 (a server that holds up under load);
//  - the same counting on a semaphore held by a Redis server (redis-server started here
//    with an append-only file synced every second, acquire and release as Lua scripts of one
//    round trip each); the goal is at least 1.1 times its pairs per second from 1 client and
//    as many from 16.  Skipped, with a word, when redis-server is not installed;
//  - the servers' processor time per call with one client, and the system calls the license
//    server makes per pair, counted while it is traced, and those of a client's first pair,
//    which include the server's who-are-you call-back.
//
// Every process runs on the first processor (bench/loopback_load.h says why).  The files of
// both servers live under LS_BENCH_DIR, or TMPDIR, or /tmp: a file system that a server
// would have, for both alike.
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/faults.h"
#include "bench/license_files.h"
#include "bench/loopback_load.h"
#include "bench/syscall_count.h"
#include "managers/interfaces.h"
#include "rpc/client.h"
#include "rpc/management.h"
#include "rpc/server.h"

namespace {

using namespace tally;
using namespace tally::bench;

constexpr int rounds = 5;
constexpr int traced_pairs = 2000;
constexpr std::chrono::microseconds traced_pause{300};
constexpr std::int32_t tokens = 1000;  // far more than 16 clients ever hold at once
constexpr double request_goal = 1.3;   // request p50 / echo p50, one client
constexpr double scaling_goal = 0.9;   // pairs per second from 16 clients / from 4

// Pairs per second / Redis's: ahead with one client, at least even with 16; 0 for no goal.
double redis_goal(int clients) { return clients == 1 ? 1.1 : clients == 16 ? 1.0 : 0; }

// The kinds of call a client times.
constexpr std::size_t request_kind = 0, release_kind = 1, first_kind = 2;

double seconds_per_run = 0.6;

std::string base_directory()
{
    for (const char* name : {"LS_BENCH_DIR", "TMPDIR"})
        if (const char* dir = std::getenv(name); dir && *dir) return dir;
    return "/tmp";
}

// --- the license server ----------------------------------------------------------------------

// tallyd's start-up on the files of `dir`, the license interface registered with tallyd's
// managers, and remote shutdown allowed so that a traced server can end normally.
std::uint16_t open_license_server(const std::string& dir)
{
    pfm::init(pfm_init_signal_handlers);
    open_server(dir);
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc::use_family(socket_family_ip, addr, len, st);
    if (st != status_ok) fail("rpc::use_family failed");
    rpc::register_mgr(uuid::nil, ls_v1::spec, ls_v1::server_epv(), ls_v1_managers(), st);
    if (st != status_ok) fail("the license interface could not be registered");
    rpc::allow_remote_shutdown(true, nullptr, st);
    return socket::inq_port(addr, len, st);
}

void serve_licenses()
{
    pfm::catch_faults([] {
        status_t st;
        rpc::listen(0, st);
    });
    close_server();
}

// --- its clients -----------------------------------------------------------------------------

// A client process's binding and identity, made before the clients start together.
handle_t license_handle = nullptr;
std::string client_user;

// One request and its release, each timed when `t` is given; false when either failed.  A
// pause after each call lets a slowed (traced) server reach its wait before the next call
// arrives, as an untraced one does.
bool license_pair(client_tally* t, std::size_t request_as = request_kind,
                  steady::duration pause = {})
{
    auto request = request_args(client_user.c_str());
    const auto begun = steady::now();
    ls_v1::call<ls_Request_License_op>(license_handle, request);
    const auto granted = steady::now();
    if (request.status != status_ok) return false;
    std::this_thread::sleep_for(pause);
    auto release = release_args(id_from_wire(request.id));
    const auto released_at = steady::now();
    ls_v1::call<ls_Release_op>(license_handle, release);
    const auto done = steady::now();
    if (release.status != status_ok) return false;
    std::this_thread::sleep_for(pause);
    if (t) {
        t->time(request_as, granted - begun);
        t->time(release_kind, done - released_at);
    }
    return true;
}

// Binds to the server and makes the first pair, whose request the server holds while it asks
// this client who it is; that pair is kept as its own kind.
client_tally first_pair;

void bind_license_client(std::uint16_t port)
{
    status_t st;
    license_handle = rpc::bind(uuid::nil, socket_inet_addr(loopback, port), socket_addr_size, st);
    if (st != status_ok) fail("rpc::bind failed");
    client_user = "bench" + std::to_string(getpid());
    first_pair = client_tally(3);
    if (!license_pair(&first_pair, first_kind)) ++first_pair.failures;
}

client_tally license_client(steady::time_point until)
{
    client_tally t(3);
    t.failures = first_pair.failures;
    t.ns[first_kind] = first_pair.ns[first_kind];
    while (steady::now() < until) ++(license_pair(&t) ? t.count : t.failures);
    return t;
}

// --- the Redis semaphore ---------------------------------------------------------------------

// KEYS: tokens in use, tokens in all, the last token id; ARGV: tokens asked.  A token id, or
// 0 when there are not enough free tokens.
constexpr const char* acquire_script = R"(
local n = tonumber(ARGV[1])
local used = tonumber(redis.call('GET', KEYS[1]) or '0')
if used + n <= tonumber(redis.call('GET', KEYS[2])) then
  redis.call('INCRBY', KEYS[1], n)
  return redis.call('INCR', KEYS[3])
end
return 0
)";
constexpr const char* release_script = "return redis.call('DECRBY', KEYS[1], ARGV[1])";

std::optional<std::string> find_program(const char* name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin";
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find(':', at), path.size());
        const std::string candidate = path.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::nullopt;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = loopback_addr(0);
    socklen_t size = sizeof in;
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
    close(fd);
    return ntohs(in.sin_port);
}

struct reply_deleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

reply_ptr command(redisContext* c, const std::vector<std::string>& words)
{
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
        lengths.push_back(w.size());
    }
    return reply_ptr(static_cast<redisReply*>(
        redisCommandArgv(c, int(argv.size()), argv.data(), lengths.data())));
}

redisContext* connect_redis(std::uint16_t port)
{
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0});
    if (c && !c->err) return c;
    if (c) redisFree(c);
    return nullptr;
}

// A redis-server of its own: on 127.0.0.1 at a free port, its files in `dir`, only the
// append-only file synced every second for persistence.  0 when it did not start.
pid_t start_redis(const std::string& program, const std::string& dir, std::uint16_t& port)
{
    port = free_tcp_port();
    const std::string port_text = std::to_string(port), log = dir + "/redis.log";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        pin_to_first_processor();
        execl(program.c_str(), "redis-server", "--bind", "127.0.0.1", "--port", port_text.c_str(),
              "--dir", dir.c_str(), "--appendonly", "yes", "--appendfsync", "everysec", "--save",
              "", "--daemonize", "no", "--logfile", log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int tries = 0; tries < 100; ++tries) {
        if (redisContext* c = connect_redis(port)) {
            const reply_ptr pong = command(c, {"PING"});
            redisFree(c);
            if (pong && pong->type == REDIS_REPLY_STATUS) return pid;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop(pid);
    return 0;
}

// The scripts loaded and the counters set; the scripts' digests.
struct semaphore_scripts {
    std::string acquire, release;
};

std::optional<semaphore_scripts> set_up_semaphore(std::uint16_t port)
{
    redisContext* c = connect_redis(port);
    if (!c) return std::nullopt;
    semaphore_scripts s;
    const reply_ptr a = command(c, {"SCRIPT", "LOAD", acquire_script});
    const reply_ptr r = command(c, {"SCRIPT", "LOAD", release_script});
    const reply_ptr set =
        command(c, {"MSET", "sem:used", "0", "sem:total", std::to_string(tokens), "sem:next", "0"});
    redisFree(c);
    if (!a || a->type != REDIS_REPLY_STRING || !r || r->type != REDIS_REPLY_STRING || !set ||
        set->type != REDIS_REPLY_STATUS)
        return std::nullopt;
    s.acquire.assign(a->str, a->len);
    s.release.assign(r->str, r->len);
    return s;
}

// A client process's connection, made before the clients start together.
redisContext* redis_connection = nullptr;

client_tally redis_client(const semaphore_scripts& s, steady::time_point until)
{
    client_tally t(2);
    if (!redis_connection) {
        t.failures = 1;
        return t;
    }
    const std::vector<std::string> acquire = {"EVALSHA",   s.acquire,  "3", "sem:used",
                                              "sem:total", "sem:next", "1"};
    const std::vector<std::string> release = {"EVALSHA", s.release, "1", "sem:used", "1"};
    while (steady::now() < until) {
        const auto begun = steady::now();
        const reply_ptr token = command(redis_connection, acquire);
        const auto acquired = steady::now();
        if (!token || token->type != REDIS_REPLY_INTEGER || token->integer <= 0) {
            ++t.failures;
            continue;
        }
        const reply_ptr left = command(redis_connection, release);
        const auto done = steady::now();
        if (!left || left->type != REDIS_REPLY_INTEGER) {
            ++t.failures;
            continue;
        }
        ++t.count;
        t.time(request_kind, acquired - begun);
        t.time(release_kind, done - acquired);
    }
    return t;
}

// --- system calls of the server per pair -----------------------------------------------------

// Where a traced server listens, and who it is: its process receives the marks.
struct server_at {
    std::uint16_t port = 0;
    pid_t pid = 0;
};

// A traced license server on the files of `dir`, and one client that marks (SIGUSR2 to the
// server) before and after its first pair and after `traced_pairs` more, then shuts the
// server down.  The tracer prints the counts.
void count_server_syscalls(const std::string& dir)
{
    int fds[2];
    if (pipe(fds) != 0) fail("pipe failed");
    const auto [tracer, done] = start_child([&](int report) {
        close(fds[0]);
        std::string error;
        const std::vector<syscall_tally> counts = trace_child(
            [&] {
                const server_at where{open_license_server(dir), getpid()};
                write_all(fds[1], &where, sizeof where);
                close(fds[1]);
                serve_licenses();
            },
            error);
        close(fds[1]);
        if (counts.size() != 2) {
            std::printf("  server system calls: not counted (%s)\n",
                        error.empty() ? "the marks did not arrive" : error.c_str());
        } else {
            std::printf("  server system calls per pair, 1 client, %d pairs traced: %s\n",
                        traced_pairs, per_operation(counts[1], traced_pairs).c_str());
            std::printf("  server system calls of a client's first pair (with the call-back): %s\n",
                        per_operation(counts[0], 1).c_str());
        }
        std::fflush(stdout);
        write_all(report, "", 1);
    });
    close(fds[1]);
    server_at where;
    const bool started = read_all(fds[0], &where, sizeof where);
    close(fds[0]);
    if (started) {
        const auto [client, finished] = start_child([&](int) {
            auto mark_server = [&] {
                // Let the server settle in its wait, so that the mark falls between pairs.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                kill(where.pid, mark_signal);
            };
            status_t st;
            license_handle =
                rpc::bind(uuid::nil, socket_inet_addr(loopback, where.port), socket_addr_size, st);
            client_user = "traced";
            mark_server();
            license_pair(nullptr, request_kind, traced_pause);
            mark_server();
            for (int i = 0; i < traced_pairs; ++i)
                license_pair(nullptr, request_kind, traced_pause);
            mark_server();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rrpc::shutdown(license_handle, st);
        });
        close(finished);
        waitpid(client, nullptr, 0);
    }
    char byte;
    read_all(done, &byte, 1);
    close(done);
    waitpid(tracer, nullptr, 0);
}

// --- the servers' processor time --------------------------------------------------------------

// A server's processor time over the measurements made with one client, and what they did.
struct server_load {
    pid_t pid = 0;
    double cpu = 0;
    double calls = 0;

    measurement watch(const std::function<measurement()>& run)
    {
        const double before = cpu_seconds(pid);
        measurement m = run();
        cpu += cpu_seconds(pid) - before;
        calls += m.per_second * seconds_per_run;
        return m;
    }
    double us_per_call() const { return calls > 0 ? cpu / calls * 1e6 : 0; }
};

// --- the report ------------------------------------------------------------------------------

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

void report_clients(int clients, const best_of& echo, const best_of& tally,
                    const std::optional<best_of>& redis)
{
    const char* plural = clients == 1 ? "" : "s";
    const char* column = clients == 1 ? " " : "s";  // keeps the table's columns
    std::printf("  %2d client%s  udp echo      %8.0f round trips/s   p50 %6.1f us\n", clients,
                column, echo.per_second, echo.p50(request_kind));
    std::printf(
        "  %2d client%s  tally         %8.0f pairs/s         p50 request %6.1f us   release %6.1f "
        "us\n",
        clients, column, tally.per_second, tally.p50(request_kind), tally.p50(release_kind));
    if (redis)
        std::printf(
            "  %2d client%s  redis         %8.0f pairs/s         p50 acquire %6.1f us   release "
            "%6.1f us\n",
            clients, column, redis->per_second, redis->p50(request_kind), redis->p50(release_kind));
    const double request_ratio = tally.p50(request_kind) / echo.p50(request_kind);
    const double release_ratio = tally.p50(release_kind) / echo.p50(request_kind);
    std::printf("      %d client%s: request p50 / echo p50 %.2f", clients, plural, request_ratio);
    if (clients == 1)
        std::printf(" (goal <= %.1f): %s", request_goal, verdict(request_ratio <= request_goal));
    std::printf(";  release p50 / echo p50 %.2f\n", release_ratio);
    if (redis) {
        const double ratio = tally.per_second / redis->per_second;
        std::printf("      %d client%s: tally pairs/s / redis pairs/s %.2f", clients, plural,
                    ratio);
        if (const double goal = redis_goal(clients); goal > 0)
            std::printf(" (goal >= %.1f): %s", goal, verdict(ratio >= goal));
        std::printf("\n");
    }
    const long failures = tally.failures + (redis ? redis->failures : 0) + echo.failures;
    if (failures) std::printf("      calls that failed or were refused: %ld\n", failures);
}

// Whether the server keeps its pace when more clients come than it has processors for.
void report_scaling(double pairs_4, double pairs_16)
{
    const double ratio = pairs_4 > 0 ? pairs_16 / pairs_4 : 0;
    std::printf("  tally pairs/s 16 clients / 4 clients %.2f (goal >= %.1f): %s\n", ratio,
                scaling_goal, verdict(ratio >= scaling_goal));
}

void usage(FILE* to)
{
    std::fputs(
        "usage: ls_bench [seconds per round, default 0.6]\n"
        "License request and release pairs per second through a server process, beside a\n"
        "bare UDP echo and a semaphore in redis-server, with the server's system calls per\n"
        "pair.  Files go under LS_BENCH_DIR, TMPDIR or /tmp.\n",
        to);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && std::atof(argv[1]) <= 0)) {
        usage(stderr);
        return 2;
    }
    if (argc > 1) seconds_per_run = std::atof(argv[1]);

    const std::string base = base_directory();
    const scratch_dir tally_dir(base, "ls_bench");
    make_files(tally_dir.path(), {1, tokens, 0});

    std::uint16_t echo_port = 0, tally_port = 0, redis_port = 0;
    const pid_t echo = start_echo(smallest_call, echo_port);
    const pid_t server = start_server([&] { return open_license_server(tally_dir.path()); },
                                      serve_licenses, tally_port);

    std::optional<scratch_dir> redis_dir;
    pid_t redis = 0;
    std::optional<semaphore_scripts> scripts;
    if (const auto program = find_program("redis-server")) {
        redis_dir.emplace(base, "ls_bench_redis");
        redis = start_redis(*program, redis_dir->path(), redis_port);
        if (redis) scripts = set_up_semaphore(redis_port);
        if (!scripts) std::fprintf(stderr, "ls_bench: redis-server did not start; skipped\n");
    } else {
        std::fprintf(stderr, "ls_bench: redis-server not found; the Redis comparison is skipped\n");
    }

    std::printf("ls_bench: on 127.0.0.1, files under %s, best of %d rounds of %.1f s\n",
                base.c_str(), rounds, seconds_per_run);
    server_load echo_load{echo}, tally_load{server}, redis_load{redis};
    std::map<int, double> tally_pairs;  // by clients
    for (int clients : {1, 4, 16}) {
        // The servers' processor time is taken with one client.
        auto watched = [clients](server_load& load, std::function<measurement()> run) {
            return clients == 1 ? [&load, run] { return load.watch(run); } : run;
        };
        std::vector<std::function<measurement()>> subjects = {
            watched(echo_load,
                    [&] {
                        return measure(clients, seconds_per_run, [&](steady::time_point until) {
                            return echo_client(echo_port, smallest_call.short_request, until);
                        });
                    }),
            watched(tally_load,
                    [&] {
                        return measure(clients, seconds_per_run, license_client,
                                       [&] { bind_license_client(tally_port); });
                    }),
        };
        if (scripts)
            subjects.push_back(watched(redis_load, [&] {
                return measure(
                    clients, seconds_per_run,
                    [&](steady::time_point until) { return redis_client(*scripts, until); },
                    [&] { redis_connection = connect_redis(redis_port); });
            }));
        const std::vector<best_of> best = alternating(rounds, subjects);
        report_clients(clients, best[0], best[1],
                       scripts ? std::optional<best_of>(best[2]) : std::nullopt);
        tally_pairs[clients] = best[1].per_second;
        if (clients > 1) continue;
        std::printf(
            "      a client's first request (its runtime's first call, and the server's "
            "who-are-you call-back): %.1f us, the least of %d rounds\n",
            best[1].p50(first_kind), rounds);
        std::printf(
            "      server processor time: udp echo %.1f us per round trip, tally %.1f us "
            "per pair",
            echo_load.us_per_call(), tally_load.us_per_call());
        if (scripts) std::printf(", redis %.1f us per pair", redis_load.us_per_call());
        std::printf("\n");
    }
    report_scaling(tally_pairs[4], tally_pairs[16]);
    if (redis) stop(redis);
    stop(server);
    stop(echo);
    count_server_syscalls(tally_dir.path());
    return 0;
}
