/*
 * Keeps the process-wide vendor and product records that license operations work on, building each
 * one from the license database the first time it is asked for. get_vnd_info and get_prod_info
 * first look in the index maps and otherwise call make_vnd_info or make_prod_info, which store the
 * record in an owning vector and index a raw pointer to it. lookup_product chains the two lookups
 * and logs a refusal when either fails. get_hash_table serves rule tables from the vendor's cache
 * and calls load_rules when the user file is newer than the cached table. init_vnd_info and
 * vnd_info::reset both empty the one shared vnd_tables instance.
 */
#include "grant/tables.h"

#include <algorithm>

#include "base/settings.h"
#include "grant/cur_info.h"
#include "grant/request.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

using vendor_key = std::array<std::uint8_t, 16>;

// The vector owns the records, so each record keeps its heap address as the vector grows. by_id
// maps the 16 raw bytes of a vendor uuid to the record.
struct vnd_tables {
    std::vector<std::unique_ptr<vnd_info_t>> tab;  // vnd_info_tab, in order of first use
    std::map<vendor_key, vnd_info_t*> by_id;
};
// The only instance, shared by every function in this file.
vnd_tables tables;

// A table routine's trace line and timing.
struct table_trace {
    // The constructor writes the entry trace line; the timer lives as long as the object, which
    // each caller keeps until the routine returns.
    explicit table_trace(const char* name) { trace_entering(name); }
    perf_timer timer;
};

std::uint32_t opaque_value(const v_hdr_t& v)
{
    // Packs the first four opaque bytes big-endian; for example, bytes 01 02 03 04 give
    // 0x01020304.
    return std::uint32_t(v.opaque[0]) << 24 | std::uint32_t(v.opaque[1]) << 16 |
           std::uint32_t(v.opaque[2]) << 8 | v.opaque[3];
}

vnd_info_t* make_vnd_info(const v_hdr_t& v)
{
    // Nothing here checks for an existing record: the only caller, get_vnd_info, gets here only
    // after find_vnd_info has missed.
    auto record = std::make_unique<vnd_info_t>();
    record->vendor_id = v.vendor_id;
    set_text(record->vendor_name, v.vendor_name);
    record->opaque = opaque_value(v);
    // The raw pointer is taken before the move, and it stays valid afterwards because only the
    // unique_ptr moves, not the record.
    vnd_info_t* p = record.get();
    tables.tab.push_back(std::move(record));
    tables.by_id[uuid::bytes(v.vendor_id)] = p;
    return p;
}

// The status of a version lookup that found no records.
status_t version_lookup_failure(std::uint8_t id_known)
{
    // A nonzero id_known means the product id exists, but only with other versions.
    return id_known ? ls_version_not_found : ls_license_not_found;
}

prod_grant_t* make_prod_info(vnd_info_t& vendor, std::uint32_t prod_id, status_t& status)
{
    auto record = std::make_unique<prod_grant_t>();
    record->prod_id = prod_id;
    // When get_cur_info fails, the record is freed when `record` goes out of scope and nothing is
    // filed, so the next lookup tries again.
    record->cur_list = &get_cur_info(vendor.vendor_id, prod_id, status);
    if (status != status_ok) return nullptr;
    prod_grant_t* p = record.get();
    vendor.prods.push_back(std::move(record));
    vendor.prod_by_id[prod_id] = p;
    return p;
}

// The product's name: that of its first record, or "" when it has none.
std::string product_name(const uuid_t& vendor_id, std::uint32_t prod_id)
{
    prod_info_t first;
    int more;
    status_t st;
    // Asks for at most one record; a result other than exactly 1 gives "".
    if (get_products(vendor_id, prod_id, &first, 1, 0, more, st) != 1) return "";
    // strnlen keeps the copy inside the array when the name fills it with no terminator.
    return std::string(first.prod_name, strnlen(first.prod_name, sizeof first.prod_name));
}

// Equal times count as fresh, so a file rewritten within the same timestamp is not reloaded.
bool fresh(const rule_slot& slot, time_stamp_t file_time) { return slot.load_time >= file_time; }

// Loads the table of the first rule for the product (or all the vendor's products) and files
// it in the vendor's cache, in place of the stale one.
rule_table_ptr load_rules(vnd_info_t& vendor, const std::string& name, time_stamp_t file_time)
{
    bool all_products = false;
    // The braced initializers are evaluated left to right, so read_user_file has set all_products
    // before the second initializer reads it.
    rule_slot slot{read_user_file(settings().uf_name, vendor.vendor_name, name, all_products),
                   all_products ? std::string() : name, file_time};
    // The table pointer is copied before the slot is moved into the cache.
    rule_table_ptr table = slot.table;
    if (all_products) {
        // A vendor-wide table replaces every per-product one.
        vendor.prod_rules.clear();
        vendor.vendor_rules = std::move(slot);
    } else {
        // When the cache moves from a vendor-wide table to per-product ones, every per-product
        // table is dropped as well, and each is reloaded when next asked for.
        if (vendor.vendor_rules) {
            vendor.vendor_rules.reset();
            vendor.prod_rules.clear();
        }
        vendor.prod_rules[name] = std::move(slot);
    }
    return table;
}

}  // namespace

void init_vnd_info()
{
    table_trace trace("init_vnd_info");
    tables.tab.clear();
    tables.by_id.clear();
    load_cur_info();
    check_user_file(settings().uf_name);
    // Records the time of the start-up check in the shared user-file state.
    uf_state().uf_check_time = tly_time_stamp();
}

vnd_info_t* find_vnd_info(const uuid_t& vendor_id)
{
    // The map is keyed by raw bytes, so the uuid is converted the same way make_vnd_info converts
    // it.
    auto it = tables.by_id.find(uuid::bytes(vendor_id));
    return it == tables.by_id.end() ? nullptr : it->second;
}

prod_grant_t* find_prod_info(const uuid_t& vendor_id, std::uint32_t prod_id)
{
    vnd_info_t* v = find_vnd_info(vendor_id);
    if (!v) return nullptr;
    auto it = v->prod_by_id.find(prod_id);
    return it == v->prod_by_id.end() ? nullptr : it->second;
}

const char* vendor_name_for_log(const uuid_t& vendor_id)
{
    if (const vnd_info_t* v = find_vnd_info(vendor_id)) return v->vendor_name;
    // The header is static so that the returned name stays valid after return; any later call that
    // reaches this line overwrites it.
    static v_hdr_t header;
    status_t st;
    get_vendor(vendor_id, header, st);
    return st == status_ok ? header.vendor_name : "";
}

vnd_info_t* get_vnd_info(const uuid_t& vendor_id, std::uint32_t& opaque, status_t& status)
{
    table_trace trace("get_vnd_info");
    // Set first, so that a vendor found in the map returns ok.
    status = status_ok;
    vnd_info_t* v = find_vnd_info(vendor_id);
    if (!v) {
        v_hdr_t header;
        get_vendor(vendor_id, header, status);
        if (status != status_ok) return nullptr;
        // A record is made only when the database returned the vendor; on failure nothing is
        // added.
        v = make_vnd_info(header);
    }
    opaque = v->opaque;
    return v;
}

prod_grant_t* get_prod_info(vnd_info_t& vendor, std::uint32_t prod_id, const char* version,
                            status_t& status)
{
    table_trace trace("get_prod_info");
    status = status_ok;
    const version_text v = version_key(version);
    prod_records records;
    std::uint8_t id_known = 0;
    // Fills `records` with the requested version's records and sets id_known.
    const int count = get_productsr(vendor.vendor_id, prod_id, v.data(), records, id_known, status);
    if (status != status_ok) return nullptr;
    // Example: a product with only 1.0 records, asked for 2.0, gives a count of 0 with id_known
    // set, so the status is ls_version_not_found.
    if (count == 0) {
        status = version_lookup_failure(id_known);
        return nullptr;
    }
    auto it = vendor.prod_by_id.find(prod_id);
    prod_grant_t* pg =
        it != vendor.prod_by_id.end() ? it->second : make_prod_info(vendor, prod_id, status);
    if (!pg) return nullptr;
    // Replaces the previous lookup's records, so the record always holds the version named last.
    pg->records = std::move(records);
    return pg;
}

request_ident unknown_request(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version)
{
    request_ident who;
    who.vendor_name = vendor_name_for_log(vendor_id);
    who.prod_id = prod_id;
    who.version = version;
    // Applied after the vendor name and version are set.
    who.set_unknown_identity();
    return who;
}

product_ref lookup_product(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                           request_ident& who, status_t& status)
{
    std::uint32_t opaque;
    // When this fails, get_vnd_info has already set the status, which is logged below.
    vnd_info_t* vendor = get_vnd_info(vendor_id, opaque, status);
    if (vendor) {
        who.vendor_name = vendor->vendor_name;
        if (prod_grant_t* product = get_prod_info(*vendor, prod_id, version, status)) {
            // `records` is not empty here, because get_prod_info fails on a count of 0.
            who.set_prod_name(product->records->front().prod_name);
            return {vendor, product};
        }
    }
    // `who` carries the vendor's name whenever the vendor was found, even when the product lookup
    // failed.
    log_refusal(who, status);
    return {};
}

rule_table_ptr get_hash_table(vnd_info_t& vendor, std::uint32_t prod_id, const char* prod_name)
{
    table_trace trace("get_hash_table");
    // A non-empty name from the caller spares a database read; a null or empty one is read with
    // product_name.
    const std::string name = prod_name && prod_name[0] != '\0'
                                 ? std::string(prod_name)
                                 : product_name(vendor.vendor_id, prod_id);
    // The file's current time, which is compared against each cached table's load_time.
    const time_stamp_t file_time = recheck_user_file(settings().uf_name);
    // A cached vendor-wide table takes precedence over any per-product entry; when it is stale,
    // load_rules reloads for this product's name and may swap it for a per-product table.
    if (vendor.vendor_rules) {
        if (fresh(*vendor.vendor_rules, file_time)) return vendor.vendor_rules->table;
        return load_rules(vendor, name, file_time);
    }
    auto it = vendor.prod_rules.find(name);
    // A missing entry and a stale one both lead to a reload.
    if (it != vendor.prod_rules.end() && fresh(it->second, file_time)) return it->second.table;
    return load_rules(vendor, name, file_time);
}

const std::vector<std::unique_ptr<vnd_info_t>>& vnd_info_tab() { return tables.tab; }

// Clears the same tables as init_vnd_info together with the live-grant state, but does not load
// anything or check the user file.
void vnd_info::reset()
{
    tables.tab.clear();
    tables.by_id.clear();
    cur_info::reset();
}

}  // namespace tally
