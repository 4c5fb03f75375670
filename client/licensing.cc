// Licensing: requests and the queue, check-ins and releases, grants that move with their
// server, and what a holder may ask about a product and its holders.
#include <pwd.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/host.h"
#include "client/binding.h"
#include "rpc/management.h"
#include "timeutil/timeutil.h"

using namespace tally;
using namespace tally::client_detail;

namespace {

// Asks to be queued when a request cannot be granted now.
constexpr std::uint32_t queue_me = 0xFFFFFFFF;
// The server lists at most this many holders in one reply.
constexpr std::size_t users_per_reply = 296;
// A listing of records asks for at most this many at once (what its array declares).
constexpr std::size_t products_per_reply = ls_prod_records_max;
// A queued request that is not polled for 120 seconds loses its place.
constexpr unsigned longest_poll = 60;
constexpr unsigned default_poll = 10;

// Ids travel as the 8 bytes of a double; the library keeps them as those bytes.
double id_as_double(std::uint64_t id) { return std::bit_cast<double>(id); }
std::uint64_t id_from_double(double id) { return std::bit_cast<std::uint64_t>(id); }

double client_clock() { return double(tly_time_stamp()); }

std::string login_name()
{
    char buffer[1024];
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "unknown";
}

std::string host_name()
{
    char name[256];
    okra_hostname(name, sizeof name);
    return name;
}

// --- requests --------------------------------------------------------------------------------

status_t fill_request(const tally_request& rq, ls_Request_License_op::args& a)
{
    if (rq.tokens < 1 || (rq.type != TALLY_CONCURRENT && rq.type != TALLY_USE_ONCE))
        return tlib_bad_parameter;
    if (uuid::equal(to_uuid(rq.vendor), uuid::nil)) return tlib_bad_vendor_id;
    a.type = rq.type;
    a.vendor = to_uuid(rq.vendor);
    a.product = rq.product;
    a.nlics = rq.tokens;
    a.check_interval = rq.check_interval ? rq.check_interval : TALLY_DEFAULT_CHECK_INTERVAL;
    a.client_uuid = to_uuid(rq.job);
    a.client_time = client_clock();
    const std::string user = rq.user_name ? rq.user_name : login_name();
    const std::string host = rq.host_name ? rq.host_name : host_name();
    if (!put_version(a.version, rq.version) || !put_text(a.user_name, user.c_str()) ||
        !put_text(a.client_info1, host.c_str()) || !put_text(a.client_info2, rq.display) ||
        !put_text(a.client_text, rq.text))
        return tlib_bad_parameter;
    return status_ok;
}

status_t list_products(tally_server* server, const tally_uuid* vendor, tally_product* products,
                       size_t capacity, size_t* count, int* more)
{
    if (!server) return tlib_not_bound;
    if (!vendor || (!products && capacity) || !count || !more) return tlib_bad_parameter;
    ls_get_all_products2_op::args a;
    a.vendor = to_uuid(*vendor);
    *count = 0;
    *more = 0;
    while (*count < capacity) {
        const std::size_t room = std::min(capacity - *count, products_per_reply);
        a.products.max = std::uint16_t(room);
        a.products.elems.clear();
        a.last = std::int32_t(room) - 1;
        a.start = std::uint32_t(*count);
        remote<ls_get_all_products2_op>(*server, a);
        if (a.status != status_ok) return a.status;
        const std::size_t got = a.products.elems.size();
        // No more than asked for; and a reply of none with more to come would page for
        // ever.
        if (got > room || a.count != got || (got == 0 && a.remaining != 0)) return rpc_proto_error;
        for (std::size_t i = 0; i < got; ++i)
            products[*count + i] = take_product(a.products.elems[i]);
        *count += got;
        if (a.remaining == 0) return status_ok;
    }
    *more = 1;
    return status_ok;
}

// --- dates -----------------------------------------------------------------------------------

// What a version's records allow together: from the earliest start to the latest expiry, 0
// for no bound.
struct date_span {
    std::uint32_t start = 0, expiry = 0;
};

date_span span_of(const tally_product* records, std::size_t count, std::uint32_t product,
                  const char* version, std::uint32_t type)
{
    date_span span;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const tally_product& r = records[i];
        const bool of_type =
            type == TALLY_ANY_GRANTED_TYPE ? r.type != TALLY_COMPOUND : r.type == type;
        if (r.product != product || std::strcmp(r.version, version) != 0 || !of_type) continue;
        if (first) {
            span = {r.start_date, r.expiry_date};
            first = false;
            continue;
        }
        span.start = span.start && r.start_date ? std::min(span.start, r.start_date) : 0;
        span.expiry = span.expiry && r.expiry_date ? std::max(span.expiry, r.expiry_date) : 0;
    }
    return span;
}

// The most the server's clock and a client's may differ by.
constexpr double max_clock_skew = 43200;

// A vendor's listing is read in pages of this many, up to the most a vendor can hold.
constexpr std::size_t records_at_first = 64;
constexpr std::size_t records_at_most = 65536;

status_t version_dates(tally_server& s, const tally_uuid& vendor, std::uint32_t product,
                       const char* version, std::uint32_t type, date_span& span)
{
    std::vector<tally_product> records(records_at_first);
    std::size_t count = 0;
    for (;;) {
        int more = 0;
        const status_t st =
            list_products(&s, &vendor, records.data(), records.size(), &count, &more);
        if (st != status_ok) return st;
        if (!more || records.size() >= records_at_most) break;
        records.resize(records.size() * 4);
    }
    span = span_of(records.data(), count, product, version, type);
    return status_ok;
}

// Records change only when an administrator adds or deletes them: a minute's delay in seeing
// that is worth a grant costing one call instead of two or more.
constexpr auto dates_kept_for = std::chrono::seconds(60);
constexpr std::size_t dates_kept = 256;

status_t kept_version_dates(tally_server& s, const tally_uuid& vendor, std::uint32_t product,
                            const char* version, std::uint32_t type, date_span& span)
{
    std::string key(reinterpret_cast<const char*>(&vendor), sizeof vendor);
    key += std::to_string(product) + '/' + version + '/' + std::to_string(type);
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = s.dates.find(key); it != s.dates.end() &&
                                           it->second.bindings == s.bindings &&
                                           now - it->second.at < dates_kept_for) {
        span = {it->second.start, it->second.expiry};
        return status_ok;
    }
    const status_t st = version_dates(s, vendor, product, version, type, span);
    if (st != status_ok) return st;
    if (s.dates.size() >= dates_kept) s.dates.clear();
    s.dates[key] = {span.start, span.expiry, s.bindings, now};
    return status_ok;
}

status_t release(tally_server& s, const tally_grant& g);

// Gives a new grant back when its version's records are all outside their dates, by the
// server's clock at the reply; the status that says why, or 0.  A listing that fails leaves
// the grant standing: the server granted it, and nothing says it should not have.
status_t refuse_out_of_dates(tally_server& s, const tally_grant& g, std::uint32_t type)
{
    date_span span;
    status_t listed = status_ok;
    if (pfm::catch_all([&] {
            listed = kept_version_dates(s, g.vendor, g.product, g.version, type, span);
        }) != status_ok ||
        listed != status_ok)
        return status_ok;
    // The server's clock decides, as it does for the keys it installs; a value that cannot be
    // its clock (the server refuses clients more than half a day apart) gives way to ours.
    const double ours = client_clock();
    const double now = std::abs(g.server_time - ours) <= max_clock_skew ? g.server_time : ours;
    status_t why = status_ok;
    if (span.start && now < span.start)
        why = tlib_license_not_started;
    else if (span.expiry && now >= span.expiry)
        why = tlib_license_expired;
    if (why != status_ok) pfm::catch_all([&] { release(s, g); });
    return why;
}

void remember(tally_server& s, const tally_request& rq, const ls_Request_License_op::args& a);

status_t request(tally_server* s, const tally_request* rq, tally_grant* grant, bool queue)
{
    if (!s) return tlib_not_bound;
    if (!rq || !grant) return tlib_bad_parameter;
    ls_Request_License_op::args a;
    if (const status_t st = fill_request(*rq, a); st != status_ok) return st;
    a.wait_pos = queue ? queue_me : 0;
    remote<ls_Request_License_op>(*s, a);

    const bool queued = queue && a.wait_pos != 0 && a.wait_pos != queue_me &&
                        (a.status == ls_no_licenses_available || a.status == ls_others_waiting);
    if (a.status != status_ok && !queued) return a.status;
    tally_grant g{};
    g.vendor = rq->vendor;
    g.product = rq->product;
    std::memcpy(g.version, a.version, sizeof g.version);
    g.id = a.id;
    g.queued = queued;
    g.wait_pos = queued ? a.wait_pos : 0;
    g.check_interval = a.check_interval;
    g.date_info = a.date_info;
    g.server_time = a.check_value;
    take_text(g.annotation, a.annotation);
    if (!queued)
        if (const status_t why = refuse_out_of_dates(*s, g, rq->type); why != status_ok) return why;
    *grant = g;
    if (!queued) remember(*s, *rq, a);
    return status_ok;
}

// Keeps what a grant was asked for, as sent, until it is released; the oldest is forgotten
// first by a process that never releases.
constexpr std::size_t requests_kept = 256;

void remember(tally_server& s, const tally_request& rq, const ls_Request_License_op::args& a)
{
    saved_request r;
    r.id = a.id;
    r.binding = s.bindings;
    r.fields = rq;
    r.fields.version = r.fields.user_name = r.fields.host_name = r.fields.display = r.fields.text =
        nullptr;  // the caller's, not to be kept
    r.fields.check_interval = a.check_interval;
    r.version = text_of(a.version);
    r.user = text_of(a.user_name);
    r.host = text_of(a.client_info1);
    r.display = text_of(a.client_info2);
    r.text = text_of(a.client_text);
    if (s.granted.size() == requests_kept) s.granted.pop_front();
    s.granted.push_back(std::move(r));
}

std::deque<saved_request>::iterator find_saved(tally_server& s, std::uint64_t id)
{
    return std::find_if(s.granted.begin(), s.granted.end(),
                        [&](const saved_request& r) { return r.id == id; });
}

// The request again, its texts lent from r.
tally_request as_request(const saved_request& r)
{
    tally_request rq = r.fields;
    rq.version = r.version.c_str();
    rq.user_name = r.user.c_str();
    rq.host_name = r.host.c_str();
    rq.display = r.display.c_str();
    rq.text = r.text.c_str();
    return rq;
}

// A grant the server that now answers does not know, though it was made by another server or
// by this one's previous run: it was lost with that server, so the same is asked for again
// here.  tlib_grant_moved with the new grant, or why it could not be had; a grant this run of
// this server made and dropped is not asked for again.
status_t ask_again(tally_server& s, tally_grant& g)
{
    const auto it = find_saved(s, g.id);
    if (it == s.granted.end() || it->binding == s.bindings) return ls_no_longer_granted;
    const saved_request old = *it;
    s.granted.erase(it);
    const tally_request rq = as_request(old);
    tally_grant fresh{};
    const status_t st = request(&s, &rq, &fresh, false);
    if (st != status_ok) return st;
    g = fresh;
    return tlib_grant_moved;
}

// The grant a caller hands back must name a version the library could have filled in.
bool valid_grant(const tally_grant* g)
{
    return g && strnlen(g->version, sizeof g->version) < sizeof g->version;
}

template <class Args>
void name_grant(Args& a, const tally_grant& g)
{
    a.vendor = to_uuid(g.vendor);
    a.product = g.product;
    std::memcpy(a.version, g.version, sizeof a.version);
    a.client_time = client_clock();
}

// Why a call about a place in the queue cannot be made, or 0.
status_t not_a_place(const tally_server* s, const tally_grant* g)
{
    if (!s) return tlib_not_bound;
    if (!valid_grant(g)) return tlib_bad_parameter;
    return g->queued ? status_ok : tlib_not_waiting;
}

// A place that is gone leaves nothing to poll or to leave.
void forget_place(tally_grant& g)
{
    g.queued = 0;
    g.wait_pos = 0;
    g.id = 0;
}

status_t wait_status(tally_server* s, tally_grant* g)
{
    if (const status_t st = not_a_place(s, g); st != status_ok) return st;
    ls_Wait_Status_op::args a;
    name_grant(a, *g);
    a.wait_id = id_as_double(g->id);
    a.pos = g->wait_pos;
    remote<ls_Wait_Status_op>(*s, a);
    g->server_time = a.client_time;
    switch (a.status) {
        case status_ok:
            g->queued = 0;
            g->wait_pos = 0;
            g->id = id_from_double(a.wait_id);
            take_text(g->annotation, a.annotation);
            if (const status_t why = refuse_out_of_dates(*s, *g, TALLY_ANY_GRANTED_TYPE);
                why != status_ok) {
                g->id = 0;
                return why;
            }
            break;
        case ls_still_waiting:
            g->wait_pos = a.pos;
            break;
        case ls_wait_entry_deleted:
            forget_place(*g);
            break;
    }
    return a.status;
}

status_t wait_remove(tally_server* s, const tally_grant* g)
{
    if (const status_t st = not_a_place(s, g); st != status_ok) return st;
    ls_Wait_Remove_op::args a;
    name_grant(a, *g);
    a.wait_id = g->id;
    remote<ls_Wait_Remove_op>(*s, a);
    return a.status;
}

status_t release(tally_server& s, const tally_grant& g)
{
    ls_Release_op::args a;
    name_grant(a, g);
    a.trans_id = g.id;
    remote<ls_Release_op>(s, a);
    if (const auto it = find_saved(s, g.id); it != s.granted.end()) s.granted.erase(it);
    return a.status;
}

}  // namespace

tally_status tally_request_license(tally_server* server, const tally_request* request,
                                   tally_grant* grant)
{
    return guarded([&] { return ::request(server, request, grant, false); });
}

tally_status tally_request_or_queue(tally_server* server, const tally_request* request,
                                    tally_grant* grant)
{
    return guarded([&] { return ::request(server, request, grant, true); });
}

tally_status tally_wait_status(tally_server* server, tally_grant* grant)
{
    return guarded([&] { return wait_status(server, grant); });
}

tally_status tally_wait_remove(tally_server* server, const tally_grant* grant)
{
    return guarded([&] { return wait_remove(server, grant); });
}

tally_status tally_request_and_wait(tally_server* server, const tally_request* request,
                                    tally_grant* grant, unsigned poll_seconds,
                                    unsigned timeout_seconds,
                                    void (*progress)(const tally_grant* grant, void* context),
                                    void* context)
{
    // The mutex is held for each call, never across a sleep or the progress call-back (which
    // may well call the library itself).
    tally_status st = tally_request_or_queue(server, request, grant);
    if (st != status_ok || !grant->queued) return st;
    const unsigned poll = std::min(poll_seconds ? poll_seconds : default_poll, longest_poll);
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = timeout_seconds
                                           ? clock::now() + std::chrono::seconds(timeout_seconds)
                                           : clock::time_point::max();
    for (;;) {
        const clock::time_point now = clock::now();
        if (now >= deadline) {
            tally_wait_remove(server, grant);
            forget_place(*grant);
            return ls_still_waiting;
        }
        std::this_thread::sleep_until(std::min(deadline, now + std::chrono::seconds(poll)));
        st = tally_wait_status(server, grant);
        if (st != ls_still_waiting) return st;
        if (progress) progress(grant, context);
    }
}

tally_status tally_release(tally_server* server, const tally_grant* grant)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!valid_grant(grant) || grant->queued) return tlib_bad_parameter;
        return release(*server, *grant);
    });
}

tally_status tally_check_in(tally_server* server, tally_grant* grant, uint32_t new_interval)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!valid_grant(grant) || grant->queued || new_interval > INT32_MAX)
            return tlib_bad_parameter;
        ls_Check_op::args a;
        name_grant(a, *grant);
        a.trans_id = grant->id;
        a.new_interval = std::int32_t(new_interval);
        remote<ls_Check_op>(*server, a);
        if (a.status == ls_no_longer_granted) return ask_again(*server, *grant);
        if (a.status == status_ok) {
            grant->server_time = a.client_time;
            if (new_interval) grant->check_interval = new_interval;
        }
        return a.status;
    });
}

tally_status tally_wait_queue_size(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                   const char* version, uint32_t* count)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_get_wait_q_sz_op::args a;
        if (!vendor || !count || !put_version(a.version, version)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        remote<ls_get_wait_q_sz_op>(*server, a);
        *count = a.count;
        return status_ok;
    });
}

tally_status tally_current_users(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                 const char* version, tally_user* users, size_t capacity,
                                 size_t* count, int* more, uint32_t* total)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_Get_Cur_Users_op::args a;
        if (!vendor || (!users && capacity) || !count || !more || !total ||
            !put_version(a.version, version))
            return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        *count = 0;
        *more = 0;
        *total = 0;
        // Pages of at most what the server sends at once; with the caller's array full, one
        // more element is asked for, only to tell whether there are more.
        for (;;) {
            const bool probing = *count == capacity;
            const std::size_t room = probing ? 1 : std::min(capacity - *count, users_per_reply);
            a.users.max = std::uint16_t(room);
            a.users.elems.clear();
            a.max_index = std::int32_t(room) - 1;
            a.last = -1;
            const std::uint32_t cursor = a.cursor;
            remote<ls_Get_Cur_Users_op>(*server, a);
            if (a.status != status_ok) return a.status;
            // The reply fills elements 0..last of the array it returns, and no more than room.
            if (a.last < -1 || std::size_t(a.last + 1) > room ||
                std::size_t(a.last + 1) > a.users.elems.size())
                return rpc_proto_error;
            *total = a.total;
            const std::size_t got = std::size_t(a.last + 1);
            if (probing) {
                *more = got > 0;
                return status_ok;
            }
            for (std::size_t i = 0; i < got; ++i) {
                const cur_user_t& from = a.users.elems[i];
                tally_user& to = users[*count + i];
                take_text(to.user_name, from.user_name);
                take_text(to.host_name, from.client_info1);
                take_text(to.display, from.client_info2);
                to.grant_time = from.grant_time;
                to.tokens = from.num_granted;
            }
            *count += got;
            if (a.cursor == 0) return status_ok;
            // A cursor that does not move on would page for ever.
            if (a.cursor <= cursor) return rpc_proto_error;
        }
    });
}

tally_status tally_get_server_info(tally_server* server, tally_server_info* info)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!info) return tlib_bad_parameter;
        ls_Get_Svr_Info_op::args a;
        remote<ls_Get_Svr_Info_op>(*server, a);
        if (a.status != status_ok) return a.status;
        take_text(info->host_name, a.host_name);
        take_text(info->os_name, a.os_name);
        take_text(info->version, a.version_text);
        return status_ok;
    });
}

tally_status tally_rpc_statistics(tally_server* server, tally_rpc_stats* stats)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!stats) return tlib_bad_parameter;
        rrpc_inq_stats_op::args a;
        a.max_stats = rrpc_stat_count;
        remote<rrpc_inq_stats_op, rrpc_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        const std::vector<std::uint32_t>& got = a.stats.elems;
        if (got.size() != rrpc_stat_count || a.last_index + 1 != got.size()) return rpc_proto_error;
        *stats = tally_rpc_stats{got[rrpc_sv_calls_in],     got[rrpc_sv_rcvd],
                                 got[rrpc_sv_sent],         got[rrpc_sv_calls_out],
                                 got[rrpc_sv_frag_resends], got[rrpc_sv_dup_frags]};
        return status_ok;
    });
}

tally_status tally_products(tally_server* server, const tally_uuid* vendor, tally_product* products,
                            size_t capacity, size_t* count, int* more)
{
    return guarded([&] { return list_products(server, vendor, products, capacity, count, more); });
}

void tally_dates_of_records(const tally_product* records, size_t count, uint32_t product,
                            const char* version, uint32_t type, uint32_t* start, uint32_t* expiry)
{
    const date_span span =
        records && version ? span_of(records, count, product, version, type) : date_span{};
    if (start) *start = span.start;
    if (expiry) *expiry = span.expiry;
}

tally_status tally_license_dates(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                 const char* version, uint32_t type, uint32_t* start,
                                 uint32_t* expiry)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor || !version || strnlen(version, TALLY_VERSION_MAX + 1) > TALLY_VERSION_MAX ||
            !start || !expiry)
            return tlib_bad_parameter;
        date_span span;
        if (const status_t st = kept_version_dates(*server, *vendor, product, version, type, span);
            st != status_ok)
            return st;
        *start = span.start;
        *expiry = span.expiry;
        return status_ok;
    });
}

tally_status tally_vendor_by_name(tally_server* server, const char* name, tally_uuid* vendor)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_get_vendor_by_name_op::args a;
        if (!vendor || !put_name(a.name, name)) return tlib_bad_parameter;
        remote<ls_get_vendor_by_name_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *vendor = from_uuid(a.vendor.vendor_id);
        return status_ok;
    });
}
