/*
 * Validates the user file of per-vendor access rules and turns its matching rule into a table that
 * decides whether a user may use a product. check_user_file walks the whole file, an optional
 * CRAWL count then rules of VENDOR, a name, a product or ALL, ALLOW or DISALLOW and entries, and
 * records the count and an error flag in the file-level state; recheck_user_file reruns it when
 * the modification time grows. read_user_file relies on that flag and builds a hashed rule_table
 * from the first matching rule, which user_auth_check then queries.
 */
#include "userfile/userfile.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <utility>

#include "base/clock.h"
#include "base/settings.h"
#include "log/log.h"
#include "userfile/read_uf.h"

namespace tally {

// Bytes are widened through signed char, so bytes above 0x7f add negative values that wrap in 32
// bits; n of zero yields 0 instead of dividing by zero.
std::uint32_t hash(std::string_view text, std::uint32_t n)
{
    std::uint32_t h = 0;
    for (char c : text) h = h * 65599u + static_cast<std::uint32_t>(static_cast<signed char>(c));
    return n == 0 ? 0 : h % n;
}

// Buckets are allocated on the first add, so a table never added to holds none. Each bucket chains
// entries in insertion order through next_, and tails_ makes appending constant time; a duplicate
// name sits behind the first, so find returns the first one added.
void rule_table::add(std::string name, std::int32_t priority)
{
    if (heads_.empty()) {
        heads_.assign(uf_buckets, none);
        tails_.assign(uf_buckets, none);
    }
    const auto index = static_cast<std::uint32_t>(entries_.size());
    const std::uint32_t bucket = hash(name, uf_buckets);
    entries_.push_back({std::move(name), priority});
    next_.push_back(none);
    if (heads_[bucket] == none)
        heads_[bucket] = index;
    else
        next_[tails_[bucket]] = index;
    tails_[bucket] = index;
}

const rule_table::entry* rule_table::find(std::string_view name) const
{
    if (heads_.empty()) return nullptr;
    for (std::uint32_t i = heads_[hash(name, uf_buckets)]; i != none; i = next_[i])
        if (entries_[i].name == name) return &entries_[i];
    return nullptr;
}

const rule_table_ptr& default_rule_table()
{
    static const rule_table_ptr the_default = std::make_shared<const rule_table>();
    return the_default;
}

namespace {

user_file_state the_state;

void uf_message(const char* vendor_name, const std::string& text)
{
    if (the_state.message_sink)
        the_state.message_sink(vendor_name, text.c_str());
    else
        log_msg(vendor_name, text.c_str());
}

bool is_text(uf_tok kind) { return kind == uf_tok::name || kind == uf_tok::string; }

bool is_entry(uf_tok kind) { return is_text(kind) || kind == uf_tok::number; }

std::string at_line(const char* what, const uf_scanner& s)
{
    return std::string(what) + " in user file - line " + std::to_string(s.line());
}

// Checks the rules from the token just read to the end of the file; returns the message of
// the first mismatch, or "" when every rule is sound.
std::string check_rules(uf_scanner& s)
{
    // After a rule's entries t already holds the next token, which must be VENDOR or END. A
    // priority is taken only right after an entry, so "ALLOW -p 1" ends the entries at P1 and
    // fails with "expected VENDOR token"; a rule with no entries passes.
    uf_tok t = s.token().kind;
    while (t != uf_tok::end) {
        if (t != uf_tok::vendor) return at_line("expected VENDOR token", s);
        if (!is_text(s.next())) return at_line("expected vendor name", s);
        t = s.next();
        if (!is_text(t) && t != uf_tok::all) return at_line("expected product name or ALL", s);
        t = s.next();
        if (t != uf_tok::allow && t != uf_tok::disallow)
            return at_line("expected ALLOW/DISALLOW", s);
        t = s.next();
        while (is_entry(t)) {
            t = s.next();
            if (t == uf_tok::priority1 || t == uf_tok::priority2) t = s.next();
        }
    }
    return {};
}

// The count after CRAWL; a count beyond the 32-bit range means "never" just as well.
std::int32_t crawl_count(const uf_token& number)
{
    // The value is capped as soon as it passes INT32_MAX, so "99999999999" returns at its tenth
    // digit; an overlong run also gives INT32_MAX, even 2000 zeros whose kept start adds up to 0.
    std::int64_t n = 0;
    for (char c : number.text) {
        n = n * 10 + (c - '0');
        if (n > INT32_MAX) return INT32_MAX;
    }
    return number.overlong ? INT32_MAX : static_cast<std::int32_t>(n);
}

bool names(const uf_token& token, std::string_view name)
{
    // An overlong token keeps only its start, so it never matches, even a name equal to that
    // start.
    return is_text(token.kind) && !token.overlong && token.text == name;
}

rule_table_ptr everyone(const char* why, const std::string& path, std::string_view vendor_name,
                        std::string_view product_name, bool& all_products)
{
    uf_message(std::string(vendor_name).c_str(),
               std::string(why) + " (" + path +
                   ") - anyone can use product: " + std::string(product_name));
    all_products = true;
    return default_rule_table();
}

// The entries of the rule whose mode token was just read.
rule_table_ptr build_table(uf_scanner& s, uf_mode mode)
{
    // Each entry is copied before next() overwrites it, and a priority applies to the entry before
    // it. In "bob -p 2 carol VENDOR", bob gets 2, carol uf_default_priority, and VENDOR ends the
    // rule, leaving the rest unread.
    auto table = std::make_shared<rule_table>(mode);
    uf_tok t = s.next();
    while (is_entry(t)) {
        uf_token entry = s.token();
        std::int32_t priority = uf_default_priority;
        t = s.next();
        if (t == uf_tok::priority1 || t == uf_tok::priority2) {
            priority = t == uf_tok::priority1 ? 1 : 2;
            t = s.next();
        }
        // A name longer than any token can hold names no user.
        if (!entry.overlong) table->add(std::move(entry.text), priority);
    }
    return table;
}

void print_elapsed(const clock_time& start)
{
    // A smaller usec than start.usec gives a negative fraction that offsets the extra second in
    // the sec difference.
    const clock_time now = clock::now();
    std::printf("   %f\n",
                static_cast<double>(now.sec - start.sec) + (now.usec - start.usec) / 1e6);
}

}  // namespace

user_file_state& uf_state() { return the_state; }

void reset_user_file_state() { the_state = user_file_state{}; }

void check_user_file(const std::string& path)
{
    // Reset before opening, so a missing file leaves no error and a count of -1.
    the_state.error = false;
    the_state.max_stat_cnt = -1;
    unique_fd fd = open_user_file(path);
    if (!fd.valid()) return;
    uf_scanner s(std::move(fd));
    // CRAWL without a number counts nothing; what follows it is the first rule.
    if (s.next() == uf_tok::crawl && s.next() == uf_tok::number) {
        the_state.max_stat_cnt = crawl_count(s.token());
        s.next();
    }
    // If the first token is not CRAWL, or CRAWL is followed by no number, the token already read
    // starts the rules: in "CRAWL VENDOR a ..." the VENDOR opens the first rule.
    const std::string message = check_rules(s);
    if (message.empty()) return;
    uf_message(" ", message);
    the_state.error = true;
}

time_stamp_t user_file_time(const std::string& path)
{
    struct stat st {};
    // A failed stat yields tly_time_stamp(); file times are clamped into the 32-bit stamp range.
    if (::stat(path.c_str(), &st) != 0) return tly_time_stamp();
    if (st.st_mtime < 0) return 0;
    if (st.st_mtime > static_cast<time_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<time_stamp_t>(st.st_mtime);
}

time_stamp_t recheck_user_file(const std::string& path)
{
    const std::int64_t second = clock::seconds();
    if (second == the_state.seen_second && path == the_state.seen_path) return the_state.seen_time;
    const time_stamp_t file_time = user_file_time(path);
    the_state.seen_path = path;
    the_state.seen_second = second;
    the_state.seen_time = file_time;
    // Only a newer time triggers a check, so a file whose time moves backwards keeps its last
    // verdict.
    if (file_time > the_state.uf_check_time) {
        check_user_file(path);
        the_state.uf_check_time = file_time;
    }
    return file_time;
}

rule_table_ptr read_user_file(const std::string& path, std::string_view vendor_name,
                              std::string_view product_name, bool& all_products)
{
    if (the_state.error)
        return everyone("user file contains error", path, vendor_name, product_name, all_products);
    unique_fd fd = open_user_file(path);
    if (!fd.valid())
        return everyone("user file not found", path, vendor_name, product_name, all_products);
    uf_scanner s(std::move(fd));
    all_products = false;
    uf_tok t = s.next();
    while (t != uf_tok::end) {
        if (t != uf_tok::vendor) {
            t = s.next();
            continue;
        }
        // A rule that names another vendor or product is passed over token by token.
        t = s.next();
        // On a mismatch t still holds the token just read and the loop examines it again, so in
        // "VENDOR VENDOR acme" the second VENDOR opens a rule.
        if (!names(s.token(), vendor_name)) continue;
        t = s.next();
        if (t != uf_tok::all && !names(s.token(), product_name)) continue;
        // Only the first matching rule is used; all_products is true only when it says ALL.
        const bool all = t == uf_tok::all;
        t = s.next();
        if (t != uf_tok::allow && t != uf_tok::disallow) {
            // The file changed after it was validated and is faulty now.
            return everyone("user file contains error", path, vendor_name, product_name,
                            all_products);
        }
        all_products = all;
        return build_table(s, t == uf_tok::allow ? uf_mode::allow : uf_mode::disallow);
    }
    return default_rule_table();
}

bool user_auth_check(const rule_table& table, std::string_view user_name, std::string_view,
                     std::int32_t& priority)
{
    const bool timed = settings().performance;
    const clock_time start = timed ? clock::now() : clock_time{};
    // A user found in an ALLOW table or absent from a DISALLOW table is allowed: for DISALLOW and
    // an unknown user, false == false gives true. The product argument is unused.
    const rule_table::entry* e = table.find(user_name);
    priority = e ? e->priority : uf_default_priority;
    const bool allowed = (table.mode() == uf_mode::allow) == (e != nullptr);
    if (timed) print_elapsed(start);
    return allowed;
}

std::uint32_t parse_user_file(const std::string& path, std::string& message)
{
    // Unlike check_user_file, CRAWL without a number is an error here and the shared state is
    // untouched; a missing file or bad CRAWL is reported only through message.
    message.clear();
    unique_fd fd = open_user_file(path);
    if (!fd.valid()) {
        message = "user file not found: " + path;
        return uf_invalid;
    }
    uf_scanner s(std::move(fd));
    if (s.next() == uf_tok::crawl) {
        if (s.next() != uf_tok::number) {
            message = "expected number following CRAWL";
            return uf_invalid;
        }
        s.next();
    }
    message = check_rules(s);
    if (message.empty()) return uf_valid;
    uf_message(" ", message);
    return uf_invalid;
}

}  // namespace tally
