#include "web/log_follower.h"

#include <cstring>

#include "base/status.h"
#include "frontend/log_summary.h"

namespace tally::web {

namespace {

template <std::size_t N>
bool same_text(const char (&a)[N], const char (&b)[N])
{
    return std::strncmp(a, b, N) == 0;
}

// Records carry no serial number; these fields tell one from its neighbours.
bool same_record(const tally_log_entry& a, const tally_log_entry& b)
{
    return a.kind == b.kind && a.time == b.time && a.id == b.id && a.action == b.action &&
           a.status == b.status && a.tokens == b.tokens && a.product == b.product &&
           same_text(a.vendor, b.vendor) && same_text(a.version, b.version) &&
           same_text(a.user_name, b.user_name) && same_text(a.host_name, b.host_name) &&
           same_text(a.display, b.display);
}

}  // namespace

tally_log_query followed_records()
{
    tally_log_query query{};
    query.kinds = (1u << TALLY_LOG_ERROR) | (1u << TALLY_LOG_ACTION) | (1u << TALLY_LOG_TIMEOUT);
    return query;
}

bool log_follower::page_still_counted(const std::vector<tally_log_entry>& page) const
{
    if (counted_on_page_ == 0) return true;
    return page.size() >= counted_on_page_ && last_counted_ &&
           same_record(page[counted_on_page_ - 1], *last_counted_);
}

tally_status log_follower::catch_up(const log_page_reader& read, const product_filter& counted)
{
    std::vector<tally_log_entry> page;
    std::uint32_t cursor = resume_;
    bool resumed = true;  // reading the page that the last call ended on
    for (;;) {
        const std::uint32_t start = cursor;
        const tally_status st = read(cursor, page);
        // A cleanup rewrites the log: the resume point may now fall inside a record, or on
        // other records than those counted.
        if (resumed && ((st == ls_log_invalid && start != 0) ||
                        (st == 0 && !finding_place_ && !page_still_counted(page)))) {
            resume_ = 0;
            counted_on_page_ = 0;
            finding_place_ = finding_place_ || last_counted_.has_value();
            cursor = 0;
            resumed = false;
            continue;
        }
        if (st != 0) return st;
        for (std::size_t i = resumed ? counted_on_page_ : 0; i < page.size(); ++i)
            take(page[i], counted);
        resumed = false;
        if (!page.empty()) {
            resume_ = start;
            counted_on_page_ = page.size();
        }
        if (cursor == 0) {
            // The server writes the answer to a refusal in the same call, so at the log's end
            // a refusal still open was not answered.
            if (const auto d = denial_finder_.finish()) count_denial(*d, counted);
            return 0;
        }
    }
}

void log_follower::count_denial(const tally_log_entry& e, const product_filter& counted)
{
    const log_product p{e.vendor, e.product, e.version};
    if (counted && !counted(p)) return;
    counts_[p].denials += 1;
    denials_.push_back(e);
    while (denials_.size() > kept_) denials_.pop_front();
}

void log_follower::take(const tally_log_entry& e, const product_filter& counted)
{
    if (finding_place_) {
        const bool the_place = same_record(e, *last_counted_);
        if (!the_place && e.time <= last_counted_->time) return;
        finding_place_ = false;
        if (the_place) return;
    }
    last_counted_ = e;
    if (const auto d = denial_finder_.take(e)) count_denial(*d, counted);
    const log_product p{e.vendor, e.product, e.version};
    if (counted && !counted(p)) return;
    if (e.kind == TALLY_LOG_TIMEOUT) counts_[p].timeouts += 1;
    if (e.kind == TALLY_LOG_ACTION && tools::counts_as_grant(e.action)) counts_[p].grants += 1;
}

}  // namespace tally::web
