// Use-once licenses (type-2 records, whose num_lics is a stock of uses) and compound-license
// records (type 3), served straight from the vendor's records in the database.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/settings.h"
#include "licdb/caches.h"
#include "licdb/curdb.h"
#include "licdb/products.h"
#include "licdb/state.h"

namespace tally {

namespace {

bool is_of(const prod_info_t& r, std::uint32_t lic_type, std::uint32_t prod_id, const char* version)
{
    return r.lic_type == lic_type && r.prod_id == prod_id && text_equal(r.version, version);
}

// A use-once record of the product version and where it stands.
struct stock {
    std::uint64_t offset;
    prod_info_t record;
};

// Takes uses from one record, rewriting it in place; the write protocol starts with the
// first change.
void take_uses(stock& s, std::int32_t uses, std::optional<in_place_write>& write)
{
    if (uses == 0) return;
    s.record.num_lics -= uses;
    if (!write) write.emplace();
    write_record_at(lstate().db, s.offset, s.record);
}

}  // namespace

void get_useonce_license(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                         std::int32_t count, annotation_t& annotation, char (&prod_name)[32],
                         status_t& status)
{
    status = status_ok;
    annotation[0] = 0;
    prod_name[0] = 0;
    // A negative count would add uses to the stock.
    if (count < 0) {
        status = tlib_bad_parameter;
        return;
    }
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    db_reader in(lstate().db, find_vendor(vendor_id)->prod_offset);

    std::vector<stock> stocks;
    std::optional<in_place_write> write;
    bool done = false;
    std::int64_t available = 0;
    for (int j = 0; j < vendor.num_products && !done; ++j) {
        stock s{in.at(), {}};
        in.read(s.record);
        if (!is_of(s.record, lic_use_once, prod_id, version)) continue;
        if (!prod_name[0]) copy_text(prod_name, s.record.prod_name);
        if (s.record.num_lics >= count) {
            take_uses(s, count, write);
            copy_text(annotation, s.record.annotation);
            done = true;
        } else {
            // A record holding a negative number of uses holds none.
            available += std::max(s.record.num_lics, 0);
            stocks.push_back(s);
        }
    }
    // No record holds them all, but together they do: each gives what it has, in order.
    if (!done && !stocks.empty() && available >= count) {
        std::int32_t remainder = count;
        for (stock& s : stocks) {
            if (remainder == 0) break;
            if (s.record.num_lics <= 0) continue;
            const std::int32_t uses = std::min(s.record.num_lics, remainder);
            take_uses(s, uses, write);
            remainder -= uses;
            if (remainder == 0) copy_text(annotation, s.record.annotation);
        }
        done = true;
    }
    if (write) write->finish();
    if (!done) status = stocks.empty() ? ls_license_not_found : ls_not_enough_licenses;
}

void get_compound_license_info(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                               std::int32_t& position, prod_info_t& record, status_t& status)
{
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    if (position < 0 || position >= vendor.num_products) {
        status = ls_no_licenses_available;
        return;
    }
    db_reader in(lstate().db,
                 find_vendor(vendor_id)->prod_offset + std::uint64_t(position) * prod_info_t::size);
    for (std::int32_t j = position; j < vendor.num_products; ++j) {
        prod_info_t r;
        in.read(r);
        if (!is_of(r, lic_compound, prod_id, version)) continue;
        record = r;
        // The record's own position (its rec_index in a sound file): the next call always
        // moves on.
        position = j + 1;
        return;
    }
    status = ls_no_licenses_available;
}

}  // namespace tally
