/*
 * Makes each vendor change in the license database first and returns at the first database step
 * that fails. Only after the database accepts the change does it update the broker registrations,
 * the key store, the name cache and the change log. vendor_by_name turns a fault of its lookup
 * into a status.
 */
#include "admin/vendors.h"

#include <cstring>
#include <optional>

#include "base/byteorder.h"
#include "base/record_codec.h"
#include "lb/registrations.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "licdb/vendor_keys.h"
#include "log/log.h"

namespace tally {

// A vendor with a public key carries the key's mark in its opaque field; one without has 0.
void add_vendor_record(const uuid_t& vendor_id, const char* name, std::uint32_t opaque,
                       const std::optional<vendor_public_key>& key, status_t& status)
{
    v_hdr_t vendor;
    vendor.vendor_id = vendor_id;
    std::strncpy(vendor.vendor_name, name, sizeof vendor.vendor_name - 1);
    // Stored most significant byte first, since little is false; when a key is given, the next
    // store overwrites it with the key's mark.
    wire_store<std::uint32_t>(vendor.opaque, opaque, false);
    if (key) {
        wire_store<std::uint32_t>(vendor.opaque, vendor_key_mark(*key), false);
        add_keyed_vendor(vendor, *key, status);
    } else {
        add_vendor(vendor, status);
    }
    if (status != status_ok) return;
    status = register_vendor(db_hdr().db_id, vendor_id, name);
    log_db_change("", db_vendor_added, name);
}

void vendor_by_name(const char* name, v_hdr_t& vendor, status_t& status)
{
    status = status_ok;
    // A name too long for the field is refused before any lookup, rather than cut short.
    if (!fits_name_field(name)) {
        status = tlib_bad_parameter;
        return;
    }
    status_t found = status_ok;
    status = pfm::catch_faults([&] { get_vendor_by_name(name, vendor, found); });
    // The lookup's own status counts only when no fault ended the lookup.
    if (status == status_ok) status = found;
}

bool fits_name_field(const char* name)
{
    // One byte of the field stays free for the terminating NUL.
    return std::strlen(name) <= sizeof(v_hdr_t{}.vendor_name) - 1;
}

void delete_vendor_record(const uuid_t& vendor_id, status_t& status)
{
    v_hdr_t vendor;
    // Read first, so the name is still at hand for the log after the record is gone.
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    delete_vendor(vendor_id, status);
    if (status != status_ok) return;
    forget_vendor_key(vendor_id);
    unregister_vendor(vendor_id);
    log_db_change("", db_vendor_deleted, vendor.vendor_name);
}

void rename_vendor_record(const uuid_t& vendor_id, const char* name, status_t& status)
{
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    char old_name[sizeof vendor.vendor_name];
    // Copied before set_text overwrites it, because the log entry names both the new name and the
    // old one.
    std::memcpy(old_name, vendor.vendor_name, sizeof old_name);
    set_text(vendor.vendor_name, name);
    put_vendor(vendor, status);
    if (status != status_ok) return;
    // The registration is dropped and then made again under the new name.
    unregister_vendor(vendor_id);
    status = register_vendor(db_hdr().db_id, vendor_id, name);
    update_vnd_cache(vendor_id, name);
    log_db_change(vendor.vendor_name, db_vendor_renamed, old_name);
}

}  // namespace tally
