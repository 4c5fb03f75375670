#include "server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/faults.h"
#include "base/service_notify.h"
#include "base/settings.h"
#include "grant/cur_info.h"
#include "grant/tables.h"
#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"
#include "lb/broker_client.h"
#include "lb/cleanup.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "managers/interfaces.h"
#include "rpc/loop.h"
#include "rpc/server.h"
#include "rpc/socket.h"
#include "server/interim.h"
#include "server/options.h"

namespace tally {

namespace {

constexpr char server_tag[] = "TLY";
constexpr char version_tag[] = "[2.0]";
constexpr int vendor_batch = 32;

// The server is found by its two license interfaces.
const uuid_t& ls10_if_id() { return ls10_v6_if_spec.id; }
const uuid_t& ls_if_id() { return ls_v1_if_spec.id; }

[[noreturn]] void fatal() { pfm::signal(ls_fatal_error); }

// The longest a call to a broker may take: a broker that cannot be reached holds up neither
// the start nor the end of the server, nor its clients while it checks its entries.
constexpr std::uint32_t broker_call_limit_ms = 2000;
// After the network's broker could not be found, the calls of the next seconds do not look
// for it again (the start makes several, and so does a stop); shorter than the steady check,
// which so always looks.
constexpr std::uint32_t glb_search_pause_seconds = 10;

// A second copy must not start while the first answers; stale entries of an earlier run
// are withdrawn.
void single_instance_check()
{
    const bool verbose = settings().verbose;
    for (const uuid_t* id : {&ls10_if_id(), &ls_if_id()})
        if (cleanup_servers(uuid::nil, *id, *id, true, verbose) > 0) {
            std::fflush(stdout);
            std::fputs("tallyd: tallyd already running.\n", stderr);
            std::exit(1);
        }
    for (const uuid_t* id : {&ls10_if_id(), &ls_if_id()})
        cleanup_servers(uuid::nil, uuid::nil, *id, false, verbose);
}

void register_interfaces()
{
    for (const served_interface& i : served_interfaces()) {
        status_t st;
        rpc::register_mgr(uuid::nil, i.spec, i.stubs, i.managers, st);
        if (st != status_ok) {
            error(i.failure, st);
            fatal();
        }
    }
}

// One entry of the server at start-up; a broker that refuses it stops the server.  One that
// cannot be reached does not: the server serves its own host meanwhile, and the steady check
// registers the entry once the broker is back.
void register_at_start(const uuid_t& type, const uuid_t& interface, const std::string& text,
                       const server_address& address)
{
    const bool noted = server_registrations().unreachable;
    status_t st = status_ok;
    tally::register_entry(db_hdr().db_id, type, interface, text, address, st);
    if (st == status_ok || (lb_unreachable(st) && noted)) return;
    if (!lb_unreachable(st)) {
        error("Unable to register with locating broker", st);
        fatal();
    }
    error(("Location broker unreachable, registering again every " +
           std::to_string(settings().register_check) + " seconds:")
              .c_str(),
          st);
}

// The flush as a timer too, so that the in-use counts held in memory reach the database
// file within a flush interval even while no call comes in.
void flush_database()
{
    const status_t fault = pfm::catch_faults([] { db_fsync(); });
    if (fault != status_ok) error("Database flush failed", fault);
}

// The steady check of the entries at the brokers, a timer of the loop.  Its calls turn the
// loop, which may run the timer again meanwhile: a check never starts inside another.  A
// fault of a broker's answer ends the check, not the server; an order to stop passes on.
void check_registrations()
{
    static bool running = false;
    if (running) return;
    running = true;
    struct running_guard {
        ~running_guard() { running = false; }
    } guard;
    int registered = 0;
    const status_t fault = pfm::catch_faults([&] { registered = refresh_registrations(); });
    if (fault != status_ok) error("Location broker check failed", fault);
    if (registered > 0 && settings().verbose)
        std::printf("Registered %d entries with the location brokers\n", registered);
}

// The server's address as clients name its host ("ip:tally-b"), numeric when the host has
// no name for it.
std::string address_name(const server_address& address)
{
    char name[128];
    std::size_t length = sizeof name;
    std::uint16_t port;
    status_t st;
    socket::to_name(address.addr, address.length, name, length, port, st);
    return st == status_ok ? std::string(name, length) : std::string();
}

// The server itself, under both license interfaces, once per family.
void register_server()
{
    const registrations& s = server_registrations();
    for (int i = 0; i < s.families; ++i) {
        const std::string name = address_name(s.slist[i]);
        register_at_start(ls10_if_id(), ls10_if_id(), std::string(server_tag) + " @ " + name,
                          s.slist[i]);
        register_at_start(ls_if_id(), ls_if_id(),
                          std::string(server_tag) + version_tag + " @ " + name, s.slist[i]);
    }
}

// Every vendor of the database, and its current-usage records brought into line.
void register_vendors()
{
    const registrations& s = server_registrations();
    bool table_full = false;
    v_hdr_t batch[vendor_batch];
    int start = 0, remaining = 0;
    do {
        status_t st;
        int n = get_all_vendors(batch, vendor_batch, start, remaining);
        for (int v = 0; v < n; ++v) {
            for (int i = 0; i < s.families && !table_full; ++i) {
                register_at_start(batch[v].vendor_id, ls_if_id(),
                                  vendor_annotation(batch[v].vendor_name), s.slist[i]);
                if (s.entry_count >= max_registrations) {
                    error("Too many vendors in this db - delete some please", 0);
                    table_full = true;
                }
            }
            sync_cur_vs_prod(batch[v].vendor_id, st);
        }
        start += n;
        if (n == 0) break;
    } while (remaining > 0);
}

// When the previous run ended, as far as its files tell: the latest change of the log (an
// orderly stop ends it with the server's stop record) or of the current-usage file (every
// grant and check-in writes it).  Read before this run writes either; a lower bound after a
// crash, which only gives holders more time, never less.
std::optional<time_stamp_t> previous_run_end()
{
    std::optional<time_stamp_t> end;
    for (const std::string* path : {&settings().log_name, &settings().curdb_name}) {
        struct stat file;
        if (lstat(path->c_str(), &file) == 0 && file.st_mtime > 0)
            end = std::max(end.value_or(0), time_stamp_t(file.st_mtime));
    }
    return end;
}

}  // namespace

int use_families(server_address slist[], int max)
{
    std::uint32_t families[max_families];
    std::uint32_t count = max_families;
    status_t st;
    socket::valid_families(count, families, st);
    if (st != status_ok) error("", st);
    int used = 0;
    for (std::uint32_t f = 0; f < count && used < max; ++f) {
        rpc::use_family(families[f], slist[used].addr, slist[used].length, st);
        if (st == status_ok) ++used;
    }
    return used;
}

void run_server(int argc, char** argv)
{
    registrations& s = server_registrations();
    s.entry_count = 0;
    settings().log_stip = 0;

    // Words of "TALLYD$ARGS" replace the real arguments; the text is kept for the life of
    // the process since the vector points into it.
    static std::string env_text;
    static char* env_argv[max_env_words + 2];
    if (const char* env = std::getenv("TALLYD$ARGS")) {
        env_text = env;
        env_argv[0] = argv[0];
        const std::optional<int> words = split_args(env_argv, env_text.data());
        if (!words) usage(usage_kind::unrecognized);
        argc = *words;
        argv = env_argv;
    }
    if (const std::optional<usage_kind> error = parse_options(argc, argv)) usage(*error);

    lb::reach_brokers(true);
    lb::set_call_limit(broker_call_limit_ms);
    lb::pause_glb_search(std::min(glb_search_pause_seconds, settings().register_check - 1));
    single_instance_check();
    if (settings().verbose) std::printf("tallyd version %s\n", tally_version);

    const std::optional<time_stamp_t> ended = previous_run_end();
    status_t st;
    init_log(st);
    if (st != status_ok) fatal();
    verify_db();
    init_db();
    init_vnd_info();
    note_previous_run_end(ended);

    s.families = use_families(s.slist, max_families);
    if (s.families <= 0) {
        error("Could not find any supported address families", 0);
        fatal();
    }
    register_interfaces();
    register_server();
    register_vendors();

    for (int i = 0; i < s.families; ++i) interim::publish_port(s.slist[i]);
    rpc::periodically(&check_registrations, "location broker check", settings().register_check);
    rpc::periodically(&flush_database, "database flush",
                      std::uint32_t(std::max(1, settings().flush_interval)));

    if (settings().verbose) std::printf("Listening...\n");
    service_ready("serving");
    rpc::listen(0, st);
    if (st != status_ok) {
        error("Rpc listen failed", st);
        fatal();
    }
}

void terminate_server()
{
    service_stopping();
    std::printf("Terminating...\n");
    interim::withdraw_port();
    close_db();
    log_svr_crsh();
    close_log();
    unregister_all();
    std::exit(1);
}

}  // namespace tally
