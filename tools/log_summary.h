// What the log says of a stretch of time, beyond its single records: per product and per
// user the grants, the hours held, the refusals for want of a license and the time spent in
// queues; the most tokens of each product in use at once on each day; and the tokens in use
// over time, drawn as a chart.
//
// A grant is held from its grant record to its release or time-out record (matched by the
// grant's id and holder); a place in a queue from its "queued" record to the record that
// grants it or takes it out.  What is still open at the end counts up to the end.  A refusal
// that the client answered by joining the queue is counted as queued, not as a denial.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "client/tally.h"

namespace tally::tools {

struct usage {
    std::uint64_t grants = 0;       // grants, shares joined and uses taken
    std::uint64_t holds = 0;        // of them, those held for a time (not uses taken)
    std::int64_t held_seconds = 0;  // all holds together
    std::uint64_t denials = 0;      // "No licenses available"
    std::uint64_t queued = 0;       // places taken in a queue
    std::int64_t queued_seconds = 0;

    double held_hours() const { return double(held_seconds) / 3600.0; }
    double mean_held_hours() const { return holds ? held_hours() / double(holds) : 0.0; }
};

struct product_key {
    std::string vendor;
    std::uint32_t product = 0;
    auto operator<=>(const product_key&) const = default;
};

// The most tokens of a product in use at once on a day (local time, "2026-12-13"), counting
// those held since an earlier day.
struct day_peak {
    std::string day;
    product_key product;
    std::int32_t tokens = 0;
};

// The tokens of a product in use from `time` on.
struct token_step {
    std::uint32_t time = 0;
    std::int32_t tokens = 0;
};

class log_summary {
public:
    void add(const tally_log_entry& e);
    // Ends what is still held or queued at `end` (0: the last record's time).
    void finish(std::uint32_t end = 0);

    const std::map<product_key, usage>& products() const { return products_; }
    const std::map<std::string, usage>& users() const { return users_; }
    std::vector<day_peak> peaks() const;
    const std::map<product_key, std::vector<token_step>>& tokens_in_use() const { return steps_; }
    // The product's name as its latest record gives it.
    std::string product_name(const product_key& key) const;
    std::uint32_t first_time() const { return first_; }
    std::uint32_t end_time() const { return end_; }

private:
    struct holder {
        std::uint64_t id;
        std::string user, host, display;
        auto operator<=>(const holder&) const = default;
    };
    struct open_span {
        std::uint32_t since;
        product_key product;
        std::string user;
    };

    void on_action(const tally_log_entry& e, const product_key& key);
    void on_refusal(const tally_log_entry& e, const product_key& key);
    void open_hold(const tally_log_entry& e, const product_key& key);
    void close_hold(const tally_log_entry& e, bool gives_tokens_back);
    void change_tokens(const product_key& key, std::uint32_t when, std::int32_t delta);
    void close(std::uint32_t since, std::uint32_t until, const product_key& key,
               const std::string& user, std::int64_t usage::*seconds);

    std::map<product_key, usage> products_;
    std::map<std::string, usage> users_;
    std::map<product_key, std::string> names_;
    std::map<holder, open_span> holds_;
    std::map<std::uint64_t, open_span> waits_;
    std::map<product_key, std::int32_t> in_use_;
    std::map<std::tuple<std::string, product_key>, std::int32_t> peaks_;
    std::map<product_key, std::vector<token_step>> steps_;
    // The last refusal for want of a license, while it is the latest record: a "queued"
    // record of the same holder right after it makes it a place in the queue instead.
    bool last_was_denial_ = false;
    holder denied_{};
    product_key denied_product_{};
    std::uint32_t first_ = 0, last_ = 0, end_ = 0;
};

// The summary as one JSON document: products, users and daily peaks.
nlohmann::json summary_json(const log_summary& s);

// Tokens in use per product over the summary's time, one series (a polyline) per product, as
// a standalone SVG document.
void write_svg_chart(std::ostream& out, const log_summary& s);

}  // namespace tally::tools
