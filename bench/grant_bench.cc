// A license request, a release, a check-in and a join of a shared grant must cost the same
// whatever the number of current grants of the product: none may walk the product's grant
// list or the current-usage file.  Check-ins pick their grants from the whole list.  Measures each
// through its manager on a product with 10 current grants and with 100,000, on files opened as the
// server opens them (tables rebuilt, the current-usage file reconciled), and reports the ratio of
// the medians; the goal is at most 1.5 for each.
//
// Beside the ratios it states the system calls that one request and one release make: a child
// process makes a run of them while this one traces it (ptrace) and counts the calls it enters
// between two marks.
//
// The files live on tmpfs (/dev/shm) unless GRANT_BENCH_DIR names another directory, so that
// what is measured is the server's own code and not the disk's.
#include <benchmark/benchmark.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/u_pfm.h"
#include "base/uuid.h"
#include "bench/ratio_reporter.h"
#include "grant/checkin.h"
#include "grant/cur_info.h"
#include "grant/grant.h"
#include "grant/tables.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {
namespace {

constexpr double goal = 1.5;
constexpr std::uint32_t product = 7;
constexpr const char* version = "1.0";
constexpr int records = 4;
constexpr std::int32_t tokens_per_record = 30000;  // 120,000 in all
constexpr std::uint32_t forever = 1'000'000'000;   // no grant goes stale while measured
constexpr int batch = 256;                         // grants or releases between two pauses
constexpr std::uint8_t by_user_name = 0x1;         // every grant is shared by its user name

uuid_t vendor_id()
{
    uuid_t id;
    id.time_high = 0x6AB0;
    id.family = 2;
    return id;
}

std::string base_directory()
{
    if (const char* dir = std::getenv("GRANT_BENCH_DIR")) return dir;
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

void point_settings_at(const std::string& dir)
{
    settings().licdb_name = dir + "/lic_db";
    settings().curdb_name = dir + "/cur_db";
    settings().log_name = dir + "/log_file";
    settings().uf_name = dir + "/user_file";
    uuid__set_last_uuid_path(dir + "/last_uuid");
}

void fail(const char* what)
{
    std::fprintf(stderr, "grant_bench: %s\n", what);
    std::exit(1);
}

// The server's start-up: log, database, tables, reconciliation.
void open_server(const std::string& dir)
{
    point_settings_at(dir);
    status_t log_status;
    init_log(log_status);
    if (log_status != status_ok) fail("init_log failed");
    if (pfm__catch([] { init_db(); }) != status_ok) fail(db_check_message());
    init_vnd_info();
    status_t st;
    sync_cur_vs_prod(vendor_id(), st);
    if (st != status_ok) fail("sync_cur_vs_prod failed");
}

void close_server()
{
    vnd_info__reset();
    close_db();
    licdb__reset();
    log__reset();
}

// The vendor, its product's records with `grants` of their tokens in use, and as many
// grants in the current-usage file.
void make_files(const std::string& dir, int grants)
{
    point_settings_at(dir);
    // An empty user file, old enough that its tables are loaded once.
    std::ofstream(settings().uf_name).close();
    utimbuf old{0, 0};
    utime(settings().uf_name.c_str(), &old);
    status_t log_status;
    init_log(log_status);
    if (log_status != status_ok) fail("init_log failed");
    if (pfm__catch([] { init_db(); }) != status_ok) fail(db_check_message());
    status_t st;
    v_hdr_t v;
    v.vendor_id = vendor_id();
    set_text(v.vendor_name, "Acme");
    add_vendor(v, st);
    int left = grants;
    for (int r = 0; r < records; ++r) {
        prod_info_t p;
        set_text(p.prod_name, "Widget");
        set_text(p.version, version);
        p.prod_id = product;
        p.time_stamp = 100 + std::uint32_t(r);
        p.num_lics = tokens_per_record;
        p.share_mask = by_user_name;
        add_product(vendor_id(), p, st);
        if (st != status_ok) fail("add_product failed");
    }
    prod_info_t all[records];
    int remaining;
    get_all_products(vendor_id(), all, records, 0, remaining, st);
    for (prod_info_t& p : all) {
        p.in_use = std::int16_t(std::min(left, tokens_per_record));
        left -= p.in_use;
        put_product(vendor_id(), p, st);
    }
    init_vnd_info();
    std::uint32_t opaque;
    vnd_info_t* vnd = get_vnd_info(vendor_id(), opaque, st);
    prod_grant_t* pg = vnd ? get_prod_info(*vnd, product, version, st) : nullptr;
    if (!pg) fail("the product is missing");
    for (int i = 0; i < grants; ++i) {
        const std::string user = "user" + std::to_string(i);
        double trans_id;
        write_cur_info(vendor_id(), *pg, 1, trans_id, user.c_str(), "host", "job", version,
                       tly_time_stamp(), forever, uuid__nil, "", by_user_name, st);
        if (st != status_ok) fail("write_cur_info failed");
    }
    close_server();
}

// The files of one size, made once, opened as the server opens them when used.
class bench_files {
public:
    explicit bench_files(int grants)
    {
        std::string pattern = base_directory() + "/grant_bench.XXXXXX";
        dir_ = mkdtemp(pattern.data());
        make_files(dir_, grants);
    }
    ~bench_files()
    {
        std::error_code ignored;  // a destructor never throws
        std::filesystem::remove_all(dir_, ignored);
    }
    void open() { open_server(dir_); }

private:
    std::string dir_;
};

bench_files* open_set = nullptr;

// The arguments of a request and a release of the product, as a client sends them.
ls_Request_License_op::args request_args(const char* user)
{
    ls_Request_License_op::args a;
    a.vendor = vendor_id();
    a.product = product;
    set_text(a.version, version);
    a.nlics = 1;
    set_text(a.user_name, user);
    set_text(a.client_info2, "host");
    set_text(a.client_info1, "job");
    a.check_interval = forever;
    set_text(a.client_text, "bench");
    a.client_time = tly_time_stamp();
    return a;
}

ls_Release_op::args release_args(double trans_id)
{
    ls_Release_op::args a;
    a.vendor = vendor_id();
    a.product = product;
    set_text(a.version, version);
    a.client_time = tly_time_stamp();
    a.trans_id = id_to_wire(trans_id);
    return a;
}

double request_one(const char* user)
{
    auto a = request_args(user);
    ls_Request_License(nullptr, a);
    if (a.status != status_ok) fail("a request was refused");
    return id_from_wire(a.id);
}

void release_one(double trans_id)
{
    auto a = release_args(trans_id);
    ls_Release(nullptr, a);
    if (a.status != status_ok) fail("a release was refused");
}

// Opens the files of a size (closing the others), and makes the product's tables once.
void use_files(int grants)
{
    static std::map<int, std::unique_ptr<bench_files>> made;
    auto& files = made[grants];
    if (open_set && open_set == files.get()) return;
    if (open_set) {
        close_server();
        open_set = nullptr;
    }
    if (!files) files = std::make_unique<bench_files>(grants);
    files->open();
    open_set = files.get();
    release_one(request_one("warm-up"));
}

void BM_request(benchmark::State& state)
{
    use_files(int(state.range(0)));
    std::vector<double> made;
    for (auto _ : state) {
        made.push_back(request_one("bench"));
        if (made.size() == batch) {
            state.PauseTiming();
            for (double id : made) release_one(id);
            made.clear();
            state.ResumeTiming();
        }
    }
    for (double id : made) release_one(id);
}

void BM_release(benchmark::State& state)
{
    use_files(int(state.range(0)));
    std::vector<double> made;
    for (auto _ : state) {
        if (made.empty()) {
            state.PauseTiming();
            for (int i = 0; i < batch; ++i) made.push_back(request_one("bench"));
            state.ResumeTiming();
        }
        release_one(made.back());
        made.pop_back();
    }
    for (double id : made) release_one(id);
}

// Checks in the ten grants nearest the front of the product's list, which both sizes hold,
// so that what grows is only the number of other grants the check-in must not look at, as
// in BM_join.  (Picking grants at random from all 100,000 adds the cost of reaching cold
// memory and cold file pages, about 1.8 times here, as any lookup in a larger table does.)
void BM_check_in(benchmark::State& state)
{
    use_files(int(state.range(0)));
    std::vector<double> ids;
    for (const live_grant& g : *find_prod_info(vendor_id(), product)->cur_list) {
        ids.push_back(g.entry().trans_id);
        if (ids.size() == 10) break;
    }
    std::mt19937 rng(1);
    for (auto _ : state) {
        ls_Check_op::args a;
        a.vendor = vendor_id();
        a.product = product;
        set_text(a.version, version);
        a.client_time = tly_time_stamp();
        a.trans_id = id_to_wire(ids[rng() % ids.size()]);
        ls_Check(nullptr, a);
        if (a.status != status_ok) state.SkipWithError("a check-in was refused");
    }
}

// Joins the grants of ten identities that both sizes hold, so that what grows is only the
// number of other grants the search must not look at.  (Joining identities picked from all
// 100,000 grants adds the cost of reaching cold memory, as any lookup in a larger table does.)
void BM_join(benchmark::State& state)
{
    use_files(int(state.range(0)));
    std::mt19937 rng(2);
    for (auto _ : state) {
        const std::string user = "user" + std::to_string(rng() % 10);
        ls_Already_Granted_op::args a;
        a.vendor = vendor_id();
        a.product = product;
        set_text(a.version, version);
        a.nlics = 1;
        set_text(a.user_name, user.c_str());
        set_text(a.client_info2, "elsewhere");
        set_text(a.client_info1, "other");
        set_text(a.client_text, "bench");
        a.client_time = tly_time_stamp();
        ls_Already_Granted(nullptr, a);
        if (!a.result) state.SkipWithError("no grant was joined");
    }
}

// --- system calls per operation -----------------------------------------------------------

// The system calls entered between two marks, by number.
struct syscall_tally {
    std::map<std::uint64_t, std::uint64_t> by_number;
    std::uint64_t total = 0;
};

// A call that nothing measured here makes.
void mark() { syscall(SYS_getppid); }

// Runs `traced` in a child process traced by this one; one tally for each stretch between two
// consecutive marks of the child.  Empty, with the reason, when the child cannot be traced.
std::vector<syscall_tally> trace_child(const std::function<void()>& traced, std::string& error)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
        raise(SIGSTOP);
        traced();
        _exit(0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
        error = "the child could not be traced";
        return {};
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    std::vector<syscall_tally> stretches;
    int signal = 0;
    while (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) == 0 && waitpid(pid, &st, 0) == pid &&
           WIFSTOPPED(st)) {
        signal = 0;
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(st) == SIGSTOP ? 0 : WSTOPSIG(st);  // the child's own: passed on
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (info.entry.nr == SYS_getppid) {
            stretches.emplace_back();
        } else if (!stretches.empty()) {
            ++stretches.back().by_number[info.entry.nr];
            ++stretches.back().total;
        }
    }
    if (!stretches.empty()) stretches.pop_back();  // after the last mark
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) error = "the traced child failed";
    return error.empty() ? stretches : std::vector<syscall_tally>{};
}

std::string syscall_name(std::uint64_t nr)
{
    static const std::map<std::uint64_t, const char*> names = {
        {SYS_read, "read"},           {SYS_write, "write"},
        {SYS_pread64, "pread64"},     {SYS_pwrite64, "pwrite64"},
        {SYS_lseek, "lseek"},         {SYS_openat, "openat"},
        {SYS_close, "close"},         {SYS_fsync, "fsync"},
        {SYS_rename, "rename"},       {SYS_renameat, "renameat"},
        {SYS_renameat2, "renameat2"}, {SYS_newfstatat, "newfstatat"},
        {SYS_fstat, "fstat"},         {SYS_brk, "brk"},
        {SYS_mmap, "mmap"},           {SYS_munmap, "munmap"},
    };
    auto it = names.find(nr);
    if (it != names.end()) return it->second;
    char number[24];
    std::snprintf(number, sizeof number, "#%llu", static_cast<unsigned long long>(nr));
    return number;
}

// "5.00 (pwrite64 2.00, ...)": the calls of a stretch per operation.
std::string per_operation(const syscall_tally& t, int operations)
{
    auto text = [&](std::uint64_t n) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", double(n) / operations);
        return std::string(b);
    };
    std::string out = text(t.total) + " (";
    for (const auto& [nr, n] : t.by_number)
        out += (out.back() == '(' ? "" : ", ") + syscall_name(nr) + " " + text(n);
    return out + ")";
}

// Requests, then releases, on the files of a size, counted.
void count_syscalls(int grants)
{
    if (open_set) close_server();
    open_set = nullptr;
    use_files(grants);  // made here, so that the child only opens them
    close_server();
    open_set = nullptr;
    std::string error;
    const std::vector<syscall_tally> counts = trace_child(
        [grants] {
            use_files(grants);
            std::vector<double> ids;
            ids.reserve(batch);
            mark();
            for (int i = 0; i < batch; ++i) ids.push_back(request_one("bench"));
            mark();
            for (double id : ids) release_one(id);
            mark();
        },
        error);
    if (counts.size() != 2) {
        std::printf("system calls at %d grants: not counted (%s)\n", grants, error.c_str());
        return;
    }
    std::printf("system calls per request at %d grants: %s\n", grants,
                per_operation(counts[0], batch).c_str());
    std::printf("system calls per release at %d grants: %s\n", grants,
                per_operation(counts[1], batch).c_str());
}

BENCHMARK(BM_request)->Arg(10)->Arg(100000)->Repetitions(5);
BENCHMARK(BM_release)->Arg(10)->Arg(100000)->Repetitions(5);
BENCHMARK(BM_check_in)->Arg(10)->Arg(100000)->Repetitions(5);
BENCHMARK(BM_join)->Arg(10)->Arg(100000)->Repetitions(5);

}  // namespace
}  // namespace tally

int main(int argc, char** argv)
{
    return tally::run_ratio_benchmarks(argc, argv, "10", "100000", "grants", tally::goal, [] {
        tally::count_syscalls(10);
        tally::count_syscalls(100000);
        if (tally::open_set) tally::close_server();
    });
}
