/*
 * Serves a vendor's product listings. Each manager chooses a fetch functor, for every product of
 * the vendor or for one product id, and passes it to one of two templates. list_full copies full
 * records from a given offset in one fetch. list_short fetches in batches, keeps only
 * concurrent-use records and converts them to a short form. Both size the reply from `last`
 * through capacity_of before touching the arguments, and both run the fetch inside run_manager,
 * which records the status.
 */
#include "managers/listings.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "base/faults.h"
#include "licdb/products.h"
#include "managers/forms.h"
#include "managers/run.h"

namespace tally {

namespace {

// How many records a listing's `last` asks for; refused before any work when the reply
// could not declare them.
int capacity_of(std::int32_t last, std::size_t declared_max)
{
    if (last < -1) pfm::signal(tlib_bad_parameter);
    // The sum is taken in 64 bits so last = 0x7FFFFFFF gives 2147483648 instead of wrapping
    // negative. last = -1 gives capacity 0, an empty listing that fetches nothing.
    if (std::size_t(std::int64_t(last) + 1) > declared_max) pfm::signal(kva_invalid_bound);
    return int(last + 1);
}

// Offsets the wire carries unsigned; beyond any vendor's records they find nothing.
int as_offset(std::uint32_t n) { return int(std::min<std::uint32_t>(n, INT_MAX)); }

// One fetch of full records beginning at `position`: into records, `after` the number of
// records after the last one fetched.
struct fetch_all {
    // The vendor is held by reference, so the functor must not outlive the arguments it was built
    // from.
    const uuid_t& vendor;
    int operator()(prod_info_t* records, int max, int position, int& after, status_t& st) const
    {
        return get_all_products(vendor, records, max, position, after, st);
    }
};
struct fetch_product {
    const uuid_t& vendor;
    std::uint32_t product;
    int operator()(prod_info_t* records, int max, int position, int& after, status_t& st) const
    {
        return get_products(vendor, product, records, max, position, after, st);
    }
};

template <class Fetch, class Args>
void list_full(const char* name, Fetch fetch, std::uint32_t start, std::uint32_t& after, Args& a)
{
    const int capacity = capacity_of(a.last, ls_prod_records_max);
    a.products.elems.clear();
    run_manager(name, a.status, [&] {
        std::vector<prod_info_t> records(static_cast<std::size_t>(capacity));
        int left_after = 0;
        const int count =
            capacity == 0 ? 0
                          : fetch(records.data(), capacity, as_offset(start), left_after, a.status);
        for (int i = 0; i < count; ++i) a.products.elems.push_back(full_form(records[i]));
        // A negative count after the fetch is reported as zero.
        after = std::uint32_t(std::max(left_after, 0));
    });
    a.count = std::uint32_t(a.products.elems.size());
    // An empty result gives last = -1 whatever was asked for, e.g. last 4 with no records.
    a.last = std::int32_t(a.count) - 1;
    a.products.max = std::uint16_t(a.products.elems.size());
}

// The short-form listing: concurrent-use records only, the first `start` of them skipped,
// fetched in batches of what is still wanted.
template <class Fetch, class Args, class Convert>
void list_short(const char* name, Fetch fetch, Args& a, Convert convert)
{
    const int capacity = capacity_of(a.last, ls_product_forms_max);
    // The reply array always has capacity entries; count says how many hold records. For example,
    // last 9 with two matches leaves 8 default entries.
    a.products.elems.assign(std::size_t(capacity), {});
    a.products.max = std::uint16_t(capacity);
    a.count = 0;
    // Nonzero only so the loop is entered; the first fetch replaces it.
    a.more = 1;
    run_manager(name, a.status, [&] {
        std::vector<prod_info_t> batch(static_cast<std::size_t>(capacity));
        int left = capacity, position = 0;
        std::uint32_t seen = 0;
        // Each pass asks for at most the slots still empty. Take start 1 and last 0 over the
        // records concurrent, use-once, concurrent: pass one skips the first, pass two drops the
        // use-once one, and pass three stores the last.
        while (a.more != 0 && left != 0) {
            int after = 0;
            status_t st = status_ok;
            const int n = fetch(batch.data(), left, position, after, st);
            a.more = std::uint32_t(std::max(after, 0));
            if (st != status_ok) {
                a.status = st;
                return;
            }
            // position advances over every fetched record, kept or not, so the next fetch resumes
            // after them. seen counts only concurrent records, so start skips those alone.
            for (int i = 0; i < n; ++i, ++position) {
                if (batch[i].lic_type != lic_concurrent) continue;
                if (seen++ < a.start) continue;
                a.products.elems[a.count++] = convert(batch[i]);
                --left;
            }
            // Without this, a fetch returning nothing while still reporting records after would be
            // repeated at the same position.
            if (n == 0) break;
        }
    });
}

}  // namespace

void ls_get_all_products2(handle_t, ls_get_all_products2_op::args& a)
{
    list_full("ls_get_all_products2", fetch_all{a.vendor}, a.start, a.remaining, a);
}

void ls_get_products2(handle_t, ls_get_products2_op::args& a)
{
    list_full("ls_get_products2", fetch_product{a.vendor, a.product}, a.skip, a.more, a);
}

void ls_get_all_products(handle_t, ls_get_all_products_op::args& a)
{
    list_short("ls_get_all_products", fetch_all{a.vendor}, a, short_form);
}

void ls_get_products(handle_t, ls_get_products_op::args& a)
{
    list_short("ls_get_products", fetch_product{a.vendor, a.product}, a, short_form);
}

void ls_get_all_products_10(handle_t, ls_get_all_products_10_op::args& a)
{
    list_short("ls_get_all_products_10", fetch_all{a.vendor}, a, release10_form);
}

void ls_get_products_10(handle_t, ls_get_products_10_op::args& a)
{
    list_short("ls_get_products_10", fetch_product{a.vendor, a.product}, a, release10_form);
}

}  // namespace tally
