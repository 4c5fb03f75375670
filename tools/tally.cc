// tally: asks a Tally server for license tokens, gives them back, and lists who holds them;
// `tally run` holds a token for exactly as long as a command runs.
#include <spawn.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/status.h"
#include "frontend/cli.h"
#include "frontend/common.h"

extern char** environ;

namespace tally::tools {
namespace {

using steady = std::chrono::steady_clock;

// How often a queued request asks whether its turn has come; the server keeps the place for
// 120 seconds without a poll.
constexpr std::chrono::seconds queue_poll{5};

struct options : global_options {
    std::string vendor;
    std::uint32_t product = 0;
    std::string version;
    std::string id;

    std::int32_t tokens = 1;
    bool wait = false;
    unsigned wait_timeout = 0;
    unsigned interval = 0;
    std::string user;
    std::string text;
    std::vector<std::string> command;
    bool all = false;  // status -a: every holder too
};

// The signals that end a wait.  They are kept blocked and taken with sigtimedwait, so that
// none arrives in the middle of a library call: a grant or a place in the queue is never left
// behind on the server because the process was interrupted between asking and recording.
class signal_watch {
public:
    explicit signal_watch(bool children)
    {
        sigemptyset(&set_);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
        if (children) {
            // An inherited "ignore" would reap the child before we could learn how it ended.
            std::signal(SIGCHLD, SIG_DFL);
            sigaddset(&set_, SIGCHLD);
        }
        sigprocmask(SIG_BLOCK, &set_, &original_);
        // The mask is never lifted: a signal still pending at exit must not end the process
        // before it has given its token back and chosen its exit code.
    }

    // The next signal that arrives before `until` (si_signo 0 when none does).
    siginfo_t wait(steady::time_point until) const
    {
        siginfo_t info{};
        for (;;) {
            const auto left = std::max(until - steady::now(), steady::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec limit{time_t(ns / 1000000000), long(ns % 1000000000)};
            if (sigtimedwait(&set_, &info, &limit) > 0) return info;
            if (errno != EINTR) return siginfo_t{};
        }
    }
    int pending() const { return wait(steady::now()).si_signo; }

    const sigset_t& original() const { return original_; }

private:
    sigset_t set_{}, original_{};
};

int signal_exit(int sig) { return 128 + sig; }

// The binding and the command line of one run.
class tool_session : public session {
public:
    explicit tool_session(const options& o) : session(o.server(), o.json, o.timeout), o_(o) {}

    // Every command of a product version starts by naming its vendor.
    int find_vendor_of(tally_uuid* vendor) const
    {
        return session::find_vendor_of(o_.vendor, vendor);
    }
    const options& opts() const { return o_; }

private:
    const options& o_;
};

// ---- obtaining a grant -----------------------------------------------------------------

struct grant_request {
    tally_request request{};
    tally_grant grant{};
};

int prepare(const tool_session& s, grant_request& r)
{
    const options& o = s.opts();
    if (const int rc = s.find_vendor_of(&r.request.vendor)) return rc;
    r.request.product = o.product;
    r.request.version = o.version.c_str();
    r.request.tokens = o.tokens;
    r.request.type = TALLY_CONCURRENT;
    r.request.check_interval = o.interval;
    r.request.user_name = o.user.empty() ? nullptr : o.user.c_str();
    r.request.text = o.text.empty() ? nullptr : o.text.c_str();
    return exit_ok;
}

// Asks for the tokens; with --wait, queues and polls until they are granted, the time-out
// passes or a signal comes (the place in the queue is given up in both cases).  The library
// has a call that waits, but it cannot be interrupted; this loop can.
int obtain(const tool_session& s, const signal_watch& signals, grant_request& r)
{
    const options& o = s.opts();
    if (!o.wait) {
        const tally_status st = tally_request_license(s.server(), &r.request, &r.grant);
        return st == 0 ? exit_ok : s.fail("request", st);
    }
    tally_status st = tally_request_or_queue(s.server(), &r.request, &r.grant);
    if (st != 0) return s.fail("request", st);
    const auto deadline = o.wait_timeout ? steady::now() + std::chrono::seconds(o.wait_timeout)
                                         : steady::time_point::max();
    std::uint32_t place = 0;
    while (r.grant.queued) {
        if (r.grant.wait_pos != place) {
            place = r.grant.wait_pos;
            say("waiting in the queue, place " + std::to_string(place));
        }
        const int sig = signals.wait(std::min(steady::now() + queue_poll, deadline)).si_signo;
        if (sig != 0 || steady::now() >= deadline) {
            tally_wait_remove(s.server(), &r.grant);
            if (sig != 0) return signal_exit(sig);
            return s.fail("request", ls_still_waiting);
        }
        st = tally_wait_status(s.server(), &r.grant);
        if (st != 0 && st != ls_still_waiting) return s.fail("waiting in the queue", st);
    }
    return exit_ok;
}

// ---- the subcommands -------------------------------------------------------------------

int do_request(const tool_session& s)
{
    const options& o = s.opts();
    const signal_watch signals(false);
    grant_request r;
    if (const int rc = prepare(s, r)) return rc;
    if (const int rc = obtain(s, signals, r)) return rc;
    // Interrupted while the grant was on its way: nobody will learn its id, so give it back.
    if (const int sig = signals.pending()) {
        tally_release(s.server(), &r.grant);
        return signal_exit(sig);
    }
    // The dates the grant stands on; a listing that fails leaves them out, the grant is had.
    std::optional<client::server::license_dates> dates;
    try {
        dates = s.binding().dates(r.request.vendor, o.product, r.grant.version);
    } catch (const client::error&) {
    }
    const std::time_t now = std::time(nullptr);
    if (o.json) {
        nlohmann::json doc = {{"id", id_text(r.grant.id)},
                              {"vendor", uuid_text(r.grant.vendor)},
                              {"product", r.grant.product},
                              {"version", r.grant.version},
                              {"tokens", o.tokens},
                              {"check_interval", r.grant.check_interval},
                              {"annotation", r.grant.annotation}};
        if (dates) {
            doc["start"] = utc_time_iso(dates->start);
            doc["expiry"] = utc_time_iso(dates->expiry);
            doc["days_left"] =
                dates->expiry ? nlohmann::json(days_left(dates->expiry, now)) : nlohmann::json();
        }
        print_json(doc);
    } else {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"id", id_text(r.grant.id)},
            {"tokens", std::to_string(o.tokens)},
            {"check in every", duration_text(r.grant.check_interval)},
            {"annotation", r.grant.annotation}};
        if (dates && dates->start) fields.emplace_back("start", utc_date_text(dates->start));
        if (dates)
            fields.emplace_back("expires", dates->expiry
                                               ? utc_date_text(dates->expiry) + " (" +
                                                     std::to_string(days_left(dates->expiry, now)) +
                                                     " days left)"
                                               : "never");
        print_fields(std::cout, fields);
    }
    return exit_ok;
}

// release and check name a grant by its product version and id.
int named_grant(const tool_session& s, tally_grant* grant)
{
    const options& o = s.opts();
    if (const int rc = s.find_vendor_of(&grant->vendor)) return rc;
    grant->product = o.product;
    std::snprintf(grant->version, sizeof grant->version, "%s", o.version.c_str());
    parse_id(o.id, &grant->id);  // checked with the command line
    return exit_ok;
}

int do_release_or_check(const tool_session& s, bool release)
{
    tally_grant grant{};
    if (const int rc = named_grant(s, &grant)) return rc;
    const tally_status st =
        release ? tally_release(s.server(), &grant) : tally_check_in(s.server(), &grant, 0);
    if (st != 0) return s.fail(release ? "release" : "check-in", st);
    if (s.opts().json)
        print_json({{"id", id_text(grant.id)}, {release ? "released" : "checked_in", true}});
    return exit_ok;
}

// The table of a version's holders for people.
table holders_table(const std::vector<tally_user>& users, std::time_t now)
{
    table t({{"USER"}, {"HOST"}, {"DISPLAY"}, {"TOKENS", true}, {"SINCE"}, {"HELD FOR", true}});
    for (const tally_user& u : users)
        t.add({u.user_name, u.host_name, u.display, std::to_string(u.tokens),
               local_time_text(u.grant_time), duration_text(now - std::int64_t(u.grant_time))});
    return t;
}

std::int64_t tokens_held(const std::vector<tally_user>& users)
{
    std::int64_t in_use = 0;
    for (const tally_user& u : users) in_use += u.tokens;
    return in_use;
}

int do_users(const tool_session& s)
{
    const options& o = s.opts();
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(&vendor)) return rc;
    client::server::holders held;
    try {
        held = s.binding().users(vendor, o.product, o.version);
    } catch (const client::error& e) {
        return s.fail("current users", e);
    }
    const std::time_t now = std::time(nullptr);
    const std::int64_t in_use = tokens_held(held.users);
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const tally_user& u : held.users) list.push_back(holder_json(u, now));
        print_json({{"vendor", uuid_text(vendor)},
                    {"product", o.product},
                    {"version", o.version},
                    {"licenses", held.licenses},
                    {"in_use", in_use},
                    {"users", list}});
        return exit_ok;
    }
    if (!held.users.empty()) holders_table(held.users, now).print(std::cout);
    std::cout << in_use << " of " << held.licenses << " licenses in use\n";
    return exit_ok;
}

// ---- status ----------------------------------------------------------------------------

// One version of a vendor's product as `tally status` shows it.
struct version_status {
    tally_product record;  // the first record of the version: its number, name and version
    std::uint32_t licenses = 0;
    std::uint32_t waiting = 0;
    std::uint32_t start = 0, expiry = 0;  // what its records give together
    std::vector<tally_user> holders;
    // Why the server would not tell the version's use (a version it does not grant from);
    // 0 when it did.
    tally_status refused = 0;
};

struct vendor_status {
    tally_vendor vendor;
    std::vector<version_status> versions;
};

// Every vendor of the session's server and each version of its products once, however many
// records license it, in the server's order.
std::vector<vendor_status> gather_status(const session& s)
{
    std::vector<vendor_status> found;
    for (const tally_vendor& v : s.binding().vendors()) {
        vendor_status vs{v, {}};
        const std::vector<tally_product> records = s.binding().products(v.id);
        for (const tally_product& r : records) {
            const auto same = [&r](const version_status& seen) {
                return seen.record.product == r.product &&
                       std::strcmp(seen.record.version, r.version) == 0;
            };
            if (std::any_of(vs.versions.begin(), vs.versions.end(), same)) continue;
            version_status version;
            version.record = r;
            // A refusal about one version is shown with it; a server that stops answering
            // ends the whole status.
            try {
                client::server::holders held = s.binding().users(v.id, r.product, r.version);
                version.licenses = held.licenses;
                version.holders = std::move(held.users);
                version.waiting = s.binding().waiting(v.id, r.product, r.version);
            } catch (const client::error& e) {
                if (exit_code_of(e.status()) != exit_refused) throw;
                version.refused = e.status();
            }
            tally_dates_of_records(records.data(), records.size(), r.product, r.version,
                                   TALLY_ANY_GRANTED_TYPE, &version.start, &version.expiry);
            vs.versions.push_back(std::move(version));
        }
        found.push_back(std::move(vs));
    }
    return found;
}

// "2027-12-31 (12d)", "2027-12-31 expired", "never"; and a start still to come.
std::string expiry_text(const version_status& v, std::time_t now)
{
    if (v.start && std::time_t(v.start) > now) return "starts " + utc_date_text(v.start);
    if (!v.expiry) return "never";
    const std::int64_t days = days_left(v.expiry, now);
    return utc_date_text(v.expiry) +
           (std::time_t(v.expiry) <= now ? " expired" : " (" + std::to_string(days) + "d)");
}

nlohmann::json version_json(const version_status& v, std::time_t now, bool all)
{
    nlohmann::json j = {{"product", v.record.product},
                        {"name", v.record.name},
                        {"version", v.record.version},
                        {"in_use", tokens_held(v.holders)},
                        {"licenses", v.licenses},
                        {"waiting", v.waiting},
                        {"start", utc_time_iso(v.start)},
                        {"expiry", utc_time_iso(v.expiry)},
                        {"expiry_date", utc_date_text(v.expiry)},
                        {"days_left", v.expiry ? nlohmann::json(days_left(v.expiry, now))
                                               : nlohmann::json(nullptr)},
                        {"expired", v.expiry != 0 && std::time_t(v.expiry) <= now},
                        {"started", v.start == 0 || std::time_t(v.start) <= now}};
    if (v.refused) j["refused"] = failure_json("current users", v.refused);
    if (all) {
        nlohmann::json list = nlohmann::json::array();
        for (const tally_user& u : v.holders) list.push_back(holder_json(u, now));
        j["holders"] = list;
    }
    return j;
}

void print_status(const std::string& address, const std::vector<vendor_status>& vendors,
                  std::time_t now, bool all)
{
    std::cout << "server " << address << '\n';
    for (const vendor_status& vs : vendors) {
        std::cout << "\n" << vs.vendor.name << "  " << uuid_text(vs.vendor.id) << '\n';
        if (vs.versions.empty()) {
            std::cout << "  no license records\n";
            continue;
        }
        table t({{"PRODUCT", true},
                 {"NAME"},
                 {"VERSION"},
                 {"IN USE", true},
                 {"QUEUE", true},
                 {"EXPIRES"}});
        for (const version_status& v : vs.versions)
            t.add({std::to_string(v.record.product), v.record.name, v.record.version,
                   v.refused
                       ? "-"
                       : std::to_string(tokens_held(v.holders)) + "/" + std::to_string(v.licenses),
                   v.refused ? "-" : std::to_string(v.waiting), expiry_text(v, now)});
        std::ostringstream rows;
        t.print(rows);
        std::istringstream lines(rows.str());
        for (std::string line; std::getline(lines, line);) std::cout << "  " << line << '\n';
        if (!all) continue;
        for (const version_status& v : vs.versions) {
            if (v.holders.empty()) continue;
            std::cout << "\n  " << v.record.product << ' ' << v.record.name << ' '
                      << v.record.version << ":\n";
            std::ostringstream held;
            holders_table(v.holders, now).print(held);
            std::istringstream holder_lines(held.str());
            for (std::string line; std::getline(holder_lines, line);)
                std::cout << "    " << line << '\n';
        }
    }
}

// Each server named is asked on its own binding (with none named, the one the library finds),
// and everything is gathered before anything is printed: a failure leaves standard output
// empty.
int do_status(const options& o)
{
    std::vector<std::string> names = o.servers;
    if (names.empty()) names.push_back("");
    struct one_server {
        std::string address;
        std::vector<vendor_status> vendors;
    };
    std::vector<one_server> servers;
    for (const std::string& name : names) {
        session s(name, o.json, o.timeout);
        if (const int rc = s.open()) return rc;
        try {
            std::vector<vendor_status> vendors = gather_status(s);
            servers.push_back({s.binding().address(), std::move(vendors)});
        } catch (const client::error& e) {
            return s.fail("status", e);
        }
    }
    const std::time_t now = std::time(nullptr);
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const one_server& server : servers) {
            nlohmann::json vendors = nlohmann::json::array();
            for (const vendor_status& vs : server.vendors) {
                nlohmann::json versions = nlohmann::json::array();
                for (const version_status& v : vs.versions)
                    versions.push_back(version_json(v, now, o.all));
                vendors.push_back({{"vendor", uuid_text(vs.vendor.id)},
                                   {"name", vs.vendor.name},
                                   {"products", versions}});
            }
            list.push_back({{"server", server.address}, {"vendors", vendors}});
        }
        print_json({{"servers", list}});
        return exit_ok;
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i > 0) std::cout << '\n';
        print_status(servers[i].address, servers[i].vendors, now, o.all);
    }
    return exit_ok;
}

int do_info(const tool_session& s)
{
    tally_server_info info{};
    const tally_status st = tally_get_server_info(s.server(), &info);
    if (st != 0) return s.fail("server information", st);
    if (s.opts().json)
        print_json({{"host", info.host_name}, {"os", info.os_name}, {"version", info.version}});
    else
        print_fields(std::cout,
                     {{"host", info.host_name}, {"os", info.os_name}, {"version", info.version}});
    return exit_ok;
}

int do_wait_queue(const tool_session& s)
{
    const options& o = s.opts();
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(&vendor)) return rc;
    std::uint32_t waiting = 0;
    const tally_status st =
        tally_wait_queue_size(s.server(), &vendor, o.product, o.version.c_str(), &waiting);
    if (st != 0) return s.fail("wait queue", st);
    if (o.json)
        print_json({{"vendor", uuid_text(vendor)},
                    {"product", o.product},
                    {"version", o.version},
                    {"waiting", waiting}});
    else
        std::cout << waiting << (waiting == 1 ? " request waits\n" : " requests wait\n");
    return exit_ok;
}

int do_message(const tool_session& s)
{
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(&vendor)) return rc;
    const tally_status st = tally_log_message(s.server(), &vendor, s.opts().text.c_str());
    if (st != 0) return s.fail("message", st);
    if (s.opts().json) print_json({{"vendor", uuid_text(vendor)}, {"logged", true}});
    return exit_ok;
}

// Lists the license servers the location brokers know; needs no server of its own.
int do_servers(const options& o)
{
    tally_uuid vendor;
    const bool by_vendor = !o.vendor.empty();
    if (by_vendor && tally_uuid_parse(o.vendor.c_str(), &vendor) != 0) {
        say("servers: a vendor is named here by its UUID");
        return exit_usage;
    }
    std::vector<tally_server_entry> found(512);
    std::size_t count = 0;
    const tally_status st =
        tally_find_servers(by_vendor ? &vendor : nullptr, found.data(), found.size(), &count);
    if (st != 0) {
        if (o.json)
            print_json_error(failure_json("servers", st));
        else
            report("servers", st);
        return exit_code_of(st);
    }
    found.resize(count);
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const tally_server_entry& e : found)
            list.push_back({{"server", e.name}, {"annotation", e.annotation}});
        print_json({{"servers", list}});
        return exit_ok;
    }
    table t({{"SERVER"}, {"ANNOTATION"}});
    for (const tally_server_entry& e : found) t.add({e.name, e.annotation});
    t.print(std::cout);
    return exit_ok;
}

// ---- run -------------------------------------------------------------------------------

// Starts the command with the signal mask tally had, so that it sees the signals tally holds
// back.  The exit code when it cannot be started is the shell's: 127 not found, 126 other.
int spawn(const std::vector<std::string>& command, const signal_watch& signals, pid_t* pid)
{
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &signals.original());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawnp(pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (error == 0) return exit_ok;
    say("run: " + command[0] + ": " + std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

// The grant of a running command, checked in every third of its interval.  When a check-in
// finds the grant gone (it went stale while the server or this host could not be reached,
// and another client's request took its tokens back), the command is not stopped: killing a
// user's work midway does more harm than running it unlicensed for a while.  tally says so
// and asks again at each check-in time until it holds a grant again.
class held_grant {
public:
    // Signals wait while a call is made: each call of a running command is kept short, so that
    // tally ends within two seconds of being told to.
    static constexpr std::uint32_t call_timeout_ms = 1000;
    static constexpr std::uint32_t release_timeout_ms = 250;

    held_grant(const tool_session& s, grant_request& r) : s_(s), r_(r)
    {
        tally_set_timeout(s_.server(), call_timeout_ms);
    }

    steady::time_point next() const { return last_ + period(); }

    void check_in()
    {
        last_ = steady::now();
        tally_status st;
        if (holding_) {
            st = tally_check_in(s_.server(), &r_.grant, 0);
            if (st == TALLY_GRANT_MOVED) {
                char address[128];
                say("license moved to server " +
                    std::string(tally_server_address(s_.server(), address, sizeof address)) +
                    ": a new grant " + id_text(r_.grant.id));
                complained_ = 0;
                return;
            }
            if (st == ls_no_longer_granted) {
                holding_ = false;
                report("check-in", st);
                say("the command goes on; asking for a new grant");
                complained_ = st;
                return;
            }
        } else {
            st = tally_request_license(s_.server(), &r_.request, &r_.grant);
            if (st == 0) {
                holding_ = true;
                say("a new grant: " + id_text(r_.grant.id));
            }
        }
        // A failure is said once, not at every attempt, until something changes.
        if (st != 0 && st != complained_) report(holding_ ? "check-in" : "request", st);
        complained_ = st;
    }

    // Quick, whatever the server does: tally is on its way out, perhaps told to stop.
    void release()
    {
        if (!holding_) return;
        tally_set_timeout(s_.server(), release_timeout_ms);
        const tally_status st = tally_release(s_.server(), &r_.grant);
        if (st != 0) report("release", st);
    }

private:
    steady::duration period() const
    {
        const std::uint32_t interval =
            r_.grant.check_interval ? r_.grant.check_interval : TALLY_DEFAULT_CHECK_INTERVAL;
        return std::chrono::seconds(std::max<std::uint32_t>(1, interval / 3));
    }

    const tool_session& s_;
    grant_request& r_;
    bool holding_ = true;
    tally_status complained_ = 0;
    steady::time_point last_ = steady::now();
};

int exit_of(int wait_status)
{
    if (WIFSIGNALED(wait_status)) return signal_exit(WTERMSIG(wait_status));
    return WEXITSTATUS(wait_status);
}

int do_run(const tool_session& s)
{
    const signal_watch signals(true);
    grant_request r;
    if (const int rc = prepare(s, r)) return rc;
    if (const int rc = obtain(s, signals, r)) return rc;
    held_grant grant(s, r);
    if (const int sig = signals.pending()) {  // told to stop before the command started
        grant.release();
        return signal_exit(sig);
    }

    pid_t child = -1;
    if (const int rc = spawn(s.opts().command, signals, &child)) {
        grant.release();
        return rc;
    }
    int wait_status = 0;
    for (;;) {
        const siginfo_t info = signals.wait(grant.next());
        if (waitpid(child, &wait_status, WNOHANG) == child) break;
        // A signal that the terminal sent has reached the command's process group already;
        // one that a process sent to tally alone is passed on.
        if (info.si_signo != 0 && info.si_signo != SIGCHLD && info.si_code <= 0)
            kill(child, info.si_signo);
        if (steady::now() >= grant.next()) grant.check_in();
    }
    grant.release();
    return exit_of(wait_status);
}

// ---- the command line ------------------------------------------------------------------

void product_arguments(CLI::App* sub, options& o)
{
    sub->add_option("VENDOR", o.vendor, "the vendor's name or UUID")->required();
    sub->add_option("PRODUCT", o.product, "the product number")->required();
    sub->add_option("VERSION", o.version, "the product's version")
        ->required()
        ->check(at_most(TALLY_VERSION_MAX, "a version"));
}

void request_options(CLI::App* sub, options& o)
{
    auto* wait = sub->add_flag("--wait", o.wait, "queue when no token is free, until one is");
    sub->add_option("--interval", o.interval,
                    "check-in interval in seconds (default " +
                        std::to_string(TALLY_DEFAULT_CHECK_INTERVAL) + ")")
        ->check(CLI::PositiveNumber);
    sub->add_option("--wait-timeout", o.wait_timeout,
                    "with --wait: give up after this many seconds")
        ->needs(wait)
        ->check(CLI::PositiveNumber);
    sub->add_option("--user", o.user, "the user name the grant records (default: login name)")
        ->check(at_most(TALLY_NAME_MAX, "a name"));
}

int run(int argc, char** argv)
{
    options o;
    CLI::App app(
        "Asks a Tally server for license tokens, gives them back, and lists who "
        "holds them.",
        "tally");
    set_up_app(app, o,
               "  request, run: 1 too when the license is outside its dates\n"
               "  run: the command's exit code (128+N when signal N ended it)\n"
               "\nTimes are local, in ISO 8601; the dates of license records are UTC dates, the\n"
               "same in every time zone.  Vendors are named by name or by UUID.");

    std::function<int(const tool_session&)> action;

    auto* request = app.add_subcommand("request", "ask for tokens; prints the grant's id");
    product_arguments(request, o);
    request->add_option("--tokens", o.tokens, "how many tokens (default 1)")
        ->check(CLI::Range(1, INT32_MAX));
    request_options(request, o);
    request->add_option("--text", o.text, "a text for the server's log");
    request->callback([&] { action = do_request; });

    for (const bool release : {true, false}) {
        auto* sub = release ? app.add_subcommand("release", "give a grant's tokens back")
                            : app.add_subcommand("check", "check in for a grant");
        product_arguments(sub, o);
        sub->add_option("ID", o.id, "the grant's id, as `tally request` printed it")
            ->required()
            ->check(CLI::Validator(
                [](std::string& v) {
                    std::uint64_t id;
                    return parse_id(v, &id) ? std::string() : "an id is 1 to 16 hex digits";
                },
                ""));
        sub->callback([&, release] {
            action = [release](const tool_session& s) { return do_release_or_check(s, release); };
        });
    }

    auto* users = app.add_subcommand("users", "list who holds tokens of a product version");
    product_arguments(users, o);
    users->callback([&] { action = do_users; });

    auto* products = app.add_subcommand("products", "list a vendor's license records");
    products->add_option("VENDOR", o.vendor, "the vendor's name or UUID")->required();
    products->callback(
        [&] { action = [&o](const tool_session& s) { return list_products(s, o.vendor); }; });

    auto* info = app.add_subcommand("info", "show the server's host, system and version");
    info->callback([&] { action = do_info; });

    auto* queue =
        app.add_subcommand("wait-queue", "show how many requests wait for a product version");
    product_arguments(queue, o);
    queue->callback([&] { action = do_wait_queue; });

    auto* message = app.add_subcommand("message", "write a message to the server's log");
    message->add_option("VENDOR", o.vendor, "the vendor's name or UUID")->required();
    message->add_option("TEXT", o.text, "the message")
        ->required()
        ->check(at_most(TALLY_LOG_TEXT_MAX, "a message"));
    message->callback([&] { action = do_message; });

    auto* run = app.add_subcommand(
        "run", "hold a token while a command runs: tally run VENDOR PRODUCT VERSION -- CMD...");
    run->footer(
        "The token is checked in every third of its interval and released when the command "
        "ends, however it ends.  SIGINT, SIGTERM and SIGHUP sent to tally are passed on to the "
        "command; tally waits for it, releases, and exits with its exit code (128+N when signal "
        "N ended it; 127 or 126 when it could not be started); it ends within 2 seconds of a "
        "signal, whatever its server does: while the command runs, each call waits 1 second "
        "per server, and the release 0.25.  When the server stops answering, the next one "
        "that holds the vendor takes over; when a check-in finds the grant lost, tally says so "
        "and asks for a new one at each check-in time (\"license moved to server HOST "
        "A.B.C.D:PORT\" when another server granted it at once); the command is not "
        "stopped.  run prints nothing on standard output itself; --json has no effect.");
    product_arguments(run, o);
    request_options(run, o);
    run->add_option("CMD", o.command, "the command and its arguments, after --")->required();
    run->callback([&] { action = do_run; });

    bool show_status = false;
    auto* status = app.add_subcommand(
        "status",
        "show every vendor, product and version of the server(s): tokens in use, "
        "licenses, queue and expiry");
    status->add_flag("-a,--all", o.all, "list every holder too");
    status->footer(
        "Each --server given is shown on its own (with none, the server the library finds); "
        "when one cannot be reached, nothing is shown.  "
        "IN USE is tokens held / licenses; EXPIRES is the latest expiry of the version's "
        "records, a UTC date, with the whole days left, or \"expired\", \"never\", or "
        "\"starts DATE\" before its start.  The holders' last check-in is not shown: the "
        "server does not tell it.");
    status->callback([&] { show_status = true; });

    bool list_servers = false;
    auto* servers = app.add_subcommand(
        "servers", "list the license servers the location brokers know (of one vendor: its UUID)");
    servers->add_option("VENDOR", o.vendor, "the vendor's UUID");
    servers->callback([&] { list_servers = true; });

    if (const std::optional<int> rc = parse_command_line(app, argc, argv)) return *rc;
    if (list_servers) return do_servers(o);
    if (show_status) return do_status(o);
    tool_session s(o);
    if (const int rc = s.open()) return rc;
    return action(s);
}

}  // namespace
}  // namespace tally::tools

int main(int argc, char** argv)
{
    tally::tools::set_program_name("tally");
    return tally::tools::run(argc, argv);
}
