// What the log says of a stretch of time, beyond its single records: per product and per
// user the grants, the hours held, the refusals for want of a license and the time spent in
// queues; the most tokens of each product in use at once on each day; the tokens in use over
// time, drawn as a chart; and per version the peak and average tokens in use.
//
// A grant is held from its grant record to its release or time-out record (matched by the
// grant's id and holder); a place in a queue from its "queued" record to the record that
// grants it or takes it out.  What is still open at the end counts up to the end.  A window
// that starts later than the log is read from the log's start all the same: what is held or
// queued when it starts counts from its start (its hours and tokens in use, not its grant or
// its place taken), and nothing before it is counted.  Denials
// are what frontend/denials.h says they are: a refusal for want of licenses that the client's
// next record does not answer by joining the queue or by a grant.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/tally.h"

namespace tally::tools {

struct usage {
    std::uint64_t grants = 0;       // grants, shares joined and uses taken
    std::uint64_t holds = 0;        // holds counted for hours, with those open at the start
    std::int64_t held_seconds = 0;  // all holds together
    std::uint64_t denials = 0;      // refusals for want of licenses, not answered
    std::uint64_t queued = 0;       // places taken in a queue
    std::int64_t queued_seconds = 0;

    double held_hours() const { return double(held_seconds) / 3600.0; }
    double mean_held_hours() const { return holds ? held_hours() / double(holds) : 0.0; }
};

// Whether an action record gives its holder tokens or a use: a grant, a share joined, a use
// taken or a compound grant, as the summary counts grants.
bool counts_as_grant(std::uint32_t action);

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

// A product's version, as the log names it.
struct version_key {
    std::string vendor;
    std::uint32_t product = 0;
    std::string version;
    auto operator<=>(const version_key&) const = default;
};

// How much of a version's licenses was in use over the summary's time: the most tokens at
// once and the average over time, against the version's number of licenses where a server
// gave it (the log does not say).
struct utilisation {
    std::int32_t peak = 0;
    double average = 0.0;
    std::optional<std::uint32_t> licensed;
};

// The tokens of a product in use from `time` on.
struct token_step {
    std::uint32_t time = 0;
    std::int32_t tokens = 0;
};

// What the summary reads of a record: the fields it uses, viewed where they lie, each cut as
// the record's tally_log_entry would hold it.
struct summary_record {
    std::uint16_t kind = 0;
    std::uint32_t time = 0;
    std::string_view vendor, product_name, version, user, host, display;
    std::uint32_t product = 0;
    std::uint64_t id = 0;
    std::uint32_t action = 0;
    status_t status = 0;
    std::int32_t tokens = 0;
};

class log_summary {
public:
    // Counts from `since` on (0: from the first record); the records before it, added all
    // the same, only tell what is held and queued when it starts.  Before the first add.
    void start_at(std::uint32_t since) { window_ = since; }
    void add(const tally_log_entry& e);
    void add(const summary_record& r);
    // Ends what is still held or queued at `end` (0: the last record's time), and makes the
    // tables below.
    void finish(std::uint32_t end = 0);

    // After finish: the tables, in the order of their keys.
    const std::map<product_key, usage>& products() const { return products_; }
    const std::map<std::string, usage>& users() const { return users_; }
    std::vector<day_peak> peaks() const;
    const std::map<product_key, std::vector<token_step>>& tokens_in_use() const { return steps_; }
    // Per version that had tokens in use.
    const std::map<version_key, utilisation>& versions() const { return versions_; }
    void set_licensed(const version_key& key, std::uint32_t licenses);
    // The product's name as its latest record gives it.
    std::string product_name(const product_key& key) const;
    std::uint32_t first_time() const { return first_; }
    std::uint32_t end_time() const { return end_; }

private:
    // A product or user met in the records, by the index of its slot; a record costs one
    // lookup of each, whatever the number of products, users and open grants.
    struct product_slot {
        product_key key;
        std::string name;
        usage use;
        std::int32_t in_use = 0;
        std::vector<token_step> steps;
        std::map<std::string, std::int32_t> peaks;  // by day
    };
    struct user_slot {
        std::string name;
        usage use;
    };
    // Tokens of a version in use, and their sum over time since `since`.
    struct version_slot {
        std::size_t product;
        std::string version;
        std::int32_t in_use = 0, peak = 0;
        std::uint32_t since = 0;
        double token_seconds = 0;
        void change(std::uint32_t when, std::int32_t delta);
    };
    // A grant held (or a place queued) since `since`, by the holder's identity.
    struct open_span {
        std::uint32_t since;
        std::size_t product, user, version;
        std::string host, display;
    };

    // Products (vendor and id) and users by the index of their slot, looked up by the names
    // as they lie in the record: no key string is made per record.
    class name_table {
    public:
        // The index of (name, id), and whether it is new; a new one takes the next index.
        std::pair<std::size_t, bool> find_or_add(std::string_view name, std::uint32_t id);

    private:
        struct entry {
            std::string name;
            std::uint32_t id;
            std::size_t hash;
        };
        std::vector<entry> entries_;
        std::vector<std::uint32_t> table_;  // an entry's index + 1, 0 where free
    };

    std::size_t product_of(const summary_record& r);
    std::size_t user_of(std::string_view name);
    void on_action(const summary_record& r, std::size_t product, std::size_t user);
    void on_refusal(const summary_record& r, std::size_t product, std::size_t user);
    void open_hold(const summary_record& r, std::size_t product, std::size_t user);
    void close_hold(const summary_record& r, std::size_t user, bool gives_tokens_back);
    void change_tokens(const open_span& span, std::uint32_t when, std::int32_t delta);
    void close(const open_span& span, std::uint32_t until, std::int64_t usage::*seconds);
    const std::string& day_of(std::uint32_t when);
    bool counting() const { return window_ == 0 || window_open_; }
    void count(std::size_t product, std::size_t user, std::uint64_t usage::*what);
    void open_window();

    std::vector<product_slot> product_slots_;
    std::vector<user_slot> user_slots_;
    std::vector<version_slot> version_slots_;
    name_table product_index_, user_index_, version_index_;
    std::unordered_multimap<std::uint64_t, open_span> holds_;  // by grant id
    std::unordered_map<std::uint64_t, open_span> waits_;       // by wait id
    // The local day of the last time asked for, and the times it spans.
    std::string day_;
    std::int64_t day_begins_ = 1, day_ends_ = 0;
    // The last refusal for want of a license, while it is the latest record: a "queued"
    // record of the same holder right after it makes it a place in the queue instead.
    bool last_was_denial_ = false;
    std::size_t denied_product_ = 0, denied_user_ = 0;
    std::string denied_host_, denied_display_;
    std::uint32_t first_ = 0, last_ = 0, end_ = 0;
    std::uint32_t window_ = 0;
    bool window_open_ = false;

    std::map<product_key, usage> products_;
    std::map<std::string, usage> users_;
    std::map<product_key, std::vector<token_step>> steps_;
    std::map<version_key, utilisation> versions_;
};

// Sums up every record of the log file open on fd that the query selects, as
// client_detail::read_log_file would give them to log_summary::add, reading only the fields
// the summary uses.  Its status as read_log_file's.
status_t summarize_log_file(int fd, const tally_log_query& query, log_summary& s);

// The summary as one JSON document: products, users, daily peaks and utilisation per version
// (licensed: null where no server said).
nlohmann::json summary_json(const log_summary& s);

// Tokens in use per product over the summary's time, one series (a polyline) per product, as
// a standalone SVG document.
void write_svg_chart(std::ostream& out, const log_summary& s);

}  // namespace tally::tools
