// The log report of a long log over the wire, against bare calls of the runtime with replies
// of the same size; its summary from the file, against reading the file with cat.
//
// A log of a million records in the server's own format (mostly grants, releases and
// check-ins; some denials and time-outs; a few messages and database changes) is written
// under LOG_BENCH_DIR, or TMPDIR, or /tmp.  A server process opens it as tallyd does at
// start-up and serves the log interfaces through rpc::listen on 127.0.0.1; a client process
// pages through the whole report (every record) until the cursor comes back 0, through the
// client stubs, and counts the entries.  A second subject summarizes the same file as a tool
// does (frontend/log_summary.h over the records read from the file) and checks that it counted
// every grant.  The baselines, run in the same rounds: for the report, a server process of the
// bare runtime answering as many calls, each with a request and a reply of a report page's
// mean sizes (measured by the first, untimed report); for the summary, `cat FILE > /dev/null`
// on the same file, warm.  The goals: report pages per second at least 0.8 times the bare
// calls per second, and the summary at most 3 times as long as cat.
//
// Every process runs on the first processor (bench/loopback_load.h says why).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/faults.h"
#include "bench/license_files.h"
#include "bench/loopback_load.h"
#include "client/log_entries.h"
#include "frontend/log_summary.h"
#include "managers/interfaces.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "rpc/test_interface.h"

namespace {

using namespace tally;
using namespace tally::bench;

constexpr long log_records = 1'000'000;  // in the file once the server has started
constexpr int rounds = 3;
constexpr double report_goal = 0.8;   // report pages per second / bare calls per second
constexpr double summary_goal = 3.0;  // summary time / cat time

std::string base_directory()
{
    for (const char* name : {"LOG_BENCH_DIR", "TMPDIR"})
        if (const char* dir = std::getenv(name); dir && *dir) return dir;
    return "/tmp";
}

// --- the log ---------------------------------------------------------------------------------

// What a busy server logs, per ten thousand records: kind, action code (for actions), share.
struct record_share {
    std::uint16_t kind;
    std::uint32_t action;
    double per_10000;
};
constexpr record_share mix[] = {
    {log_kind_action, action_grant, 3400},
    {log_kind_action, action_release, 2900},
    {log_kind_action, action_check, 2220},
    {log_kind_action, action_queued, 120},
    {log_kind_action, action_wait_status, 110},
    {log_kind_error, 0, 700},  // denials
    {log_kind_lic_to, 0, 450},
    {log_kind_message, 0, 80},
    {log_kind_product_changed, 0, 15},
    {log_kind_product_renamed, 0, 3},
    {log_kind_vendor_added, 0, 2},
};

constexpr const char* vendors[] = {"Acme", "Globex", "Initech", "Umbrella", "Hooli"};
constexpr const char* products[] = {"Widget", "Gizmo",  "Sprocket", "Modeler", "Solver",
                                    "Render", "Mesher", "Viewer",   "Plotter", "Router"};

// Makes the records of a busy fortnight, one at a time, from a fixed seed.  Releases,
// check-ins and time-outs name grants made earlier (or, while none is held, grants made
// before the log began), and a place in a queue ends with the record that grants it.
class log_maker {
public:
    explicit log_maker(time_stamp_t first) : stamp_(first) {}

    std::vector<std::uint8_t> next()
    {
        stamp_ += std::uint32_t(random_() % 3);
        const record_share& share = mix[pick_(random_)];
        return log_record_bytes(share.kind, body(share));
    }

    long grants() const { return grants_; }
    time_stamp_t stamp() const { return stamp_; }

private:
    // A grant, or a place in a queue, as its records repeat it.
    struct holding {
        license_fields lic;
        double trans_id;
        uuid_t client;
    };

    log_body body(const record_share& share)
    {
        switch (share.kind) {
            case log_kind_action:
                return action(share.action);
            case log_kind_error:
                return denial();
            case log_kind_lic_to: {
                const holding h = take(held_, true);
                return lic_to_body{h.lic, h.trans_id, h.client};
            }
            case log_kind_message:
                return message_body{
                    stamp_, vendor(),
                    "Product " + product() + " is near its license limit on " + host()};
            case log_kind_product_changed:
                return product_change();
            case log_kind_product_renamed:
                return product_renamed_body{stamp_, vendor(), product(), product() + "Pro",
                                            std::uint32_t(random_() % 10 + 1)};
            default:
                return vendor_body{stamp_, vendor()};
        }
    }

    action_body action(std::uint32_t code)
    {
        holding h;
        switch (code) {
            case action_grant:
                ++grants_;
                held_.push_back(h = fresh());
                break;
            case action_queued:
                waiting_.push_back(h = fresh());
                break;
            case action_wait_status:
                h = take(waiting_, true);
                break;
            default:
                h = take(held_, code != action_check);
                break;
        }
        return action_body{h.lic, h.trans_id, "session", code, h.client};
    }

    // One of `from` at random, restamped (removed when `ends`); a new one when it is empty.
    holding take(std::vector<holding>& from, bool ends)
    {
        if (from.empty()) return fresh();
        const std::size_t at = random_() % from.size();
        holding h = from[at];
        h.lic.time_stamp = stamp_;
        if (ends) {
            from[at] = from.back();
            from.pop_back();
        }
        return h;
    }

    holding fresh() { return {license(), trans_id_ += 1, client()}; }

    std::string vendor() { return vendors[random_() % std::size(vendors)]; }
    std::string product() { return products[random_() % std::size(products)]; }
    std::string host() { return "ws" + std::to_string(random_() % 40); }

    uuid_t client()
    {
        uuid_t id;
        id.time_high = std::uint32_t(random_());
        id.time_low = std::uint16_t(random_());
        id.family = 2;
        id.host[0] = std::uint8_t(random_() % 40);
        return id;
    }

    license_fields license()
    {
        const std::uint32_t prod = std::uint32_t(random_() % std::size(products));
        return {vendor(),
                prod + 1,
                products[prod],
                stamp_,
                "user" + std::to_string(random_() % 300),
                "pid " + std::to_string(1000 + random_() % 30000),
                host(),
                random_() % 4 == 0 ? "2.1" : "3.0",
                random_() % 10 == 0 ? 4 : 1};
    }

    error_body denial()
    {
        static constexpr status_t refusals[] = {ls_no_licenses_available, ls_not_authorized,
                                                ls_version_not_found, ls_others_waiting};
        return {license(), refusals[random_() % std::size(refusals)], client()};
    }

    product_body product_change()
    {
        const bool added = random_() % 2 == 0;
        return {stamp_,
                std::uint32_t(added ? db_product_added : db_product_deleted),
                lic_concurrent,
                vendor(),
                product(),
                "3.0",
                std::uint32_t(random_() % 10 + 1),
                std::int32_t(random_() % 50 + 1),
                stamp_,
                stamp_ + 365 * seconds_per_day,
                stamp_};
    }

    std::mt19937 random_{1};
    std::discrete_distribution<std::size_t> pick_{[] {
        std::vector<double> weights;
        for (const record_share& s : mix) weights.push_back(s.per_10000);
        return std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
    }()};
    time_stamp_t stamp_;
    double trans_id_ = 0;
    std::vector<holding> held_, waiting_;
    long grants_ = 0;
};

// The log as a server leaves it: opened by the log module (its mark and a start record),
// the fortnight's records appended in large blocks, a stop record.  The server that reports it
// adds its own start record, which makes log_records.  Returns the grants written.
long write_log(const std::string& name)
{
    settings().log_name = name;
    status_t st;
    init_log(st);
    if (st != status_ok) fail("init_log failed");
    close_log();
    log::reset();

    const int fd = open(name.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) fail("cannot append to the log");
    constexpr std::size_t block = 4 << 20;
    std::vector<std::uint8_t> out;
    out.reserve(block + log_prefix_size + log_max_body);
    log_maker maker(tly_time_stamp() - 2 * log_records);
    for (long i = 0; i < log_records - 3; ++i) {
        const std::vector<std::uint8_t> record = maker.next();
        out.insert(out.end(), record.begin(), record.end());
        if (out.size() >= block) {
            write_all(fd, out.data(), out.size());
            out.clear();
        }
    }
    const std::vector<std::uint8_t> stop =
        log_record_bytes(log_kind_svr_stop, stamp_body{maker.stamp()});
    out.insert(out.end(), stop.begin(), stop.end());
    write_all(fd, out.data(), out.size());
    close(fd);
    return maker.grants();
}

// --- the server ------------------------------------------------------------------------------

std::uint16_t open_log_server(const std::string& log_name)
{
    pfm::init(pfm_init_signal_handlers);
    settings().log_name = log_name;
    status_t st;
    init_log(st);
    if (st != status_ok) fail("init_log failed");
    socket_addr_t addr;
    std::uint32_t len;
    rpc::use_family(socket_family_ip, addr, len, st);
    if (st != status_ok) fail("rpc::use_family failed");
    rpc::register_mgr(uuid::nil, ls_log20_v1::spec, ls_log20_v1::server_epv(),
                      ls_log20_v1_managers(), st);
    if (st != status_ok) fail("the log interface could not be registered");
    return socket::inq_port(addr, len, st);
}

void serve()
{
    pfm::catch_faults([] {
        status_t st;
        rpc::listen(0, st);
    });
}

void serve_log()
{
    serve();
    log::reset();
}

// --- the subjects ----------------------------------------------------------------------------

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

// One timed `cat FILE > /dev/null`, from its fork to its exit; a measurement of records per
// second.
measurement cat_file(const std::string& name)
{
    std::fflush(nullptr);
    const auto start = steady::now();
    const pid_t pid = fork();
    if (pid == 0) {
        pin_to_first_processor();
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
        execl("/bin/cat", "cat", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    measurement m;
    m.per_second = double(log_records) / seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.failures = 1;
    return m;
}

// What the client of one report saw.
struct report_count {
    long entries = 0;
    long pages = 0;
    std::size_t request_bytes = 0, reply_bytes = 0;  // the bodies of all its calls
    status_t status = status_ok;
    double cpu_seconds = 0;  // the client process's own
};

// The length of a call's request or reply body, marshalled as the stubs do.
template <class Op>
std::size_t body_size(const typename Op::args& a,
                      void (*marshal)(rpc_writer&, const typename Op::args&))
{
    rpc_pkt_t packet;
    rpc_writer w(packet);
    marshal(w, a);
    return w.length();
}

// The sizes of the calls are taken when `sizes` (outside the timed reports).
report_count page_through(std::uint16_t port, bool sizes)
{
    report_count c;
    status_t st;
    handle_t h = rpc::bind(uuid::nil, socket_inet_addr(loopback, port), socket_addr_size, st);
    if (st != status_ok) fail("rpc::bind failed");
    std::uint32_t cursor = 0;
    do {
        ls_Log_Rpt_op::args a;
        a.all = 1;
        a.cursor = cursor;
        ls_log20_v1::call<ls_Log_Rpt_op>(h, a);
        if (a.status != status_ok) {
            c.status = a.status;
            break;
        }
        c.entries += long(a.entries.entries.size());
        ++c.pages;
        if (sizes) {
            c.request_bytes += body_size<ls_Log_Rpt_op>(a, rpc_marshal_request<ls_Log_Rpt_op>);
            c.reply_bytes += body_size<ls_Log_Rpt_op>(a, rpc_marshal_reply<ls_Log_Rpt_op>);
        }
        cursor = a.cursor;
    } while (cursor != 0);
    rpc::free_handle(h, st);
    c.cpu_seconds = cpu_seconds(getpid());
    return c;
}

// The last report's count, and every report's processor time, for the summary.
report_count last_report;
double client_cpu = 0, server_cpu = 0;
int reports = 0;

// One timed report, from the client process's fork to its exit; a measurement of pages per
// second.  A count other than log_records is a failure.
measurement report_log(std::uint16_t port, pid_t server, bool sizes = false)
{
    const double server_before = cpu_seconds(server);
    const auto start = steady::now();
    const auto [pid, from] = start_child([port, sizes](int to) {
        const report_count seen = page_through(port, sizes);
        write_all(to, &seen, sizeof seen);
    });
    report_count c;
    const bool told = read_all(from, &c, sizeof c);
    close(from);
    waitpid(pid, nullptr, 0);
    measurement m;
    m.per_second = double(c.pages) / seconds_since(start);
    server_cpu += cpu_seconds(server) - server_before;
    client_cpu += c.cpu_seconds;
    ++reports;
    last_report = c;
    if (!told || c.status != status_ok || c.entries != log_records) m.failures = 1;
    return m;
}

// --- the baseline of the report: the bare runtime ---------------------------------------------

// The bare call's manager: a reply body of the length asked for, and nothing else (the test
// interface's own echo makes and checks a pattern, which a bare call should not cost).
void bare_reply(handle_t, testing_if::echo_args& a)
{
    a.out.max = testing_if::max_blob;
    a.out.elems.assign(std::min<std::size_t>(a.reply_len, testing_if::max_blob), 0);
    a.status = status_ok;
}

std::uint16_t open_bare_server()
{
    pfm::init(pfm_init_signal_handlers);
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc::use_family(socket_family_ip, addr, len, st);
    if (st != status_ok) fail("rpc::use_family failed");
    using bare_if = testing_if::echo_if;
    rpc::register_mgr(uuid::nil, bare_if::spec, bare_if::server_epv(),
                      bare_if::managers<rpc_mgr<testing_if::echo_op, &bare_reply>>(), st);
    if (st != status_ok) fail("the bare interface could not be registered");
    return socket::inq_port(addr, len, st);
}

// The echo call's own fields around its blobs: id, length and the blob's counts in the
// request; the blob's counts and the status in the reply.
constexpr std::size_t echo_request_fields = 12, echo_reply_fields = 8;

// The calls of one report, as bare calls: `calls` calls whose bodies have the page's mean
// sizes, from a client process's fork to its exit; a measurement of calls per second.
measurement bare_calls(std::uint16_t port, const report_count& like)
{
    const long calls = like.pages;
    const std::size_t request = like.request_bytes / std::size_t(calls),
                      reply = like.reply_bytes / std::size_t(calls);
    const std::uint32_t in = std::uint32_t(
                            request > echo_request_fields ? request - echo_request_fields : 0),
                        out = std::uint32_t(reply > echo_reply_fields ? reply - echo_reply_fields
                                                                      : 0);
    const auto start = steady::now();
    const auto [pid, from] = start_child([&](int to) {
        status_t st;
        handle_t h = rpc::bind(uuid::nil, socket_inet_addr(loopback, port), socket_addr_size, st);
        if (st != status_ok) fail("rpc::bind failed");
        long failures = 0;
        for (long i = 0; i < calls; ++i) {
            testing_if::echo_args a;
            a.reply_len = out;
            a.in.max = std::uint16_t(in);
            a.in.elems.assign(in, 0);
            testing_if::echo_if::call<testing_if::echo_op>(h, a);
            if (a.status != status_ok || a.out.elems.size() != out) ++failures;
        }
        rpc::free_handle(h, st);
        write_all(to, &failures, sizeof failures);
    });
    long failures = 1;
    read_all(from, &failures, sizeof failures);
    close(from);
    waitpid(pid, nullptr, 0);
    measurement m;
    m.per_second = double(calls) / seconds_since(start);
    m.failures = failures;
    return m;
}

// What the summary of the file found.
struct summary_count {
    long grants = 0;
    std::size_t products = 0, users = 0;
    std::size_t document_bytes = 0;  // of the JSON a tool would print
    status_t status = status_ok;
};

// The summary of the log file as a tool makes it from a file: its records of grants,
// refusals and time-outs read and summed up, the summary's document made.
summary_count summarize(const std::string& log_name)
{
    summary_count c;
    const int fd = open(log_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        c.status = ls_bad_io;
        return c;
    }
    tally_log_query query{};
    query.kinds = 1u << TALLY_LOG_ERROR | 1u << TALLY_LOG_ACTION | 1u << TALLY_LOG_TIMEOUT;
    tools::log_summary summary;
    c.status = tools::summarize_log_file(fd, query, summary);
    close(fd);
    summary.finish();
    c.document_bytes = tools::summary_json(summary).dump().size();
    for (const auto& [product, use] : summary.products()) c.grants += long(use.grants);
    c.products = summary.products().size();
    c.users = summary.users().size();
    return c;
}

summary_count last_summary;

// One timed summary, from its process's fork to its exit; a measurement of records per
// second.  A summary that does not count every grant written is a failure.
measurement summarize_log(const std::string& log_name, long grants)
{
    const auto start = steady::now();
    const auto [pid, from] = start_child([&](int to) {
        const summary_count seen = summarize(log_name);
        write_all(to, &seen, sizeof seen);
    });
    summary_count c;
    const bool told = read_all(from, &c, sizeof c);
    close(from);
    waitpid(pid, nullptr, 0);
    measurement m;
    m.per_second = double(log_records) / seconds_since(start);
    last_summary = c;
    if (!told || c.status != status_ok || c.grants != grants) m.failures = 1;
    return m;
}

// --- the report ------------------------------------------------------------------------------

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

void usage(FILE* to)
{
    std::fputs(
        "usage: log_report_bench\n"
        "The whole log report of a million-record log paged over 127.0.0.1, against bare\n"
        "calls with replies of the same size, and its summary from the file, against cat of\n"
        "the same file.  The log goes under LOG_BENCH_DIR, TMPDIR or /tmp.\n",
        to);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        usage(help ? stdout : stderr);
        return help ? 0 : 2;
    }
    const std::string base = base_directory();
    const scratch_dir dir(base, "log_report_bench");
    const std::string log_name = dir.path() + "/log_file";
    const long grants = write_log(log_name);

    std::uint16_t port = 0, bare_port = 0;
    const pid_t server = start_server([&] { return open_log_server(log_name); }, serve_log, port);
    const pid_t bare = start_server(open_bare_server, serve, bare_port);
    cat_file(log_name);  // warm: the file in the page cache before anything is timed
    // Untimed: the sizes of a page's request and reply, which the bare calls take.
    report_log(port, server, true);
    const report_count like = last_report;
    client_cpu = server_cpu = 0;
    reports = 0;
    if (like.pages == 0) fail("the first report made no page");

    const std::vector<best_of> best = alternating(
        rounds, {[&] { return cat_file(log_name); }, [&] { return bare_calls(bare_port, like); },
                 [&] { return report_log(port, server); },
                 [&] { return summarize_log(log_name, grants); }});
    stop(bare);
    stop(server);

    struct stat st;
    const double megabytes = stat(log_name.c_str(), &st) == 0 ? double(st.st_size) / 1e6 : 0;
    const double cat_s = double(log_records) / best[0].per_second;
    const double report_s = double(last_report.pages) / best[2].per_second;
    const double summary_s = double(log_records) / best[3].per_second;
    std::printf("log_report_bench: %ld records, %.1f MB under %s, best of %d rounds\n", log_records,
                megabytes, base.c_str(), rounds);
    std::printf("  cat FILE > /dev/null        %8.3f s  %8.0f MB/s\n", cat_s, megabytes / cat_s);
    if (best[0].failures) std::printf("      cat failed\n");

    std::printf(
        "  bare calls over 127.0.0.1   %8.0f calls/s, %zu-byte requests, %zu-byte replies\n",
        best[1].per_second, like.request_bytes / std::size_t(like.pages),
        like.reply_bytes / std::size_t(like.pages));
    if (best[1].failures) std::printf("      bare calls failed: %ld\n", best[1].failures);
    std::printf("  report over 127.0.0.1       %8.0f pages/s  %8.3f s  %ld pages, %ld entries\n",
                best[2].per_second, report_s, last_report.pages, last_report.entries);
    std::printf("      %.1f us per page; processor time per report: server %.3f s, client %.3f s\n",
                report_s / double(last_report.pages) * 1e6, server_cpu / reports,
                client_cpu / reports);
    const bool reported = best[2].failures == 0 && best[1].failures == 0;
    const double report_ratio = best[2].per_second / best[1].per_second;
    std::printf("      report pages/s / bare calls/s %.2f (goal >= %.1f): %s;  report / cat %.2f\n",
                report_ratio, report_goal, verdict(reported && report_ratio >= report_goal),
                report_s / cat_s);
    if (!reported)
        std::printf("      a report failed or did not count %ld entries (last: %ld, status %08x)\n",
                    log_records, last_report.entries, unsigned(last_report.status));

    std::printf(
        "  summary of the file         %8.3f s  %8.0f MB/s  %zu products, %zu users, %ld grants\n",
        summary_s, megabytes / summary_s, last_summary.products, last_summary.users,
        last_summary.grants);
    const bool summed = best[3].failures == 0;
    std::printf("      summary / cat %.2f (goal <= %.1f): %s\n", summary_s / cat_s, summary_goal,
                verdict(summed && summary_s / cat_s <= summary_goal));
    if (!summed)
        std::printf("      a summary failed or did not count the %ld grants (status %08x)\n",
                    grants, unsigned(last_summary.status));
    return 0;
}
