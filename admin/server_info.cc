/*
 * Sums the license counts of concurrent-use records over every vendor, keeping the built-in
 * vendor's product 1 apart from all the rest. count_licenses counts the built-in vendor first,
 * then pages through the vendor list 32 at a time, skipping that vendor so it is counted once.
 * count_vendor pages through each vendor's records the same way. The totals are only added to
 * here, never reset.
 */
#include "admin/server_info.h"

#include <vector>

#include "licdb/licdb.h"
#include "licdb/products.h"

namespace tally {

namespace {

constexpr int batch = 32;

// Adds the licenses of a vendor's concurrent-use records, 32 records at a time, to the total
// of the built-in vendor's product 1 or to the other one.
void count_vendor(const uuid_t& vendor_id, bool builtin, license_totals& totals, status_t& status)
{
    std::vector<prod_info_t> records(batch);
    for (int start = 0;;) {
        int remaining = 0;
        const int n = get_all_products(vendor_id, records.data(), batch, start, remaining, status);
        if (status != status_ok || n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const prod_info_t& r = records[std::size_t(i)];
            if (r.lic_type != lic_concurrent) continue;
            const std::uint32_t lics = std::uint32_t(r.num_lics);
            if (builtin && r.prod_id == 1)
                totals.builtin += lics;
            else
                totals.others += lics;
        }
        // Pages advance by the number returned: with 70 records they start at 0, 32 and 64,
        // returning 32, 32 and 6, and the page at 70 is empty.
        start += n;
    }
}

}  // namespace

void count_licenses(license_totals& totals, status_t& status)
{
    count_vendor(tally_vid(), true, totals, status);
    std::vector<v_hdr_t> vendors(batch);
    for (int start = 0;;) {
        int remaining = 0;
        const int n = get_all_vendors(vendors.data(), batch, start, remaining);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i)
            if (!uuid::equal(vendors[std::size_t(i)].vendor_id, tally_vid()))
                count_vendor(vendors[std::size_t(i)].vendor_id, false, totals, status);
        start += n;
    }
}

}  // namespace tally
