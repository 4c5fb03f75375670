// A temporary directory holding the database files, with the settings pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "base/u_pfm.h"
#include "base/uuid.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "licdb/records.h"

namespace tally::testing {

using bytes = std::vector<std::uint8_t>;

// Only time_high depends on n, so different values of n give different ids.
inline uuid_t vendor_uuid(std::uint32_t n)
{
    uuid_t id;
    id.time_high = 0x10000000 + n;
    id.family = 2;
    id.host[0] = 0x5A;
    return id;
}

inline v_hdr_t vendor_record(std::uint32_t n, const char* name)
{
    v_hdr_t v;
    v.vendor_id = vendor_uuid(n);
    set_text(v.vendor_name, name);
    return v;
}

inline prod_info_t product_record(std::uint32_t id, const char* name, const char* version,
                                  std::uint32_t time_stamp, std::uint32_t lic_type = 0,
                                  std::int32_t num_lics = 5)
{
    prod_info_t p;
    set_text(p.prod_name, name);
    set_text(p.version, version);
    p.prod_id = id;
    p.time_stamp = time_stamp;
    p.lic_type = lic_type;
    p.num_lics = num_lics;
    return p;
}

// The negated 8-bit sum of a file's bytes after the header, computed from scratch.
inline std::uint8_t body_sum(const bytes& file)
{
    std::uint8_t sum = 0;
    for (std::size_t i = db_header::size; i < file.size(); ++i) sum = std::uint8_t(sum + file[i]);
    return std::uint8_t(-sum);
}

// Gives a hand-changed file correct sums again.
inline void reseal(bytes& file)
{
    // The body sum goes into byte 45 first because the header checksum in byte 44 covers it; byte
    // 44 is zeroed first so its old value does not enter the new checksum.
    file[45] = body_sum(file);
    file[44] = 0;
    file[44] = checksum_structure(file.data(), db_header::size);
}

// Each test gets a fresh directory and a module reset on both set-up and tear-down, so no files or
// in-memory state carry over between tests.
class LicdbTest : public ::testing::Test {
public:
    void SetUp() override
    {
        pfm__reset();
        licdb__reset();
        reset_settings();
        clock__reset();
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/licdb_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        settings().licdb_name = path("lic_db");
        settings().licdb_name_11 = path("lic_db_1.1");
        settings().curdb_name = path("cur_db");
        uuid__set_last_uuid_path(path("last_uuid"));
    }

    void TearDown() override
    {
        licdb__reset();
        uuid__reset();
        // Moves the uuid state file away from the directory that is about to be removed.
        uuid__set_last_uuid_path("/tmp/last_uuid");
        reset_settings();
        clock__reset();
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

    bytes read_file(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }

    void write_file(const std::string& name, const bytes& content) const
    {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }

    // Starts the database as the server does; the status of a fault, or 0.
    status_t start()
    {
        // A fault raised during init_db comes back as its status instead of ending the test.
        return pfm__catch([] { init_db(); });
    }

    // Closes it and forgets everything, as at the end of the process.
    void stop()
    {
        close_db();
        // Clearing the module after close_db means the next start sees only what is on disk.
        licdb__reset();
    }

    void restart()
    {
        stop();
        ASSERT_EQ(start(), status_ok) << db_check_message();
    }

    // Every vendor with its records, as the database reports them.
    struct vendor_contents {
        v_hdr_t header;
        std::vector<prod_info_t> records;
    };
    std::vector<vendor_contents> contents()
    {
        std::vector<vendor_contents> all;
        v_hdr_t vendors[64];
        int remaining;
        // At most 64 vendors are listed, and each vendor's record vector is sized from its
        // num_products.
        int n = get_all_vendors(vendors, 64, 0, remaining);
        for (int k = 0; k < n; ++k) {
            vendor_contents c{vendors[k], {}};
            c.records.resize(std::size_t(vendors[k].num_products));
            int left;
            status_t st;
            get_all_products(vendors[k].vendor_id, c.records.data(), vendors[k].num_products, 0,
                             left, st);
            all.push_back(c);
        }
        return all;
    }

    void add(const v_hdr_t& vendor)
    {
        status_t st;
        add_vendor(vendor, st);
        // A failed ASSERT here returns only from this helper; the calling test carries on unless
        // it checks for a fatal failure.
        ASSERT_EQ(st, status_ok);
    }

    void add(std::uint32_t vendor, const prod_info_t& record)
    {
        status_t st;
        add_product(vendor_uuid(vendor), record, st);
        ASSERT_EQ(st, status_ok);
    }

    std::string dir_;
};

}  // namespace tally::testing
