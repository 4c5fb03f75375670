// tally-web: a status page and Prometheus metrics of Tally license servers, over HTTP.  It
// reaches the servers through the client library alone and only reads: who holds what, who
// waits, how close each product is to its limit, and what the log says.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>
#include <thread>

#include "base/status.h"
#include "frontend/cli.h"
#include "frontend/common.h"
#include "web/exposition.h"
#include "web/http_server.h"
#include "web/listen_address.h"
#include "web/status.h"
#include "web/views.h"

namespace tally::web {
namespace {

enum exit_code : int { exit_stopped = 0, exit_cannot_listen = 1, exit_usage = 2 };

struct options {
    std::vector<std::string> servers;
    std::string listen = "127.0.0.1:8080";
    unsigned refresh = 5;
    unsigned denials = 20;
};

// Whether the client library takes the name; binding to a named server sends nothing.  A
// server that cannot be reached now is looked for again at each request.
bool server_name_usable(const std::string& name)
{
    tally_server* binding = nullptr;
    const tally_status st = tally_open(name.c_str(), &binding);
    tally_close(binding);
    if (st != tlib_bad_parameter) return true;
    tools::say(name + ": a server is named HOST:PORT (or HOST for this host's)");
    return false;
}

// Nothing when tally-web should go on, else its exit code.
std::optional<int> parse(int argc, char** argv, options& o)
{
    CLI::App app(
        "Serves a status page (/), its data as JSON (/status.json) and Prometheus metrics "
        "(/metrics) of Tally license servers.  Read-only: it changes nothing on them.",
        "tally-web");
    tools::report_usage_errors(app);
    app.footer(
        "Exit codes:\n"
        "  0  stopped by SIGINT or SIGTERM\n"
        "  1  cannot listen on the address\n"
        "  2  usage error\n");
    app.add_option("--server", o.servers,
                   "HOST[:PORT] of a license server to show; repeat for more (default: "
                   "$TALLY_SERVER, else this host's server)");
    app.add_option("--listen", o.listen, "ADDR:PORT to serve HTTP on (default 127.0.0.1:8080)")
        ->check(CLI::Validator(
            [](std::string& v) {
                return parse_listen_address(v) ? std::string()
                                               : "an IPv4 address and a port: ADDR:PORT";
            },
            ""));
    app.add_option("--refresh", o.refresh, "seconds between the page's refreshes (default 5)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--denials", o.denials, "how many recent denials to show (default 20)")
        ->check(CLI::Range(0, 1000));
    if (const std::optional<int> rc = tools::parse_command_line(app, argc, argv)) return rc;

    std::set<std::string> seen;
    for (const std::string& name : o.servers) {
        if (!seen.insert(name).second) {
            tools::say("--server " + name + " is named twice");
            return exit_usage;
        }
        if (!server_name_usable(name)) return exit_usage;
    }
    if (o.servers.empty() && !server_name_usable(server_label(""))) return exit_usage;
    return std::nullopt;
}

http_response route(const std::string& path, monitor& servers, const std::string& page)
{
    http_response r;
    if (path == "/") {
        r.content_type = "text/html; charset=utf-8";
        r.headers.emplace_back("Content-Security-Policy", status_page_policy);
        r.body = page;
    } else if (path == "/status.json") {
        r.content_type = "application/json";
        r.body = status_json_text(*servers.current());
    } else if (path == "/metrics") {
        r.content_type = exposition_content_type;
        r.body = metrics_text(*servers.current());
    } else {
        r.status = 404;
        r.body = "Not found: tally-web serves /, /status.json and /metrics.\n";
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

int run(int argc, char** argv)
{
    options o;
    if (const std::optional<int> rc = parse(argc, argv, o)) return *rc;
    const listen_address where = *parse_listen_address(o.listen);

    // SIGINT and SIGTERM are taken by a thread of their own with sigwait; blocked before any
    // other thread starts, so that none of the library's threads is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::string> names = o.servers;
    if (names.empty()) names.push_back("");  // the server tally_open finds
    monitor servers(names, o.denials);
    http_server http({}, [&servers, page = status_page(o.refresh)](const std::string& path) {
        return route(path, servers, page);
    });
    const std::optional<int> port = http.bind(where);
    if (!port) {
        tools::say("cannot listen on " + o.listen + " (taken, or not an address of this host)");
        return exit_cannot_listen;
    }
    std::string shown;
    for (const std::string& name : names) shown += (shown.empty() ? "" : ", ") + server_label(name);
    tools::say("serving http://" + where.host + ":" + std::to_string(*port) + "/ for " + shown);

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        http.stop();
    });
    http.serve();  // until the stopper stops it
    stopper.join();
    tools::say("stopped");
    return exit_stopped;
}

}  // namespace
}  // namespace tally::web

int main(int argc, char** argv)
{
    tally::tools::set_program_name("tally-web");
    return tally::web::run(argc, argv);
}
