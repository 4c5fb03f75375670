// Recording a grant, freeing it, and finding the live entries of one product version must
// cost the same whatever the number of live entries in the current-usage file: none of them
// may walk the file or the grants of other products.  Measures each on a file of 10 live
// entries and of 100,000 (about 49 segments, 27 MB), opened as the server opens it (the
// grants read back once), and reports the ratio of the medians; the goal is at most 1.5 for
// each.
//
// The files live on tmpfs (/dev/shm) unless CURDB_BENCH_DIR names another directory, so that
// what is measured is the server's own code and not the disk's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "base/faults.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "bench/ratio_reporter.h"
#include "grant/cur_info.h"
#include "grant/tables.h"
#include "licdb/curdb.h"
#include "licdb/licdb.h"

namespace tally {
namespace {

constexpr double goal = 1.5;
constexpr std::uint32_t product = 4;  // the test vendor's product; 5 live entries at any size
constexpr int product_entries = 5;
constexpr std::uint32_t other_products = 1000;
constexpr std::size_t batch = 256;  // grants or frees between two pauses of the clock

std::string base_directory()
{
    if (const char* dir = std::getenv("CURDB_BENCH_DIR")) return dir;
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

// An entry of another product, written straight into a slot.
void record_other(std::uint32_t prod_id)
{
    lic_entry_t e;
    e.trans_id = get_trans_id();
    e.vendor_id = test_vendor_id();
    e.prod_id = prod_id;
    e.num_granted = 1;
    set_text(e.user_name, "user");
    e.grant_time = e.check_time = 1000;
    e.check_interval = 60;
    e.entry_state = 1;
    set_text(e.version, "1.0");
    status_t st;
    get_license_entry(e, st);
    if (st != status_ok) std::fprintf(stderr, "curdb_bench: get_license_entry failed\n");
}

// The product's record in the tables, once the files are open.
prod_grant_t* the_product = nullptr;

void open_files(const std::string& dir)
{
    settings().licdb_name = dir + "/lic_db";
    settings().curdb_name = dir + "/cur_db";
    settings().uf_name = dir + "/user_file";
    uuid::set_last_uuid_path(dir + "/last_uuid");
    if (pfm::catch_faults([] { init_db(); }) != status_ok)
        std::fprintf(stderr, "curdb_bench: %s\n", db_check_message());
    init_vnd_info();
    status_t st;
    std::uint32_t opaque;
    vnd_info_t* v = get_vnd_info(test_vendor_id(), opaque, st);
    the_product = v ? get_prod_info(*v, product, "1.0", st) : nullptr;
    if (!the_product) {
        std::fprintf(stderr, "curdb_bench: the test product is missing\n");
        std::exit(1);
    }
}

void close_files()
{
    vnd_info::reset();
    the_product = nullptr;
    close_db();
    licdb::reset();
}

void record_grant()
{
    double trans_id;
    status_t st;
    const uuid_t vendor = test_vendor_id();
    const license_request rq{lic_concurrent,
                             vendor,
                             the_product->prod_id,
                             version_key("1.0"),
                             1,
                             "user",
                             "host",
                             "job",
                             60,
                             "",
                             uuid::nil,
                             0};
    write_cur_info(rq, *the_product, {1000, "", 0}, trans_id, st);
    if (st != status_ok) std::fprintf(stderr, "curdb_bench: write_cur_info failed\n");
}

// A database and a current-usage file with `entries` live entries, the product's spread
// among the others, made once and opened anew (grants read back) when used.
class bench_files {
public:
    explicit bench_files(int entries)
    {
        std::string pattern = base_directory() + "/curdb_bench.XXXXXX";
        dir_ = mkdtemp(pattern.data());
        open_files(dir_);
        const int spacing = entries / product_entries;
        for (int i = 0; i < entries; ++i) {
            if (i % spacing == 0)
                record_grant();
            else
                record_other(100 + std::uint32_t(i) % other_products);
        }
        close_files();
    }
    ~bench_files()
    {
        std::error_code ignored;  // a destructor never throws
        std::filesystem::remove_all(dir_, ignored);
    }

    void open() { open_files(dir_); }

private:
    std::string dir_;
};

// The one set of files open at a time (the database module has one state).
bench_files* open_set = nullptr;

void use_files(int entries)
{
    static std::map<int, std::unique_ptr<bench_files>> made;
    auto& files = made[entries];
    if (open_set && open_set == files.get()) return;
    if (open_set) {
        close_files();
        open_set = nullptr;
    }
    if (!files) files = std::make_unique<bench_files>(entries);
    files->open();
    open_set = files.get();
}

// Frees the newest grant of the product.
void free_front(std::size_t& made)
{
    product_grants& grants = *the_product->cur_list;
    status_t st;
    delete_license_entry(grants.front()->entry(), st);
    grants.remove(*grants.front());
    --made;
}

void BM_grant(benchmark::State& state)
{
    use_files(int(state.range(0)));
    std::size_t made = 0;
    for (auto _ : state) {
        record_grant();
        if (++made == batch) {
            state.PauseTiming();
            while (made > 0) free_front(made);
            state.ResumeTiming();
        }
    }
    while (made > 0) free_front(made);
}

void BM_free(benchmark::State& state)
{
    use_files(int(state.range(0)));
    std::size_t made = 0;
    for (auto _ : state) {
        if (made == 0) {
            state.PauseTiming();
            for (; made < batch; ++made) record_grant();
            state.ResumeTiming();
        }
        free_front(made);
    }
    while (made > 0) free_front(made);
}

void BM_lookup(benchmark::State& state)
{
    use_files(int(state.range(0)));
    lic_entry_t found[16];
    for (auto _ : state) {
        std::uint32_t cursor = 0;
        status_t st;
        const int n = get_lic_entries(test_vendor_id(), product, "1.0", found, 16, cursor, st);
        if (n != product_entries) state.SkipWithError("wrong number of entries");
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_grant)->Arg(10)->Arg(100000)->Repetitions(5);
BENCHMARK(BM_free)->Arg(10)->Arg(100000)->Repetitions(5);
BENCHMARK(BM_lookup)->Arg(10)->Arg(100000)->Repetitions(5);

}  // namespace
}  // namespace tally

int main(int argc, char** argv)
{
    return tally::run_ratio_benchmarks(argc, argv, "10", "100000", "entries", tally::goal, [] {
        if (tally::open_set) tally::close_files();
    });
}
