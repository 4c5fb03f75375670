// The vendor cache and the ring of loaded record arrays (internal to the database module).
#pragma once

#include <cstdint>
#include <vector>

#include "licdb/products.h"
#include "licdb/records.h"

namespace tally {

// A run of consecutive type-0 or type-2 records of one product id and version.
struct prod_group_t {
    std::uint32_t prod_id = 0;
    std::int32_t count = 0;
    std::uint32_t offset = 0;  // file offset of the run's first record
    prod_records records;      // the loaded array while the ring keeps it, or null
    char version[12] = {};
};

struct vnd_cache_t {
    std::uint32_t prod_offset = 0;  // file offset of the vendor's first record
    std::vector<prod_group_t> groups;
    v_hdr_t hdr;
};

// The vendor of that id, or null.
vnd_cache_t* find_vendor(const uuid_t& vendor_id);
// The vendors in file order (one per vendor block).
std::vector<vnd_cache_t>& vendor_cache();
// The group's records from the ring, loading them from the file into the next slot when
// they are not there.
const prod_records& load_group(prod_group_t& group);

}  // namespace tally
