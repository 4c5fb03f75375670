// The server's log followed from one reading to the next: each reading goes on from where the
// last one ended instead of from the log's start, counts the grants, denials and time-outs
// it finds per product version, and keeps the latest denials.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/tally.h"
#include "frontend/denials.h"
#include "frontend/log_summary.h"

namespace tally::web {

// A product version as the log names it: the vendor by name.
using log_product = tools::version_key;

struct log_counts {
    std::uint64_t grants = 0;    // grants, shares joined, uses taken, compound grants
    std::uint64_t denials = 0;   // as frontend/denials.h tells them
    std::uint64_t timeouts = 0;  // grants taken back from holders that stopped checking in
};

// Reads one page of the log's grant, refusal and time-out records from `cursor` as
// tally_log_report does: the records into `page`, the cursor moved on, or 0 at the end.
using log_page_reader =
    std::function<tally_status(std::uint32_t& cursor, std::vector<tally_log_entry>& page)>;

// The query that selects the records a follower counts.
tally_log_query followed_records();

// Whether a product version's records are counted: those of the server's database, so that
// a client naming a product that does not exist makes no series of its own.
using product_filter = std::function<bool(const log_product&)>;

class log_follower {
public:
    explicit log_follower(std::size_t denials_kept) : kept_(denials_kept) {}

    // Reads what the log gained since the last call.  A failure leaves everything counted
    // before it and is tried again from there next time.
    // Only the products `counted` takes are counted (all when it is empty).
    tally_status catch_up(const log_page_reader& read, const product_filter& counted = {});

    const std::map<log_product, log_counts>& counts() const { return counts_; }
    // The latest denials, oldest first.
    const std::deque<tally_log_entry>& latest_denials() const { return denials_; }

private:
    void take(const tally_log_entry& e, const product_filter& counted);
    void count_denial(const tally_log_entry& e, const product_filter& counted);
    // Whether the records before `skip` on the page read from the resume point are still
    // those counted; not when the log was shortened or replaced since.
    bool page_still_counted(const std::vector<tally_log_entry>& page) const;

    std::size_t kept_;
    std::map<log_product, log_counts> counts_;
    std::deque<tally_log_entry> denials_;
    tools::denial_finder denial_finder_;
    // The server's cursor comes back 0 at the log's end, so a reading resumes at the start of
    // the last page that held records, passing over those of them already counted.
    std::uint32_t resume_ = 0;
    std::size_t counted_on_page_ = 0;
    std::optional<tally_log_entry> last_counted_;
    // After the log changed under the cursor: read from its start again, counting only what
    // follows the last record counted (or, when that is gone, what is stamped after it).
    bool finding_place_ = false;
};

}  // namespace tally::web
