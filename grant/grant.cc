#include "grant/grant.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "grant/checkin.h"
#include "grant/cur_info.h"
#include "licdb/curdb.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "userfile/userfile.h"

namespace tally {

namespace {

// in_use is a 16-bit count: a record never has more than this many of its tokens out at
// once, whatever its num_lics says.
std::int32_t usable_tokens(const prod_info_t& r)
{
    return std::min<std::int32_t>(r.num_lics, INT16_MAX);
}

std::int32_t free_tokens(const prod_info_t& r)
{
    return r.in_use < usable_tokens(r) ? usable_tokens(r) - r.in_use : 0;
}

// Records changed by a pass, as (index in the product's records, new contents), in the
// order the pass visited them.
using changed_records = std::vector<std::pair<std::size_t, prod_info_t>>;

// Gives the changed records their new counts, the last visited first: in the loaded records
// at once, in the file at the database's next flush (a grant costs no write of the database;
// the current-usage entry is what records it).  A record the database refuses keeps its count.
void write_back(const uuid_t& vendor, prod_grant_t& pg, const changed_records& changed,
                status_t& status)
{
    status = status_ok;
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
        put_product_count(vendor, it->second, status);
        if (status != status_ok) break;
        (*pg.records)[it->first] = it->second;
    }
}

// The record whose free tokens, added to those of the records before it, first reach
// nlics; none when the version has not enough.
std::optional<std::size_t> deciding_record(const prod_grant_t& pg, std::int32_t nlics)
{
    std::int64_t free = 0;
    for (std::size_t i = 0; i < pg.records->size(); ++i) {
        const prod_info_t& r = (*pg.records)[i];
        if (r.lic_type != lic_concurrent) continue;
        free += free_tokens(r);
        if (free >= nlics) return i;
    }
    return std::nullopt;
}

changed_records taking_pass(const prod_grant_t& pg, std::int32_t nlics)
{
    changed_records changed;
    for (std::size_t i = 0; i < pg.records->size() && nlics >= 1; ++i) {
        prod_info_t r = (*pg.records)[i];
        const std::int32_t free = free_tokens(r);
        if (r.lic_type != lic_concurrent || free == 0) continue;
        const std::int32_t take = std::min(nlics, free);
        r.in_use = std::int16_t(r.in_use + take);
        nlics -= take;
        changed.emplace_back(i, r);
    }
    return changed;
}

changed_records giving_pass(const prod_grant_t& pg, std::int32_t nlics)
{
    changed_records changed;
    for (std::size_t i = 0; i < pg.records->size() && nlics >= 1; ++i) {
        prod_info_t r = (*pg.records)[i];
        if (r.in_use <= 0) continue;
        const std::int32_t give = std::min<std::int32_t>(nlics, r.in_use);
        r.in_use = std::int16_t(r.in_use - give);
        nlics -= give;
        changed.emplace_back(i, r);
    }
    return changed;
}

request_ident request_identity(const license_request& rq)
{
    request_ident who;
    who.vendor_name = vendor_name_for_log(rq.vendor);
    who.prod_id = rq.product;
    who.user_name = rq.user_name;
    who.client_info2 = rq.client_info2;
    who.client_info1 = rq.client_info1;
    who.version = rq.version.data();
    who.nlics = rq.nlics;
    who.client_text = rq.client_text;
    who.client_uuid = &rq.client_uuid;
    return who;
}

bool refused_type(std::uint32_t type) { return type == 1 || type == 3 || type == lic_type4; }

// Puts the request in the product's queue; id and wait_pos name the entry.
wait_ref enqueue(prod_grant_t& pg, const license_request& rq, std::int32_t priority,
                 const license_reply& out)
{
    std::int32_t pos = 0;
    wait_ref entry =
        wait_add(pg.wait_q, rq.nlics, rq.user_name, priority, rq.client_info2, rq.client_info1,
                 rq.version.data(), pos, out.id, rq.check_interval, rq.client_text, rq.client_uuid);
    out.wait_pos = std::uint32_t(pos);
    return entry;
}

// Use-once licenses: uses taken for good, no grant recorded.
void take_use_once(const license_request& rq, request_ident& who, const license_reply& out,
                   status_t& status)
{
    char prod_name[32];
    get_useonce_license(rq.vendor, rq.product, rq.version.data(), rq.nlics, out.annotation,
                        prod_name, status);
    if (prod_name[0] != '\0') who.set_prod_name(prod_name);
    if (status != status_ok)
        log_refusal(who, status);
    else
        log_act(who, 0, 0, action_use_once);
}

// Takes the tokens, reclaiming stale grants of the version when they are not free.
bool take_tokens(vnd_info_t& vnd, prod_grant_t& pg, const license_request& rq,
                 const license_reply& out, std::int32_t& mask, status_t& status)
{
    if (request_lics(rq.vendor, rq.nlics, pg, out.annotation, mask, status)) return true;
    if (status != status_ok) return false;
    stale_lic_chk(vnd, pg, rq.version.data(), status);
    if (status != status_ok) return false;
    return request_lics(rq.vendor, rq.nlics, pg, out.annotation, mask, status);
}

void request_concurrent(vnd_info_t& vnd, prod_grant_t& pg, const license_request& rq,
                        std::int32_t priority, request_ident& who, const license_reply& out,
                        status_t& status)
{
    const char* version = rq.version.data();
    const time_stamp_t now = tly_time_stamp();

    // Those who wait for the same version come first.
    purge_stale_head(pg.wait_q, now);
    std::optional<wait_ref> queued;
    if (any_waiting(pg.wait_q, version)) {
        status = ls_others_waiting;
        log_refusal(who, status);
        if (out.wait_pos != wait_for_license) return;
        queued = enqueue(pg, rq, priority, out);
        if (any_waiting_ahead(pg.wait_q, version, (*queued)->pos)) {
            log_act(who, out.id, 0, action_queued);
            return;
        }
        status = status_ok;  // at the front of its version now
    }

    std::int32_t mask = 0;
    const bool granted = take_tokens(vnd, pg, rq, out, mask, status);
    if (status != status_ok) {
        log_refusal(who, status);
        if (queued) wait_delete(pg.wait_q, *queued);
        return;
    }
    if (!granted) {
        status = ls_no_licenses_available;
        if (!queued) {
            log_refusal(who, status);
            if (out.wait_pos != wait_for_license) return;
            queued = enqueue(pg, rq, priority, out);
        }
        log_act(who, out.id, 0, action_queued);
        return;
    }

    double trans_id = 0;
    write_cur_info(rq, pg, {now, out.annotation, mask}, trans_id, status);
    if (queued) wait_delete(pg.wait_q, *queued);
    if (status != status_ok) {
        // Not recorded: the tokens go back.
        status_t ignored;
        release_lics(rq.vendor, rq.nlics, pg, ignored);
        return;
    }
    out.id = trans_id;
    log_act(who, trans_id, mask, action_grant);
}

// The checks every request passes: the client's clock, the vendor, the product version for
// concurrent-use tokens (pg), the count, the user file (priority).  A refusal
// is logged; null then.
vnd_info_t* admit_request(const license_request& rq, request_ident& who, prod_grant_t*& pg,
                          std::int32_t& priority, status_t& status)
{
    pg = nullptr;
    if (!check_client_time(rq.client_time, who, status)) return nullptr;
    auto refuse = [&](status_t st) -> vnd_info_t* {
        status = st;
        log_refusal(who, st);
        return nullptr;
    };
    std::uint32_t opaque;
    vnd_info_t* vnd = get_vnd_info(rq.vendor, opaque, status);
    if (!vnd) return refuse(status);
    who.vendor_name = vnd->vendor_name;
    if (rq.type == lic_concurrent) {
        pg = get_prod_info(*vnd, rq.product, rq.version.data(), status);
        if (!pg) return refuse(status);
        who.set_prod_name(pg->records->front().prod_name);
    }
    // Negative holdings would lower in_use below what is held when the server next starts.
    if (rq.nlics < 0) return refuse(tlib_bad_parameter);

    priority = uf_default_priority;
    const rule_table_ptr rules = get_hash_table(*vnd, rq.product, pg ? who.prod_name : nullptr);
    if (!user_auth_check(*rules, rq.user_name, rq.client_info2, priority))
        return refuse(ls_not_authorized);
    return vnd;
}

}  // namespace

void request_license(const license_request& rq, const license_reply& out, status_t& status)
{
    request_ident who = request_identity(rq);
    if (refused_type(rq.type)) {
        if (!check_client_time(rq.client_time, who, status)) return;
        status = ls_fatal_error;
        return log_refusal(who, status);
    }
    prod_grant_t* pg;
    std::int32_t priority;
    vnd_info_t* vnd = admit_request(rq, who, pg, priority, status);
    if (!vnd) return;
    if (rq.type != lic_concurrent) return take_use_once(rq, who, out, status);
    request_concurrent(*vnd, *pg, rq, priority, who, out, status);
}

// A compound request: the first compound record of the version whose count covers nlics
// grants it.  Nothing is held.
void request_compound(const license_request& rq, std::uint32_t& position, annotation_t& annotation,
                      status_t& status)
{
    request_ident who = request_identity(rq);
    prod_grant_t* pg;
    std::int32_t priority;
    if (!admit_request(rq, who, pg, priority, status)) return;
    if (rq.nlics < 1) {
        status = tlib_bad_parameter;
        return log_refusal(who, status);
    }
    std::int32_t at = 0;
    prod_info_t record;
    do {
        get_compound_license_info(rq.vendor, rq.product, rq.version.data(), at, record, status);
        if (status != status_ok) return log_refusal(who, status);
    } while (record.num_lics < rq.nlics);
    who.set_prod_name(record.prod_name);
    position = std::uint32_t(at);
    std::memcpy(annotation, record.annotation, sizeof annotation);
    log_act(who, 0, entry_mask(record.share_mask), action_compound);
}

// --- releasing ---------------------------------------------------------------------------

void release_license(const uuid_t& vendor, std::uint32_t product, const char* version,
                     double client_time, double trans_id, status_t& status)
{
    request_ident who = unknown_request(vendor, product, version);
    named_grant g = find_named_grant(vendor, product, version, client_time, trans_id,
                                     ls_no_active_license, who, status);
    if (!g.grant) return;
    auto refuse = [&](status_t st) {
        status = st;
        log_refusal(who, st);
    };
    prod_grant_t& pg = *g.ref.product;
    lic_entry_t e = g.grant->entry();
    // The tokens go back to the version they were taken from, whichever one the client names.
    if (version_key(e.version) != version_key(version)) {
        if (!get_prod_info(*g.ref.vendor, product, e.version, status)) return refuse(status);
        who.set_prod_name(pg.records->front().prod_name);
    }

    e.entry_state -= 1;
    if (e.entry_state >= 1) {
        // Other holders keep the grant and its tokens.
        log_act(who, e.trans_id, e.mask, action_release_shared);
        write_license_entry(e, status);
        if (status != status_ok) return refuse(status);
        pg.cur_list->rewrite(*g.grant, e);
        return;
    }
    log_act(who, e.trans_id, e.mask, action_release);
    delete_license_entry(e, status);
    if (status != status_ok) return refuse(status);
    pg.cur_list->remove(*g.grant);
    release_lics(vendor, e.num_granted, pg, status);
    if (status != status_ok) refuse(status);
}

bool request_lics(const uuid_t& vendor, std::int32_t nlics, prod_grant_t& prod_grant,
                  annotation_t& annotation, std::int32_t& mask, status_t& status)
{
    status = status_ok;
    const std::optional<std::size_t> deciding = deciding_record(prod_grant, nlics);
    if (!deciding) return false;
    // The whole field: an annotation that fills it has no terminator, and is passed on whole.
    std::memcpy(annotation, (*prod_grant.records)[*deciding].annotation, sizeof annotation);
    mask = entry_mask((*prod_grant.records)[*deciding].share_mask);
    write_back(vendor, prod_grant, taking_pass(prod_grant, nlics), status);
    return status == status_ok;
}

void release_lics(const uuid_t& vendor, std::int32_t nlics, prod_grant_t& prod_grant,
                  status_t& status)
{
    write_back(vendor, prod_grant, giving_pass(prod_grant, nlics), status);
}

named_grant find_named_grant(const uuid_t& vendor, std::uint32_t product, const char* version,
                             double client_time, double trans_id, status_t missing,
                             request_ident& who, status_t& status)
{
    named_grant g;
    if (!check_client_time(client_time, who, status)) return g;
    g.ref = lookup_product(vendor, product, version, who, status);
    if (!g.ref.product) return g;
    g.grant = g.ref.product->cur_list->find(trans_id);
    if (!g.grant) {
        status = missing;
        log_refusal(who, status);
        return g;
    }
    who.set_entry_identity(g.grant->entry());
    return g;
}

bool is_using_license(vnd_info_t& vendor, const char* version, std::int32_t nlics,
                      const char* user_name, const char* client_info2, const char* client_info1,
                      const uuid_t& client_uuid, double& trans_id, annotation_t& annotation,
                      std::int32_t& mask, prod_grant_t& prod_grant, status_t& status)
{
    status = status_ok;
    const time_stamp_t now = tly_time_stamp();
    const version_text v = version_key(version);
    // The request's identity as an entry would store it.
    lic_entry_t identity;
    set_entry_identity(identity, 0, user_name, client_info1, client_info2, client_uuid);
    for (;;) {
        live_grant* g = prod_grant.cur_list->first_shareable(v, nlics, identity);
        if (!g) return false;
        if (!grant_stale(g->entry().check_time, g->entry().check_interval, now)) {
            lic_entry_t e = g->entry();
            e.entry_state += 1;
            e.check_time = now;
            write_license_entry(e, status);
            if (status != status_ok) return false;
            prod_grant.cur_list->rewrite(*g, e);
            trans_id = e.trans_id;
            copy_text(annotation, e.entry_text);
            mask = e.mask;
            return true;
        }
        // The first grant that fits is overdue: reclaim the version's stale grants and look
        // again.  Every round reclaims at least one grant, so the search ends.
        if (stale_lic_chk(vendor, prod_grant, version, status) == 0) return false;
    }
}

bool already_granted(const license_request& rq, double& trans_id, annotation_t& annotation,
                     status_t& status)
{
    const char* v = rq.version.data();
    request_ident who = request_identity(rq);
    if (!check_client_time(rq.client_time, who, status)) return false;
    product_ref ref = lookup_product(rq.vendor, rq.product, v, who, status);
    if (!ref.product) return false;
    std::int32_t mask = 0;
    const bool joined =
        is_using_license(*ref.vendor, v, rq.nlics, rq.user_name, rq.client_info2, rq.client_info1,
                         rq.client_uuid, trans_id, annotation, mask, *ref.product, status);
    if (status != status_ok) {
        log_refusal(who, status);
    } else if (joined) {
        log_act(who, trans_id, mask, action_joined);
    }
    return joined;
}

}  // namespace tally
