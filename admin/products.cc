#include "admin/products.h"

#include <cstring>

#include "admin/forms.h"
#include "admin/license_keys.h"
#include "admin/protection.h"
#include "admin/vendors.h"
#include "base/record_codec.h"
#include "grant/manager.h"
#include "grant/tables.h"
#include "idl/product_attributes.h"
#include "licdb/products.h"
#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

// Nothing was added: the lic_type of a record that a refused add returns.
constexpr std::uint32_t lic_nothing_added = 5;

template <std::size_t N>
bool fits(const char* text, const char (&)[N])
{
    return std::strlen(text) < N;
}

template <class Body>
void run_change(handle_t h, const char* name, status_t& status, Body&& body)
{
    status = status_ok;
    if (!admin_caller_allowed(h, name, status)) return;
    run_manager(name, status, body);
}

std::string vendor_name_of(const uuid_t& vendor_id)
{
    v_hdr_t vendor;
    status_t st;
    get_vendor(vendor_id, vendor, st);
    return st == status_ok ? std::string(vendor.vendor_name) : std::string();
}

void log_product_change(const uuid_t& vendor_id, db_change_op op, const prod_info_t& r)
{
    log_db_change(vendor_name_of(vendor_id).c_str(), op, r.prod_name, r.version, r.prod_id,
                  r.num_lics, r.start_date, r.exp_date, r.time_stamp, r.lic_type);
}

// Inserts the record; on success grows the vendor's product table and logs the addition.
void add_product_int(const uuid_t& vendor_id, const prod_info_t& record, status_t& status)
{
    add_product(vendor_id, record, status);
    if (status != status_ok) return;
    v_hdr_t vendor;
    status_t st;
    get_vendor(vendor_id, vendor, st);
    if (st == status_ok && record.lic_type == lic_concurrent)
        update_prod_info(vendor_id, vendor.num_ca_pids);
    log_product_change(vendor_id, db_product_added, record);
}

// What the short forms carry for an add.
template <class Form>
prod_info_t record_from_form(const Form& f)
{
    prod_info_t r;
    copy_text(r.prod_name, f.prod_name);
    copy_text(r.version, f.version);
    r.prod_id = f.prod_id;
    r.num_lics = std::int32_t(f.num_lics);
    r.start_date = f.start_date;
    r.exp_date = f.exp_date;
    r.time_stamp = f.time_stamp;
    r.lic_type = lic_concurrent;
    r.in_use = std::int16_t(std::uint16_t(f.extra));
    return r;
}

// A short form's names must be terminated within the record's fields.
template <class Form>
bool form_fits(const Form& f)
{
    return strnlen(f.prod_name, sizeof f.prod_name) < sizeof f.prod_name;
}

// The record of the product id whose time stamp is time_stamp, looked for one at a time.
bool find_record(const uuid_t& vendor_id, std::uint32_t prod_id, std::uint32_t time_stamp,
                 prod_info_t& found, status_t& status)
{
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
    status = pfm__catch([&] { get_product_by_name(vendor_id, name, record, found); });
    if (status == status_ok) status = found;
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

// A license key in the signature text: every attribute, the vendor, the name and the version
// come from the key, whatever the call's other arguments say; the attributes text must be
// empty.
void install_license_key(handle_t h, ls_add_product_safely_op::args& a)
{
    if (a.attributes[0] != '\0') {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_add_product_safely", a.status, [&] {
        const std::optional<license_key> key = parse_license_key(a.signature);
        v_hdr_t vendor;
        a.status = key ? check_license_key(*key, vendor) : ls_key_malformed;
        if (a.status != status_ok) {
            log_refused_key(h, a.status, key ? &*key : nullptr);
            return;
        }
        const license_terms& t = key->terms;
        prod_info_t r;
        attributes_to_record(t.attributes, r);
        set_text(r.prod_name, t.name.c_str());
        set_text(r.version, t.version.c_str());
        a.product = full_form(r);
        add_product_int(t.vendor, r, a.status);
    });
}

}  // namespace

void ls_add_product(handle_t h, ls_add_product_op::args& a)
{
    if (!form_fits(a.product)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_add_product", a.status, [&] {
        if ((a.status = plain_add_allowed(a.vendor)) != status_ok) return;
        prod_info_t r = record_from_form(a.product);
        std::memcpy(r.annotation, a.product.annotation, sizeof a.product.annotation);
        r.annot_len = std::uint16_t(strnlen(a.product.annotation, sizeof a.product.annotation));
        add_product_int(a.vendor, r, a.status);
    });
}

void ls_add_product_10(handle_t h, ls_add_product_10_op::args& a)
{
    if (!form_fits(a.product)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_add_product_10", a.status, [&] {
        if ((a.status = plain_add_allowed(a.vendor)) != status_ok) return;
        prod_info_t r = record_from_form(a.product);
        r.rec_index = std::int32_t(a.product.rec_index);
        add_product_int(a.vendor, r, a.status);
    });
}

void ls_add_product_safely(handle_t h, ls_add_product_safely_op::args& a)
{
    prod_info_t r;
    r.lic_type = lic_nothing_added;
    a.product = full_form(r);
    if (a.signature[0] != '\0') {
        install_license_key(h, a);
        return;
    }
    run_change(h, "ls_add_product_safely", a.status, [&] {
        // The vendor first: a caller that names no vendor of ours learns that, whatever
        // its attributes say.
        v_hdr_t vendor;
        get_vendor(a.vendor, vendor, a.status);
        if (a.status != status_ok) return;
        if ((a.status = plain_add_allowed(vendor)) != status_ok) return;
        const std::optional<ls_product_attributes> attributes =
            parse_product_attributes(a.attributes);
        if (!attributes || !known_type(attributes->lic_type) || attributes->num_lics < 0 ||
            !fits(a.name, r.prod_name) || !fits(a.version, r.version)) {
            a.status = tlib_bad_parameter;
            return;
        }
        attributes_to_record(*attributes, r);
        if (r.time_stamp == 0) r.time_stamp = std::uint32_t(tly_time_stamp());
        set_text(r.prod_name, a.name);
        set_text(r.version, a.version);
        a.product = full_form(r);
        add_product_int(a.vendor, r, a.status);
    });
}

void ls_delete_product(handle_t h, ls_delete_product_op::args& a)
{
    run_change(h, "ls_delete_product", a.status, [&] {
        prod_info_t found;
        const bool have = find_record(a.vendor, a.product, a.time_stamp, found, a.status);
        if (a.status != status_ok) return;
        delete_product(a.vendor, a.product, a.time_stamp, a.status);
        if (a.status != status_ok || !have) return;
        log_product_change(a.vendor, db_product_deleted, found);
    });
}

void ls_rename_product(handle_t h, ls_rename_product_op::args& a)
{
    if (!fits(a.name, prod_info_t{}.prod_name)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_rename_product", a.status, [&] {
        prod_info_t old;
        int more = 0;
        status_t st = status_ok;
        if (get_products(a.vendor, a.product, &old, 1, 0, more, st) != 1) {
            a.status = st != status_ok ? st : ls_no_such_product;
            return;
        }
        rename_product(a.vendor, a.product, a.name, a.status);
        if (a.status != status_ok) return;
        v_hdr_t vendor;
        get_vendor(a.vendor, vendor, a.status);
        if (a.status == status_ok)
            log_db_change(vendor.vendor_name, db_product_renamed, old.prod_name, a.name, a.product,
                          vendor.vendor_name);
    });
}

void ls_get_product_by_name(handle_t, ls_get_product_by_name_op::args& a)
{
    prod_info_t r;
    product_by_name(a.vendor, a.name, r, a.status);
    if (a.status == status_ok) a.product = short_form(r);
}

void ls_get_product_by_name_10(handle_t, ls_get_product_by_name_10_op::args& a)
{
    prod_info_t r;
    product_by_name(a.vendor, a.name, r, a.status);
    if (a.status == status_ok) a.product = release10_form(r);
    a.product.valid = 1;
}

void ls_get_product_by_name2(handle_t, ls_get_product_by_name2_op::args& a)
{
    prod_info_t r;
    product_by_name(a.vendor, a.name, r, a.status);
    a.product = full_form(r);
}

}  // namespace tally
