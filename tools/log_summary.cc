/*
 * Folds a stream of log entries into per-product and per-user usage, token levels and daily peaks,
 * then renders them as JSON or as an SVG step chart. add is called once per entry in log order. It
 * routes refusals, timeouts and actions to helpers that open and close hold spans (keyed by
 * holder) and wait spans (keyed by id), keeping the token levels, steps and peaks in step. finish
 * must come after the last add, because it closes the spans still open at the end time;
 * summary_json and write_svg_chart only read the result.
 */
#include "tools/log_summary.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <utility>

#include "base/status.h"
#include "tools/common.h"

namespace tally::tools {

namespace {

product_key key_of(const tally_log_entry& e) { return {e.vendor, e.product}; }

bool takes_tokens(std::uint32_t action)
{
    // Plain grants and compound actions (any action number from TALLY_ACTION_COMPOUND up) raise
    // the token level; joining a shared grant does not.
    return action == TALLY_ACTION_GRANT || action >= TALLY_ACTION_COMPOUND;
}

}  // namespace

void log_summary::add(const tally_log_entry& e)
{
    // The denial flag covers only the entry right after a denial; it is cleared whatever this
    // entry is.
    const bool after_denial = std::exchange(last_was_denial_, false);
    // A time of 0 means none and leaves the range alone; a first_ of 0 means no time has been seen
    // yet.
    if (e.time) {
        if (!first_ || e.time < first_) first_ = e.time;
        last_ = std::max(last_, e.time);
    }
    // Entries of any other kind only widen the time range.
    if (e.kind != TALLY_LOG_ACTION && e.kind != TALLY_LOG_TIMEOUT && e.kind != TALLY_LOG_ERROR)
        return;
    const product_key key = key_of(e);
    // The latest non-empty name of a product wins.
    if (e.product_name[0]) names_[key] = e.product_name;
    if (e.kind == TALLY_LOG_ERROR) return on_refusal(e, key);
    if (e.kind == TALLY_LOG_TIMEOUT) return close_hold(e, true);
    // A denial followed at once by a queued record for the same user, host, display and product is
    // one request that waited: its denial is taken back, so it counts as queued only. The id is 0
    // on both sides, so ids play no part here.
    if (e.action == TALLY_ACTION_QUEUED && after_denial &&
        denied_ == holder{0, e.user_name, e.host_name, e.display} && denied_product_ == key) {
        products_[key].denials -= 1;
        users_[e.user_name].denials -= 1;
    }
    on_action(e, key);
}

void log_summary::on_refusal(const tally_log_entry& e, const product_key& key)
{
    // Only a refusal for want of licenses counts as a denial; other errors leave nothing but the
    // product name recorded.
    if (e.status != ls_no_licenses_available) return;
    products_[key].denials += 1;
    users_[e.user_name].denials += 1;
    last_was_denial_ = true;
    denied_ = {0, e.user_name, e.host_name, e.display};
    denied_product_ = key;
}

void log_summary::on_action(const tally_log_entry& e, const product_key& key)
{
    switch (e.action) {
        case TALLY_ACTION_GRANT:
        case TALLY_ACTION_JOINED:
            return open_hold(e, key);
        case TALLY_ACTION_RELEASE:
            return close_hold(e, true);
        case TALLY_ACTION_RELEASE_SHARED:
            return close_hold(e, false);
        case TALLY_ACTION_USE_ONCE:
            products_[key].grants += 1;
            users_[e.user_name].grants += 1;
            return;
        case TALLY_ACTION_QUEUED:
            // try_emplace keeps the first record of an id, so a repeated queued record is not
            // counted twice.
            if (waits_.try_emplace(e.id, open_span{e.time, key, e.user_name}).second) {
                products_[key].queued += 1;
                users_[e.user_name].queued += 1;
            }
            return;
        case TALLY_ACTION_WAIT_STATUS:  // written when the place turns into a grant
        case TALLY_ACTION_WAIT_REMOVED:
            // A wait end with no matching queued record, as when the wait began before the records
            // read, is ignored.
            if (const auto w = waits_.find(e.id); w != waits_.end()) {
                close(w->second.since, e.time, w->second.product, w->second.user,
                      &usage::queued_seconds);
                waits_.erase(w);
            }
            return;
        default:
            // Any other action from TALLY_ACTION_COMPOUND up opens a hold like a grant; lower
            // unknown actions are ignored.
            if (e.action >= TALLY_ACTION_COMPOUND) open_hold(e, key);
            return;
    }
}

void log_summary::open_hold(const tally_log_entry& e, const product_key& key)
{
    products_[key].grants += 1;
    users_[e.user_name].grants += 1;
    // A second grant to the same holder replaces the open span, so the earlier span's time is
    // never added, though both grants are counted.
    holds_.insert_or_assign(holder{e.id, e.user_name, e.host_name, e.display},
                            open_span{e.time, key, e.user_name});
    if (takes_tokens(e.action)) change_tokens(key, e.time, e.tokens);
}

void log_summary::close_hold(const tally_log_entry& e, bool gives_tokens_back)
{
    const auto h = holds_.find(holder{e.id, e.user_name, e.host_name, e.display});
    if (h == holds_.end()) return;  // granted before the records read
    close(h->second.since, e.time, h->second.product, h->second.user, &usage::held_seconds);
    // A shared release closes the span without giving tokens back, matching a join, which took
    // none.
    if (gives_tokens_back) change_tokens(h->second.product, e.time, -e.tokens);
    holds_.erase(h);
}

void log_summary::close(std::uint32_t since, std::uint32_t until, const product_key& key,
                        const std::string& user, std::int64_t usage::*seconds)
{
    // A span whose end is not after its start, as with a clock set back, adds 0 seconds.
    const std::int64_t span = until > since ? std::int64_t(until) - since : 0;
    products_[key].*seconds += span;
    users_[user].*seconds += span;
    // Only held spans count as holds; queued spans add seconds alone.
    if (seconds == &usage::held_seconds) {
        products_[key].holds += 1;
        users_[user].holds += 1;
    }
}

void log_summary::change_tokens(const product_key& key, std::uint32_t when, std::int32_t delta)
{
    // The level is clamped at 0, so releasing tokens granted before the records begin cannot drive
    // it negative.
    std::int32_t& level = in_use_[key];
    const std::int32_t before = level;
    level = std::max(0, level + delta);
    // A day's peak starts at the level before the change, so tokens carried into a day count
    // toward it: at level 3, a first change of -2 that day leaves level 1 but a peak of 3.
    auto [peak, fresh] = peaks_.try_emplace({local_date_text(when), key}, before);
    peak->second = std::max(peak->second, level);
    std::vector<token_step>& steps = steps_[key];
    // Changes within one second collapse into one step holding the last level, so the steps have
    // at most one entry per second.
    if (!steps.empty() && steps.back().time == when)
        steps.back().tokens = level;
    else
        steps.push_back({when, level});
}

void log_summary::finish(std::uint32_t end)
{
    // An end of 0 falls back to the last time seen. Anything still held or waiting is closed at
    // that end, and each open hold counts as a hold.
    end_ = end ? end : last_;
    for (const auto& [who, span] : holds_)
        close(span.since, end_, span.product, span.user, &usage::held_seconds);
    for (const auto& [id, span] : waits_)
        close(span.since, end_, span.product, span.user, &usage::queued_seconds);
    holds_.clear();
    waits_.clear();
}

std::vector<day_peak> log_summary::peaks() const
{
    std::vector<day_peak> out;
    for (const auto& [at, tokens] : peaks_)
        out.push_back({std::get<0>(at), std::get<1>(at), tokens});
    return out;
}

std::string log_summary::product_name(const product_key& key) const
{
    const auto n = names_.find(key);
    // A product never named in any record shows its number instead.
    return n == names_.end() ? std::to_string(key.product) : n->second;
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
    nlohmann::json doc = {{"products", products}, {"users", users}, {"daily_peaks", peaks}};
    // from and until appear only when some entry had a time; until is the end given to finish,
    // which may lie past the last entry.
    if (s.first_time()) {
        doc["from"] = local_time_iso(s.first_time());
        doc["until"] = local_time_iso(s.end_time());
    }
    return doc;
}

// ---- the chart -------------------------------------------------------------------------

namespace {

constexpr int chart_width = 960, chart_height = 480;
constexpr int left = 60, right = 220, top = 40, bottom = 50;  // margins
constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Escapes the five XML special characters and drops other control bytes; bytes from 0x80 up pass
// through, so UTF-8 text survives.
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

// Maps a time to x across the plot between the margins, and tokens to y upward from the bottom
// margin. With from 1000 and until 2000, t = 1500 gives x = 60 + 0.5 * 680 = 400; with most 4, 2
// tokens give y = 430 - 0.5 * 390 = 235.
struct chart_scale {
    std::uint32_t from, until;
    std::int32_t most;
    double x(std::uint32_t t) const
    {
        // An empty range uses a span of 1, so there is no division by zero when every entry has
        // the same time.
        const double span = until > from ? double(until - from) : 1.0;
        return left + (double(t) - double(from)) / span * (chart_width - left - right);
    }
    double y(std::int32_t tokens) const
    {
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
    // The line starts at 0 tokens at the chart's start. At each step it gets two points at the
    // same x, old level then new, so the line rises or falls straight up or down there.
    std::int32_t level = 0;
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
    // until is at least from, and most starts at 1, so y never divides by zero and an empty chart
    // still has a scale.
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
    // Time labels appear only when some entry had a time.
    if (sc.from) {
        out << "<text x=\"" << left << "\" y=\"" << chart_height - bottom + 20 << "\">"
            << xml_text(local_time_text(sc.from)) << "</text>"
            << "<text x=\"" << chart_width - right << "\" y=\"" << chart_height - bottom + 20
            << "\" text-anchor=\"end\">" << xml_text(local_time_text(sc.until)) << "</text>";
    }
    out << "</g>\n";

    std::size_t n = 0;
    for (const auto& [key, steps] : s.tokens_in_use()) {
        // Colours repeat after ten products; legend rows sit 18 pixels apart, starting at the top
        // margin.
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
