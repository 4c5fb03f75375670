#include "admin/vendors.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "admin/forms.h"
#include "admin/protection.h"
#include "base/byteorder.h"
#include "base/record_codec.h"
#include "grant/manager.h"
#include "grant/tables.h"
#include "keys/license_key.h"
#include "lb/registrations.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "licdb/vendor_keys.h"
#include "log/log.h"

namespace tally {

namespace {

// Runs a change under the common frame once the caller is known to be allowed.
template <class Body>
void run_change(handle_t h, const char* name, status_t& status, Body&& body)
{
    status = status_ok;
    if (!admin_caller_allowed(h, name, status)) return;
    run_manager(name, status, body);
}

// A vendor with a public key carries the key's mark in its opaque field; one without has 0.
void add_vendor_record(const uuid_t& vendor_id, const char* name, std::uint32_t opaque,
                       const std::optional<vendor_public_key>& key, status_t& status)
{
    v_hdr_t vendor;
    vendor.vendor_id = vendor_id;
    std::strncpy(vendor.vendor_name, name, sizeof vendor.vendor_name - 1);
    wire_store<std::uint32_t>(vendor.opaque, opaque, false);
    if (key) {
        wire_store<std::uint32_t>(vendor.opaque, vendor_key_mark(*key), false);
        add_keyed_vendor(vendor, *key, status);
    } else {
        add_vendor(vendor, status);
    }
    if (status != status_ok) return;
    status = register_vendor(db_hdr().db_id, vendor_id, name);
    update_vnd_info();
    log_db_change("", db_vendor_added, name);
}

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
    if (std::uint64_t(a.last) + 1 > ls_vendor_records_max) pfm__signal(kva_invalid_bound);
    const int capacity = int(a.last + 1);
    a.vendors.elems.assign(std::size_t(capacity), {});
    a.vendors.max = std::uint16_t(capacity);
    a.count = a.remaining = 0;
    run_manager(name, a.status, [&] {
        std::vector<v_hdr_t> headers(static_cast<std::size_t>(capacity));
        int remaining = 0;
        const int start = int(std::min<std::uint32_t>(a.start, std::uint32_t(INT32_MAX)));
        const int count = get_all_vendors(headers.data(), capacity, start, remaining);
        for (int i = 0; i < count; ++i) {
            a.vendors.elems[std::size_t(i)] = vendor_form(headers[std::size_t(i)]);
            adjust(a.vendors.elems[std::size_t(i)]);
        }
        a.count = std::uint32_t(count);
        a.remaining = std::uint32_t(std::max(remaining, 0));
    });
}

void vendor_by_name(const char* name, ls_vendor_record& out, status_t& status)
{
    status = status_ok;
    if (!fits_name_field(name)) {
        status = tlib_bad_parameter;
        return;
    }
    v_hdr_t header;
    status_t found = status_ok;
    status = pfm__catch([&] { get_vendor_by_name(name, header, found); });
    if (status == status_ok) status = found;
    if (status == status_ok) out = vendor_form(header);
}

}  // namespace

bool fits_name_field(const char* name)
{
    return std::strlen(name) <= sizeof(v_hdr_t{}.vendor_name) - 1;
}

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
    run_change(h, "ls_delete_vendor", a.status, [&] {
        v_hdr_t vendor;
        get_vendor(a.vendor, vendor, a.status);
        if (a.status != status_ok) return;
        delete_vendor(a.vendor, a.status);
        if (a.status != status_ok) return;
        forget_vendor_key(a.vendor);
        unregister_vendor(a.vendor);
        log_db_change("", db_vendor_deleted, vendor.vendor_name);
    });
}

void ls_rename_vendor(handle_t h, ls_rename_vendor_op::args& a)
{
    if (!fits_name_field(a.name)) {
        a.status = tlib_bad_parameter;
        return;
    }
    run_change(h, "ls_rename_vendor", a.status, [&] {
        v_hdr_t vendor;
        get_vendor(a.vendor, vendor, a.status);
        if (a.status != status_ok) return;
        char old_name[sizeof vendor.vendor_name];
        std::memcpy(old_name, vendor.vendor_name, sizeof old_name);
        set_text(vendor.vendor_name, a.name);
        put_vendor(vendor, a.status);
        if (a.status != status_ok) return;
        unregister_vendor(a.vendor);
        a.status = register_vendor(db_hdr().db_id, a.vendor, a.name);
        update_vnd_cache(a.vendor, a.name);
        log_db_change(vendor.vendor_name, db_vendor_renamed, old_name);
    });
}

void ls_get_vendor_by_name(handle_t, ls_get_vendor_by_name_op::args& a)
{
    vendor_by_name(a.name, a.vendor, a.status);
}

void ls_get_vendor_by_name_safely(handle_t, ls_get_vendor_by_name_safely_op::args& a)
{
    trace_remote_entering("ls_get_vendor_by_name");
    vendor_by_name(a.name, a.vendor, a.status);
    a.vendor.opaque = 0;
}

}  // namespace tally
