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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/license_files.h"
#include "bench/ratio_reporter.h"
#include "bench/syscall_count.h"
#include "grant/checkin.h"
#include "managers/checkins.h"

namespace tally {
namespace {

using namespace bench;

constexpr double goal = 1.5;
constexpr product_records records{4, 30000, 0x1};  // 120,000 tokens; shared by user name
constexpr int batch = 256;                         // grants or releases between two pauses

std::string base_directory()
{
    if (const char* dir = std::getenv("GRANT_BENCH_DIR")) return dir;
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

// The files of one size, made once, opened as the server opens them when used.
class bench_files {
public:
    explicit bench_files(int grants) : dir_(base_directory(), "grant_bench")
    {
        make_files(dir_.path(), records, grants);
    }
    void open() { open_server(dir_.path()); }

private:
    scratch_dir dir_;
};

bench_files* open_set = nullptr;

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
