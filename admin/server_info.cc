#include "admin/server_info.h"

#include <vector>

#include "base/settings.h"
#include "grant/manager.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "userfile/userfile.h"

namespace tally {

namespace {

constexpr int batch = 32;

// Adds the licenses of a vendor's concurrent-use records, 32 records at a time, to the total
// of the built-in vendor's product 1 or to the other one.
void count_vendor(const uuid_t& vendor_id, bool builtin, ls_get_tly_info_op::args& a)
{
    std::vector<prod_info_t> records(batch);
    for (int start = 0;;) {
        int remaining = 0;
        const int n =
            get_all_products(vendor_id, records.data(), batch, start, remaining, a.status);
        if (a.status != status_ok || n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const prod_info_t& r = records[std::size_t(i)];
            if (r.lic_type != lic_concurrent) continue;
            const std::uint32_t lics = std::uint32_t(r.num_lics);
            if (builtin && r.prod_id == 1) {
                a.builtin1 += lics;
                a.builtin2 += lics;
            } else {
                a.total1 += lics;
                a.total2 += lics;
                a.total3 += lics;
                a.total4 += lics;
            }
        }
        start += n;
    }
}

}  // namespace

void ls_get_tly_info(handle_t, ls_get_tly_info_op::args& a)
{
    run_manager("ls_tly_get_info", a.status, [&] {
        count_vendor(tally_vid(), true, a);
        std::vector<v_hdr_t> vendors(batch);
        for (int start = 0;;) {
            int remaining = 0;
            const int n = get_all_vendors(vendors.data(), batch, start, remaining);
            if (n <= 0) return;
            for (int i = 0; i < n; ++i)
                if (!uuid__equal(vendors[std::size_t(i)].vendor_id, tally_vid()))
                    count_vendor(vendors[std::size_t(i)].vendor_id, false, a);
            start += n;
        }
    });
}

void ls_parse_user_file(handle_t, ls_parse_user_file_op::args& a)
{
    trace_remote_entering("ls_parse_user_file");
    a.result = parse_user_file(settings().uf_name, a.message);
}

void ls_parse_user_file_10(handle_t h, ls_parse_user_file_10_op::args& a)
{
    trace_remote_entering("ls_parse_user_file10");
    ls_parse_user_file(h, a);
}

}  // namespace tally
