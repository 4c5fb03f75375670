/*
 * Converts database vendor and product records into their wire forms, narrowing counts and indexes
 * with plain casts. The two short product forms share common_short_fields and differ only in the
 * annotation the newer one adds.
 */
#include "managers/forms.h"

#include <cstring>

#include "base/byteorder.h"

namespace tally {

ls_vendor_record vendor_form(const v_hdr_t& v)
{
    ls_vendor_record f;
    f.num_products = std::uint32_t(v.num_products);
    f.num_ca_pids = std::uint32_t(v.num_ca_pids);
    f.vendor_id = v.vendor_id;
    f.vendor_index = std::uint32_t(v.vendor_index);
    f.opaque = wire_load<std::uint32_t>(v.opaque, false);
    f.num_t4_pids = v.num_t4_pids;
    std::memcpy(f.vendor_name, v.vendor_name, sizeof f.vendor_name);
    // The stored name is wider than the form's, and its first byte past the copied width travels
    // separately.
    f.byte66 = v.vendor_name[sizeof f.vendor_name];
    return f;
}

ls_prod_record full_form(const prod_info_t& r)
{
    ls_prod_record f;
    std::memcpy(f.prod_name, r.prod_name, sizeof f.prod_name);
    std::memcpy(f.version, r.version, sizeof f.version);
    static_assert(sizeof f.annotation == sizeof r.annotation);
    std::memcpy(f.annotation, r.annotation, sizeof f.annotation);
    f.annot_len = std::int16_t(r.annot_len);
    f.prod_id = r.prod_id;
    f.time_stamp = r.time_stamp;
    f.start_date = r.start_date;
    f.exp_date = r.exp_date;
    f.lic_type = r.lic_type;
    f.rec_index = std::uint32_t(r.rec_index);
    f.num_lics = std::uint32_t(r.num_lics);
    f.in_use = std::uint16_t(r.in_use);
    // Both values are narrowed to one byte each, so only their low 8 bits travel.
    f.share_bytes[0] = char(r.share_mask);
    f.share_bytes[1] = char(r.opaque);
    return f;
}

void put_short_version(char (&field)[9], const char (&version)[12])
{
    // Bounded at 9: a version of 8 characters gives n 8 and one zero byte, while one of 11 gives n
    // 9 and no terminator.
    const std::size_t n = strnlen(version, sizeof field);
    std::memcpy(field, version, n);
    std::memset(field + n, 0, sizeof field - n);
}

namespace {

// What both short forms carry.
template <class Form>
Form common_short_fields(const prod_info_t& r)
{
    Form f;
    f.prod_id = r.prod_id;
    f.rec_index = std::uint32_t(r.rec_index);
    f.num_lics = std::uint32_t(r.num_lics);
    f.start_date = r.start_date;
    f.exp_date = r.exp_date;
    f.time_stamp = r.time_stamp;
    f.extra = r.in_use;
    std::memcpy(f.prod_name, r.prod_name, sizeof f.prod_name);
    put_short_version(f.version, r.version);
    // Every converted record is marked valid.
    f.valid = 1;
    return f;
}

}  // namespace

ls_short_product short_form(const prod_info_t& r)
{
    ls_short_product f = common_short_fields<ls_short_product>(r);
    std::memcpy(f.annotation, r.annotation, sizeof f.annotation);
    return f;
}

// The release-1.0 form gets the common fields alone, with no annotation.
ls_product_10 release10_form(const prod_info_t& r) { return common_short_fields<ls_product_10>(r); }

}  // namespace tally
