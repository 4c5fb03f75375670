/*
 * Builds a summary of license use from log records. Records enter through add, either as a full
 * tally_log_entry or as a summary_record that summarize_log_file reads straight from a log file's
 * fields. Each record is mapped to product and user slots through open-addressing name tables.
 * Grants, releases, time-outs, queue records and refusals then open and close spans in holds_ and
 * waits_, adding counts and seconds to the slots, while token changes feed per-version
 * token-seconds and per-product steps and daily peaks. With a start window, earlier records only
 * set up what is held and queued, and open_window restarts the charts from there. finish closes
 * what is still open and builds the ordered tables that summary_json and write_svg_chart read.
 */
#include "frontend/log_summary.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <ostream>
#include <tuple>
#include <utility>

#include "base/status.h"
#include "client/log_entries.h"
#include "frontend/common.h"
#include "frontend/denials.h"
#include "log_records/log_view.h"

namespace tally::tools {

namespace {

// Only plain and compound grants move the token level; a share joined or a use taken counts as a
// grant but changes no tokens.
bool takes_tokens(std::uint32_t action)
{
    return action == TALLY_ACTION_GRANT || action >= TALLY_ACTION_COMPOUND;
}

}  // namespace

// answers_refusal uses this too, so a refusal followed by any of these actions from the same
// requester is not a denial.
bool counts_as_grant(std::uint32_t action)
{
    return action == TALLY_ACTION_GRANT || action == TALLY_ACTION_JOINED ||
           action == TALLY_ACTION_USE_ONCE || action >= TALLY_ACTION_COMPOUND;
}

std::pair<std::size_t, bool> log_summary::name_table::find_or_add(std::string_view name,
                                                                  std::uint32_t id)
{
    // Mixing the id in with a multiplied constant lets the same name under different ids fall on
    // different probe starts.
    const std::size_t hash =
        std::hash<std::string_view>{}(name) ^ (std::size_t(id) * 0x9e3779b97f4a7c15u);
    // The table size starts at 64 and only doubles, so it is always a power of two and `& (size -
    // 1)` works as a modulus. For example, with 31 entries and 64 slots nothing grows (64 < 64 is
    // false); the 33rd add grows the table to 128. At least one slot is always free, so every
    // probe ends.
    if (table_.size() < 2 * (entries_.size() + 1)) {  // kept at most half full
        std::vector<std::uint32_t> grown(std::max<std::size_t>(64, 2 * table_.size()));
        // Rehashing reuses each entry's stored hash, so no string is hashed again, and entry
        // indexes do not change, so the slots indexed by them stay valid.
        for (std::uint32_t i = 0; i < entries_.size(); ++i)
            for (std::size_t at = entries_[i].hash;; ++at)
                if (std::uint32_t& slot = grown[at & (grown.size() - 1)]; slot == 0) {
                    slot = i + 1;
                    break;
                }
        table_ = std::move(grown);
    }
    // Linear probing stops at the first free slot (a new entry) or at a matching entry; the stored
    // hash is compared first so most mismatches never compare strings.
    for (std::size_t at = hash;; ++at) {
        std::uint32_t& slot = table_[at & (table_.size() - 1)];
        if (slot == 0) {
            entries_.push_back({std::string(name), id, hash});
            // The slot holds the index plus one because 0 marks a free slot.
            slot = std::uint32_t(entries_.size());
            return {entries_.size() - 1, true};
        }
        const entry& e = entries_[slot - 1];
        if (e.hash == hash && e.id == id && e.name == name) return {slot - 1, false};
    }
}

std::size_t log_summary::product_of(const summary_record& r)
{
    const auto [index, fresh] = product_index_.find_or_add(r.vendor, r.product);
    // A new slot is pushed at the same index the name table just handed out, so the table index
    // and the slot index always agree.
    if (fresh) product_slots_.push_back({{std::string(r.vendor), r.product}, {}, {}, 0, {}, {}});
    product_slot& p = product_slots_[index];
    // A record with an empty name keeps the earlier name, so product_name returns the most recent
    // non-empty name seen.
    if (!r.product_name.empty() && p.name != r.product_name) p.name = r.product_name;
    return index;
}

std::size_t log_summary::user_of(std::string_view name)
{
    // Users are keyed by name alone; id 0 is the same for all of them.
    const auto [index, fresh] = user_index_.find_or_add(name, 0);
    if (fresh) user_slots_.push_back({std::string(name), {}});
    return index;
}

namespace {

// A fixed text field as a view, up to its terminator.
template <std::size_t N>
std::string_view field_view(const char (&field)[N])
{
    // strnlen stops at N, so a field that fills its whole array with no terminator gives N
    // characters and never reads past the array.
    return {field, strnlen(field, N)};
}

}  // namespace

void log_summary::add(const tally_log_entry& e)
{
    add(summary_record{e.kind, e.time, field_view(e.vendor), field_view(e.product_name),
                       field_view(e.version), field_view(e.user_name), field_view(e.host_name),
                       field_view(e.display), e.product, e.id, e.action, e.status, e.tokens});
}

void log_summary::add(const summary_record& r)
{
    // The flag is cleared on every record, including kinds ignored below, so only the very next
    // record can withdraw a denial.
    const bool after_denial = std::exchange(last_was_denial_, false);
    // The window opens at the first record whose time reaches it; until then counting() is false
    // and records only build open state.
    if (window_ && !window_open_ && r.time >= window_) open_window();
    // Records with time 0 leave the first and last times alone.
    if (r.time) {
        if (!first_ || r.time < first_) first_ = r.time;
        last_ = std::max(last_, r.time);
    }
    if (r.kind != TALLY_LOG_ACTION && r.kind != TALLY_LOG_TIMEOUT && r.kind != TALLY_LOG_ERROR)
        return;
    // Slots are created even for records outside the window and for refusals that are not counted,
    // so every product and user named by a counted kind has a slot.
    const std::size_t product = product_of(r), user = user_of(r.user);
    if (r.kind == TALLY_LOG_ERROR) return on_refusal(r, product, user);
    if (r.kind == TALLY_LOG_TIMEOUT) return close_hold(r, user, true);
    // on_refusal has already counted the denial; a queue or grant action with the same product,
    // user, host and display right after it takes the count back. For example, a refusal then
    // QUEUED gives denials 1 then 0, with queued 1.
    if (answers_refusal(r.action) && after_denial && denied_product_ == product &&
        denied_user_ == user && denied_host_ == r.host && denied_display_ == r.display) {
        product_slots_[product].use.denials -= 1;
        user_slots_[user].use.denials -= 1;
    }
    on_action(r, product, user);
}

void log_summary::on_refusal(const summary_record& e, std::size_t product, std::size_t user)
{
    // last_was_denial_ is only set while counting, so the later decrement only touches a denial
    // that was actually added.
    if (!refused_for_licenses(e.status) || !counting()) return;
    count(product, user, &usage::denials);
    last_was_denial_ = true;
    denied_product_ = product;
    denied_user_ = user;
    denied_host_ = e.host;
    denied_display_ = e.display;
}

void log_summary::on_action(const summary_record& e, std::size_t product, std::size_t user)
{
    switch (e.action) {
        case TALLY_ACTION_GRANT:
        case TALLY_ACTION_JOINED:
            return open_hold(e, product, user);
        case TALLY_ACTION_RELEASE:
            return close_hold(e, user, true);
        case TALLY_ACTION_RELEASE_SHARED:
            return close_hold(e, user, false);
        case TALLY_ACTION_USE_ONCE:
            return count(product, user, &usage::grants);
        case TALLY_ACTION_QUEUED:
            // try_emplace inserts nothing when the wait id is already open, so a repeated queued
            // record counts once and keeps its first start time.
            if (waits_.try_emplace(e.id, open_span{e.time, product, user, 0, {}, {}}).second)
                count(product, user, &usage::queued);
            return;
        case TALLY_ACTION_WAIT_STATUS:  // written when the place turns into a grant
        case TALLY_ACTION_WAIT_REMOVED:
            // A wait id that was never seen (queued before the records read) is ignored.
            if (const auto w = waits_.find(e.id); w != waits_.end()) {
                close(w->second, e.time, &usage::queued_seconds);
                waits_.erase(w);
            }
            return;
        default:
            // Every action code at or above TALLY_ACTION_COMPOUND is taken as a compound grant.
            if (e.action >= TALLY_ACTION_COMPOUND) open_hold(e, product, user);
            return;
    }
}

void log_summary::open_hold(const summary_record& e, std::size_t product, std::size_t user)
{
    // The grant is counted only while counting, but the hold below is recorded in any case, so a
    // release inside the window can still close it.
    count(product, user, &usage::grants);
    auto [first, last] = holds_.equal_range(e.id);
    // An earlier open span with the same id and holder is dropped without adding its seconds, so
    // only the later grant is timed.
    for (auto h = first; h != last; ++h)
        if (h->second.user == user && h->second.host == e.host && h->second.display == e.display) {
            holds_.erase(h);  // the same holder again: the later grant counts
            break;
        }
    // Versions are keyed by version text and product index, so the same version text under two
    // products gets two slots; the index matches version_slots_.
    const auto [version, fresh] = version_index_.find_or_add(e.version, std::uint32_t(product));
    if (fresh) version_slots_.push_back({product, std::string(e.version)});
    const auto span = holds_.emplace(e.id, open_span{e.time, product, user, version,
                                                     std::string(e.host), std::string(e.display)});
    if (takes_tokens(e.action)) change_tokens(span->second, e.time, e.tokens);
}

void log_summary::close_hold(const summary_record& e, std::size_t user, bool gives_tokens_back)
{
    // One grant id can have several holders in the multimap, so the span is found by id plus user,
    // host and display, and only the first match is closed.
    auto [first, last] = holds_.equal_range(e.id);
    for (auto h = first; h != last; ++h) {
        const open_span& span = h->second;
        if (span.user != user || span.host != e.host || span.display != e.display) continue;
        close(span, e.time, &usage::held_seconds);
        // Release and time-out give back the record's token count; a shared release gives back
        // none.
        if (gives_tokens_back) change_tokens(span, e.time, -e.tokens);
        holds_.erase(h);
        return;
    }
    // Granted before the records read: nothing to close.
}

namespace {

// A stored text as the entry's field of `width` bytes would hold it: cut to the field's room.
std::string_view fitted(std::string_view text, std::size_t width)
{
    // width - 1 leaves room for the entry field's terminator; for example, with a 16-byte field,
    // 20 characters are cut to 15.
    return text.substr(0, std::min(text.size(), width - 1));
}

// A refusal, action or time-out record's fields that the summary uses, read where they lie.
summary_record license_record(std::uint16_t kind, const log_view& b)
{
    summary_record r;
    r.kind = kind;
    r.time = b.u32(lic_off::time_stamp);
    r.vendor = fitted(b.str(lic_off::vendor_name, log_name_width), sizeof tally_log_entry::vendor);
    r.product = b.u32(lic_off::prod_id);
    r.product_name =
        fitted(b.str(lic_off::prod_name, log_name_width), sizeof tally_log_entry::product_name);
    r.version = fitted(b.str(lic_off::version, log_version_width), sizeof tally_log_entry::version);
    r.user = fitted(b.str(lic_off::user_name, log_name_width), sizeof tally_log_entry::user_name);
    r.host =
        fitted(b.str(lic_off::client_info1, log_name_width), sizeof tally_log_entry::host_name);
    r.display =
        fitted(b.str(lic_off::client_info2, log_name_width), sizeof tally_log_entry::display);
    r.tokens = b.i32(lic_off::num_lics);
    // Error records supply a status, action records an id and code, and the remaining kind an id
    // from its own offset.
    if (kind == log_kind_error) {
        r.status = b.u32(lic_off::error_status);
    } else if (kind == log_kind_action) {
        // The id is stored as a double, and its bits are taken as the key, so records carrying the
        // same stored value give the same key.
        r.id = std::bit_cast<std::uint64_t>(b.f64(lic_off::action_trans_id));
        r.action = b.u32(lic_off::action_code);
    } else {
        r.id = std::bit_cast<std::uint64_t>(b.f64(lic_off::lic_to_trans_id));
    }
    return r;
}

}  // namespace

status_t summarize_log_file(int fd, const tally_log_query& query, log_summary& s)
{
    // Reused across callbacks; take_log_entry refills it for each record of another kind.
    tally_log_entry entry;  // for the rare kinds without a license's fields
    return client_detail::walk_log_file(fd, query, [&](std::uint16_t kind, const log_view& body) {
        // These three kinds skip building a full tally_log_entry.
        if (kind == log_kind_error || kind == log_kind_action || kind == log_kind_lic_to) {
            s.add(license_record(kind, body));
        } else {
            client_detail::take_log_entry(kind, body, entry);
            s.add(entry);
        }
    });
}

// The member pointer selects the counter, so one function bumps any count in both the product row
// and the user row.
void log_summary::count(std::size_t product, std::size_t user, std::uint64_t usage::*what)
{
    if (!counting()) return;
    product_slots_[product].use.*what += 1;
    user_slots_[user].use.*what += 1;
}

// From here on records count.  What is open now counts from the window's start, and the
// tokens in use now are the first level of the chart and of the day's peak.
void log_summary::open_window()
{
    window_open_ = true;
    // Spans opened earlier now count from the window; spans opened later keep their own start
    // time.
    for (auto& [id, span] : holds_) span.since = std::max(span.since, window_);
    for (auto& [id, span] : waits_) span.since = std::max(span.since, window_);
    // Steps and peaks from before the window are discarded, and a product with tokens in use
    // starts its line and that day's peak at its current level.
    for (product_slot& p : product_slots_) {
        p.steps.clear();
        p.peaks.clear();
        if (p.in_use == 0) continue;
        p.steps.push_back({window_, p.in_use});
        p.peaks[day_of(window_)] = p.in_use;
    }
    // Version averages restart at the window, with the peak set to the current level.
    for (version_slot& v : version_slots_) {
        v.since = window_;
        v.peak = v.in_use;
        v.token_seconds = 0;
    }
    // The first time becomes the window, so averages and the chart start there even though earlier
    // records were read.
    first_ = window_;
    last_ = std::max(last_, window_);
}

void log_summary::close(const open_span& span, std::uint32_t until, std::int64_t usage::*seconds)
{
    if (!counting()) return;
    // A close at or before the span's start adds 0 seconds; for example, a span from 100 to 160
    // adds 60.
    const std::int64_t length = until > span.since ? std::int64_t(until) - span.since : 0;
    usage& p = product_slots_[span.product].use;
    usage& u = user_slots_[span.user].use;
    p.*seconds += length;
    u.*seconds += length;
    // Only held spans add to holds, which feeds mean_held_hours; queue waits add seconds only.
    if (seconds == &usage::held_seconds) {
        p.holds += 1;
        u.holds += 1;
    }
}

const std::string& log_summary::day_of(std::uint32_t when)
{
    // Starts with begins 1 and ends 0, an empty range, so the first call always computes.
    if (when >= day_begins_ && when < day_ends_) return day_;
    // The local midnights around `when`, however long the day is.
    const std::time_t t = when;
    std::tm tm{};
    localtime_r(&t, &tm);
    day_ = local_date_text(t);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // tm_isdst -1 lets mktime choose daylight saving time, so 23- and 25-hour days get correct
    // bounds; tm_mday + 1 is normalised across month ends.
    tm.tm_isdst = -1;
    day_begins_ = std::mktime(&tm);
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    day_ends_ = std::mktime(&tm);
    // If mktime fails or the bounds miss `when`, the range is left empty so the next call computes
    // again.
    if (day_begins_ > when || day_ends_ <= when) day_begins_ = day_ends_ = when;  // no cache
    return day_;
}

void log_summary::version_slot::change(std::uint32_t when, std::int32_t delta)
{
    // Adds the old level times the elapsed time before applying the change. For example, 2 tokens
    // since 100, then +1 at 130, adds 60 and leaves 3. `since` never moves back, so a time earlier
    // than it adds nothing.
    if (when > since) token_seconds += double(in_use) * double(when - since);
    since = std::max(since, when);
    // Clamped at 0, so returning tokens granted before the records read cannot go negative.
    in_use = std::max(0, in_use + delta);
    peak = std::max(peak, in_use);
}

void log_summary::change_tokens(const open_span& span, std::uint32_t when, std::int32_t delta)
{
    version_slots_[span.version].change(when, delta);
    product_slot& p = product_slots_[span.product];
    const std::int32_t before = p.in_use;
    p.in_use = std::max(0, p.in_use + delta);
    const std::string& day = day_of(when);
    // A new day's peak starts at the level before this change, so tokens held since an earlier day
    // count toward it; try_emplace keeps an existing entry for that day.
    auto peak = p.peaks.empty() || p.peaks.rbegin()->first != day
                    ? p.peaks.try_emplace(day, before).first
                    : std::prev(p.peaks.end());
    peak->second = std::max(peak->second, p.in_use);
    // Changes within the same second collapse into one step holding the final level.
    if (!p.steps.empty() && p.steps.back().time == when)
        p.steps.back().tokens = p.in_use;
    else
        p.steps.push_back({when, p.in_use});
}

void log_summary::finish(std::uint32_t end)
{
    // A window later than every record still opens here, so levels are set while counts stay zero.
    if (window_ && !window_open_) open_window();
    end_ = end ? end : last_;
    // Spans still open are closed at the end time; the clears below rebuild the tables from the
    // slots.
    for (const auto& [id, span] : holds_) close(span, end_, &usage::held_seconds);
    for (const auto& [id, span] : waits_) close(span, end_, &usage::queued_seconds);
    holds_.clear();
    waits_.clear();
    products_.clear();
    users_.clear();
    steps_.clear();
    // Rows of nothing but zeros (a release or check-in of a grant made before the records
    // read) say nothing; a grant or a place open since before the window is something.
    const auto idle = [](const usage& u) {
        return u.grants == 0 && u.holds == 0 && u.denials == 0 && u.queued == 0 &&
               u.queued_seconds == 0;
    };
    for (const product_slot& p : product_slots_) {
        if (!idle(p.use)) products_[p.key] = p.use;
        if (!p.steps.empty()) steps_[p.key] = p.steps;
    }
    for (const user_slot& u : user_slots_)
        if (!idle(u.use)) users_[u.name] = u.use;
    // The average over the summary's whole time, the level at its end counted up to the end.
    versions_.clear();
    // With no timed records, from equals end_, and the average falls back to the current level.
    const std::uint32_t from = first_ ? first_ : end_;
    for (version_slot& v : version_slots_) {
        // A zero change brings token-seconds up to the end; versions whose peak stayed 0 are left
        // out. For example, 2 tokens held for all of 3600 seconds gives 7200 / 3600 = 2.0.
        v.change(end_, 0);
        if (v.peak == 0) continue;
        const product_key& p = product_slots_[v.product].key;
        versions_[{p.vendor, p.product, v.version}] = {
            v.peak, end_ > from ? v.token_seconds / double(end_ - from) : double(v.in_use), {}};
    }
}

void log_summary::set_licensed(const version_key& key, std::uint32_t licenses)
{
    // Only versions already in the table after finish are updated; other keys are ignored.
    if (const auto v = versions_.find(key); v != versions_.end()) v->second.licensed = licenses;
}

std::vector<day_peak> log_summary::peaks() const
{
    std::vector<day_peak> out;
    for (const product_slot& p : product_slots_)
        for (const auto& [day, tokens] : p.peaks) out.push_back({day, p.key, tokens});
    // Sorted by day, then by product, across all products.
    std::sort(out.begin(), out.end(), [](const day_peak& a, const day_peak& b) {
        return std::tie(a.day, a.product) < std::tie(b.day, b.product);
    });
    return out;
}

std::string log_summary::product_name(const product_key& key) const
{
    // Linear scan; a product with no name falls back to its id as text.
    for (const product_slot& p : product_slots_)
        if (p.key == key && !p.name.empty()) return p.name;
    return std::to_string(key.product);
}

// ---- JSON ------------------------------------------------------------------------------

namespace {

nlohmann::json usage_json(const usage& u)
{
    return {{"grants", u.grants},
            {"held_seconds", u.held_seconds},
            {"held_hours", u.held_hours()},
            {"mean_held_hours", u.mean_held_hours()},
            {"denials", u.denials},
            {"queued", u.queued},
            {"queued_seconds", u.queued_seconds}};
}

}  // namespace

// Arrays in the order of the summary's maps; "from" and "until" appear only when a record had a
// time.
nlohmann::json summary_json(const log_summary& s)
{
    nlohmann::json products = nlohmann::json::array();
    for (const auto& [key, u] : s.products()) {
        nlohmann::json p = usage_json(u);
        p["vendor"] = key.vendor;
        p["product"] = key.product;
        p["product_name"] = s.product_name(key);
        products.push_back(std::move(p));
    }
    nlohmann::json users = nlohmann::json::array();
    for (const auto& [name, u] : s.users()) {
        nlohmann::json p = usage_json(u);
        p["user"] = name;
        users.push_back(std::move(p));
    }
    nlohmann::json peaks = nlohmann::json::array();
    for (const day_peak& p : s.peaks())
        peaks.push_back({{"day", p.day},
                         {"vendor", p.product.vendor},
                         {"product", p.product.product},
                         {"product_name", s.product_name(p.product)},
                         {"peak_tokens", p.tokens}});
    nlohmann::json versions = nlohmann::json::array();
    for (const auto& [key, u] : s.versions())
        versions.push_back({{"vendor", key.vendor},
                            {"product", key.product},
                            {"product_name", s.product_name({key.vendor, key.product})},
                            {"version", key.version},
                            {"peak_tokens", u.peak},
                            {"average_tokens", u.average},
                            {"licensed", u.licensed ? nlohmann::json(*u.licensed) : nullptr}});
    nlohmann::json doc = {{"products", products},
                          {"users", users},
                          {"daily_peaks", peaks},
                          {"utilisation", versions}};
    if (s.first_time()) {
        doc["from"] = local_time_iso(s.first_time());
        doc["until"] = local_time_iso(s.end_time());
    }
    return doc;
}

// ---- the chart -------------------------------------------------------------------------

namespace {

// The plot area is 680 by 390 after the margins.
constexpr int chart_width = 960, chart_height = 480;
constexpr int left = 60, right = 220, top = 40, bottom = 50;  // margins
constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Escapes the five XML special characters and drops control bytes other than tab and newline;
// bytes of 0x80 and above pass through unchanged.
std::string xml_text(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters have no place in XML 1.0 text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}

struct chart_scale {
    std::uint32_t from, until;
    std::int32_t most;
    double x(std::uint32_t t) const
    {
        // A zero-length span uses 1 so nothing is divided by zero. For example, from 0 to 100, t =
        // 50 maps to 60 + 0.5 × 680 = 400.
        const double span = until > from ? double(until - from) : 1.0;
        return left + (double(t) - double(from)) / span * (chart_width - left - right);
    }
    double y(std::int32_t tokens) const
    {
        // most is at least 1, set in write_svg_chart, so this never divides by zero.
        return chart_height - bottom - double(tokens) / most * (chart_height - top - bottom);
    }
};

// A step line: each level holds until the next step, the last until the chart's end.
std::string points_of(const std::vector<token_step>& steps, const chart_scale& sc)
{
    std::string points;
    auto add = [&](double x, double y) {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "%s%.1f,%.1f", points.empty() ? "" : " ", x, y);
        points += buffer;
    };
    std::int32_t level = 0;
    // The line starts at zero at the chart's start; each step adds two points at the same x,
    // drawing a vertical jump from the old level to the new one.
    add(sc.x(sc.from), sc.y(0));
    for (const token_step& s : steps) {
        add(sc.x(s.time), sc.y(level));
        level = s.tokens;
        add(sc.x(s.time), sc.y(level));
    }
    add(sc.x(sc.until), sc.y(level));
    return points;
}

}  // namespace

void write_svg_chart(std::ostream& out, const log_summary& s)
{
    // until is at least from, and most starts at 1, so an empty summary still scales.
    chart_scale sc{s.first_time(), std::max(s.end_time(), s.first_time()), 1};
    for (const auto& [key, steps] : s.tokens_in_use())
        for (const token_step& step : steps) sc.most = std::max(sc.most, step.tokens);

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << chart_width << "\" height=\""
        << chart_height << "\" viewBox=\"0 0 " << chart_width << ' ' << chart_height << "\">\n"
        << "<title>Tokens in use per product</title>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // Axes, with the first and last time and the most tokens.
    out << "<g class=\"axes\" stroke=\"black\">"
        << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\""
        << chart_height - bottom << "\"/>"
        << "<line x1=\"" << left << "\" y1=\"" << chart_height - bottom << "\" x2=\""
        << chart_width - right << "\" y2=\"" << chart_height - bottom << "\"/></g>\n"
        << "<g class=\"labels\" font-family=\"sans-serif\" font-size=\"12\">"
        << "<text x=\"" << left - 8 << "\" y=\"" << sc.y(sc.most) + 4 << "\" text-anchor=\"end\">"
        << sc.most << "</text>"
        << "<text x=\"" << left - 8 << "\" y=\"" << sc.y(0) + 4
        << "\" text-anchor=\"end\">0</text>";
    // Time labels are drawn only when some record had a time.
    if (sc.from) {
        out << "<text x=\"" << left << "\" y=\"" << chart_height - bottom + 20 << "\">"
            << xml_text(local_time_text(sc.from)) << "</text>"
            << "<text x=\"" << chart_width - right << "\" y=\"" << chart_height - bottom + 20
            << "\" text-anchor=\"end\">" << xml_text(local_time_text(sc.until)) << "</text>";
    }
    out << "</g>\n";

    std::size_t n = 0;
    for (const auto& [key, steps] : s.tokens_in_use()) {
        // Colours repeat after ten products; legend rows are placed 18 pixels apart.
        const char* colour = palette[n % std::size(palette)];
        const std::string name = key.vendor + " / " + s.product_name(key);
        out << "<polyline class=\"series\" data-vendor=\"" << xml_text(key.vendor)
            << "\" data-product=\"" << key.product << "\" fill=\"none\" stroke=\"" << colour
            << "\" stroke-width=\"2\" points=\"" << points_of(steps, sc) << "\"><title>"
            << xml_text(name) << "</title></polyline>\n"
            << "<text class=\"legend\" x=\"" << chart_width - right + 12 << "\" y=\""
            << top + 18 * int(n) << "\" fill=\"" << colour
            << "\" font-family=\"sans-serif\" font-size=\"12\">" << xml_text(name) << "</text>\n";
        ++n;
    }
    out << "</svg>\n";
}

}  // namespace tally::tools
