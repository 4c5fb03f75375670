// The user file: which users may obtain licenses of a vendor's products, and with which
// priority.
//
//   file  = [ CRAWL NUMBER ] { rule }
//   rule  = VENDOR (NAME | STRING) (NAME | STRING | ALL) (ALLOW | DISALLOW) { entry }
//   entry = (NAME | NUMBER | STRING) [ PRIORITY1 | PRIORITY2 ]
//
// The first rule naming a vendor and a product (or ALL of its products) decides for that
// product.  A missing or faulty file never refuses anybody: it is announced in the log and
// everyone may use the product.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "timeutil/timeutil.h"

namespace tally {

// The string hash of the rule tables: h = h * 65599 + c over the bytes, each taken as a signed
// 8-bit value, modulo 2^32; the result is h modulo n (n > 0; 0 for n = 0).
std::uint32_t hash(std::string_view text, std::uint32_t n);

inline constexpr std::uint32_t uf_buckets = 9551;
inline constexpr std::int32_t uf_default_priority = 3;  // users the file does not name

// ALLOW lists name the users who may, DISALLOW lists the users who may not.
enum class uf_mode : std::uint8_t { disallow = 0, allow = 255 };

// The users of one rule, hashed into uf_buckets chains.  A table owns its names; it is built
// once and then only read, so tables are shared as rule_table_ptr.
class rule_table {
public:
    struct entry {
        std::string name;
        std::int32_t priority;
    };

    // An empty DISALLOW table forbids nobody: the default table is one.
    explicit rule_table(uf_mode mode = uf_mode::disallow) : mode_(mode) {}

    // Appends at the end of the name's chain; of equal names the first added is found.
    void add(std::string name, std::int32_t priority);
    const entry* find(std::string_view name) const;
    uf_mode mode() const { return mode_; }
    std::size_t size() const { return entries_.size(); }

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    uf_mode mode_;
    std::vector<entry> entries_;
    std::vector<std::uint32_t> next_;   // chain link of each entry
    std::vector<std::uint32_t> heads_;  // uf_buckets chain starts, made with the first entry
    std::vector<std::uint32_t> tails_;  // chain ends, so that adding keeps file order
};

using rule_table_ptr = std::shared_ptr<const rule_table>;

// The one empty DISALLOW table that applies wherever no rule does; it allows everybody.
const rule_table_ptr& default_rule_table();

// Process-wide values of the user file.
struct user_file_state {
    std::int32_t max_stat_cnt = -1;  // the number after CRAWL; -1 without one
    bool error = false;              // the last validation found a syntax error
    time_stamp_t uf_check_time = 0;  // the file's time when it was last validated
    // The file's time as recheck_user_file last looked at it: the path, the clock second it
    // looked in (none yet: -1) and the time it found.
    std::string seen_path;
    std::int64_t seen_second = -1;
    time_stamp_t seen_time = 0;
    // Where the module's log messages go (vendor name, text); empty: log_msg.  For tests.
    std::function<void(const char*, const char*)> message_sink;
};

user_file_state& uf_state();
void reset_user_file_state();

// Validates the whole file: sets max_stat_cnt, and on the first syntax error logs it under the
// vendor name " " and sets the error flag.  A file that cannot be opened only resets
// max_stat_cnt to -1.
void check_user_file(const std::string& path);

// The file's modification time, or the current time stamp when it cannot be examined.
time_stamp_t user_file_time(const std::string& path);

// Validates the file again when its time is later than uf_check_time, which then takes that
// time.  Returns the file's time: tables loaded before it are stale.  The file is looked at
// once per second of the clock at most (every request asks); within the second the time found
// first stands.
time_stamp_t recheck_user_file(const std::string& path);

// The table of the first rule that names the vendor and the product, or ALL of the vendor's
// products (all_products true); the default table when no rule applies (all_products false).
// While the last validation found an error, or when the file cannot be opened, it logs that
// anyone can use the product and gives the default table with all_products true.
rule_table_ptr read_user_file(const std::string& path, std::string_view vendor_name,
                              std::string_view product_name, bool& all_products);

// Decides one request: true when the user may use the product.  priority is the user's
// entry's priority, or uf_default_priority when the table does not name the user.
// client_info2 is part of the request's identity and is not consulted.
bool user_auth_check(const rule_table& table, std::string_view user_name,
                     std::string_view client_info2, std::int32_t& priority);

// The grammar check for the administration interface: uf_valid, or uf_invalid with the first
// error in message.  Touches neither the error flag, nor max_stat_cnt, nor any table.
inline constexpr std::uint32_t uf_valid = 255;
inline constexpr std::uint32_t uf_invalid = 0;
std::uint32_t parse_user_file(const std::string& path, std::string& message);

}  // namespace tally
