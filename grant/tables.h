// The in-memory vendor and product tables that the license operations work on.
//
// A vendor gets a record (vnd_info_t) the first time any operation names it; each of its
// products gets a product-grant record (prod_grant_t) the first time its number is named.
// Records live until the process ends (a vendor deleted meanwhile keeps its record).  The
// product-grant record is the hub of granting: the license records of the version last
// looked up, the product's wait queue (all versions) and its live grants.  The vendor record
// caches the user file's rule tables, one per product name or one for the whole vendor, and
// reloads them when the file changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "grant/live_grants.h"
#include "grant/request.h"
#include "grant/wait_queue.h"
#include "licdb/products.h"
#include "licdb/records.h"
#include "userfile/userfile.h"

namespace tally {

struct prod_grant_t {
    std::uint32_t prod_id = 0;
    // The type-0 records of the version named by the latest lookup: the database's loaded
    // array itself, shared, so that it stays valid whatever the database loads meanwhile and
    // a record changed here is changed in the database's copy (which the file takes at the
    // database's next flush).  A record array the database has let go of is replaced at the next
    // lookup.
    prod_records records;
    wait_queue wait_q;
    // The product's live grants (all versions): owned by the table of live grants, which
    // keeps them as long as this record lives.
    product_grants* cur_list = nullptr;
};

// A rule table as cached: the table (possibly the shared default one, which is never
// changed), the product name it was loaded for ("" for a vendor-wide one) and when.
struct rule_slot {
    rule_table_ptr table;
    std::string prod_name;
    time_stamp_t load_time = 0;  // the user file's time when it was loaded
};

struct vnd_info_t {
    uuid_t vendor_id;
    char vendor_name[36] = {};
    std::uint32_t opaque = 0;  // the vendor header's opaque field, as a big-endian number
    std::vector<std::unique_ptr<prod_grant_t>> prods;  // in order of first use
    std::unordered_map<std::uint32_t, prod_grant_t*> prod_by_id;
    std::optional<rule_slot> vendor_rules;  // applies to every product of the vendor
    std::unordered_map<std::string, rule_slot> prod_rules;  // by product name

    std::int32_t prod_cnt() const { return std::int32_t(prods.size()); }
};

// Starts the vendor table empty, validates the user file and notes the time.  Called once at
// start-up.
void init_vnd_info();

// Finds or makes the vendor's record; "No such vendor" (nothing added) when the database
// does not hold it.  opaque is the vendor header's opaque value.
vnd_info_t* get_vnd_info(const uuid_t& vendor_id, std::uint32_t& opaque, status_t& status);
// Finds or makes the product's record and points it at the records of the version; "Version
// not found in database" when the product has records of other versions only, "License not
// found in database" when it has none (no record is added then).
prod_grant_t* get_prod_info(vnd_info_t& vendor, std::uint32_t prod_id, const char* version,
                            status_t& status);
// The vendor and product records a license operation works on, the product pointed at the
// records of the version.  `who` gets the vendor's and the product's names; a failure is
// logged under it and returned (both pointers null then).
struct product_ref {
    vnd_info_t* vendor = nullptr;
    prod_grant_t* product = nullptr;
};
product_ref lookup_product(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                           request_ident& who, status_t& status);

// The identity of a request that names no user (a release, check-in or poll): texts
// "unknown", the vendor's name as far as it is known.
request_ident unknown_request(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version);

// The records as they stand, without loading anything: null when absent.
vnd_info_t* find_vnd_info(const uuid_t& vendor_id);
prod_grant_t* find_prod_info(const uuid_t& vendor_id, std::uint32_t prod_id);
// The vendor's name for log records: from its record, else from the database, else "".
const char* vendor_name_for_log(const uuid_t& vendor_id);

// The rule table that applies to the product, loaded or reloaded from the user file when it
// is missing or older than the file.  Tables are filed by the product's name: that of its
// records.  A caller that holds them passes it (every record of a product id bears the same
// name), so that a request reads no records; otherwise it is read from the database.
rule_table_ptr get_hash_table(vnd_info_t& vendor, std::uint32_t prod_id,
                              const char* prod_name = nullptr);

// The vendors in order of first use.
const std::vector<std::unique_ptr<vnd_info_t>>& vnd_info_tab();

namespace vnd_info {
// Test hook: forgets every record, as at process start.
void reset();
}  // namespace vnd_info

}  // namespace tally
