/*
 * Runs each product's wait queue: adding, deleting, finding and counting entries, purging stale
 * entries and promoting waiters held back too long, along with the poll, removal and queue-size
 * services. Every change to `entries` keeps two things in step: the per-version counts in
 * `waiting`, through unlink and the increment in wait_add, and the 1-based pos numbering, through
 * renumber. A poll runs find_named_waiter, then join_shared, then wait_in_line, then grant_waiter,
 * and the waiter leaves the queue only when it joins a grant or its own grant is recorded. Entries
 * are held by list iterators, which stay valid across inserts, splices and the erasure of other
 * entries.
 */
#include "grant/wait_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "grant/checkin.h"
#include "grant/cur_info.h"
#include "grant/grant.h"
#include "grant/tables.h"
#include "log/log.h"
#include "userfile/userfile.h"

namespace tally {

namespace {

// Walks the whole list; every path that changes order or membership ends by calling this, so that
// pos matches list order.
void renumber(wait_queue& q)
{
    std::int32_t pos = 1;
    for (wait_entry_t& e : q.entries) e.pos = pos++;
}

// The entry's version must already be counted in `waiting`. Its count drops by one and is erased
// at zero, so the map holds only versions with waiters. This does not renumber: callers renumber
// once after a batch.
void unlink(wait_queue& q, wait_ref entry)
{
    auto it = q.waiting.find(version_key(entry->version));
    if (--it->second == 0) q.waiting.erase(it);
    q.entries.erase(entry);
}

// The identity a waiter's log records carry.
void set_waiter_identity(request_ident& who, const wait_entry_t& e)
{
    // These point into the entry's own strings, so `who` must be used before the entry is deleted;
    // this is why each log_act below comes before wait_delete.
    who.user_name = e.user_name.c_str();
    who.client_info2 = e.client_info2.c_str();
    who.client_info1 = e.client_info1.c_str();
    who.version = e.version;
    who.nlics = e.nlics;
    who.client_text = e.client_text.c_str();
    who.client_uuid = &e.client_uuid;
}

// Finds the waiter a poll or a removal names.  The product is looked up again with the
// waiter's own version when the caller named another, so that tokens are counted where the
// waiter wants them.
struct waiter_ref {
    product_ref ref;
    wait_ref entry;
    bool found = false;
};
waiter_ref find_named_waiter(const uuid_t& vendor, std::uint32_t product, const char* version,
                             double client_time, double wait_id, request_ident& who,
                             status_t& status)
{
    waiter_ref w;
    // The client's time is checked before any lookup.
    if (!check_client_time(client_time, who, status)) return w;
    w.ref = lookup_product(vendor, product, version, who, status);
    if (!w.ref.product) return w;
    w.entry = find_waiter(w.ref.product->wait_q, wait_id);
    if (w.entry == w.ref.product->wait_q.entries.end()) {
        // The waiter is gone, for example because it was purged as stale.
        status = ls_wait_entry_deleted;
        log_refusal(who, status);
        return w;
    }
    set_waiter_identity(who, *w.entry);
    // Example: the caller names 2.0 but the waiter wants 1.0. get_prod_info reloads the same
    // product record with the 1.0 records, so w.ref.product now holds the waiter's version.
    if (version_key(w.entry->version) != version_key(version)) {
        if (!get_prod_info(*w.ref.vendor, product, w.entry->version, status)) {
            log_refusal(who, status);
            return w;
        }
        who.set_prod_name(w.ref.product->records->front().prod_name);
    }
    w.found = true;
    return w;
}

// The waiter shares a grant its identity holds: it leaves the queue.
bool join_shared(const waiter_ref& w, request_ident& who, double& wait_id, annotation_t& annotation,
                 status_t& status)
{
    const wait_entry_t& e = *w.entry;
    double trans_id = 0;
    std::int32_t mask = 0;
    // False with an ok status means the identity holds no grant; false with an error passes that
    // error back to the caller.
    if (!is_using_license(*w.ref.vendor, e.version, e.nlics, e.user_name.c_str(),
                          e.client_info2.c_str(), e.client_info1.c_str(), e.client_uuid, trans_id,
                          annotation, mask, *w.ref.product, status))
        return false;
    // The end of the wait is logged first, then the join, both before the entry is deleted.
    log_act(who, e.wait_id, 0, action_wait_status);
    log_act(who, trans_id, mask, action_joined);
    wait_delete(w.ref.product->wait_q, w.entry);
    // From here on the client names its grant by the trans_id.
    wait_id = trans_id;
    return true;
}

// A poll of a waiter held back by others of its version: stale ones just in front of it go,
// and it ages towards a promotion.  Returns the position to report.
std::int32_t wait_in_line(wait_queue& q, wait_ref entry, time_stamp_t now)
{
    // Only waiters for the same version hold this one back. Example: with A (1.0) at pos 1 and B
    // (2.0) at pos 2, a poll by B reports 1.
    if (!any_waiting_ahead(q, entry->version, entry->pos)) return 1;
    purge_stale_before(q, entry, now);
    // Counts held-back polls. When the count reaches 0 while the waiter is still held back and its
    // priority is above 1, it moves up one step, and promote resets the count. Example: with
    // max_stat_cnt 3 and priority 3, the third such poll raises it to priority 2.
    entry->age_cnt -= 1;
    if (any_waiting_ahead(q, entry->version, entry->pos) && entry->priority > 1 &&
        entry->age_cnt == 0)
        promote(q, entry, uf_state().max_stat_cnt);
    return entry->pos;
}

// The request a waiter stands for, as its grant records it.
license_request waiter_request(const wait_entry_t& e, const uuid_t& vendor, std::uint32_t product)
{
    return {lic_concurrent,
            vendor,
            product,
            version_key(e.version),
            e.nlics,
            e.user_name.c_str(),
            e.client_info2.c_str(),
            e.client_info1.c_str(),
            e.check_interval,
            e.client_text.c_str(),
            e.client_uuid,
            0};
}

// The waiter's turn: tokens taken and the grant recorded; it leaves the queue.
void grant_waiter(const waiter_ref& w, request_ident& who, double& wait_id,
                  annotation_t& annotation, status_t& status)
{
    prod_grant_t& pg = *w.ref.product;
    const wait_entry_t& e = *w.entry;
    const uuid_t& vendor = w.ref.vendor->vendor_id;
    std::int32_t mask = 0;
    bool granted = request_lics(vendor, e.nlics, pg, annotation, mask, status);
    // A refusal with an ok status gets one retry, after stale_lic_chk has checked the version's
    // grants for stale ones.
    if (!granted && status == status_ok) {
        stale_lic_chk(*w.ref.vendor, pg, e.version, status);
        if (status == status_ok)
            granted = request_lics(vendor, e.nlics, pg, annotation, mask, status);
    }
    if (status != status_ok || !granted) {
        // No tokens and no error means the waiter simply keeps waiting.
        if (status == status_ok) status = ls_still_waiting;
        return log_refusal(who, status);
    }
    double trans_id = 0;
    write_cur_info(waiter_request(e, vendor, pg.prod_id), pg, {tly_time_stamp(), annotation, mask},
                   trans_id, status);
    // The status keeps the write error, and no refusal is logged for it.
    if (status != status_ok) {
        // Not recorded: the tokens go back and the waiter stays.
        status_t ignored;
        release_lics(vendor, e.nlics, pg, ignored);
        return;
    }
    log_act(who, e.wait_id, 0, action_wait_status);
    log_act(who, trans_id, mask, action_grant);
    wait_delete(pg.wait_q, w.entry);
    // The client now names its grant by the trans_id.
    wait_id = trans_id;
}

}  // namespace

void poll_waiter(const uuid_t& vendor, std::uint32_t product, const char* version,
                 double client_time, double& wait_id, std::uint32_t& pos, annotation_t& annotation,
                 status_t& status)
{
    // Starts as an unknown identity; find_named_waiter fills in the waiter's own details.
    request_ident who = unknown_request(vendor, product, version);
    const waiter_ref w =
        find_named_waiter(vendor, product, version, client_time, wait_id, who, status);
    if (!w.found) return;
    if (join_shared(w, who, wait_id, annotation, status)) return;
    // join_shared returned false with an error status.
    if (status != status_ok) return log_refusal(who, status);

    wait_queue& q = w.ref.product->wait_q;
    const time_stamp_t now = tly_time_stamp();
    // The poll counts as a sign of life against later purges.
    w.entry->refresh_time = now;
    // The position is reported even when the waiter is granted below.
    pos = std::uint32_t(wait_in_line(q, w.entry, now));
    // Checked again because the purge or the promotion may have cleared the entries ahead.
    if (any_waiting_ahead(q, w.entry->version, w.entry->pos)) {
        status = ls_still_waiting;
        return log_refusal(who, status);
    }
    grant_waiter(w, who, wait_id, annotation, status);
}

void remove_waiter(const uuid_t& vendor, std::uint32_t product, const char* version,
                   double client_time, double wait_id, status_t& status)
{
    request_ident who = unknown_request(vendor, product, version);
    const waiter_ref w =
        find_named_waiter(vendor, product, version, client_time, wait_id, who, status);
    if (!w.found) return;
    // Logged before deletion, because `who` points into the entry.
    log_act(who, w.entry->wait_id, 0, action_wait_removed);
    wait_delete(w.ref.product->wait_q, w.entry);
}

wait_ref wait_add(wait_queue& wait_q, std::int32_t nlics, const char* user_name,
                  std::int32_t priority, const char* client_info2, const char* client_info1,
                  const char* version, std::int32_t& pos, double& wait_id,
                  std::uint32_t check_interval, const char* client_text, const uuid_t& client_uuid)
{
    wait_entry_t e;
    e.nlics = nlics;
    e.wait_id = get_trans_id();
    e.priority = priority;
    // The countdown to the first promotion starts full.
    e.age_cnt = uf_state().max_stat_cnt;
    e.client_uuid = client_uuid;
    e.refresh_time = tly_time_stamp();
    e.check_interval = check_interval;
    e.user_name = user_name;
    e.client_info2 = client_info2;
    e.client_info1 = client_info1;
    set_text(e.version, version);
    e.client_text = client_text;

    // Behind every entry of lower or equal priority.
    auto at = std::find_if(wait_q.entries.begin(), wait_q.entries.end(),
                           [&](const wait_entry_t& x) { return x.priority > priority; });
    wait_ref entry = wait_q.entries.insert(at, std::move(e));
    // This increment matches the decrement in unlink.
    ++wait_q.waiting[version_key(entry->version)];
    // The new entry's own time serves as the current time for the purge.
    purge_stale_before(wait_q, entry, entry->refresh_time);
    // Runs after both the insertion and the purge, so pos covers both.
    renumber(wait_q);
    pos = entry->pos;
    wait_id = entry->wait_id;
    return entry;
}

void wait_delete(wait_queue& wait_q, wait_ref entry)
{
    unlink(wait_q, entry);
    // Every entry behind the deleted one moves up one position.
    renumber(wait_q);
}

void wait_delete_id(wait_queue& wait_q, double wait_id)
{
    wait_ref entry = find_waiter(wait_q, wait_id);
    // An unknown id changes nothing.
    if (entry != wait_q.entries.end()) wait_delete(wait_q, entry);
}

wait_ref find_waiter(wait_queue& wait_q, double wait_id)
{
    // A linear search that compares wait ids exactly as doubles.
    return std::find_if(wait_q.entries.begin(), wait_q.entries.end(),
                        [&](const wait_entry_t& e) { return e.wait_id == wait_id; });
}

bool any_waiting(const wait_queue& wait_q, const char* version)
{
    return count_waiting(wait_q, version) > 0;
}

bool any_waiting_ahead(const wait_queue& wait_q, const char* version, std::int32_t pos)
{
    const version_text v = version_key(version);
    for (const wait_entry_t& e : wait_q.entries) {
        // Because pos rises along the list, reaching pos means nobody further back can be ahead.
        if (e.pos >= pos) return false;
        if (version_key(e.version) == v) return true;
    }
    return false;
}

std::int32_t count_waiting(const wait_queue& wait_q, const char* version)
{
    // Uses the per-version counts without walking the queue.
    auto it = wait_q.waiting.find(version_key(version));
    return it == wait_q.waiting.end() ? 0 : it->second;
}

void purge_stale_head(wait_queue& wait_q, time_stamp_t now)
{
    bool removed = false;
    // Stops at the first fresh entry; stale entries behind it stay in the queue.
    while (!wait_q.entries.empty() && waiter_stale(wait_q.entries.front(), now)) {
        unlink(wait_q, wait_q.entries.begin());
        removed = true;
    }
    if (removed) renumber(wait_q);
}

void purge_stale_before(wait_queue& wait_q, wait_ref entry, time_stamp_t now)
{
    bool removed = false;
    // The entry before is found again on each pass, since the previous one was erased; `entry`
    // itself remains valid.
    while (entry != wait_q.entries.begin() && waiter_stale(*std::prev(entry), now)) {
        unlink(wait_q, std::prev(entry));
        removed = true;
    }
    if (removed) renumber(wait_q);
}

void promote(wait_queue& wait_q, wait_ref entry, std::int32_t max_stat_cnt)
{
    // Example: with priorities 2, 2, 3 and the entry at 3 behind them, the entry drops to 2 and is
    // spliced before the first 3, giving 2, 2, 2, 3. When nothing ahead has a larger number, it
    // keeps its place.
    entry->priority -= 1;
    entry->age_cnt = max_stat_cnt;
    for (auto it = wait_q.entries.begin(); it != entry; ++it)
        if (it->priority > entry->priority) {
            wait_q.entries.splice(it, wait_q.entries, entry);
            break;
        }
    renumber(wait_q);
}

void get_wait_q_sz(const uuid_t& vendor, std::uint32_t product, const char* version,
                   std::uint32_t& count)
{
    // find_prod_info loads nothing, so a product not yet named gives a count of 0.
    const prod_grant_t* pg = find_prod_info(vendor, product);
    count = pg ? std::uint32_t(count_waiting(pg->wait_q, version)) : 0;
}

}  // namespace tally
