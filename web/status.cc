#include "web/status.h"

#include <cstdlib>
#include <utility>

namespace tally::web {

namespace {

product_status gather_product(tally_server* s, const tally_uuid& vendor, const tally_product& r)
{
    product_status p;
    p.product = r.product;
    p.name = r.name;
    p.version = r.version;
    p.type = r.type;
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
vendor_status gather_vendor(const client::server& s, const tally_vendor& v)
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
    for (const tally_product& r : records) {
        bool seen = false;
        for (const product_status& p : vendor.products)
            seen = seen || (p.product == r.product && p.version == r.version);
        if (!seen) vendor.products.push_back(gather_product(s.get(), v.id, r));
    }
    return vendor;
}

}  // namespace

std::string server_label(const std::string& name)
{
    if (!name.empty()) return name;
    const char* from_environment = std::getenv("TALLY_SERVER");
    return from_environment && *from_environment ? from_environment : "localhost";
}

server_watch::server_watch(std::string name, std::size_t refusals_kept)
    : name_(std::move(name)), log_(refusals_kept)
{
}

server_status server_watch::gather()
{
    server_status status;
    status.name = server_label(name_);
    try {
        if (!binding_) binding_.emplace(name_.empty() ? nullptr : name_.c_str());
        const client::server& s = *binding_;
        status.info = s.info();
        status.rpc = s.rpc_statistics();
        for (const tally_vendor& v : s.vendors()) status.vendors.push_back(gather_vendor(s, v));
    } catch (const client::error& e) {
        status.failure = e.status();
        return status;
    }
    const tally_log_query query = followed_records();
    status.log_failure =
        log_.catch_up([&](std::uint32_t& cursor, std::vector<tally_log_entry>& page) {
            page.resize(TALLY_LOG_PAGE);
            std::size_t count = 0;
            const tally_status st = tally_log_report(binding_->get(), &query, &cursor, page.data(),
                                                     page.size(), &count);
            page.resize(st == 0 ? count : 0);
            return st;
        });
    status.counts = log_.counts();
    status.refusals.assign(log_.latest_refusals().rbegin(), log_.latest_refusals().rend());
    return status;
}

monitor::monitor(const std::vector<std::string>& names, std::size_t refusals_kept)
{
    for (const std::string& name : names) watches_.emplace_back(name, refusals_kept);
}

std::shared_ptr<const status_snapshot> monitor::current()
{
    const clock::time_point asked = clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (last_ && last_began_ >= asked) return last_;
    last_began_ = clock::now();
    auto snapshot = std::make_shared<status_snapshot>();
    snapshot->taken = std::time(nullptr);
    for (server_watch& w : watches_) snapshot->servers.push_back(w.gather());
    last_ = std::move(snapshot);
    return last_;
}

}  // namespace tally::web
