/*
 * Serves the vendor administration operations over the vendor services. Changes check the name
 * width first, then run as protected changes through run_change. Listings go through list_vendors,
 * which sizes the reply from the caller's last index, converts each header with vendor_form and
 * then applies a per-form adjustment. Lookups by name convert only on success, and the safely
 * forms clear the opaque value on the way out.
 */
#include "managers/vendors.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "admin/vendors.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "managers/forms.h"
#include "managers/run.h"

namespace tally {

namespace {

// Shared by both add forms: a name that does not fit the record's field is refused with
// tlib_bad_parameter before the caller's permission is checked.
void add_vendor_op(handle_t h, const char* op, const uuid_t& vendor_id, const char* name,
                   std::uint32_t opaque, const std::optional<vendor_public_key>& key,
                   status_t& status)
{
    if (!fits_name_field(name)) {
        status = tlib_bad_parameter;
        return;
    }
    run_change(h, op, status, [&] { add_vendor_record(vendor_id, name, opaque, key, status); });
}

// The reply's array always holds last + 1 records, built here whatever the caller's array
// declared; more than the array can declare is refused before anything is read.
template <class Args, class Adjust>
void list_vendors(const char* name, Args& a, Adjust adjust)
{
    // The 64-bit widening stops last = 0xFFFFFFFF from wrapping to 0; for example, last 9 asks for
    // 10 records and is refused only above ls_vendor_records_max.
    if (std::uint64_t(a.last) + 1 > ls_vendor_records_max) pfm::signal(kva_invalid_bound);
    const int capacity = int(a.last + 1);
    a.vendors.elems.assign(std::size_t(capacity), {});
    a.vendors.max = std::uint16_t(capacity);
    a.count = a.remaining = 0;
    run_manager(name, a.status, [&] {
        std::vector<v_hdr_t> headers(static_cast<std::size_t>(capacity));
        int remaining = 0;
        // start is clamped to INT32_MAX so that a huge unsigned start does not turn negative as an
        // int.
        const int start = int(std::min<std::uint32_t>(a.start, std::uint32_t(INT32_MAX)));
        const int count = get_all_vendors(headers.data(), capacity, start, remaining);
        for (int i = 0; i < count; ++i) {
            a.vendors.elems[std::size_t(i)] = vendor_form(headers[std::size_t(i)]);
            adjust(a.vendors.elems[std::size_t(i)]);
        }
        a.count = std::uint32_t(count);
        // A negative remaining from the service is reported as 0.
        a.remaining = std::uint32_t(std::max(remaining, 0));
    });
}

void serve_vendor_by_name(const char* name, ls_vendor_record& out, status_t& status)
{
    v_hdr_t vendor;
    vendor_by_name(name, vendor, status);
    // On failure out keeps whatever the caller sent in.
    if (status == status_ok) out = vendor_form(vendor);
}

}  // namespace

void ls_get_server_locking(handle_t, ls_get_server_locking_op::args& a)
{
    run_manager("ls_get_server_locking", a.status, [&] {
        const db_header& header = db_hdr();
        a.id_kind = header.id_kind;
        std::memcpy(a.locking, header.opaque, sizeof header.opaque);
    });
}

void ls_add_vendor(handle_t h, ls_add_vendor_op::args& a)
{
    add_vendor_op(h, "ls_add_vendor", a.vendor, a.name, a.opaque, std::nullopt, a.status);
}

void ls_add_vendor_safely(handle_t h, ls_add_vendor_safely_op::args& a)
{
    std::optional<vendor_public_key> key;
    // An empty text adds the vendor without a key; any other text must parse as a public key, or
    // the call fails before the permission check.
    if (a.opaque[0] != '\0') {
        key = parse_public_key(a.opaque);
        if (!key) {
            a.status = tlib_bad_parameter;
            return;
        }
    }
    add_vendor_op(h, "ls_add_vendor_safely", a.vendor, a.name, 0, key, a.status);
}

void ls_get_vendors(handle_t, ls_get_vendors_op::args& a)
{
    list_vendors("ls_get_vendors", a, [](ls_vendor_record& v) {
        // The older listing reports 32 and clears byte66 whatever the record held.
        v.num_t4_pids = 32;
        v.byte66 = 0;
    });
}

void ls_get_vendors_safely(handle_t, ls_get_vendors_safely_op::args& a)
{
    list_vendors("ls_get_vendors_safely", a, [](ls_vendor_record& v) { v.opaque = 0; });
}

void ls_delete_vendor(handle_t h, ls_delete_vendor_op::args& a)
{
    run_change(h, "ls_delete_vendor", a.status, [&] { delete_vendor_record(a.vendor, a.status); });
}

void ls_rename_vendor(handle_t h, ls_rename_vendor_op::args& a)
{
    if (!fits_name_field(a.name)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_rename_vendor", a.status,
               [&] { rename_vendor_record(a.vendor, a.name, a.status); });
}

void ls_get_vendor_by_name(handle_t, ls_get_vendor_by_name_op::args& a)
{
    serve_vendor_by_name(a.name, a.vendor, a.status);
}

void ls_get_vendor_by_name_safely(handle_t, ls_get_vendor_by_name_safely_op::args& a)
{
    // Only the safely form writes an entering line, under the plain form's name; neither form runs
    // under run_manager.
    trace_remote_entering("ls_get_vendor_by_name");
    serve_vendor_by_name(a.name, a.vendor, a.status);
    // Cleared even when the lookup failed.
    a.vendor.opaque = 0;
}

}  // namespace tally
