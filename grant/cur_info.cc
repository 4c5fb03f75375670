#include "grant/cur_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "licdb/curdb.h"
#include "licdb/products.h"
#include "log/log.h"

namespace tally {

namespace {

using vendor_key = std::array<std::uint8_t, 16>;
using vendor_grants = std::unordered_map<std::uint32_t, std::unique_ptr<product_grants>>;

struct cur_info_state {
    std::map<vendor_key, vendor_grants> vendors;  // by vendor, then by product id
    bool incomplete = false;                      // the file's walk met damage
};
cur_info_state cur;
std::optional<time_stamp_t> previous_run_end;

product_grants& product_of(const uuid_t& vendor_id, std::uint32_t prod_id)
{
    std::unique_ptr<product_grants>& p = cur.vendors[uuid::bytes(vendor_id)][prod_id];
    if (!p) p = std::make_unique<product_grants>();
    return *p;
}

const product_grants* find_product(const uuid_t& vendor_id, std::uint32_t prod_id)
{
    auto v = cur.vendors.find(uuid::bytes(vendor_id));
    if (v == cur.vendors.end()) return nullptr;
    auto p = v->second.find(prod_id);
    return p == v->second.end() ? nullptr : p->second.get();
}

template <std::size_t N>
void set_identity_text(char (&field)[N], std::int32_t mask, std::int32_t bit, const char* text)
{
    set_text(field, mask == 0 || (mask & bit) != 0 ? text_or_empty(text) : masked_text);
}

// The vendor's name as the database holds it, for a failure record.
const char* database_vendor_name(const uuid_t& vendor_id, v_hdr_t& header)
{
    status_t st;
    get_vendor(vendor_id, header, st);
    return st == status_ok ? header.vendor_name : "";
}

// Frees the slots of stale grants, taking them out of their products' lists.
struct stale_grant {
    std::uint32_t entry_num;
    product_grants* product;
    live_grant* grant;
};
void free_stale(std::vector<stale_grant>& stale, status_t& status)
{
    if (stale.empty()) return;
    std::sort(stale.begin(), stale.end(),
              [](const stale_grant& a, const stale_grant& b) { return a.entry_num < b.entry_num; });
    std::vector<std::uint32_t> entries;
    entries.reserve(stale.size());
    for (const stale_grant& s : stale) entries.push_back(s.entry_num);
    delete_license_entries(entries, status);
    for (const stale_grant& s : stale) s.product->remove(*s.grant);
}

// The product's name for a time-out record: that of its first record of the version.
std::string product_name(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version)
{
    prod_records records;
    std::uint8_t known = 0;
    status_t st;
    get_productsr(vendor_id, prod_id, version, records, known, st);
    return st == status_ok && records && !records->empty() ? records->front().prod_name : "";
}

// A grant found stale at start-up was abandoned when it was stale already at the end of the
// previous run; otherwise its holder could only not check in because the server was down.
// A check-in after that end shows that the server ran longer than its files tell (they lag
// behind after a crash): the end is no ground to drop anyone then.  A check-in after now
// means the clock went back, and the grant is stale by the rule, as ever.
bool abandoned_before_stop(const lic_entry_t& e, time_stamp_t now)
{
    if (e.check_time > now) return true;
    return previous_run_end && *previous_run_end <= now && e.check_time <= *previous_run_end &&
           grant_stale(e.check_time, e.check_interval, *previous_run_end);
}

void log_abandoned(const v_hdr_t& vendor, std::uint32_t prod_id, const lic_entry_t& e)
{
    const std::string name = product_name(vendor.vendor_id, prod_id, e.version);
    log_lic_to(vendor.vendor_name, prod_id, name.c_str(), e.user_name, e.client_info2,
               e.client_info1, e.version, e.num_granted, e.trans_id, &e.client_uuid);
}

// A grant that went stale while the server was down: its interval starts again now.
void restart_interval(product_grants& product, live_grant& grant, time_stamp_t now,
                      status_t& status)
{
    lic_entry_t e = grant.entry();
    e.check_time = now;
    write_license_entry(e, status);
    if (status == status_ok) product.rewrite(grant, e);
}

}  // namespace

void note_previous_run_end(std::optional<time_stamp_t> ended) { previous_run_end = ended; }

void load_cur_info()
{
    cur = cur_info_state{};
    status_t st;
    // Entries come in entry order; each goes to the front of its product's list, which then
    // ends newest first, as the grants were made.
    read_lic_entries([](const lic_entry_t& e) { product_of(e.vendor_id, e.prod_id).add_front(e); },
                     st);
    cur.incomplete = st != status_ok;
}

product_grants& get_cur_info(const uuid_t& vendor_id, std::uint32_t prod_id, status_t& status)
{
    status = cur.incomplete ? cur_read_failed : status_ok;
    return product_of(vendor_id, prod_id);
}

int get_lic_entries(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                    lic_entry_t* entries, int max, std::uint32_t& cursor, status_t& status)
{
    status = status_ok;
    if (max <= 0) return 0;
    const std::uint32_t from = cursor;
    cursor = 0;
    // Past the sound segments a walk would end at once, or fail on the damage.
    if (cur.incomplete) status = cur_read_failed;
    // A version too long to be stored names no entry.
    if (lic_entry_info(from) == 0 || strnlen(version, sizeof(version_text)) == sizeof(version_text))
        return 0;
    const product_grants* p = find_product(vendor_id, prod_id);
    if (!p) return 0;
    const auto found = p->of_version(version_key(version), from, std::size_t(max));
    for (std::size_t i = 0; i < found.size(); ++i) entries[i] = found[i]->entry();
    if (int(found.size()) == max) {
        cursor = found.back()->entry().entry_num + 1;
        status = status_ok;
    }
    return int(found.size());
}

void set_entry_identity(lic_entry_t& entry, std::int32_t mask, const char* user_name,
                        const char* client_info1, const char* client_info2,
                        const uuid_t& client_uuid)
{
    set_identity_text(entry.user_name, mask, mask_user_name, user_name);
    set_identity_text(entry.client_info1, mask, mask_client_info1, client_info1);
    set_identity_text(entry.client_info2, mask, mask_client_info2, client_info2);
    entry.client_uuid = mask == 0 || (mask & mask_client_uuid) != 0 ? client_uuid : uuid::nil;
}

void write_cur_info(const license_request& rq, prod_grant_t& prod_grant, const grant_terms& terms,
                    double& trans_id, status_t& status)
{
    status = status_ok;
    const double started = settings().performance ? get_trans_id() : 0;
    const char* version = rq.version.data();

    // The entry is complete before its slot is taken, so that the grant costs one entry
    // write beside the bitmap's.
    lic_entry_t e;
    e.trans_id = get_trans_id();
    e.vendor_id = rq.vendor;
    e.prod_id = prod_grant.prod_id;
    e.num_granted = rq.nlics;
    set_entry_identity(e, terms.mask, rq.user_name, rq.client_info1, rq.client_info2,
                       rq.client_uuid);
    e.grant_time = e.check_time = terms.grant_time;
    e.check_interval = rq.check_interval;
    e.mask = terms.mask;
    e.entry_state = 1;
    set_text(e.entry_text, text_or_empty(terms.text));
    set_text(e.version, version);
    get_license_entry(e, status);
    if (status != status_ok) {
        v_hdr_t header;
        const char* prod_name = !prod_grant.records || prod_grant.records->empty()
                                    ? ""
                                    : prod_grant.records->front().prod_name;
        log_error(&rq.client_uuid, database_vendor_name(rq.vendor, header), prod_grant.prod_id,
                  prod_name, text_or_empty(rq.user_name), text_or_empty(rq.client_info2),
                  text_or_empty(rq.client_info1), version, rq.nlics, status);
        return;
    }
    trans_id = e.trans_id;
    prod_grant.cur_list->add_front(e);
    if (settings().performance) std::printf("   %f\n", get_trans_id() - started);
}

void sync_cur_vs_prod(const uuid_t& vendor_id, status_t& status)
{
    const time_stamp_t now = tly_time_stamp();
    v_hdr_t vendor;
    get_vendor(vendor_id, vendor, status);
    if (status != status_ok) return;
    // Counts are only set from a complete picture of the grants.
    if (cur.incomplete) {
        status = cur_read_failed;
        return;
    }

    std::vector<stale_grant> stale, restarted;
    std::map<std::pair<std::uint32_t, version_text>, std::int64_t> held;
    auto v = cur.vendors.find(uuid::bytes(vendor_id));
    if (v != cur.vendors.end()) {
        for (auto& [prod_id, product] : v->second)
            for (live_grant& g : *product) {
                const lic_entry_t& e = g.entry();
                if (!grant_stale(e.check_time, e.check_interval, now)) {
                    held[{prod_id, version_key(e.version)}] += e.num_granted;
                } else if (abandoned_before_stop(e, now)) {
                    log_abandoned(vendor, prod_id, e);
                    stale.push_back({e.entry_num, product.get(), &g});
                } else {
                    restarted.push_back({e.entry_num, product.get(), &g});
                    held[{prod_id, version_key(e.version)}] += e.num_granted;
                }
            }
    }
    status = status_ok;
    for (const stale_grant& r : restarted) {
        restart_interval(*r.product, *r.grant, now, status);
        if (status != status_ok) return;
    }
    free_stale(stale, status);
    if (status != status_ok) return;

    std::vector<held_licenses> sums;
    sums.reserve(held.size());
    for (const auto& [key, num_granted] : held)
        sums.push_back({key.first, key.second, num_granted});
    reconcile_in_use(vendor_id, sums, status);
}

void cur_info::reset()
{
    cur = cur_info_state{};
    previous_run_end.reset();
}

}  // namespace tally
