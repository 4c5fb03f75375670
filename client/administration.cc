// Administration: the vendors and license records of a server, license keys, copies of a
// vendor to another server, and the server's locking id and user file.
#include <string>

#include "client/binding.h"
#include "idl/product_attributes.h"

using namespace tally;
using namespace tally::client_detail;

namespace {

// A listing of vendors asks for this many at once: the array could carry 512 headers, but a
// reply of 64 (4.6 KB) stays a few fragments, and a long list comes in a few more calls.
constexpr std::size_t vendors_per_reply = 64;

}  // namespace

// --- administration --------------------------------------------------------------------------

tally_status tally_vendors(tally_server* server, tally_vendor* vendors, size_t capacity,
                           size_t* count, int* more)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        // vendors may be null only when capacity is 0.
        if ((!vendors && capacity) || !count || !more) return tlib_bad_parameter;
        *count = 0;
        *more = 0;
        ls_get_vendors_safely_op::args a;
        // Each round asks for at most 64 vendors, starting at the count so far; with capacity 100,
        // the first round asks for 64 from 0, the second for 36 from 64.
        while (*count < capacity) {
            const std::size_t room = std::min(capacity - *count, vendors_per_reply);
            a.vendors.max = std::uint16_t(room);
            a.vendors.elems.clear();
            // max is the size of the header array and last its final index, so room headers are
            // asked for.
            a.last = std::uint32_t(room - 1);
            a.start = std::uint32_t(*count);
            remote<ls_get_vendors_safely_op, ls_cmds_v0>(*server, a);
            if (a.status != status_ok) return a.status;
            const std::size_t got = a.count;
            // The reply carries last + 1 headers of which the first `count` are filled; a
            // reply of none with more to come would page for ever.
            if (got > room || got > a.vendors.elems.size() || (got == 0 && a.remaining != 0))
                return rpc_proto_error;
            // Records are written after those already taken, each reset first so that fields this
            // loop does not set are zero.
            for (std::size_t i = 0; i < got; ++i) {
                const ls_vendor_record& from = a.vendors.elems[i];
                tally_vendor& to = vendors[*count + i];
                to = tally_vendor{};
                to.id = from_uuid(from.vendor_id);
                take_text(to.name, from.vendor_name);
                to.records = from.num_products;
            }
            *count += got;
            // The server reports nothing left, so *more stays 0; when the loop ends because
            // capacity is filled, *more becomes 1.
            if (a.remaining == 0) return status_ok;
        }
        *more = 1;
        return status_ok;
    });
}

tally_status tally_add_vendor(tally_server* server, const tally_uuid* vendor, const char* name)
{
    // The same request as the keyed form, with no public key.
    return tally_add_keyed_vendor(server, vendor, name, nullptr);
}

tally_status tally_add_keyed_vendor(tally_server* server, const tally_uuid* vendor,
                                    const char* name, const char* public_key)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_add_vendor_safely_op::args a;
        // The server judges the key's text; the library passes it on when it fits.
        if (!vendor || !put_name(a.name, name) || !put_text(a.opaque, public_key))
            return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        // A nil vendor id is refused before any call goes out.
        if (uuid::equal(a.vendor, uuid::nil)) return tlib_bad_vendor_id;
        remote<ls_add_vendor_safely_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_rename_vendor(tally_server* server, const tally_uuid* vendor,
                                 const char* new_name)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_rename_vendor_op::args a;
        if (!vendor || !put_name(a.name, new_name)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_rename_vendor_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_delete_vendor(tally_server* server, const tally_uuid* vendor)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor) return tlib_bad_parameter;
        ls_delete_vendor_op::args a;
        a.vendor = to_uuid(*vendor);
        remote<ls_delete_vendor_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

namespace {

// A field of a caller's record: terminated within it.
template <std::size_t N>
bool terminated(const char (&field)[N])
{
    // strnlen below N means a terminator lies inside the array; a field full to its end fails.
    return strnlen(field, N) < N;
}

// The attributes text of a record the caller asks to add, or false when the record cannot
// be one.
bool product_attributes_text(const tally_product& r, std::string& text)
{
    // Only the three license types are accepted, the license count must not be negative, and the
    // annotation must be terminated; the fields then go through ls_product_attributes into its
    // text form.
    if (r.type != TALLY_CONCURRENT && r.type != TALLY_USE_ONCE && r.type != TALLY_COMPOUND)
        return false;
    if (r.licenses < 0 || !terminated(r.annotation)) return false;
    ls_product_attributes attributes;
    attributes.prod_id = r.product;
    attributes.num_lics = r.licenses;
    attributes.lic_type = r.type;
    attributes.start_date = r.start_date;
    attributes.exp_date = r.expiry_date;
    attributes.time_stamp = r.time_stamp;
    attributes.annotation = r.annotation;
    text = format_product_attributes(attributes);
    return true;
}

}  // namespace

tally_status tally_add_product(tally_server* server, const tally_uuid* vendor,
                               const tally_product* record, tally_product* stored)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        // Name and version are fixed arrays, and they are read as strings only once a terminator
        // is found in each.
        if (!vendor || !record || !stored || !terminated(record->name) ||
            !terminated(record->version))
            return tlib_bad_parameter;
        ls_add_product_safely_op::args a;
        std::string attributes;
        // Any field that does not fit into the request fails the call before anything is sent.
        if (!put_name(a.name, record->name) || !put_text(a.version, record->version) ||
            !product_attributes_text(*record, attributes) ||
            !put_text(a.attributes, attributes.c_str()))
            return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_add_product_safely_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *stored = take_product(a.product);
        return status_ok;
    });
}

tally_status tally_install_license_key(tally_server* server, const char* key,
                                       tally_product* installed)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_add_product_safely_op::args a;
        // A key travels alone: the server takes everything else from it.
        if (!key || !*key || !installed || !put_text(a.signature, key)) return tlib_bad_parameter;
        // The signature field carries the key, and the vendor is left nil.
        a.vendor = uuid::nil;
        remote<ls_add_product_safely_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *installed = take_product(a.product);
        return status_ok;
    });
}

tally_status tally_rename_product(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                  const char* new_name)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_rename_product_op::args a;
        if (!vendor || !put_name(a.name, new_name)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        remote<ls_rename_product_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_delete_product(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                  uint32_t time_stamp)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor) return tlib_bad_parameter;
        ls_delete_product_op::args a;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        a.time_stamp = time_stamp;
        remote<ls_delete_product_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_product_by_name(tally_server* server, const tally_uuid* vendor, const char* name,
                                   tally_product* record)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_get_product_by_name2_op::args a;
        if (!vendor || !record || !put_name(a.name, name)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_get_product_by_name2_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *record = take_product(a.product);
        return status_ok;
    });
}

tally_status tally_copy_vendor(tally_server* server, const char* vendor_name, const char* host)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_copy_vendor_op::args a;
        // The host must be non-empty before it is put into the request.
        if (!put_name(a.vendor_name, vendor_name) || !host || !*host || !put_text(a.host, host))
            return tlib_bad_parameter;
        remote<ls_copy_vendor_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_server_locking_id(tally_server* server, tally_locking_id* id)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!id) return tlib_bad_parameter;
        ls_get_server_locking_op::args a;
        remote<ls_get_server_locking_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        id->kind = a.id_kind;
        std::memcpy(id->bytes, a.locking, sizeof id->bytes);
        return status_ok;
    });
}

tally_status tally_check_user_file(tally_server* server, int* valid, char* message, size_t size)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!valid || (!message && size)) return tlib_bad_parameter;
        ls_parse_user_file_op::args a;
        remote<ls_parse_user_file_op, ls_cmds_v0>(*server, a);
        constexpr std::uint32_t file_valid = 255, file_invalid = 0;
        // Only 255 (valid) and 0 (invalid) are answers; any other value leaves *valid untouched
        // and fails the call.
        if (a.result != file_valid && a.result != file_invalid) return rpc_proto_error;
        *valid = a.result == file_valid;
        // Size 0 writes nothing; otherwise at most size - 1 bytes are copied and a terminator
        // follows, so a 25-byte message into size 10 keeps 9 bytes.
        if (size) {
            const std::size_t n = std::min(a.message.size(), size - 1);
            std::memcpy(message, a.message.data(), n);
            message[n] = '\0';
        }
        return status_ok;
    });
}
