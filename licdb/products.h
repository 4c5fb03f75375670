// Vendor and product records of the license database.
//
// A vendor block is its header (v_hdr_t) and its product records (prod_info_t).  Records of
// one product id are contiguous, and within them the records of one version; rec_index runs
// 1..num_products and vendor_index 0..num_vendors-1.
//
// Two caches keep lookups off the file: the vendor cache (one entry per vendor, in file
// order, with the offset of its first record and its product groups: runs of type-0 or
// type-2 records of one product id and version) and a ring of 50 loaded record arrays.
// get_productsr hands out a loaded array itself, shared: the database keeps it as its copy
// of the records until the 50th later load or the next structural change, and then lets go
// of it, while a holder's handle stays valid.  A holder that changes a record writes it with
// put_product and changes it in the array too, which is the database's copy as long as the
// database keeps it; a later lookup hands out whatever the database keeps then.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "licdb/records.h"

namespace tally {

constexpr int prod_cache_slots = 50;

// A loaded record array.
using prod_records = std::shared_ptr<std::vector<prod_info_t>>;

// Rebuilds the vendor cache from the file and empties the ring (after every structural
// change).  The first build after start-up also raises too small num_ca_pids counts.
void init_caches();

// Copies the cached header.
void get_vendor(const uuid_t& vendor_id, v_hdr_t& vendor, status_t& status);
// Rewrites one vendor header in place, at its vendor_index; the cache is not refreshed.
void put_vendor(const v_hdr_t& vendor, status_t& status);
// Replaces the cached vendor name (nothing when the vendor is absent).
void update_vnd_cache(const uuid_t& vendor_id, const char* name);
void add_vendor(const v_hdr_t& vendor, status_t& status);
// Removes a vendor block that has no records.
void delete_vendor(const uuid_t& vendor_id, status_t& status);
// The first vendor whose name is name.
void get_vendor_by_name(const char* name, v_hdr_t& vendor, status_t& status);
// Vendor headers start..start+max-1; remaining is how many follow the last one returned.
int get_all_vendors(v_hdr_t* vendors, int max, int start, int& remaining);

// Records of one product id, skipping the first skip of them.
int get_products(const uuid_t& vendor_id, std::uint32_t prod_id, prod_info_t* records, int max,
                 int skip, int& more, status_t& status);
// The loaded type-0 records of one (product id, version) run, from the ring; id_known is 255
// when the vendor has a run of the product id at all.
int get_productsr(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                  prod_records& records, std::uint8_t& id_known, status_t& status);
// Records start..start+max-1 of a vendor.
int get_all_products(const uuid_t& vendor_id, prod_info_t* records, int max, int start,
                     int& remaining, status_t& status);
// The first record of the vendor named name; lic_type 5 in the result when the vendor is
// absent.
void get_product_by_name(const uuid_t& vendor_id, const char* name, prod_info_t& record,
                         status_t& status);
// Rewrites one record in place at its rec_index.
void put_product(const uuid_t& vendor_id, const prod_info_t& record, status_t& status);
// A record whose in-use count changed (a grant or a release): it is checked as put_product
// checks it, and the file takes it at the next flush (db_fsync when due, close_db), or
// earlier when product records are read from the file or rewritten there (listings, lookups,
// renames, structural changes, a run loaded again).  The current-usage file records every
// grant, so start-up rebuilds counts the file had not yet taken.  The caller has already
// changed the database's loaded copy.
void put_product_count(const uuid_t& vendor_id, const prod_info_t& record, status_t& status);
// Writes the records put_product_count left for later, as one in-place write; nothing when
// there are none.
void write_product_counts();
void add_product(const uuid_t& vendor_id, const prod_info_t& record, status_t& status);
// Removes the record with that product id and time stamp.
void delete_product(const uuid_t& vendor_id, std::uint32_t prod_id, std::uint32_t time_stamp,
                    status_t& status);
// Renames every record of a product id.
void rename_product(const uuid_t& vendor_id, std::uint32_t prod_id, const char* new_name,
                    status_t& status);
// Adds the test vendor and its product "Tally Test Product" 1.0 (id 4, 10000 licenses);
// refusals (the vendor or record exists) are ignored.
void add_test_product();

// " <version>; <host id in hex>": the annotation of the test product.
void test_product_annotation(prod_info_t& record);
// The test product's record as it is added.
prod_info_t test_product_record();

}  // namespace tally
