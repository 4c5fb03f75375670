#include "admin/copy_vendor.h"

#include <cstring>
#include <vector>

#include "admin/license_keys.h"
#include "base/faults.h"
#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/product_attributes.h"
#include "lb/server_names.h"
#include "licdb/products.h"
#include "rpc/handle.h"

namespace tally {

namespace {

constexpr int batch = 32;

// A call to the other server: what its runtime says in a fault becomes the result; an
// operation it does not know means a server of another release.
template <class Interface, class Op>
status_t remote(handle_t h, typename Op::args& a)
{
    const status_t fault = pfm::catch_faults([&] { Interface::template call<Op>(h, a); });
    if (fault == status_ok) return a.status;
    if ((fault & 0x7FFF0000u) == 0x00120000u) pfm::signal(fault);  // the fault manager's own
    return fault == rpc_op_rng_error ? ls_wrong_server_version : fault;
}

std::vector<prod_info_t> records_of(const uuid_t& vendor, status_t& status)
{
    std::vector<prod_info_t> all, page(batch);
    for (int start = 0;;) {
        int remaining = 0;
        const int n = get_all_products(vendor, page.data(), batch, start, remaining, status);
        if (status != status_ok || n <= 0) return all;
        all.insert(all.end(), page.begin(), page.begin() + n);
        start += n;
    }
}

status_t add_record(handle_t h, const uuid_t& vendor, const prod_info_t& r)
{
    ls_add_product_safely_op::args a;
    a.vendor = vendor;
    std::memcpy(a.name, r.prod_name, std::min(sizeof a.name - 1, sizeof r.prod_name));
    std::memcpy(a.version, r.version, std::min(sizeof a.version - 1, sizeof r.version));
    ls_product_attributes attributes;
    attributes.prod_id = r.prod_id;
    attributes.num_lics = r.num_lics;
    attributes.lic_type = r.lic_type;
    attributes.start_date = r.start_date;
    attributes.exp_date = r.exp_date;
    attributes.time_stamp = r.time_stamp;
    attributes.annotation.assign(r.annotation, strnlen(r.annotation, sizeof r.annotation));
    const std::string text = format_product_attributes(attributes);
    if (text.size() >= sizeof a.attributes) return tlib_bad_parameter;
    std::memcpy(a.attributes, text.c_str(), text.size() + 1);
    return remote<ls_cmds_v0, ls_add_product_safely_op>(h, a);
}

status_t copy_to(handle_t h, const v_hdr_t& vendor, const std::vector<prod_info_t>& records)
{
    // Is it there, and does it speak our release?
    ls_get_server_locking_op::args locking;
    if (const status_t st = remote<ls_cmds_v0, ls_get_server_locking_op>(h, locking);
        st != status_ok)
        return st;
    ls_add_vendor_safely_op::args add;
    add.vendor = vendor.vendor_id;
    std::memcpy(add.name, vendor.vendor_name,
                std::min(sizeof add.name - 1, sizeof vendor.vendor_name));
    // The vendor's public key goes with it.
    const stored_public_key* key = key_of_vendor(vendor);
    if (key) set_text(add.opaque, format_public_key(*key).c_str());
    if (const status_t st = remote<ls_cmds_v0, ls_add_vendor_safely_op>(h, add); st != status_ok)
        return st;
    // A keyed vendor's records came from license keys, most of them locked to this server:
    // the other server takes that vendor's products only from keys of its own.
    if (key) return status_ok;
    for (const prod_info_t& r : records)
        if (const status_t st = add_record(h, vendor.vendor_id, r); st != status_ok) return st;
    return status_ok;
}

}  // namespace

status_t copy_vendor_to(const server_address& target, const char* vendor_name)
{
    status_t st;
    v_hdr_t vendor;
    get_vendor_by_name(vendor_name, vendor, st);
    if (st != status_ok) return ls_no_such_vendor;
    const std::vector<prod_info_t> records = records_of(vendor.vendor_id, st);
    if (st != status_ok) return st;
    handle_t h = rpc::bind(uuid::nil, target.addr, target.length, st);
    if (!h) return st;
    st = copy_to(h, vendor, records);
    status_t ignored;
    rpc::free_handle(h, ignored);
    return st;
}

status_t copy_vendor_to_host(const char* host, const char* vendor_name)
{
    server_address target;
    if (!get_node_address(host, target)) return ls_server_not_found;
    return copy_vendor_to(target, vendor_name);
}

}  // namespace tally
