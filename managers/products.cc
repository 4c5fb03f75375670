/*
 * Serves the product operations of the administration interfaces. Adds from a short form go
 * through record_from_form and add_plain_product. The safe add goes through a license key or an
 * attributes text, and delete and rename call their record services. Each change checks its text
 * fields first and, on a bad one, sets tlib_bad_parameter without entering run_change. Lookups
 * call product_by_name directly.
 */
#include "managers/products.h"

#include <cstring>

#include "admin/products.h"
#include "base/record_codec.h"
#include "managers/forms.h"
#include "managers/run.h"

namespace tally {

namespace {

// What the short forms carry for an add.
template <class Form>
prod_info_t record_from_form(const Form& f)
{
    prod_info_t r;
    copy_text(r.prod_name, f.prod_name);
    copy_text(r.version, f.version);
    r.prod_id = f.prod_id;
    // The short form's unsigned fields are reinterpreted by these casts, e.g. extra 0xFFFF becomes
    // in_use -1.
    r.num_lics = std::int32_t(f.num_lics);
    r.start_date = f.start_date;
    r.exp_date = f.exp_date;
    r.time_stamp = f.time_stamp;
    // Every short-form add is a concurrent-use record.
    r.lic_type = lic_concurrent;
    r.in_use = std::int16_t(std::uint16_t(f.extra));
    return r;
}

// A short form's names must be terminated within the record's fields.
template <class Form>
bool form_fits(const Form& f)
{
    // Only prod_name is tested: a name that fills every byte of its field with no NUL is refused.
    return strnlen(f.prod_name, sizeof f.prod_name) < sizeof f.prod_name;
}

}  // namespace

void ls_add_product(handle_t h, ls_add_product_op::args& a)
{
    if (!form_fits(a.product)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_add_product", a.status, [&] {
        prod_info_t r = record_from_form(a.product);
        // The whole annotation field is copied, but annot_len stops at the first NUL or at the
        // field's end.
        std::memcpy(r.annotation, a.product.annotation, sizeof a.product.annotation);
        r.annot_len = std::uint16_t(strnlen(a.product.annotation, sizeof a.product.annotation));
        add_plain_product(a.vendor, r, a.status);
    });
}

void ls_add_product_10(handle_t h, ls_add_product_10_op::args& a)
{
    if (!form_fits(a.product)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_add_product_10", a.status, [&] {
        prod_info_t r = record_from_form(a.product);
        // Only this form's record index is carried into the record.
        r.rec_index = std::int32_t(a.product.rec_index);
        add_plain_product(a.vendor, r, a.status);
    });
}

void ls_add_product_safely(handle_t h, ls_add_product_safely_op::args& a)
{
    prod_info_t built;
    // Preset so that the refusal just below still returns a record marked lic_nothing_added.
    built.lic_type = lic_nothing_added;
    a.product = full_form(built);
    const bool keyed = a.signature[0] != '\0';
    // A license key comes with an empty attributes text.
    if (keyed && a.attributes[0] != '\0') {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_add_product_safely", a.status, [&] {
        if (keyed)
            add_product_from_key(h, a.signature, built, a.status);
        else
            add_product_from_attributes(a.vendor, a.name, a.version, a.attributes, built, a.status);
    });
    // Sent back whatever the status, holding whatever the service left in built.
    a.product = full_form(built);
}

void ls_delete_product(handle_t h, ls_delete_product_op::args& a)
{
    run_change(h, "ls_delete_product", a.status,
               [&] { delete_product_record(a.vendor, a.product, a.time_stamp, a.status); });
}

void ls_rename_product(handle_t h, ls_rename_product_op::args& a)
{
    // The name is checked before run_change, so a bad name is refused before any protected change
    // runs.
    if (!fits_product_name(a.name)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_rename_product", a.status,
               [&] { rename_product_records(a.vendor, a.product, a.name, a.status); });
}

void ls_get_product_by_name(handle_t, ls_get_product_by_name_op::args& a)
{
    prod_info_t r;
    product_by_name(a.vendor, a.name, r, a.status);
    // On failure the reply's product keeps whatever it held before.
    if (a.status == status_ok) a.product = short_form(r);
}

void ls_get_product_by_name_10(handle_t, ls_get_product_by_name_10_op::args& a)
{
    prod_info_t r;
    product_by_name(a.vendor, a.name, r, a.status);
    if (a.status == status_ok) a.product = release10_form(r);
    // valid is set even when the lookup fails.
    a.product.valid = 1;
}

void ls_get_product_by_name2(handle_t, ls_get_product_by_name2_op::args& a)
{
    prod_info_t r;
    product_by_name(a.vendor, a.name, r, a.status);
    // Filled from r whatever the status.
    a.product = full_form(r);
}

}  // namespace tally
