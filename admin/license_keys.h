// Vendors with a public key, and the license keys they sign.
//
// A vendor added with a public key (ls_add_vendor_safely with the key's text) carries the
// key's mark in the opaque field of its record; its key is kept beside the database
// (licdb/vendor_keys.h).  Such a vendor takes products only from license keys
// (keys/license_key.h) installed through ls_add_product_safely, never through the plain
// adds, so that whoever administers the server cannot choose its license counts.
#pragma once

#include <cstdint>
#include <optional>

#include "base/status.h"
#include "keys/license_key.h"
#include "licdb/records.h"
#include "licdb/vendor_keys.h"
#include "rpc/interface.h"

namespace tally {

// The mark in a vendor record's opaque field.
std::uint32_t vendor_mark(const v_hdr_t& vendor);

// The vendor's public key: the key kept for its id whose mark the record carries, or nullptr
// for a vendor without one.
const stored_public_key* key_of_vendor(const v_hdr_t& vendor);

// "Vendor takes products only from signed license keys" for a vendor with a key; status 0
// for any other, also one that does not exist (the add then says so).
status_t plain_add_allowed(const uuid_t& vendor);
status_t plain_add_allowed(const v_hdr_t& vendor);

// Checks a license key against the vendor it names and this server: status 0 with the
// vendor's record, or the status that says what is wrong with the key.  The signature is
// checked before anything the key says, so that an altered key is called altered.
status_t check_license_key(const license_key& key, v_hdr_t& vendor);

// Writes a refused key to the log: its status's text, what the key named, and the caller.
void log_refused_key(handle_t h, status_t status, const license_key* key);

}  // namespace tally
