// Vendor and product records: lookups served from the caches, single records written in
// place, additions and removals written as a new file.
#include "licdb/products.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "base/settings.h"
#include "licdb/caches.h"
#include "licdb/licdb.h"
#include "licdb/state.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

int db() { return lstate().db; }

std::uint64_t header_offset(const vnd_cache_t& v) { return v.prod_offset - v_hdr_t::size; }

std::uint64_t record_offset(const vnd_cache_t& v, std::int64_t position)
{
    return v.prod_offset + std::uint64_t(position) * prod_info_t::size;
}

bool same_version(const prod_info_t& a, const char* version)
{
    return std::strncmp(a.version, version, sizeof a.version) == 0;
}

// The cached vendor, its header copied.
vnd_cache_t* get_vendor_int(const uuid_t& vendor_id, v_hdr_t& vendor, status_t& status)
{
    status = status_ok;
    vnd_cache_t* v = find_vendor(vendor_id);
    if (!v) {
        status = ls_no_such_vendor;
        return nullptr;
    }
    vendor = v->hdr;
    return v;
}

// Where the record is stored, by its rec_index: none (ls_no_such_product) for an index outside
// the vendor's block, which would name another vendor's record.
std::optional<std::uint64_t> stored_record(const uuid_t& vendor_id, const prod_info_t& record,
                                           status_t& status)
{
    v_hdr_t v;
    const vnd_cache_t* cached = get_vendor_int(vendor_id, v, status);
    if (!cached) return std::nullopt;
    if (record.rec_index < 1 || record.rec_index > v.num_products) {
        status = ls_no_such_product;
        return std::nullopt;
    }
    return record_offset(*cached, record.rec_index - 1);
}

// --- structural changes ------------------------------------------------------------------

// A structural change being written: the new file's header is written first, then the old
// file is read and the new one written from the first vendor block on.
struct rewrite {
    db_update update;
    db_reader in{update.old(), db_header::size};
    db_writer out{db(), db_header::size};

    explicit rewrite(const db_header& header) { write_record_at(db(), 0, header); }

    // Copies the rest of the old file, commits and rebuilds the caches.
    void finish(const db_header& header)
    {
        copy_file(in, out);
        update.commit(header);
        init_caches();
    }
};

// Copies vendor blocks from the old file until the block of vendor_id, whose header is left
// in vendor with the old file read up to its first record.  False when no block has that id.
bool copy_blocks_until(rewrite& rw, const uuid_t& vendor_id, v_hdr_t& vendor)
{
    for (int k = 0; k < lstate().header.num_vendors; ++k) {
        rw.in.read(vendor);
        if (vendor.vendor_id == vendor_id) return true;
        rw.out.write(vendor);
        write_all_products_int(rw.in, rw.out, vendor);
    }
    return false;
}

// The block of one vendor being rewritten with a changed record count.
struct block_rewrite {
    v_hdr_t old;       // as in the old file, which is read up to the first record
    v_hdr_t changed;   // as written to the new file
    std::uint64_t at;  // where it was written
};

// Copies the blocks before the vendor's and writes the vendor's header with its record count
// changed by delta.  False when no block has that id.
bool rewrite_to_vendor(rewrite& rw, const uuid_t& vendor_id, int delta, block_rewrite& block)
{
    if (!copy_blocks_until(rw, vendor_id, block.old)) return false;
    block.at = rw.out.at;
    block.changed = block.old;
    block.changed.num_products += delta;
    rw.out.write(block.changed);
    return true;
}

// Rewrites the vendor header of the block once its counters are final.
void rewrite_vendor(const block_rewrite& block) { write_record_at(db(), block.at, block.changed); }

// The record counters of a vendor change by one id of the record's type.
void count_id(v_hdr_t& vendor, std::uint32_t lic_type, int by)
{
    if (lic_type == lic_concurrent && vendor.num_ca_pids + by >= 0) vendor.num_ca_pids += by;
    if (lic_type == lic_type4 && vendor.num_t4_pids + by >= 0)
        vendor.num_t4_pids = std::uint16_t(vendor.num_t4_pids + by);
}

}  // namespace

// --- vendors -------------------------------------------------------------------------------

void get_vendor(const uuid_t& vendor_id, v_hdr_t& vendor, status_t& status)
{
    get_vendor_int(vendor_id, vendor, status);
}

void put_vendor(const v_hdr_t& vendor, status_t& status)
{
    status = status_ok;
    const int index = vendor.vendor_index;
    if (index < 0 || index >= lstate().header.num_vendors) {
        status = ls_no_such_vendor;
        return;
    }
    const std::uint64_t at = header_offset(vendor_cache()[std::size_t(index)]);
    v_hdr_t stored;
    must_read_at(db(), at, stored);
    if (stored.vendor_id != vendor.vendor_id) {
        status = ls_no_such_vendor;
        return;
    }
    in_place_write write;
    write_record_at(db(), at, vendor);
    write.finish();
}

void update_vnd_cache(const uuid_t& vendor_id, const char* name)
{
    if (vnd_cache_t* v = find_vendor(vendor_id)) set_text(v->hdr.vendor_name, name);
}

void add_vendor(const v_hdr_t& vendor, status_t& status)
{
    status = status_ok;
    db_header header = lstate().header;
    ++header.num_vendors;
    rewrite rw(header);
    v_hdr_t existing;
    if (copy_blocks_until(rw, vendor.vendor_id, existing)) {
        status = ls_duplicate_vendor_id;
        return;
    }
    v_hdr_t added;
    added.vendor_id = vendor.vendor_id;
    added.vendor_index = lstate().header.num_vendors;
    std::memcpy(added.opaque, vendor.opaque, sizeof added.opaque);
    std::memcpy(added.vendor_name, vendor.vendor_name, sizeof added.vendor_name);
    rw.out.write(added);
    rw.finish(header);
}

void delete_vendor(const uuid_t& vendor_id, status_t& status)
{
    status = status_ok;
    if (vendor_id == tally_vid()) {
        status = ls_test_vendor_undeletable;
        return;
    }
    const int count = lstate().header.num_vendors;
    if (count <= 0) {
        status = ls_database_corrupt;
        return;
    }
    db_header header = lstate().header;
    --header.num_vendors;
    rewrite rw(header);
    bool matched = false;
    int index = 0;
    for (int k = 0; k < count; ++k) {
        v_hdr_t v;
        rw.in.read(v);
        if (v.vendor_id == vendor_id) {
            if (v.num_products != 0) {
                status = ls_vendor_has_products;
                return;
            }
            matched = true;
            continue;
        }
        v.vendor_index = index++;
        rw.out.write(v);
        write_all_products_int(rw.in, rw.out, v);
    }
    if (!matched) {
        status = ls_no_such_vendor;
        return;
    }
    rw.finish(header);
}

void get_vendor_by_name(const char* name, v_hdr_t& vendor, status_t& status)
{
    status = status_ok;
    for (const vnd_cache_t& v : vendor_cache()) {
        v_hdr_t stored;
        must_read_at(db(), header_offset(v), stored);
        if (text_equal(stored.vendor_name, name)) {
            vendor = stored;
            return;
        }
    }
    status = ls_no_such_vendor;
}

int get_all_vendors(v_hdr_t* vendors, int max, int start, int& remaining)
{
    remaining = 0;
    const int count = lstate().header.num_vendors;
    // start comes from remote callers: beyond the vendors there is nothing to return.
    if (count <= 0 || start < 0 || start >= count) return 0;
    const int end = int(std::min<std::int64_t>(std::int64_t(start) + std::max(max, 0), count));
    for (int k = start; k < end; ++k)
        must_read_at(db(), header_offset(vendor_cache()[std::size_t(k)]), vendors[k - start]);
    remaining = count - end;
    return end - start;
}

// --- products ------------------------------------------------------------------------------

int get_products(const uuid_t& vendor_id, std::uint32_t prod_id, prod_info_t* records, int max,
                 int skip, int& more, status_t& status)
{
    more = 0;
    v_hdr_t v;
    const vnd_cache_t* cached = get_vendor_int(vendor_id, v, status);
    if (!cached) return 0;
    write_product_counts();
    db_reader in(db(), cached->prod_offset);
    int visited = 0, stored = 0;
    bool in_run = false;
    prod_info_t r;
    while (visited < v.num_products && stored < max) {
        in.read(r);
        ++visited;
        if (r.prod_id != prod_id) {
            if (in_run) break;
            continue;
        }
        if (!in_run) {
            in_run = true;
            if (skip > 0) {
                const int pass = std::min(skip - 1, v.num_products - visited);
                in.skip(std::uint64_t(pass) * prod_info_t::size);
                visited += pass;
                continue;
            }
        }
        records[stored++] = r;
    }
    if (max > 0 && stored == max && visited < v.num_products) {
        in.read(r);
        if (r.prod_id == prod_id) more = v.num_products - 1;
    }
    return stored;
}

int get_productsr(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                  prod_records& records, std::uint8_t& id_known, status_t& status)
{
    status = status_ok;
    records.reset();
    id_known = 0;
    vnd_cache_t* v = find_vendor(vendor_id);
    if (!v) {
        status = ls_no_such_vendor;
        return 0;
    }
    for (prod_group_t& g : v->groups) {
        if (g.prod_id != prod_id) continue;
        id_known = 255;
        if (std::strncmp(g.version, version, sizeof g.version) != 0) continue;
        records = load_group(g);
        return g.count;
    }
    return 0;
}

int get_all_products(const uuid_t& vendor_id, prod_info_t* records, int max, int start,
                     int& remaining, status_t& status)
{
    remaining = 0;
    v_hdr_t v;
    const vnd_cache_t* cached = get_vendor_int(vendor_id, v, status);
    if (!cached) return 0;
    // start comes from remote callers: before or beyond the records there is nothing.
    if (start < 0 || start > v.num_products) return 0;
    write_product_counts();
    db_reader in(db(), record_offset(*cached, start));
    int read = 0;
    while (read < max && start + read < v.num_products) in.read(records[read++]);
    remaining = v.num_products - start - read;
    return read;
}

void get_product_by_name(const uuid_t& vendor_id, const char* name, prod_info_t& record,
                         status_t& status)
{
    status = status_ok;
    record.lic_type = lic_not_found;
    const vnd_cache_t* v = find_vendor(vendor_id);
    if (!v) {
        status = ls_no_such_vendor;
        return;
    }
    write_product_counts();
    db_reader in(db(), header_offset(*v));
    v_hdr_t stored;
    in.read(stored);
    for (int j = 0; j < stored.num_products; ++j) {
        prod_info_t r;
        in.read(r);
        if (text_equal(r.prod_name, name)) {
            record = r;
            return;
        }
    }
    status = ls_no_such_product;
}

void put_product(const uuid_t& vendor_id, const prod_info_t& record, status_t& status)
{
    const std::optional<std::uint64_t> at = stored_record(vendor_id, record, status);
    if (!at) return;
    in_place_write write;
    write_record_at(db(), *at, record);
    write.finish();
}

void put_product_count(const uuid_t& vendor_id, const prod_info_t& record, status_t& status)
{
    const std::optional<std::uint64_t> at = stored_record(vendor_id, record, status);
    if (at) lstate().counts_due[*at] = record;
}

void write_product_counts()
{
    licdb_state& s = lstate();
    // The offsets name records of the live file, not of a file being built; inside another
    // write they wait for the next flush.
    if (s.counts_due.empty() || s.writes_open > 0 || s.update_in_progress) return;
    // Taken out first: the in-place write may flush, which must find nothing left to write.
    std::map<std::uint64_t, prod_info_t> due = std::exchange(s.counts_due, {});
    try {
        in_place_write write;
        for (const auto& [at, record] : due) write_record_at(db(), at, record);
        write.finish();
    } catch (...) {
        s.counts_due.merge(due);  // later counts of the same records stay
        throw;
    }
}

void add_product(const uuid_t& vendor_id, const prod_info_t& record, status_t& status)
{
    status = status_ok;
    rewrite rw(lstate().header);
    block_rewrite block;
    if (!rewrite_to_vendor(rw, vendor_id, 1, block)) {
        status = ls_no_such_vendor;
        return;
    }
    const v_hdr_t& v = block.old;

    prod_info_t added = record;
    if (added.lic_type == lic_concurrent) added.in_use = 0;
    bool same_id = false, same_ver = false, same_type = false, stopped = false;
    int index = 1, j = 0;
    prod_info_t r;
    // Records before the insertion point: the new record goes after the last one of its
    // version, or of its product id.
    for (; j < v.num_products; ++j) {
        rw.in.read(r);
        if (r.prod_id == added.prod_id) {
            same_id = true;
            if (same_version(r, added.version)) same_ver = true;
            if (std::strncmp(r.prod_name, added.prod_name, sizeof r.prod_name) != 0) {
                status = ls_product_exists_other_name;
                return;
            }
        }
        if ((same_id && r.prod_id != added.prod_id) ||
            (same_ver && !same_version(r, added.version))) {
            stopped = true;
            ++j;
            break;
        }
        if (same_id && r.lic_type == added.lic_type) {
            same_type = true;
            if (same_version(r, added.version) && r.time_stamp == added.time_stamp) {
                status = ls_duplicate_product;
                return;
            }
        }
        r.rec_index = index++;
        rw.out.write(r);
    }
    added.rec_index = index++;
    rw.out.write(added);
    if (stopped) {
        r.rec_index = index++;
        rw.out.write(r);
        for (; j < v.num_products; ++j) {
            rw.in.read(r);
            r.rec_index = index++;
            rw.out.write(r);
        }
    }
    if (!same_type) {
        count_id(block.changed, added.lic_type, 1);
        rewrite_vendor(block);
    }
    rw.finish(lstate().header);
}

void delete_product(const uuid_t& vendor_id, std::uint32_t prod_id, std::uint32_t time_stamp,
                    status_t& status)
{
    status = status_ok;
    rewrite rw(lstate().header);
    block_rewrite block;
    if (!rewrite_to_vendor(rw, vendor_id, -1, block)) {
        status = ls_no_such_vendor;
        return;
    }
    const v_hdr_t& v = block.old;
    if (v.num_products <= 0) {
        status = ls_no_such_product;
        return;
    }

    bool id_remains = false, found = false;
    prod_info_t r, dropped;
    int j = 0;
    while (j < v.num_products && !found) {
        rw.in.read(r);
        ++j;
        if (r.prod_id == prod_id && r.time_stamp == time_stamp) {
            found = true;
            dropped = r;
        } else {
            id_remains = id_remains || r.prod_id == prod_id;
            rw.out.write(r);
        }
    }
    if (!found) {
        status = ls_no_such_product;
        return;
    }
    // The records after it close the gap: the first takes the dropped record's position.
    for (; j < v.num_products; ++j) {
        rw.in.read(r);
        r.rec_index = j;
        rw.out.write(r);
        id_remains = id_remains || (r.prod_id == prod_id && r.lic_type == dropped.lic_type);
    }
    if (!id_remains) count_id(block.changed, dropped.lic_type, -1);
    rewrite_vendor(block);
    rw.finish(lstate().header);
}

void rename_product(const uuid_t& vendor_id, std::uint32_t prod_id, const char* new_name,
                    status_t& status)
{
    v_hdr_t v;
    vnd_cache_t* cached = get_vendor_int(vendor_id, v, status);
    if (!cached) return;
    // The records are rewritten whole as read: with their counts, which must be in the file.
    write_product_counts();
    std::optional<in_place_write> write;
    db_reader in(db(), cached->prod_offset);
    for (int j = 0; j < v.num_products; ++j) {
        const std::uint64_t at = in.at();
        prod_info_t r;
        in.read(r);
        if (r.prod_id != prod_id) {
            if (write) break;
            continue;
        }
        if (!write) write.emplace();
        set_text(r.prod_name, new_name);
        write_record_at(db(), at, r);
    }
    if (!write) {
        status = ls_no_such_product;
        return;
    }
    write->finish();
    for (prod_group_t& g : cached->groups) {
        if (g.prod_id != prod_id || !g.records) continue;
        for (prod_info_t& r : *g.records)
            if (r.prod_id == prod_id) set_text(r.prod_name, new_name);
    }
}

// --- the test vendor -------------------------------------------------------------------------

void test_product_annotation(prod_info_t& record)
{
    std::memset(record.annotation, 0, sizeof record.annotation);
    int n = std::snprintf(record.annotation, sizeof record.annotation, " %s; %x", tally_version,
                          unsigned(gethostid()));
    record.annot_len = std::uint16_t(std::clamp<int>(n, 0, sizeof record.annotation - 1));
}

prod_info_t test_product_record()
{
    prod_info_t p;
    set_text(p.prod_name, "Tally Test Product");
    set_text(p.version, "1.0");
    test_product_annotation(p);
    p.prod_id = 4;
    p.time_stamp = tly_time_stamp();
    p.start_date = 0;
    p.exp_date = 0x7FFFFFFF;
    p.lic_type = lic_concurrent;
    p.num_lics = 10000;
    p.opaque = 0xFF;
    return p;
}

void add_test_product()
{
    v_hdr_t vendor;
    vendor.vendor_id = test_vendor_id();
    set_text(vendor.vendor_name, "Marwick-Dunmore Tally Test");
    status_t st;
    add_vendor(vendor, st);
    add_product(test_vendor_id(), test_product_record(), st);
}

}  // namespace tally
