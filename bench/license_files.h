// The server's files for the benchmarks of the license operations: a database with one
// vendor and one product, its current-usage file, log and user file in a directory of their
// own, opened as the server opens them at start-up; and the arguments of a request and a
// release of the product as a client sends them.
#pragma once

#include <errno.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/faults.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "grant/cur_info.h"
#include "grant/grant.h"
#include "grant/tables.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "managers/requests.h"
#include "managers/run.h"
#include "timeutil/timeutil.h"

namespace tally::bench {

constexpr std::uint32_t product = 7;
constexpr const char* version = "1.0";
constexpr std::uint32_t forever = 1'000'000'000;  // no grant goes stale while measured

// The product's license records.
struct product_records {
    int records = 1;
    std::int32_t tokens_per_record = 1000;
    std::uint8_t share_mask = 0;
};

inline uuid_t vendor_id()
{
    uuid_t id;
    id.time_high = 0x6AB0;
    id.family = 2;
    return id;
}

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::exit(1);
}

// A directory of its own under `base`, removed with what it holds.
class scratch_dir {
public:
    scratch_dir(const std::string& base, const char* prefix)
    {
        std::string pattern = base + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(pattern.data())) fail("cannot make a scratch directory");
        path_ = pattern;
    }
    ~scratch_dir()
    {
        std::error_code ignored;  // a destructor never throws
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void point_settings_at(const std::string& dir)
{
    settings().licdb_name = dir + "/lic_db";
    settings().curdb_name = dir + "/cur_db";
    settings().log_name = dir + "/log_file";
    settings().uf_name = dir + "/user_file";
    uuid::set_last_uuid_path(dir + "/last_uuid");
}

inline void open_log_and_db()
{
    status_t log_status;
    init_log(log_status);
    if (log_status != status_ok) fail("init_log failed");
    if (pfm::catch_faults([] { init_db(); }) != status_ok) fail(db_check_message());
}

// The server's start-up: log, database, tables, reconciliation.
inline void open_server(const std::string& dir)
{
    point_settings_at(dir);
    open_log_and_db();
    init_vnd_info();
    status_t st;
    sync_cur_vs_prod(vendor_id(), st);
    if (st != status_ok) fail("sync_cur_vs_prod failed");
}

inline void close_server()
{
    vnd_info::reset();
    close_db();
    licdb::reset();
    log::reset();
}

// The vendor, its product's records with `grants` of their tokens in use, and as many
// grants in the current-usage file, each of its own user.
inline void make_files(const std::string& dir, const product_records& spec, int grants = 0)
{
    point_settings_at(dir);
    // An empty user file, old enough that its tables are loaded once.
    std::ofstream(settings().uf_name).close();
    utimbuf old{0, 0};
    utime(settings().uf_name.c_str(), &old);
    open_log_and_db();
    status_t st;
    v_hdr_t v;
    v.vendor_id = vendor_id();
    set_text(v.vendor_name, "Acme");
    add_vendor(v, st);
    for (int r = 0; r < spec.records; ++r) {
        prod_info_t p;
        set_text(p.prod_name, "Widget");
        set_text(p.version, version);
        p.prod_id = product;
        p.time_stamp = 100 + std::uint32_t(r);
        p.num_lics = spec.tokens_per_record;
        p.share_mask = spec.share_mask;
        add_product(vendor_id(), p, st);
        if (st != status_ok) fail("add_product failed");
    }
    std::vector<prod_info_t> all(std::size_t(spec.records));
    int remaining;
    get_all_products(vendor_id(), all.data(), spec.records, 0, remaining, st);
    int left = grants;
    for (prod_info_t& p : all) {
        p.in_use = std::int16_t(std::min(left, spec.tokens_per_record));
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
        const uuid_t vendor = vendor_id();
        const license_request rq{lic_concurrent,
                                 vendor,
                                 product,
                                 version_key(version),
                                 1,
                                 user.c_str(),
                                 "host",
                                 "job",
                                 forever,
                                 "",
                                 uuid::nil,
                                 0};
        write_cur_info(rq, *pg, {tly_time_stamp(), "", spec.share_mask}, trans_id, st);
        if (st != status_ok) fail("write_cur_info failed");
    }
    close_server();
}

// The arguments of a request of one token and of a release of the product, as a client
// sends them.
inline ls_Request_License_op::args request_args(const char* user)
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

inline ls_Release_op::args release_args(double trans_id)
{
    ls_Release_op::args a;
    a.vendor = vendor_id();
    a.product = product;
    set_text(a.version, version);
    a.client_time = tly_time_stamp();
    a.trans_id = id_to_wire(trans_id);
    return a;
}

}  // namespace tally::bench
