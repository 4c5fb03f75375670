#include "grant/grant.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "grant/checkin.h"
#include "grant/cur_info.h"
#include "licdb/curdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "userfile/userfile.h"

namespace tally {

// The wire's annotation is the records'.
static_assert(std::is_same_v<decltype(ls_Request_License_op::args::annotation), annotation_t>);
static_assert(std::is_same_v<decltype(ls_Already_Granted_op::args::annotation), annotation_t>);
static_assert(std::is_same_v<decltype(ls_Wait_Status_op::args::annotation), annotation_t>);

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

// Writes the changed records back, the last visited first, as one in-place write (one move
// of the live file aside and back, one header update, however many records).  The loaded
// records follow the file: each takes its new contents once written, so a failed write
// leaves it as stored.
void write_back(const uuid_t& vendor, prod_grant_t& pg, const changed_records& changed,
                status_t& status)
{
    status = status_ok;
    if (changed.empty()) return;
    in_place_write write;
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
        put_product(vendor, it->second, status);
        if (status != status_ok) break;
        (*pg.records)[it->first] = it->second;
    }
    write.finish();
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

// What a request asks for, as the steps of granting pass it on.
struct license_request {
    std::uint32_t type;
    const uuid_t& vendor;
    std::uint32_t product;
    version_text version;
    std::int32_t nlics;
    const char* user_name;
    const char* client_info2;
    const char* client_info1;
    std::uint32_t check_interval;
    const char* client_text;
    const uuid_t& client_uuid;
    double client_time;
};

// What a request answers.
struct license_reply {
    double& id;
    std::uint32_t& wait_pos;
    annotation_t& annotation;
};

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
    write_cur_info(rq.vendor, pg, rq.nlics, trans_id, rq.user_name, rq.client_info2,
                   rq.client_info1, version, now, rq.check_interval, rq.client_uuid, out.annotation,
                   mask, status);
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

}  // namespace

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

// --- remote operations -------------------------------------------------------------------

namespace {

// Every request form is served as ls_Request_License.  The older forms ask for type 0 for the
// nil client UUID and are queued only when they carry wait_pos and it asks to be; the
// release-1.0 forms carry no client clock, so the server's own stands in for it.  Replies
// carry what the form has room for: the check value as a double or as its 8 bytes, the
// annotation whole or its first 8 bytes.
template <class Form>
void serve_request(Form& a)
{
    std::uint32_t type = lic_concurrent;
    uuid_t client_uuid = uuid__nil;
    double client_time = 0;
    std::uint32_t wait_pos = 0;
    if constexpr (requires { a.type; }) type = a.type;
    if constexpr (requires { a.client_uuid; }) client_uuid = a.client_uuid;
    if constexpr (requires { a.client_time; })
        client_time = a.client_time;
    else
        client_time = tly_time_stamp();
    if constexpr (requires { a.wait_pos; }) wait_pos = a.wait_pos;

    const license_request rq{
        type,        a.vendor,       a.product,      form_version(a.version), a.nlics,
        a.user_name, a.client_info2, a.client_info1, a.check_interval,        a.client_text,
        client_uuid, client_time};
    double id = 0;
    annotation_t annotation{};
    run_manager("ls_Request_License", a.status, [&] {
        request_license(rq, {id, wait_pos, annotation}, a.status);
    });

    a.id = id_to_wire(id);
    if constexpr (std::is_same_v<decltype(a.check_value), double>)
        a.check_value = reply_check_value();
    else
        a.check_value = id_to_wire(reply_check_value());
    a.date_info = reply_date_info();
    if constexpr (requires { a.wait_pos; }) a.wait_pos = wait_pos;
    if constexpr (requires { a.annotation; })
        std::memcpy(a.annotation, annotation, sizeof a.annotation);
}

}  // namespace

void ls_Request_License(handle_t, ls_Request_License_op::args& a) { serve_request(a); }

void ls_Request_Compound(handle_t, ls_Request_Compound_op::args& a)
{
    const license_request rq{lic_use_once,
                             a.vendor,
                             a.product,
                             form_version(a.version),
                             a.nlics,
                             a.user_name,
                             a.client_info2,
                             a.client_info1,
                             0,
                             a.client_text,
                             a.client_uuid,
                             a.client_time};
    annotation_t annotation{};
    a.position = 0;
    run_manager("ls_Request_Compound", a.status,
                [&] { request_compound(rq, a.position, annotation, a.status); });
    a.check_value = reply_check_value();
    a.date_info = reply_date_info();
    std::memcpy(a.annotation, annotation, sizeof a.annotation);
}

void ls_Request_License_11(handle_t, ls_Request_License_11_op::args& a)
{
    trace_remote_entering("ls_Request_License_11");
    serve_request(a);
}

void ls_Request_And_Wait_11(handle_t, ls_Request_And_Wait_11_op::args& a)
{
    trace_remote_entering("ls_Request_And_Wait_11");
    serve_request(a);
}

void ls_Request(handle_t, ls_Request_op::args& a)
{
    trace_remote_entering("ls_Request");
    trace_remote_entering("ls_Request_License_11");
    serve_request(a);
}

void ls_Req_And_Wait(handle_t, ls_Req_And_Wait_op::args& a)
{
    trace_remote_entering("ls_Req_And_Wait");
    trace_remote_entering("ls_Request_And_Wait_11");
    serve_request(a);
}

namespace {

template <class Args>
void serve_release(Args& a)
{
    const version_text v = form_version(a.version);
    run_manager("ls_Release", a.status, [&] {
        release_license(a.vendor, a.product, v.data(), a.client_time, id_from_wire(a.trans_id),
                        a.status);
    });
    a.client_time = reply_check_value();
}

}  // namespace

void ls_Release(handle_t, ls_Release_op::args& a) { serve_release(a); }

void ls_Release10(handle_t, ls_Release10_op::args& a)
{
    trace_remote_entering("ls_Release10");
    serve_release(a);
}

void ls_Already_Granted(handle_t, ls_Already_Granted_op::args& a)
{
    double trans_id = 0.0;
    std::memset(a.annotation, 0, sizeof a.annotation);
    const license_request rq{lic_concurrent,         a.vendor,       a.product,
                             version_key(a.version), a.nlics,        a.user_name,
                             a.client_info2,         a.client_info1, 0,
                             a.client_text,          a.client_uuid,  a.client_time};
    const char* v = rq.version.data();
    bool joined = false;
    run_manager("ls_License_Already_Granted", a.status, [&] {
        request_ident who = request_identity(rq);
        if (!check_client_time(a.client_time, who, a.status)) return;
        product_ref ref = lookup_product(a.vendor, a.product, v, who, a.status);
        if (!ref.product) return;
        std::int32_t mask = 0;
        joined =
            is_using_license(*ref.vendor, v, a.nlics, a.user_name, a.client_info2, a.client_info1,
                             a.client_uuid, trans_id, a.annotation, mask, *ref.product, a.status);
        if (a.status != status_ok) {
            log_refusal(who, a.status);
        } else if (joined) {
            log_act(who, trans_id, mask, action_joined);
        }
    });
    a.trans_id = id_to_wire(trans_id);
    a.check_value = reply_check_value();
    a.date_info = reply_date_info();
    a.result = joined && a.status == status_ok;
}

}  // namespace tally
