/*
 * Adds, deletes, renames and looks up a vendor's product records, checking each text against the
 * record field it goes into before anything is stored. Every add reads the vendor, asks
 * plain_add_allowed or check_license_key whether the add may happen, builds a prod_info_t and
 * hands it to add_to_vendor, which inserts it and logs the addition only when the insert succeeds.
 * Deletes and renames fetch an existing record first, so that their log record can show what was
 * there.
 */
#include "admin/products.h"

#include <cstring>
#include <optional>
#include <string>

#include "admin/license_keys.h"
#include "base/faults.h"
#include "base/record_codec.h"
#include "idl/product_attributes.h"
#include "licdb/products.h"
#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

template <std::size_t N>
bool fits(const char* text, const char (&)[N])
{
    // Strictly less than N leaves a byte for the terminating NUL: in a 32-byte field a
    // 31-character text fits and a 32-character one does not.
    return std::strlen(text) < N;
}

void log_product_change(const char* vendor_name, db_change_op op, const prod_info_t& r)
{
    log_db_change(vendor_name, op, r.prod_name, r.version, r.prod_id, r.num_lics, r.start_date,
                  r.exp_date, r.time_stamp, r.lic_type);
}

// Inserts the record for the vendor whose record was read, and logs the addition under its
// name.
void add_to_vendor(const v_hdr_t& vendor, const prod_info_t& record, status_t& status)
{
    add_product(vendor.vendor_id, record, status);
    if (status != status_ok) return;
    log_product_change(vendor.vendor_name, db_product_added, record);
}

// The record of the product id whose time stamp is time_stamp, looked for one at a time.
bool find_record(const uuid_t& vendor_id, std::uint32_t prod_id, std::uint32_t time_stamp,
                 prod_info_t& found, status_t& status)
{
    // Fetches one record per pass, skipping those already seen, until the time stamp matches; a
    // pass that returns no record ends the search with status untouched, and the lookup's own
    // status in st is not passed on.
    for (int skip = 0;; ++skip) {
        int more = 0;
        status_t st = status_ok;
        if (get_products(vendor_id, prod_id, &found, 1, skip, more, st) != 1) return false;
        if (found.time_stamp == time_stamp) return true;
        if (more <= 0) {
            status = ls_no_such_product;
            return false;
        }
    }
}

std::string vendor_name_of(const uuid_t& vendor_id)
{
    v_hdr_t vendor;
    status_t st;
    get_vendor(vendor_id, vendor, st);
    // A vendor that cannot be read gives an empty name, so the log record is still written but
    // names no vendor.
    return st == status_ok ? std::string(vendor.vendor_name) : std::string();
}

bool known_type(std::uint32_t lic_type)
{
    return lic_type == lic_concurrent || lic_type == lic_use_once || lic_type == lic_compound;
}

void attributes_to_record(const ls_product_attributes& attributes, prod_info_t& r)
{
    r.prod_id = attributes.prod_id;
    r.num_lics = attributes.num_lics;
    r.lic_type = attributes.lic_type;
    r.start_date = attributes.start_date;
    r.exp_date = attributes.exp_date;
    r.time_stamp = attributes.time_stamp;
    std::memcpy(r.annotation, attributes.annotation.data(), attributes.annotation.size());
    r.annot_len = std::uint16_t(attributes.annotation.size());
}

}  // namespace

bool fits_product_name(const char* name) { return fits(name, prod_info_t{}.prod_name); }

void add_plain_product(const uuid_t& vendor_id, const prod_info_t& record, status_t& status)
{
    v_hdr_t vendor;
    status_t read;
    get_vendor(vendor_id, vendor, read);
    if (read == status_ok) {
        // A readable vendor with a public key stops here with the refusal from plain_add_allowed;
        // for any other vendor status becomes status_ok and the insert decides.
        if ((status = plain_add_allowed(vendor)) != status_ok) return;
    } else {
        // The add says what is wrong with the vendor; its log record names none.
        vendor = v_hdr_t{};
        vendor.vendor_id = vendor_id;
    }
    add_to_vendor(vendor, record, status);
}

void add_product_from_attributes(const uuid_t& vendor_id, const char* name, const char* version,
                                 const char* attributes, prod_info_t& built, status_t& status)
{
    // The vendor first: a caller that names no vendor of ours learns that, whatever its
    // attributes say.
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    if ((status = plain_add_allowed(vendor)) != status_ok) return;
    prod_info_t r;
    const std::optional<ls_product_attributes> parsed = parse_product_attributes(attributes);
    // Each failure here, including a name or version too long for its field, becomes the same
    // tlib_bad_parameter, and nothing is inserted.
    if (!parsed || !known_type(parsed->lic_type) || parsed->num_lics < 0 ||
        !fits(name, r.prod_name) || !fits(version, r.version)) {
        status = tlib_bad_parameter;
        return;
    }
    attributes_to_record(*parsed, r);
    if (r.time_stamp == 0) r.time_stamp = std::uint32_t(tly_time_stamp());
    set_text(r.prod_name, name);
    set_text(r.version, version);
    // built is filled before the insert, so the caller gets the record even when add_to_vendor
    // then fails.
    built = r;
    add_to_vendor(vendor, r, status);
}

void add_product_from_key(handle_t caller, const char* key_text, prod_info_t& built,
                          status_t& status)
{
    const std::optional<license_key> key = parse_license_key(key_text);
    v_hdr_t vendor;
    // An unparsable key never reaches check_license_key and is refused as ls_key_malformed; the
    // refusal is logged with the key, or with none when it could not be parsed.
    status = key ? check_license_key(*key, vendor) : ls_key_malformed;
    if (status != status_ok) {
        log_refused_key(caller, status, key ? &*key : nullptr);
        return;
    }
    const license_terms& t = key->terms;
    prod_info_t r;
    // Every field comes from the key's terms; unlike the attributes path, a time stamp of 0 is
    // kept rather than replaced by the clock.
    attributes_to_record(t.attributes, r);
    set_text(r.prod_name, t.name.c_str());
    set_text(r.version, t.version.c_str());
    built = r;
    add_to_vendor(vendor, r, status);
}

void delete_product_record(const uuid_t& vendor_id, std::uint32_t prod_id, std::uint32_t time_stamp,
                           status_t& status)
{
    prod_info_t found;
    // A lookup that returns no record leaves have false: the delete still goes to delete_product,
    // but no log record follows, as there is no record to describe.
    const bool have = find_record(vendor_id, prod_id, time_stamp, found, status);
    if (status != status_ok) return;
    delete_product(vendor_id, prod_id, time_stamp, status);
    if (status != status_ok || !have) return;
    log_product_change(vendor_name_of(vendor_id).c_str(), db_product_deleted, found);
}

void rename_product_records(const uuid_t& vendor_id, std::uint32_t prod_id, const char* name,
                            status_t& status)
{
    prod_info_t old;
    int more = 0;
    status_t st = status_ok;
    // Only the product's first record is read, for the old name in the log record; a lookup error
    // is passed on, and finding no record gives ls_no_such_product.
    if (get_products(vendor_id, prod_id, &old, 1, 0, more, st) != 1) {
        status = st != status_ok ? st : ls_no_such_product;
        return;
    }
    rename_product(vendor_id, prod_id, name, status);
    if (status != status_ok) return;
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status == status_ok)
        log_db_change(vendor.vendor_name, db_product_renamed, old.prod_name, name, prod_id,
                      vendor.vendor_name);
}

void product_by_name(const uuid_t& vendor_id, const char* name, prod_info_t& record,
                     status_t& status)
{
    status = status_ok;
    if (!fits(name, record.prod_name)) {
        record.lic_type = lic_nothing_added;
        status = tlib_bad_parameter;
        return;
    }
    status_t found = status_ok;
    // catch_faults turns a fault in the lookup into the returned status; without a fault, the
    // lookup's own status in found is returned.
    status = pfm::catch_faults([&] { get_product_by_name(vendor_id, name, record, found); });
    if (status == status_ok) status = found;
}

}  // namespace tally
