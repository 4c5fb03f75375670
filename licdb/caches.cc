#include "licdb/caches.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/settings.h"
#include "licdb/products.h"
#include "licdb/state.h"

namespace tally {

namespace {

struct uuid_hasher {
    std::size_t operator()(const uuid_t& id) const { return uuid::hash(id, 65536); }
};

// The group whose loaded array a slot keeps.
struct ring_slot {
    prod_group_t* group = nullptr;
};

struct cache_state {
    std::vector<vnd_cache_t> vendors;
    std::unordered_map<uuid_t, std::size_t, uuid_hasher> index;  // vendor id -> position
    std::array<ring_slot, prod_cache_slots> ring;
    int next = 0;
    // Set when the server starts: the first build of the cache repairs num_ca_pids.
    bool recount = true;
};
cache_state caches;

void clear_ring()
{
    for (ring_slot& slot : caches.ring) {
        if (slot.group) slot.group->records.reset();
        slot = ring_slot{};
    }
    caches.next = 0;
}

bool same_run(const prod_info_t& a, const prod_info_t& b)
{
    return a.prod_id == b.prod_id && std::strncmp(a.version, b.version, sizeof a.version) == 0;
}

// Reads one vendor's records, forming its groups; returns the number of distinct product ids
// among them.
int build_groups(vnd_cache_t& v, db_reader& in)
{
    v.groups.reserve(std::size_t(v.hdr.num_products));
    int distinct = 0;
    prod_info_t previous;
    bool counted = false;
    std::uint32_t offset = v.prod_offset;
    for (int j = 0; j < v.hdr.num_products; ++j, offset += prod_info_t::size) {
        prod_info_t r;
        in.read(r);
        if (r.lic_type != lic_concurrent && r.lic_type != lic_use_once) continue;
        if (counted && same_run(r, previous)) {
            ++v.groups.back().count;
        } else {
            prod_group_t g;
            g.prod_id = r.prod_id;
            g.count = 1;
            g.offset = offset;
            std::memcpy(g.version, r.version, sizeof g.version);
            v.groups.push_back(g);
            if (!counted || r.prod_id != previous.prod_id) ++distinct;
        }
        previous = r;
        counted = true;
    }
    return distinct;
}

// Raises a vendor's num_ca_pids to the distinct ids actually found; the header is rewritten
// in place.
void recount_vendor(vnd_cache_t& v, int position, int distinct)
{
    v.hdr.num_ca_pids = distinct;
    write_record_at(lstate().db, v.prod_offset - v_hdr_t::size, v.hdr);
    if (settings().verbose) std::printf("updated vnd #%d num_ca_pids=%d\n", position, distinct);
}

}  // namespace

std::vector<vnd_cache_t>& vendor_cache() { return caches.vendors; }

vnd_cache_t* find_vendor(const uuid_t& vendor_id)
{
    auto it = caches.index.find(vendor_id);
    return it == caches.index.end() ? nullptr : &caches.vendors[it->second];
}

void init_caches()
{
    clear_ring();
    caches.vendors.clear();
    caches.index.clear();
    const int count = lstate().header.num_vendors;
    caches.vendors.resize(std::size_t(count > 0 ? count : 0));
    db_reader in(lstate().db, db_header::size);
    // The repair is written with the in-place protocol and a header update, so that the file
    // stays sound (and its backup, taken next, too).
    std::optional<in_place_write> repair;
    for (int k = 0; k < count; ++k) {
        vnd_cache_t& v = caches.vendors[std::size_t(k)];
        in.read(v.hdr);
        v.prod_offset = std::uint32_t(in.at());
        const int distinct = build_groups(v, in);
        if (caches.recount && distinct > v.hdr.num_ca_pids) {
            if (!repair) repair.emplace();
            recount_vendor(v, k, distinct);
        }
        caches.index.emplace(v.hdr.vendor_id, std::size_t(k));
    }
    if (repair) repair->finish();
    caches.recount = false;
}

void reset_caches()
{
    clear_ring();
    caches = cache_state{};
}

const prod_records& load_group(prod_group_t& group)
{
    if (group.records) return group.records;
    // The file must hold the counts of an array let go of before it is read again.
    write_product_counts();
    ring_slot& slot = caches.ring[std::size_t(caches.next)];
    if (slot.group) slot.group->records.reset();
    slot.group = &group;
    group.records = std::make_shared<std::vector<prod_info_t>>(std::size_t(group.count));
    std::vector<prod_info_t>& loaded = *group.records;

    db_reader in(lstate().db, group.offset);
    int stored = 0;
    prod_info_t r;
    while (stored < group.count && in.next(r) && r.prod_id == group.prod_id &&
           std::strncmp(r.version, group.version, sizeof r.version) == 0)
        if (r.lic_type == lic_concurrent) loaded[std::size_t(stored++)] = r;

    caches.next = (caches.next + 1) % prod_cache_slots;
    return group.records;
}

}  // namespace tally
