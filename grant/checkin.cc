/*
 * Serves the check-in and reporting calls over the in-memory grant lists and the license entry
 * database. Each service first resolves the vendor, product and version into a request identity.
 * For check-in it resolves the named grant instead. That identity is used for refusal and action
 * logs, and the service then reads or updates the product's live-grant list. Each change to a
 * grant reaches its database entry before the list is touched, so a failed write leaves list and
 * file in agreement. stale_lic_chk is the shared reclaim step: it deletes each stale grant's
 * entry, drops the grant from the list and releases its tokens. The server's host name is found
 * once and cached in file-level state that the svr_info hooks can redirect or clear.
 */
#include "grant/checkin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/settings.h"
#include "grant/grant.h"
#include "licdb/curdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "rpc/socket.h"

namespace tally {

namespace {

// Size of the stack buffer the raw name is fetched into; the last byte is forced to a terminator,
// so at most 39 characters reach host_part.
constexpr std::size_t hostname_buffer = 40;
// Cap applied after the part up to the first colon is dropped.
constexpr std::size_t svr_text_max = 31;

// svr_info::reset replaces the whole struct, which clears the cached name and the source together.
struct svr_info_state {
    std::string host_name;  // empty until the first call
    // When set, it produces the raw name instead of get_my_hostname, receiving the buffer and its
    // full size.
    std::function<void(char*, std::size_t)> hostname_source;
};
svr_info_state svr;

cur_user_t cur_user(const lic_entry_t& e)
{
    cur_user_t u;
    copy_text(u.user_name, e.user_name);
    copy_text(u.client_info1, e.client_info1);
    copy_text(u.client_info2, e.client_info2);
    u.grant_time = e.grant_time;
    u.num_granted = e.num_granted;
    return u;
}

// Sums in 64 bits over the records that the product reference carries, then narrows to 32 bits.
std::uint32_t total_licenses(const prod_grant_t& pg)
{
    std::int64_t total = 0;
    for (const prod_info_t& r : *pg.records) total += r.num_lics;
    return std::uint32_t(total);
}

// The host part of a text name ("ip:name" gives "name"); a text without a colon is kept
// whole.
std::string host_part(const char* name)
{
    // Only the first colon counts: "a:b:c" keeps "b:c".
    const char* colon = std::strchr(name, ':');
    std::string host = colon ? colon + 1 : name;
    // For example, a 39-character name keeps its first 31 characters.
    if (host.size() > svr_text_max) host.resize(svr_text_max);
    return host;
}

}  // namespace

void check_in(const uuid_t& vendor, std::uint32_t product, const char* version, double client_time,
              double trans_id, std::int32_t new_interval, status_t& status)
{
    request_ident who = unknown_request(vendor, product, version);
    // A trans_id that names no current grant yields ls_no_longer_granted, which is what a
    // reclaimed client sees. client_time goes to the lookup too, and the test shows a far-off time
    // refused with ls_time_disparity.
    named_grant g = find_named_grant(vendor, product, version, client_time, trans_id,
                                     ls_no_longer_granted, who, status);
    // status is left as the lookup set it; nothing is written.
    if (!g.grant) return;
    // A copy, so the listed grant keeps its old entry if the write fails.
    lic_entry_t e = g.grant->entry();
    if (new_interval != 0) e.check_interval = std::uint32_t(new_interval);
    // The staleness window restarts from the server's clock, not from client_time.
    e.check_time = tly_time_stamp();
    write_license_entry(e, status);
    // After a failed write the list node is untouched, so list and file still agree.
    if (status != status_ok) return log_refusal(who, status);
    g.ref.product->cur_list->rewrite(*g.grant, e);
    // Each successful check-in adds one action_check record.
    log_act(who, e.trans_id, e.mask, action_check);
}

void explicit_reclaim(const uuid_t& vendor, std::uint32_t product, const char* version,
                      status_t& status)
{
    request_ident who = unknown_request(vendor, product, version);
    // On failure status is already set and nothing is reclaimed.
    product_ref ref = lookup_product(vendor, product, version, who, status);
    if (!ref.product) return;
    stale_lic_chk(*ref.vendor, *ref.product, version, status);
    if (status != status_ok) return log_refusal(who, status);
    // front() requires at least one record. Only concurrent-type products purge stale waiters from
    // the head of the wait queue.
    if (ref.product->records->front().lic_type == lic_concurrent)
        purge_stale_head(ref.product->wait_q, tly_time_stamp());
}

void list_cur_users(const uuid_t& vendor, std::uint32_t product, const char* version,
                    std::vector<cur_user_t>& users, std::int32_t max_index, std::int32_t& last,
                    std::uint32_t& cursor, std::uint32_t& total, status_t& status)
{
    request_ident who = unknown_request(vendor, product, version);
    product_ref ref = lookup_product(vendor, product, version, who, status);
    if (!ref.product) return;
    // `last` indexes the caller's array: before its start there is no room.
    if (last < -1) {
        status = tlib_bad_parameter;
        return log_refusal(who, status);
    }
    const prod_grant_t& pg = *ref.product;
    const version_text v = version_key(version);
    // Last index to fill: the caller's max_index, capped at cur_users_max - 1.
    const std::int64_t end = std::min<std::int64_t>(max_index, std::int64_t(cur_users_max) - 1);
    // Filling resumes just after the caller's last element, so last = -1 starts at index 0.
    std::int64_t index = std::int64_t(last) + 1;
    int filled = 0;
    // Counts every node of any version, so cursor is a list position, not a count of listed users.
    std::uint32_t number = 0;
    bool stopped = false;
    for (const live_grant& g : *pg.cur_list) {
        if (number >= cursor) {
            // The first node at or past the cursor that finds no room, or a full reply, stops the
            // walk and becomes the next cursor. For example, max_index 4 and last -1 fill indices
            // 0..4, and then node 5 stops with index 5 > 4.
            if (index > end || filled == cur_users_per_call) {
                stopped = true;
                break;
            }
            // Grants of other versions are skipped, but number still counts them.
            if (version_key(g.entry().version) == v) {
                // index is never negative, because last >= -1 was checked.
                if (std::size_t(index) >= users.size()) users.resize(std::size_t(index) + 1);
                users[std::size_t(index)] = cur_user(g.entry());
                ++index;
                ++filled;
            }
        }
        ++number;
    }
    // A cursor of 0 tells the caller the list is done.
    cursor = stopped ? number : 0;
    total = total_licenses(pg);
    // If nothing was filled, last comes back unchanged.
    last = std::int32_t(index - 1);
}

void log_client_message(const uuid_t& vendor, const char* message, status_t& status)
{
    v_hdr_t header;
    get_vendor(vendor, header, status);
    if (status != status_ok) {
        request_ident who;
        // No product or version is known here, so the refusal carries an unknown identity.
        who.set_unknown_identity();
        return log_refusal(who, status);
    }
    log_msg(header.vendor_name, message);
}

const std::string& server_host_name()
{
    // Empty means not yet found or reset. A name whose host part is empty, such as "ip:", is
    // fetched again on the next call.
    if (svr.host_name.empty()) {
        char name[hostname_buffer] = {};
        if (svr.hostname_source)
            svr.hostname_source(name, sizeof name);
        else
            get_my_hostname(name, sizeof name);
        // Guarantees a terminator even if the source filled the whole buffer.
        name[sizeof name - 1] = '\0';
        svr.host_name = host_part(name);
    }
    return svr.host_name;
}

std::size_t stale_lic_chk(vnd_info_t& vendor, prod_grant_t& prod_grant, const char* version,
                          status_t& status)
{
    // With no stale grants the result is success with 0 reclaimed.
    status = status_ok;
    // One clock reading decides staleness for the whole pass.
    const time_stamp_t now = tly_time_stamp();
    const version_text v = version_key(version);
    std::size_t reclaimed = 0;
    for (live_grant* g : prod_grant.cur_list->stale(v, now)) {
        // A copy, because remove frees the node that g points to.
        const lic_entry_t e = g->entry();
        log_lic_to(vendor.vendor_name, prod_grant.prod_id, prod_grant.records->front().prod_name,
                   e.user_name, e.client_info2, e.client_info1, e.version, e.num_granted,
                   e.trans_id, &e.client_uuid);
        delete_license_entry(e, status);
        // A failed delete stops the pass before the grant leaves the list, so a later reclaim
        // meets it again.
        if (status != status_ok) return reclaimed;
        // The entry is gone: so is the grant, whether or not its tokens can be given back.
        prod_grant.cur_list->remove(*g);
        ++reclaimed;
        // Release comes after removal; if it fails, the grant is already gone and counted.
        release_lics(vendor.vendor_id, e.num_granted, prod_grant, status);
        if (status != status_ok) return reclaimed;
    }
    return reclaimed;
}

void get_my_hostname(char* buffer, std::size_t length)
{
    if (length == 0) return;
    std::uint32_t families[32];
    std::uint32_t count = 32;
    status_t st;
    socket::valid_families(count, families, st);
    // The first family that yields an address and converts to a name leaves that name in buffer.
    for (std::uint32_t i = 0; i < count; ++i) {
        socket_netaddr_t netaddr;
        std::uint32_t netaddr_length = 0;
        socket::inq_my_netaddr(families[i], netaddr, netaddr_length, st);
        if (st != status_ok) continue;
        socket_addr_t addr;
        addr.family = std::uint16_t(families[i]);
        std::uint32_t addr_length = socket_addr_size;
        socket::set_netaddr(addr, addr_length, netaddr, netaddr_length, st);
        if (st != status_ok) continue;
        std::size_t name_length = length;
        std::uint16_t port;
        socket::to_name(addr, addr_length, buffer, name_length, port, st);
        if (st == status_ok) return;
    }
    // Reached only when no family succeeded; snprintf truncates to length.
    std::snprintf(buffer, length, "%s", "unknown");
}

void svr_info::set_hostname_source(std::function<void(char*, std::size_t)> source)
{
    // An already cached name is kept; a new source takes effect only after reset.
    svr.hostname_source = std::move(source);
}

void svr_info::reset() { svr = {}; }

}  // namespace tally
