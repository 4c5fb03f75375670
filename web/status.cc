/*
 * Gathers each watched license server's status on a thread of its own and hands it to HTTP
 * requests. monitor::current marks every server_watch as wanted at one instant, then collects each
 * one's status against one shared deadline, so slow servers are waited on together rather than one
 * after another. A watch's worker sleeps until a request wants a gathering newer than its last, a
 * failure's retry interval ends, or the background interval passes. It gathers with the mutex
 * released, then publishes under it and wakes waiting requests. After a failure, requests get the
 * latest gathering the server answered, marked stale.
 */
#include "web/status.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/status.h"

namespace tally::web {

namespace {

// Holders come in pages through fetch_all, and the same call fills p.licenses. If it throws, the
// product returns with in_use 0 and its queue unread. in_use adds up the holders' tokens: holders
// of 2 and 3 give 5. A failed queue read sets failure but keeps users and in_use.
product_status gather_product(tally_server* s, const tally_uuid& vendor, const tally_product& r)
{
    product_status p;
    p.product = r.product;
    p.name = r.name;
    p.version = r.version;
    p.type = r.type;
    p.start_date = r.start_date;
    p.expiry_date = r.expiry_date;
    try {
        p.users = client::detail::fetch_all<tally_user>(
            [&](tally_user* users, std::size_t n, std::size_t* count, int* more) {
                return tally_current_users(s, &vendor, r.product, r.version, users, n, count, more,
                                           &p.licenses);
            });
    } catch (const client::error& e) {
        p.failure = e.status();
        return p;
    }
    for (const tally_user& u : p.users) p.in_use += u.tokens;
    p.failure = tally_wait_queue_size(s, &vendor, r.product, r.version, &p.waiting);
    return p;
}

// The vendor's product versions, in the order of their first records.
vendor_status gather_vendor(const client::server& s, const tally_vendor& v,
                            const std::atomic<bool>& stopping)
{
    vendor_status vendor;
    vendor.id = v.id;
    vendor.name = v.name;
    std::vector<tally_product> records;
    try {
        records = s.products(v.id);
    } catch (const client::error& e) {
        vendor.failure = e.status();
        return vendor;
    }
    // Several records of one product version become one row. For start, the latest wins; for
    // expiry, the earliest nonzero wins, with 0 meaning none. So expiries 0 and 500 give 500, and
    // 300 then 500 keep 300.
    for (const tally_product& r : records) {
        product_status* seen = nullptr;
        for (product_status& p : vendor.products)
            if (p.product == r.product && p.version == r.version) seen = &p;
        if (seen) {
            seen->start_date = std::max(seen->start_date, r.start_date);
            if (r.expiry_date && (!seen->expiry_date || r.expiry_date < seen->expiry_date))
                seen->expiry_date = r.expiry_date;
            continue;
        }
        // Checked only before a new version's holder and queue calls, since merging a record makes
        // no call.
        if (stopping) break;
        vendor.products.push_back(gather_product(s.get(), v.id, r));
    }
    return vendor;
}

// The product versions of the server's database, as the log names them.
std::set<log_product> database_products(const server_status& status)
{
    std::set<log_product> known;
    for (const vendor_status& v : status.vendors)
        for (const product_status& p : v.products) known.insert({v.name, p.product, p.version});
    return known;
}

}  // namespace

// An empty name falls back to $TALLY_SERVER when it is set and non-empty, else to "localhost".
std::string server_label(const std::string& name)
{
    if (!name.empty()) return name;
    const char* from_environment = std::getenv("TALLY_SERVER");
    return from_environment && *from_environment ? from_environment : "localhost";
}

server_watch::server_watch(std::string name, std::size_t denials_kept)
    : name_(std::move(name)), log_(denials_kept), worker_([this] { work(); })
{
}

server_watch::~server_watch()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A gathering under way stops after the call it is in, which waits at most the
    // binding's time limit.
    worker_.join();
}

void server_watch::want(clock::time_point asked)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = std::max(wanted_, asked);
    }
    changed_.notify_all();
}

bool server_watch::resting(clock::time_point now) const
{
    // True only after a failed gathering, for retry_interval from its end. A failure ending at t
    // rests requests until t + 10 s.
    return done_once_ && last_.failure != 0 && now < ended_ + retry_interval;
}

void server_watch::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Gather when a request wants a newer gathering than the last (unless resting after a
        // failure), or when none was made for a while.
        const clock::time_point next = done_once_ && last_.failure != 0
                                           ? ended_ + retry_interval
                                           : began_ + background_interval;
        changed_.wait_until(lock, next, [&] {
            return stopping_ || !done_once_ || (wanted_ >= began_ && !resting(clock::now()));
        });
        if (stopping_) return;
        // Taken before unlocking, so a request that asks during this gathering has wanted_ past
        // began_ and gets another gathering.
        const clock::time_point began = clock::now();
        // Released while gathering, so want and status are never blocked behind network calls.
        lock.unlock();
        server_status fresh = gather();
        lock.lock();
        began_ = began;
        ended_ = clock::now();
        done_once_ = true;
        if (fresh.failure == 0) last_answer_ = fresh;
        last_ = std::move(fresh);
        changed_.notify_all();
    }
}

server_status server_watch::status(clock::time_point asked, clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Either a gathering began at or after the request, or the server is resting and last_ is
    // answered at once.
    if (changed_.wait_until(lock, deadline, [&] {
            return done_once_ && (began_ >= asked || resting(clock::now()));
        }))
        return answer(last_);
    // Past the deadline: the failure is marked late, and answer swaps in the last successful
    // gathering if there is one.
    server_status late;
    late.name = server_label(name_);
    late.failure = rpc_comm_failure;
    late.late = true;
    return answer(std::move(late));
}

server_status server_watch::answer(server_status status) const
{
    if (status.failure == 0 || !last_answer_) return status;
    server_status stale = *last_answer_;
    stale.failure = status.failure;
    stale.late = status.late;
    stale.stale = true;
    return stale;
}

server_status server_watch::gather()
{
    server_status status;
    status.name = server_label(name_);
    status.as_of = std::time(nullptr);
    try {
        if (!binding_) {
            // If constructing the binding throws, std::optional leaves binding_ empty, and the
            // next gathering tries again.
            binding_.emplace(name_.empty() ? nullptr : name_.c_str());
            binding_->set_timeout(std::uint32_t(call_limit.count()));
        }
        const client::server& s = *binding_;
        status.info = s.info();
        status.rpc = s.rpc_statistics();
        for (const tally_vendor& v : s.vendors()) {
            if (stopping_) break;
            status.vendors.push_back(gather_vendor(s, v, stopping_));
        }
    } catch (const client::error& e) {
        status.failure = e.status();
        return status;
    }
    const tally_log_query query = followed_records();
    const std::set<log_product> known = database_products(status);
    status.log_failure = log_.catch_up(
        [&](std::uint32_t& cursor, std::vector<tally_log_entry>& page) {
            if (stopping_) return rpc_comm_failure;
            page.resize(TALLY_LOG_PAGE);
            std::size_t count = 0;
            const tally_status st = tally_log_report(binding_->get(), &query, &cursor, page.data(),
                                                     page.size(), &count);
            // A failed page is emptied, so nothing half-read reaches the follower.
            page.resize(st == 0 ? count : 0);
            return st;
        },
        [&](const log_product& p) { return known.count(p) != 0; });
    status.counts = log_.counts();
    status.denials.assign(log_.latest_denials().rbegin(), log_.latest_denials().rend());

    // Usage is recorded only for products that were read, so a failure does not show as zero
    // tokens.
    for (const vendor_status& v : status.vendors)
        for (const product_status& p : v.products)
            if (p.failure == 0)
                usage_.record(status.as_of, {v.name, p.product, p.version}, p.name, p.in_use);
    usage_.forget_before(status.as_of);
    status.usage = usage_.series();
    return status;
}

// Each worker starts at construction, and its first wait ends at once because done_once_ is false,
// so gathering begins before any request.
monitor::monitor(const std::vector<std::string>& names, std::size_t denials_kept)
{
    for (const std::string& name : names)
        watches_.push_back(std::make_unique<server_watch>(name, denials_kept));
}

std::shared_ptr<const status_snapshot> monitor::current()
{
    // All watches share one asked time and one deadline, so an answer takes at most
    // answer_deadline, 2000 ms, in total.
    const auto asked = std::chrono::steady_clock::now();
    const auto deadline = asked + answer_deadline;
    for (const auto& w : watches_) w->want(asked);
    auto snapshot = std::make_shared<status_snapshot>();
    snapshot->taken = std::time(nullptr);
    for (const auto& w : watches_) snapshot->servers.push_back(w->status(asked, deadline));
    return snapshot;
}

}  // namespace tally::web
