// The database's half of the start-up reconciliation of the current-usage file with a
// vendor's product records.
//
// The in_use counts of the records and the entries of the file are written separately, so
// a crash can leave them apart.  At start-up each product version's counts are set to what
// its surviving grants hold (the granting module frees the stale ones and sums the others).
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "licdb/caches.h"
#include "licdb/curdb.h"
#include "licdb/state.h"

namespace tally {

namespace {

bool same_version(const prod_info_t& a, const prod_info_t& b)
{
    return version_key(a.version) == version_key(b.version);
}

// The positions of the type-0 records of r's product version from r on (records of a
// product id are contiguous).
template <class F>
void for_each_in_run(const std::vector<prod_info_t>& records, std::size_t r, F&& visit)
{
    for (std::size_t j = r; j < records.size() && records[j].prod_id == records[r].prod_id; ++j)
        if (records[j].lic_type == lic_concurrent && same_version(records[j], records[r])) visit(j);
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

}  // namespace

void reconcile_in_use(const uuid_t& vendor_id, std::span<const held_licenses> held,
                      status_t& status)
{
    status = status_ok;
    vnd_cache_t* v = find_vendor(vendor_id);
    if (!v) {
        status = ls_no_such_vendor;
        return;
    }
    write_product_counts();
    std::vector<prod_info_t> records(std::size_t(std::max(v->hdr.num_products, 0)));
    db_reader in(lstate().db, v->prod_offset);
    for (prod_info_t& r : records) in.read(r);

    std::map<std::pair<std::uint32_t, version_text>, std::int64_t> granted;
    for (const held_licenses& h : held) granted[{h.prod_id, h.version}] += h.num_granted;

    std::vector<bool> processed(records.size(), false);
    bool changed = false;
    for (std::size_t r = 0; r < records.size(); ++r) {
        if (records[r].lic_type != lic_concurrent || processed[r]) continue;
        std::int64_t prod_in_use = 0;
        for_each_in_run(records, r, [&](std::size_t j) {
            prod_in_use += records[j].in_use;
            processed[j] = true;
        });
        auto it = granted.find({records[r].prod_id, version_key(records[r].version)});
        const std::int64_t cur_in_use = it == granted.end() ? 0 : it->second;
        changed = reconcile_run(records, r, prod_in_use, cur_in_use) || changed;
    }
    if (!changed) return;

    // All the vendor's records, in place, as one write.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(records.size() * prod_info_t::size);
    for (const prod_info_t& r : records) {
        const auto b = encode_record(r);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    in_place_write write;
    write_at(lstate().db, v->prod_offset, bytes.data(), bytes.size());
    write.finish();
    // Loaded record arrays of the vendor take the new counts too.
    for (prod_group_t& g : v->groups) {
        if (!g.records) continue;
        for (prod_info_t& loaded : *g.records) {
            const std::int32_t index = loaded.rec_index;
            if (index >= 1 && std::size_t(index) <= records.size())
                loaded.in_use = records[std::size_t(index) - 1].in_use;
        }
    }
}

}  // namespace tally
