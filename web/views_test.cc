// What tally-web serves, made from a snapshot of the test's own: the metrics read back by
// the strict reader, the JSON document, and the page.
#include "web/views.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <tuple>

#include "base/status.h"
#include "tests/harness/metrics_text.h"

namespace tally::web {
namespace {

using nlohmann::json;

// snprintf truncates names to the fixed fields; the host becomes "desk-" plus the name.
tally_user holder(const char* name, std::int32_t tokens, std::uint32_t since)
{
    tally_user u{};
    std::snprintf(u.user_name, sizeof u.user_name, "%s", name);
    std::snprintf(u.host_name, sizeof u.host_name, "desk-%s", name);
    u.tokens = tokens;
    u.grant_time = since;
    return u;
}

// One reachable server with one vendor, a readable product and a failed one, log counts including
// a deleted product, one denial and a usage series; then one server that never answered.
status_snapshot sample_snapshot()
{
    status_snapshot snap;
    // Every time in the sample is set relative to this, which the views take as now.
    snap.taken = 1'800'000'000;

    server_status up;
    up.name = "10.1.2.3:4000";
    std::snprintf(up.info.host_name, sizeof up.info.host_name, "lic-host");
    std::snprintf(up.info.version, sizeof up.info.version, "2.0");
    up.rpc = {17, 40, 39, 2, 1, 0};
    vendor_status v;
    // Quote, backslash and newline in the vendor name test label escaping in the metrics; the test
    // reads the same string back.
    v.name = "Quote \"and\" back\\slash\nnext";
    v.id.bytes[0] = 0x4c;
    product_status p;
    p.product = 4;
    // Angle brackets in the name must come through as plain text.
    p.name = "Widget <b>";
    p.version = "1.0";
    p.licenses = 3;
    // Holds of 125 s and 7200 s, which show as "2m05s" and "2h00m".
    p.users = {holder("ann", 2, snap.taken - 125), holder("bob", 1, snap.taken - 7200)};
    p.in_use = 3;
    p.waiting = 1;
    p.expiry_date = 1'800'000'000 + 7 * 86400 + 3600;  // 2027-01-22T09:00Z: 7 days left
    v.products.push_back(p);
    product_status broken;
    broken.product = 5;
    broken.name = "Broken";
    broken.version = "2.0";
    // A failed product with no expiry: it should yield no gauges and no expiry series, only its
    // info series.
    broken.failure = rpc_comm_failure;
    v.products.push_back(broken);
    up.vendors.push_back(v);
    // Grants, denials and timeouts, in that order, as the metrics test expects 5, 2 and 1.
    up.counts[{v.name, 4, "1.0"}] = {5, 2, 1};
    up.counts[{v.name, 9, "1.0"}] = {1, 1, 0};  // a product deleted since
    tally_log_entry refusal{};
    refusal.kind = TALLY_LOG_ERROR;
    refusal.status = ls_no_licenses_available;
    refusal.product = 4;
    std::snprintf(refusal.user_name, sizeof refusal.user_name, "cy");
    up.denials.push_back(refusal);
    // Answered at the taken time, so its last-answer timestamp is 1,800,000,000.
    up.as_of = snap.taken;
    // Points 120 and 60 seconds before taken, serialized as 1799999880 and 1799999940.
    up.usage.push_back(
        {{v.name, 4, "1.0"}, "Widget <b>", {{snap.taken - 120, 2}, {snap.taken - 60, 3}}});
    snap.servers.push_back(up);

    server_status down;
    down.name = "far:5000";
    // No data and no stale flag, so it should produce only tally_up at 0.
    down.failure = rpc_comm_failure;
    snap.servers.push_back(down);
    return snap;
}

TEST(Views, MetricsOfEachServerAndProduct)
{
    const testing::metrics_document doc = testing::parse_metrics(metrics_text(sample_snapshot()));
    const std::string vendor = "Quote \"and\" back\\slash\nnext";
    const testing::metric_label_map product = {
        {"server", "10.1.2.3:4000"}, {"vendor", vendor}, {"product", "4"}, {"version", "1.0"}};
    EXPECT_EQ(doc.value("tally_up", {{"server", "10.1.2.3:4000"}}), 1.0);
    EXPECT_EQ(doc.value("tally_up", {{"server", "far:5000"}}), 0.0);
    EXPECT_EQ(doc.value("tally_tokens_in_use", product), 3.0);
    EXPECT_EQ(doc.value("tally_tokens_licensed", product), 3.0);
    EXPECT_EQ(doc.value("tally_license_expiry_timestamp_seconds", product), 1'800'608'400.0);
    // Only product 4 has an expiry, so exactly one sample.
    EXPECT_EQ(doc.of("tally_license_expiry_timestamp_seconds").size(), 1u);  // 5 has none
    EXPECT_EQ(doc.value("tally_last_answer_timestamp_seconds", {{"server", "10.1.2.3:4000"}}),
              1'800'000'000.0);
    EXPECT_EQ(doc.value("tally_queue_length", product), 1.0);
    EXPECT_EQ(doc.value("tally_grants_total", product), 5.0);
    EXPECT_EQ(doc.value("tally_denials_total", product), 2.0);
    EXPECT_EQ(doc.value("tally_timeouts_total", product), 1.0);
    // No sample of any family may carry product 9, whose count was filtered out.
    for (const testing::metric_sample& s : doc.samples)
        EXPECT_NE(s.labels.contains("product") ? s.labels.at("product") : "", "9") << s.name;
    testing::metric_label_map named = product;
    named["name"] = "Widget <b>";
    EXPECT_EQ(doc.value("tally_product_info", named), 1.0);
    EXPECT_EQ(doc.value("tally_rpc_calls_in_total", {{"server", "10.1.2.3:4000"}}), 17.0);
    EXPECT_EQ(doc.value("tally_rpc_packets_sent_total", {{"server", "10.1.2.3:4000"}}), 39.0);
    // A product whose holders could not be read has no gauges, only its name; an unreachable
    // server has nothing but tally_up.
    EXPECT_EQ(doc.of("tally_tokens_in_use").size(), 1u);
    // Two info series: the readable product and the failed one.
    EXPECT_EQ(doc.of("tally_product_info").size(), 2u);
    // Apart from tally_up, nothing may name the unreachable server.
    for (const testing::metric_sample& s : doc.samples) {
        if (s.name == "tally_up") continue;
        EXPECT_NE(s.labels.at("server"), "far:5000") << s.name;
    }
    // Counters, and only they, end in _total.
    for (const auto& [name, family] : doc.families)
        EXPECT_EQ(family.type, name.ends_with("_total") ? "counter" : "gauge") << name;
}

TEST(Views, StatusJson)
{
    // Parsing the served text checks that it is valid JSON, not just the in-memory object.
    const json doc = json::parse(status_json_text(sample_snapshot()));
    ASSERT_EQ(doc["servers"].size(), 2u);
    const json& up = doc["servers"][0];
    EXPECT_EQ(up["reachable"], true);
    EXPECT_EQ(up["host"], "lic-host");
    EXPECT_EQ(up["rpc"]["calls_in"], 17);
    const json& p = up["vendors"][0]["products"][0];
    EXPECT_EQ(p["in_use"], 3);
    EXPECT_EQ(p["licenses"], 3);
    EXPECT_EQ(p["waiting"], 1);
    EXPECT_EQ(p["type"], "concurrent");
    ASSERT_EQ(p["users"].size(), 2u);
    EXPECT_EQ(p["users"][0]["user"], "ann");
    // 1,800,000,000 minus a grant 125 seconds earlier.
    EXPECT_EQ(p["users"][0]["held_seconds"], 125);
    EXPECT_EQ(p["users"][0]["held"], "2m05s");
    EXPECT_EQ(p["users"][1]["held"], "2h00m");
    EXPECT_EQ(up["vendors"][0]["products"][1]["error"]["status"], rpc_comm_failure);
    EXPECT_EQ(p["expiry"], "2027-01-22");
    EXPECT_EQ(p["days_left"], 7);
    EXPECT_EQ(p["expired"], false);
    EXPECT_FALSE(up["vendors"][0]["products"][1].contains("expiry"));
    EXPECT_EQ(up["usage"][0]["points"], json::parse("[[1799999880, 2], [1799999940, 3]]"));
    EXPECT_EQ(up["log"]["denials"][0]["user"], "cy");
    EXPECT_NE(up["log"]["denials"][0]["status_text"].get<std::string>().find("No licenses"),
              std::string::npos);
    EXPECT_EQ(up["log"]["counts"][0]["grants"], 5);
    EXPECT_EQ(up["log"]["counts"].size(), 1u);  // not the deleted product's
    const json& down = doc["servers"][1];
    EXPECT_EQ(down["reachable"], false);
    EXPECT_NE(down["error"]["status_text"].get<std::string>().find("communications failure"),
              std::string::npos);
    // The down server has no stale data, so the key is absent rather than false.
    EXPECT_FALSE(down.contains("stale"));

    // Expiry in the viewer's terms: the date as stored in any zone; the last day, and past.
    status_snapshot dated = sample_snapshot();
    // Switches to a zone away from UTC; the expected expiry text must not change with it.
    setenv("TZ", "America/New_York", 1);
    tzset();
    product_status& widget = dated.servers[0].vendors[0].products[0];
    // One hour ahead gives 0 days and not yet expired; one hour past gives -1 and expired;
    // 30,211,200 seconds ahead is 349.67 days, so 349.
    for (const auto& [expiry, date, days, expired] :
         {std::tuple{1'800'000'000 + 3600, "2027-01-15", 0, false},
          std::tuple{1'800'000'000 - 3600, "2027-01-15", -1, true},
          std::tuple{1'830'211'200, "2027-12-31", 349, false}}) {
        widget.expiry_date = std::uint32_t(expiry);
        const json shown = status_json(dated)["servers"][0]["vendors"][0]["products"][0];
        EXPECT_EQ(shown["expiry"], date);
        EXPECT_EQ(shown["days_left"], days) << date;
        EXPECT_EQ(shown["expired"], expired) << date;
    }
    // Restores the process zone so later tests see the default.
    unsetenv("TZ");
    tzset();

    // A server that stopped answering: what it last answered, marked stale; in the metrics
    // only tally_up and when it last answered.
    status_snapshot late = sample_snapshot();
    // Failed, late and stale together: the error text changes and the last data stays in JSON.
    late.servers[0].failure = rpc_comm_failure;
    late.servers[0].late = true;
    late.servers[0].stale = true;
    const json stale = status_json(late)["servers"][0];
    EXPECT_EQ(stale["reachable"], false);
    EXPECT_EQ(stale["stale"], true);
    // Holds only if the deadline's count divided by 1000 is 2.
    EXPECT_EQ(stale["error"]["status_text"], "no answer within 2 s");
    // The stale JSON still carries the product as last read.
    EXPECT_EQ(stale["vendors"][0]["products"][0]["in_use"], 3);
    const testing::metrics_document m = testing::parse_metrics(metrics_text(late));
    EXPECT_EQ(m.value("tally_up", {{"server", "10.1.2.3:4000"}}), 0.0);
    EXPECT_EQ(m.value("tally_last_answer_timestamp_seconds", {{"server", "10.1.2.3:4000"}}),
              1'800'000'000.0);
    // The metrics drop the stale server's gauges even though the JSON keeps them.
    EXPECT_TRUE(m.of("tally_tokens_in_use").empty());

    // A name that is not UTF-8 is shown with a replacement character, not refused.
    status_snapshot odd = sample_snapshot();
    // A lone 0xE9 byte is not valid UTF-8; the dump swaps it for U+FFFD, whose UTF-8 bytes are EF
    // BF BD.
    odd.servers[0].vendors[0].name = "caf\xE9";
    EXPECT_EQ(json::parse(status_json_text(odd))["servers"][0]["vendors"][0]["name"],
              "caf\xEF\xBF\xBD");
}

TEST(Views, ThePageLoadsNothingFromElsewhere)
{
    const std::string page = status_page(7);
    // The refresh value must be filled into the script and no placeholder left.
    EXPECT_NE(page.find("const refreshSeconds = 7;"), std::string::npos);
    EXPECT_EQ(page.find("@REFRESH"), std::string::npos);
    // The SVG namespace is a name, not a place anything is loaded from.
    const std::string svg_namespace = "http://www.w3.org/2000/svg";
    std::string rest = page;
    // Only the first occurrence is erased, so any second one would trip the "://" check.
    rest.erase(rest.find(svg_namespace), svg_namespace.size());
    // Any of these markers would mean a load from elsewhere or a source attribute.
    for (const char* outside : {"://", "<link", "<img", "<iframe", "@import", "url(", "src="})
        EXPECT_EQ(rest.find(outside), std::string::npos) << outside;
    // Server data reaches the document as text only.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
    // These would let server data be parsed as markup instead of set as text.
    EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
    EXPECT_EQ(page.find("document.write"), std::string::npos);
}

}  // namespace
}  // namespace tally::web
