/*
 * Turns one status_snapshot into the JSON status document and into metrics text, walking the same
 * servers, vendors, products, log counts and usage series for both. The snapshot's taken time
 * serves as now throughout, for hold times, days left and the expired flag. A failed server shows
 * its error; in JSON it keeps its last data only when marked stale, and in the metrics it adds
 * nothing past tally_up and, if stale, its last-answer time. Log counts for product versions no
 * longer among the server's vendors are left out of both.
 */
#include "web/views.h"

#include <algorithm>

#include "frontend/common.h"
#include "web/exposition.h"

namespace tally::web {

namespace {

using nlohmann::json;
using tools::local_time_iso;

// Pairs the numeric status with its text, so a reader can match on the number and still show
// words.
json status_of(tally_status status)
{
    return {{"status", status}, {"status_text", client::status_text(status)}};
}

json user_json(const tally_user& u, std::time_t now)
{
    // Clamped at 0 so a grant stamped after now never gives a negative hold; with now
    // 1,800,000,000 and a grant at 1,799,999,875 this is 125.
    const std::int64_t held = std::max<std::int64_t>(0, now - std::int64_t(u.grant_time));
    return {{"user", u.user_name},
            {"host", u.host_name},
            {"display", u.display},
            {"tokens", u.tokens},
            {"since", local_time_iso(u.grant_time)},
            {"since_epoch", u.grant_time},
            {"held_seconds", held},
            {"held", tools::duration_text(held)}};
}

// Whole days from now to the stamp, rounded down: 0 on its last day, negative once past.
std::int64_t days_until(std::uint32_t stamp, std::time_t now)
{
    const std::int64_t seconds = std::int64_t(stamp) - std::int64_t(now);
    // Negative spans round away from zero: one hour past gives -((3600 + 86399) / 86400) = -1,
    // while seven days and an hour ahead gives 608400 / 86400 = 7.
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

json product_json(const product_status& p, std::time_t now)
{
    json users = json::array();
    for (const tally_user& u : p.users) users.push_back(user_json(u, now));
    json out = {{"product", p.product},   {"name", p.name},
                {"version", p.version},   {"type", tools::type_text(p.type)},
                {"licenses", p.licenses}, {"in_use", p.in_use},
                {"waiting", p.waiting},   {"users", users}};
    // A zero date means none, and its keys are left out rather than sent as zero.
    if (p.start_date) {
        out["start"] = tools::stored_date_text(p.start_date);
        out["start_epoch"] = p.start_date;
    }
    if (p.expiry_date) {
        out["expiry"] = tools::stored_date_text(p.expiry_date);
        out["expiry_epoch"] = p.expiry_date;
        out["days_left"] = days_until(p.expiry_date, now);
        // At the expiry second itself the product already counts as expired; days_left 0 with
        // expired false means it is in its last day.
        out["expired"] = std::int64_t(p.expiry_date) <= std::int64_t(now);
    }
    // A product that could not be read still carries its name, version and counts next to the
    // error.
    if (p.failure) out["error"] = status_of(p.failure);
    return out;
}

json usage_json(const std::vector<usage_series>& usage)
{
    json out = json::array();
    for (const usage_series& s : usage) {
        json points = json::array();
        // Each point goes out as a two-element array of time and tokens, not as an object.
        for (const usage_point& p : s.points) points.push_back({p.time, p.tokens});
        out.push_back({{"vendor", s.product.vendor},
                       {"product", s.product.product},
                       {"version", s.product.version},
                       {"name", s.name},
                       {"points", points}});
    }
    return out;
}

json vendor_json(const vendor_status& v, std::time_t now)
{
    json products = json::array();
    for (const product_status& p : v.products) products.push_back(product_json(p, now));
    json out = {{"id", tools::uuid_text(v.id)}, {"name", v.name}, {"products", products}};
    if (v.failure) out["error"] = status_of(v.failure);
    return out;
}

json denial_json(const tally_log_entry& e)
{
    return {{"time", local_time_iso(e.time)},
            {"time_epoch", e.time},
            {"vendor", e.vendor},
            {"product", e.product},
            {"product_name", e.product_name},
            {"version", e.version},
            {"user", e.user_name},
            {"host", e.host_name},
            {"display", e.display},
            {"tokens", e.tokens},
            {"status", e.status},
            {"status_text", client::status_text(e.status)}};
}

// Whether the server's database holds the product version now: the log's counts of one
// deleted since are left out.
bool in_database(const server_status& s, const log_product& p)
{
    // Matches the vendor by name and the product by number and version; this is a linear scan of
    // every vendor and product for each count entry.
    for (const vendor_status& v : s.vendors)
        if (v.name == p.vendor)
            for (const product_status& q : v.products)
                if (q.product == p.product && q.version == p.version) return true;
    return false;
}

json log_json(const server_status& s)
{
    json denials = json::array(), counts = json::array();
    for (const tally_log_entry& e : s.denials) denials.push_back(denial_json(e));
    // Only counts are filtered; denials are kept even for a product deleted since.
    for (const auto& [p, c] : s.counts)
        if (in_database(s, p))
            counts.push_back({{"vendor", p.vendor},
                              {"product", p.product},
                              {"version", p.version},
                              {"grants", c.grants},
                              {"denials", c.denials},
                              {"timeouts", c.timeouts}});
    json out = {{"denials", denials}, {"counts", counts}};
    if (s.log_failure) out["error"] = status_of(s.log_failure);
    return out;
}

json server_json(const server_status& s, std::time_t now)
{
    // Reachable means no failure, even when stale data follows below.
    json out = {{"server", s.name}, {"reachable", s.failure == 0}};
    if (s.failure) {
        out["error"] = status_of(s.failure);
        // A missed deadline replaces the status text, with the deadline's count divided by 1000
        // and truncated, so a count of 2000 reads "no answer within 2 s".
        if (s.late)
            out["error"]["status_text"] =
                "no answer within " + std::to_string(answer_deadline.count() / 1000) + " s";
        // A failed server that is not stale gets only its name, reachable and error.
        if (!s.stale) return out;
        // What it last answered, for the page to show as such.
        out["stale"] = true;
        out["as_of"] = local_time_iso(s.as_of);
        out["as_of_epoch"] = s.as_of;
    }
    json vendors = json::array();
    for (const vendor_status& v : s.vendors) vendors.push_back(vendor_json(v, now));
    // For a stale server these fields come from its last answer.
    out["host"] = s.info.host_name;
    out["os"] = s.info.os_name;
    out["version"] = s.info.version;
    out["rpc"] = {{"calls_in", s.rpc.calls_in},
                  {"packets_received", s.rpc.packets_received},
                  {"packets_sent", s.rpc.packets_sent},
                  {"calls_out", s.rpc.calls_out},
                  {"fragments_resent", s.rpc.fragments_resent},
                  {"duplicate_fragments", s.rpc.duplicate_fragments}};
    out["vendors"] = vendors;
    out["log"] = log_json(s);
    out["usage"] = usage_json(s.usage);
    return out;
}

// --- metrics -------------------------------------------------------------------------------

void declare_families(exposition& e)
{
    e.declare("tally_up", "gauge", "Whether the license server answered (1) or not (0).");
    e.declare("tally_server_info", "gauge",
              "The license server's host, system and version, as labels of the value 1.");
    e.declare("tally_product_info", "gauge",
              "The name of a product version's license records, as a label of the value 1.");
    e.declare("tally_tokens_in_use", "gauge", "Tokens of a product version held now.");
    e.declare("tally_tokens_licensed", "gauge", "Licenses of a product version.");
    e.declare("tally_license_expiry_timestamp_seconds", "gauge",
              "When the earliest expiry of a product version's license records comes (seconds "
              "since 1970); none for a version without one.");
    e.declare("tally_queue_length", "gauge", "Requests waiting in a product version's queue.");
    e.declare("tally_grants_total", "counter",
              "Grants in the server's log: tokens granted, shares joined, uses taken.");
    e.declare("tally_denials_total", "counter",
              "Requests refused for want of licenses and not answered by queueing.");
    e.declare("tally_timeouts_total", "counter",
              "Grants taken back from holders that stopped checking in.");
    e.declare("tally_last_answer_timestamp_seconds", "gauge",
              "When the license server last answered tally-web (seconds since 1970); while it "
              "does not answer, its other series are left out.");
    e.declare("tally_rpc_calls_in_total", "counter", "Remote calls the server has served.");
    e.declare("tally_rpc_calls_out_total", "counter", "Remote calls the server has made.");
    e.declare("tally_rpc_packets_received_total", "counter", "Packets the server has received.");
    e.declare("tally_rpc_packets_sent_total", "counter", "Packets the server has sent.");
    e.declare("tally_rpc_fragments_resent_total", "counter", "Fragments the server has resent.");
    e.declare("tally_rpc_duplicate_fragments_total", "counter",
              "Fragments the server has received twice.");
}

metric_labels product_labels(const std::string& server, const std::string& vendor,
                             std::uint32_t product, const std::string& version)
{
    return {{"server", server},
            {"vendor", vendor},
            {"product", std::to_string(product)},
            {"version", version}};
}

void add_server(exposition& e, const server_status& s)
{
    const metric_labels server = {{"server", s.name}};
    e.add("tally_up", server, s.failure == 0 ? 1 : 0);
    // The last-answer time is sent while the server answers or while stale data stands for it, and
    // is left out for a server with nothing kept.
    if (s.failure == 0 || s.stale) e.add("tally_last_answer_timestamp_seconds", server, s.as_of);
    // Any failed server, stale or not, stops here, so its last data never reaches the metrics.
    if (s.failure) return;
    e.add("tally_server_info",
          {{"server", s.name},
           {"host", s.info.host_name},
           {"os", s.info.os_name},
           {"version", s.info.version}},
          1);
    for (const vendor_status& v : s.vendors)
        for (const product_status& p : v.products) {
            metric_labels labels = product_labels(s.name, v.name, p.product, p.version);
            // A product that could not be read gets no gauges but still gets its expiry and its
            // info series.
            if (p.failure == 0) {
                e.add("tally_tokens_in_use", labels, double(p.in_use));
                e.add("tally_tokens_licensed", labels, p.licenses);
                e.add("tally_queue_length", labels, p.waiting);
            }
            if (p.expiry_date)
                e.add("tally_license_expiry_timestamp_seconds", labels, p.expiry_date);
            // The name label is added only after the other series are sent, so only
            // tally_product_info carries it.
            labels.emplace_back("name", p.name);
            e.add("tally_product_info", labels, 1);
        }
    for (const auto& [p, c] : s.counts) {
        // Same filter as the JSON counts, so the two views agree on which product versions have
        // log counts.
        if (!in_database(s, p)) continue;
        const metric_labels labels = product_labels(s.name, p.vendor, p.product, p.version);
        e.add("tally_grants_total", labels, double(c.grants));
        e.add("tally_denials_total", labels, double(c.denials));
        e.add("tally_timeouts_total", labels, double(c.timeouts));
    }
    e.add("tally_rpc_calls_in_total", server, s.rpc.calls_in);
    e.add("tally_rpc_calls_out_total", server, s.rpc.calls_out);
    e.add("tally_rpc_packets_received_total", server, s.rpc.packets_received);
    e.add("tally_rpc_packets_sent_total", server, s.rpc.packets_sent);
    e.add("tally_rpc_fragments_resent_total", server, s.rpc.fragments_resent);
    e.add("tally_rpc_duplicate_fragments_total", server, s.rpc.duplicate_fragments);
}

}  // namespace

// One taken time for every server keeps hold times and days left consistent across the document.
json status_json(const status_snapshot& snapshot)
{
    json servers = json::array();
    for (const server_status& s : snapshot.servers)
        servers.push_back(server_json(s, snapshot.taken));
    return {{"taken", local_time_iso(snapshot.taken)},
            {"taken_epoch", snapshot.taken},
            {"servers", servers}};
}

std::string status_json_text(const status_snapshot& snapshot)
{
    // An indent of -1 gives the compact form on one line.
    return status_json(snapshot).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string metrics_text(const status_snapshot& snapshot)
{
    exposition e;
    // Every family is declared even when no sample follows, as when every server is down and only
    // tally_up gets values.
    declare_families(e);
    for (const server_status& s : snapshot.servers) add_server(e, s);
    return e.text();
}

}  // namespace tally::web
