// Grants in the current-usage file: recording one, and a product's grant list rebuilt from
// the file.
#include "licdb/curdb.h"

#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "licdb/caches.h"
#include "licdb/cur_file.h"
#include "licdb/state.h"
#include "log/log.h"

namespace tally {

namespace {

constexpr char masked_text[] = "****";

const char* text_or_empty(const char* text) { return text ? text : ""; }

template <std::size_t N>
void set_identity_text(char (&field)[N], std::int32_t mask, std::int32_t bit, const char* text)
{
    set_text(field, mask == 0 || (mask & bit) != 0 ? text_or_empty(text) : masked_text);
}

// The names a failure record carries, from the caches (no file is read on this path).
const char* vendor_name_of(const uuid_t& vendor_id)
{
    const vnd_cache_t* v = find_vendor(vendor_id);
    return v ? v->hdr.vendor_name : "";
}

const char* product_name_of(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version)
{
    const vnd_cache_t* v = find_vendor(vendor_id);
    if (!v) return "";
    for (const prod_group_t& g : v->groups)
        if (g.prod_id == prod_id && g.records && g.count > 0 &&
            std::strncmp(g.version, version, sizeof g.version) == 0)
            return g.records[0].prod_name;
    return "";
}

}  // namespace

void set_entry_identity(lic_entry_t& entry, std::int32_t mask, const char* user_name,
                        const char* client_info1, const char* client_info2,
                        const uuid_t& client_uuid)
{
    set_identity_text(entry.user_name, mask, mask_user_name, user_name);
    set_identity_text(entry.client_info1, mask, mask_client_info1, client_info1);
    set_identity_text(entry.client_info2, mask, mask_client_info2, client_info2);
    entry.client_uuid = mask == 0 || (mask & mask_client_uuid) != 0 ? client_uuid : uuid__nil;
}

int get_cur_info(const uuid_t& vendor_id, std::uint32_t prod_id, grant_list& list, status_t& status)
{
    status = status_ok;
    const std::vector<live_grant> grants = live_grants_of_product(vendor_id, prod_id);
    for (const live_grant& g : grants) list.push_front(g.trans_id, g.entry_num);
    if (cur_chain_broken()) status = cur_read_failed;
    return int(grants.size());
}

void write_cur_info(const uuid_t& vendor_id, std::uint32_t prod_id, std::int32_t num_lics,
                    grant_list& cur_list, double& trans_id, const char* user_name,
                    const char* client_info2, const char* client_info1, const char* version,
                    time_stamp_t grant_time, std::uint32_t check_interval,
                    const uuid_t& client_uuid, const char* text, std::int32_t mask,
                    status_t& status)
{
    status = status_ok;
    const double started = settings().performance ? get_trans_id() : 0;
    version = text_or_empty(version);

    // The entry is complete before its slot is taken, so that the grant costs one entry
    // write beside the bitmap's.
    lic_entry_t e;
    e.trans_id = get_trans_id();
    e.vendor_id = vendor_id;
    e.prod_id = prod_id;
    e.num_granted = num_lics;
    set_entry_identity(e, mask, user_name, client_info1, client_info2, client_uuid);
    e.grant_time = e.check_time = grant_time;
    e.check_interval = check_interval;
    e.mask = mask;
    e.entry_state = 1;
    set_text(e.entry_text, text_or_empty(text));
    set_text(e.version, version);
    get_license_entry(e, status);
    if (status != status_ok) {
        log_error(&client_uuid, vendor_name_of(vendor_id), prod_id,
                  product_name_of(vendor_id, prod_id, version), user_name, client_info2,
                  client_info1, version, num_lics, status);
        return;
    }
    trans_id = e.trans_id;
    cur_list.push_front(e.trans_id, e.entry_num);
    if (settings().performance) std::printf("   %f\n", get_trans_id() - started);
}

}  // namespace tally
