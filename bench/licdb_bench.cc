// The in-place record write that every license grant makes (put_product) must cost the same
// whatever the size of the database: it may not re-read the file to keep its checksum.
// Measures it on a database of 10 records and of 10,000 and reports the ratio of the two
// medians; the goal is at most 1.5.
//
// The files live on tmpfs (/dev/shm) unless LICDB_BENCH_DIR names another directory: on some
// disk file systems (ext4 here) a plain pwrite of 176 bytes itself costs more the larger the
// file is, which would hide what the server's own code costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/faults.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "bench/ratio_reporter.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "licdb/records.h"

namespace tally {
namespace {

constexpr double goal = 1.5;

uuid_t bench_vendor()
{
    uuid_t id;
    id.time_high = 0xBE4C0001;
    id.family = 2;
    return id;
}

// A database of one vendor with n records (100 product ids), written directly, then opened as
// the server opens it.
class bench_database {
public:
    explicit bench_database(int records)
    {
        std::string pattern = base_directory() + "/licdb_bench.XXXXXX";
        dir_ = mkdtemp(pattern.data());
        settings().licdb_name = dir_ + "/lic_db";
        settings().curdb_name = dir_ + "/cur_db";
        uuid::set_last_uuid_path(dir_ + "/last_uuid");

        std::vector<std::uint8_t> file(db_header::size);
        v_hdr_t vendor;
        vendor.vendor_id = bench_vendor();
        vendor.num_products = records;
        set_text(vendor.vendor_name, "Bench");
        append(file, vendor);
        for (int i = 0; i < records; ++i) {
            prod_info_t p;
            set_text(p.prod_name, "Product");
            set_text(p.version, "1.0");
            p.prod_id = std::uint32_t(i * 100 / records);
            p.time_stamp = std::uint32_t(i);
            p.rec_index = i + 1;
            p.num_lics = 100;
            append(file, p);
        }
        db_header h;
        h.num_vendors = 1;
        uuid::gen(h.db_id);
        std::uint8_t sum = 0;
        for (std::size_t i = db_header::size; i < file.size(); ++i)
            sum = std::uint8_t(sum + file[i]);
        h.file_sum = std::uint8_t(-sum);
        auto header = encode_record(h);
        h.hdr_sum = checksum_structure(header.data(), header.size());
        header = encode_record(h);
        std::copy(header.begin(), header.end(), file.begin());
        std::ofstream(settings().licdb_name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

        if (pfm::catch_faults([] { init_db(); }) != status_ok)
            std::fprintf(stderr, "licdb_bench: %s\n", db_check_message());
    }

    ~bench_database()
    {
        // A destructor lets nothing out: a failing write of the header raises a fault, and
        // removing the directory may fail.
        pfm::catch_faults([] { close_db(); });
        licdb::reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    static std::string base_directory()
    {
        if (const char* dir = std::getenv("LICDB_BENCH_DIR")) return dir;
        return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    }

    template <class R>
    static void append(std::vector<std::uint8_t>& file, const R& record)
    {
        auto b = encode_record(record);
        file.insert(file.end(), b.begin(), b.end());
    }
    std::string dir_;
};

void BM_put_product(benchmark::State& state)
{
    const int records = int(state.range(0));
    bench_database db(records);
    prod_info_t record;
    int remaining;
    status_t st;
    if (get_all_products(bench_vendor(), &record, 1, records / 2, remaining, st) != 1) {
        state.SkipWithError("no record to write");
        return;
    }
    for (auto _ : state) {
        record.in_use = std::int16_t((record.in_use + 1) % 100);
        put_product(bench_vendor(), record, st);
        if (st != status_ok) state.SkipWithError("put_product failed");
    }
}
BENCHMARK(BM_put_product)->Arg(10)->Arg(10000)->Repetitions(5);

}  // namespace
}  // namespace tally

int main(int argc, char** argv)
{
    return tally::run_ratio_benchmarks(argc, argv, "10", "10000", "records", tally::goal);
}
