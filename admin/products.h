// Product administration: adding, deleting and renaming a vendor's product records, and
// looking products up by name.  The administration managers (managers/products.h) serve
// them.  A product name longer than a record holds (31 characters) or a version longer than
// 11 is "Bad parameter", never cut.
//
// Every add reads the vendor's record once: whether it takes plain adds, and its name for
// the log record of the addition, come from that one read.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "licdb/records.h"
#include "rpc/interface.h"

namespace tally {

// Nothing was added: the lic_type of a record that a refused add returns.
inline constexpr std::uint32_t lic_nothing_added = 5;

// Whether a name from the wire fits a product record's name field.
bool fits_product_name(const char* name);

// A record as the call built it.  Refused with "Vendor takes products only from signed
// license keys" for a vendor with a public key.
void add_plain_product(const uuid_t& vendor_id, const prod_info_t& record, status_t& status);
// Every attribute but the name and version comes from the attributes text
// (idl/product_attributes.h); a record time stamp of 0 there takes the server's clock.  An
// attributes text that is empty or not of that form, a license type other than 0, 2 and 3 or
// a negative license count is "Bad parameter" and nothing is added.  A vendor with a public
// key refuses it as above.  `built` becomes the record once it is built.
void add_product_from_attributes(const uuid_t& vendor_id, const char* name, const char* version,
                                 const char* attributes, prod_info_t& built, status_t& status);
// A license key (keys/license_key.h): the record, its vendor, name and version all come from
// the key, once it is checked (admin/license_keys.h); a refused key is logged with the
// caller's address and adds nothing.  `built` becomes the record once the key is accepted.
void add_product_from_key(handle_t caller, const char* key_text, prod_info_t& built,
                          status_t& status);

// The record of that product id with that time stamp.
void delete_product_record(const uuid_t& vendor_id, std::uint32_t prod_id, std::uint32_t time_stamp,
                           status_t& status);
// Every record of the product id.
void rename_product_records(const uuid_t& vendor_id, std::uint32_t prod_id, const char* name,
                            status_t& status);

// The vendor's first record of that product name; a name that does not fit is "Bad
// parameter" with lic_type lic_nothing_added, a fault of the lookup its status.
void product_by_name(const uuid_t& vendor_id, const char* name, prod_info_t& record,
                     status_t& status);

}  // namespace tally
