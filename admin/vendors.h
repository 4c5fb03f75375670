// Vendor administration: adding, renaming and deleting the vendors of the license database,
// each change kept in step with the server's broker registrations and the log, and looking a
// vendor up by name.  The administration managers (managers/vendors.h) serve them.
//
// A name longer than a vendor name can be (32 characters) is "Bad parameter", never cut.
//
// A vendor added with a public key (keys/license_key.h) takes products only from license
// keys it signed (admin/license_keys.h), and its record's opaque field holds the key's mark.
// A vendor's key is never replaced: deleting the vendor (possible once it has no products)
// and adding it again gives it another.
#pragma once

#include <cstdint>
#include <optional>

#include "base/status.h"
#include "base/uuid.h"
#include "keys/license_key.h"
#include "licdb/records.h"

namespace tally {

// A vendor record with that id and name; opaque is its opaque value, unless a key is given,
// whose mark it holds then.
void add_vendor_record(const uuid_t& vendor_id, const char* name, std::uint32_t opaque,
                       const std::optional<vendor_public_key>& key, status_t& status);
// Deletes the vendor (the database refuses while it has products) with its key and its
// registrations.
void delete_vendor_record(const uuid_t& vendor_id, status_t& status);
void rename_vendor_record(const uuid_t& vendor_id, const char* name, status_t& status);
// The vendor of that name; a fault of the lookup is its status.
void vendor_by_name(const char* name, v_hdr_t& vendor, status_t& status);

// Whether a name from the wire fits a record's 32-character name field.
bool fits_name_field(const char* name);

}  // namespace tally
