// Start-up reconciliation of the current-usage file with a vendor's product records.
//
// The in_use counts of the records and the entries of the file are written separately, so
// a crash can leave them apart; and grants whose holder stopped checking in while the server
// was down will never be released.  At start-up such grants are freed and each product
// version's counts are set to what its surviving grants hold.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/settings.h"
#include "licdb/caches.h"
#include "licdb/cur_file.h"
#include "licdb/curdb.h"
#include "licdb/products.h"
#include "licdb/state.h"

namespace tally {

namespace {

struct held {
    std::uint32_t prod_id;
    char version[12];
    std::int64_t num_granted;
};

bool same_version(const char (&a)[12], const char (&b)[12])
{
    return std::strncmp(a, b, sizeof a) == 0;
}

// Frees the vendor's stale entries; returns what the others hold.
std::vector<held> surviving_grants(const uuid_t& vendor_id, time_stamp_t now, status_t& status)
{
    std::vector<held> survivors;
    std::vector<std::uint32_t> stale;
    for (std::uint32_t n : live_entries_of_vendor(vendor_id)) {
        lic_entry_t e;
        read_license_entry(n, e, status);
        if (status != status_ok) return {};
        // Unsigned: a check-in stamped after now (the clock went back) counts as stale.
        if (std::uint32_t(now - e.check_time) > e.check_interval) {
            stale.push_back(n);
        } else {
            held h{e.prod_id, {}, e.num_granted};
            std::memcpy(h.version, e.version, sizeof h.version);
            survivors.push_back(h);
        }
    }
    free_entries(stale);
    return survivors;
}

// The positions of the type-0 records of r's product version from r on (records of a
// product id are contiguous).
template <class F>
void for_each_in_run(const std::vector<prod_info_t>& records, std::size_t r, F&& visit)
{
    for (std::size_t j = r; j < records.size() && records[j].prod_id == records[r].prod_id; ++j)
        if (records[j].lic_type == lic_concurrent &&
            same_version(records[j].version, records[r].version))
            visit(j);
}

// Brings the in_use counts of r's product version to cur_in_use; true when any changed.
bool reconcile_run(std::vector<prod_info_t>& records, std::size_t r, std::int64_t prod_in_use,
                   std::int64_t cur_in_use)
{
    bool changed = false;
    if (prod_in_use < cur_in_use) {
        if (settings().verbose) std::printf("prod_in_use < cur_in_use\n");
        std::int64_t d = cur_in_use - prod_in_use;
        for_each_in_run(records, r, [&](std::size_t j) {
            prod_info_t& p = records[j];
            const std::int64_t free = std::int64_t(p.num_lics) - p.in_use;
            // An over-committed record has nothing to give and is left as it is.
            if (d <= 0 || free <= 0) return;
            const std::int64_t take = std::min(free, d);
            p.in_use = std::int16_t(p.in_use + take);
            d -= take;
            changed = true;
        });
    } else if (cur_in_use < prod_in_use) {
        if (settings().verbose) std::printf("cur_in_use < prod_in_use\n");
        std::int64_t d = prod_in_use - cur_in_use;
        for_each_in_run(records, r, [&](std::size_t j) {
            prod_info_t& p = records[j];
            if (d <= 0 || p.in_use <= 0) return;
            const std::int64_t give = std::min<std::int64_t>(p.in_use, d);
            p.in_use = std::int16_t(p.in_use - give);
            d -= give;
            changed = true;
        });
    }
    return changed;
}

// Loaded record arrays of the vendor take the new counts too.
void refresh_loaded_records(const uuid_t& vendor_id, const std::vector<prod_info_t>& records)
{
    vnd_cache_t* v = find_vendor(vendor_id);
    if (!v) return;
    for (prod_group_t& g : v->groups) {
        if (!g.records) continue;
        for (int i = 0; i < g.count; ++i) {
            const std::int32_t index = g.records[i].rec_index;
            if (index >= 1 && std::size_t(index) <= records.size())
                g.records[i].in_use = records[std::size_t(index) - 1].in_use;
        }
    }
}

}  // namespace

void sync_cur_vs_prod(const uuid_t& vendor_id, status_t& status)
{
    const time_stamp_t now = tly_time_stamp();
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    const int db = lstate().db;
    const std::uint64_t first = find_vendor(vendor_id)->prod_offset;
    std::vector<prod_info_t> records(std::size_t(std::max(vendor.num_products, 0)));
    db_reader in(db, first);
    for (prod_info_t& r : records) in.read(r);

    // Counts are only set from a complete picture of the grants.
    if (cur_chain_broken()) {
        status = cur_read_failed;
        return;
    }
    const std::vector<held> survivors = surviving_grants(vendor_id, now, status);
    if (status != status_ok) return;

    std::vector<bool> processed(records.size(), false);
    bool changed = false;
    for (std::size_t r = 0; r < records.size(); ++r) {
        if (records[r].lic_type != lic_concurrent || processed[r]) continue;
        std::int64_t prod_in_use = 0;
        for_each_in_run(records, r, [&](std::size_t j) {
            prod_in_use += records[j].in_use;
            processed[j] = true;
        });
        std::int64_t cur_in_use = 0;
        for (const held& h : survivors)
            if (h.prod_id == records[r].prod_id && same_version(h.version, records[r].version))
                cur_in_use += h.num_granted;
        changed = reconcile_run(records, r, prod_in_use, cur_in_use) || changed;
    }
    if (!changed) return;

    // All the vendor's records, in place, as one write.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(records.size() * prod_info_t::size);
    for (const prod_info_t& r : records) {
        auto b = encode_record(r);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    in_place_write write;
    write_at(db, first, bytes.data(), bytes.size());
    write.finish();
    refresh_loaded_records(vendor_id, records);
}

}  // namespace tally
