#include "frontend/log_summary.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <tuple>
#include <vector>

#include "base/status.h"
#include "client/log_entries.h"
#include "log/log_record.h"

namespace tally::tools {
namespace {

constexpr std::uint32_t day1 = 1797120000;  // 2026-12-13T00:00:00Z
constexpr std::uint32_t hour = 3600;

tally_log_entry record(std::uint16_t kind, std::uint32_t time, const char* user,
                       std::uint32_t product, std::uint64_t id, std::int32_t tokens)
{
    tally_log_entry e{};
    e.kind = kind;
    e.time = time;
    std::strcpy(e.vendor, "Acme");
    e.product = product;
    std::strcpy(e.product_name, product == 1 ? "Anvil" : "Rocket");
    std::strcpy(e.version, product == 1 ? "1.0" : "2.0");
    std::strcpy(e.user_name, user);
    std::strcpy(e.host_name, "host");
    e.id = id;
    e.tokens = tokens;
    return e;
}

tally_log_entry action(std::uint32_t code, std::uint32_t time, const char* user,
                       std::uint32_t product, std::uint64_t id, std::int32_t tokens = 0)
{
    tally_log_entry e = record(TALLY_LOG_ACTION, time, user, product, id, tokens);
    e.action = code;
    return e;
}

tally_log_entry refusal(std::uint32_t time, const char* user, tally_status status)
{
    tally_log_entry e = record(TALLY_LOG_ERROR, time, user, 1, 0, 1);
    e.status = status;
    return e;
}

class LogSummary : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        for (const tally_log_entry& e : day()) summary.add(e);
        summary.finish();
    }
    void TearDown() override { unsetenv("TZ"); }

    // A day of the anvil (product 1), and a rocket (2) held over midnight.
    static std::vector<tally_log_entry> day()
    {
        return {
            action(TALLY_ACTION_GRANT, day1 + 9 * hour, "alice", 1, 1, 2),
            action(TALLY_ACTION_GRANT, day1 + 10 * hour, "bob", 1, 2, 1),
            refusal(day1 + 10 * hour + 1800, "carol", ls_no_licenses_available),
            action(TALLY_ACTION_QUEUED, day1 + 10 * hour + 1800, "carol", 1, 100),
            refusal(day1 + 10 * hour + 2700, "dave", ls_no_licenses_available),
            refusal(day1 + 10 * hour + 2800, "dave", ls_others_waiting),
            action(TALLY_ACTION_RELEASE, day1 + 11 * hour + 1800, "alice", 1, 1, 2),
            action(TALLY_ACTION_WAIT_STATUS, day1 + 11 * hour + 1800, "carol", 1, 100),
            action(TALLY_ACTION_GRANT, day1 + 11 * hour + 1800, "carol", 1, 3, 2),
            record(TALLY_LOG_TIMEOUT, day1 + 12 * hour, "bob", 1, 2, 1),
            action(TALLY_ACTION_RELEASE, day1 + 12 * hour, "zed", 1, 99, 5),  // unknown
            action(TALLY_ACTION_GRANT, day1 + 23 * hour, "erin", 2, 4, 1),
            action(TALLY_ACTION_RELEASE, day1 + 25 * hour, "erin", 2, 4, 1),
            action(TALLY_ACTION_USE_ONCE, day1 + 25 * hour + 1800, "erin", 2, 0, 1),
        };
    }

    log_summary summary;
};

TEST_F(LogSummary, HoursDenialsAndQueuesPerProductAndUser)
{
    const usage& anvil = summary.products().at({"Acme", 1});
    EXPECT_EQ(anvil.grants, 3u);
    EXPECT_EQ(anvil.holds, 3u);
    // alice 2.5 h, bob 2 h to his time-out, carol from 11:30 to the end (01:30 next day).
    EXPECT_EQ(anvil.held_seconds, 9000 + 7200 + 14 * 3600);
    EXPECT_DOUBLE_EQ(anvil.mean_held_hours(), (2.5 + 2 + 14) / 3);
    // Carol's refusal turned into a place in the queue; dave was refused twice, once for want
    // of licenses and once because others were waiting (denials as every report counts them).
    EXPECT_EQ(anvil.denials, 2u);
    EXPECT_EQ(anvil.queued, 1u);
    EXPECT_EQ(anvil.queued_seconds, 3600);

    const usage& rocket = summary.products().at({"Acme", 2});
    EXPECT_EQ(rocket.grants, 2u);
    EXPECT_EQ(rocket.holds, 1u);
    EXPECT_EQ(rocket.held_seconds, 2 * 3600);

    EXPECT_EQ(summary.users().at("carol").queued_seconds, 3600);
    EXPECT_EQ(summary.users().at("carol").denials, 0u);
    EXPECT_EQ(summary.users().at("dave").denials, 2u);
    EXPECT_EQ(summary.users().at("erin").grants, 2u);
    EXPECT_EQ(summary.users().count("zed"), 0u) << "a release of an unknown grant is no use";
}

TEST_F(LogSummary, DailyPeaksCountTokensHeldSinceTheDayBefore)
{
    std::vector<std::tuple<std::string, std::uint32_t, std::int32_t>> got;
    for (const day_peak& p : summary.peaks()) got.emplace_back(p.day, p.product.product, p.tokens);
    const std::vector<std::tuple<std::string, std::uint32_t, std::int32_t>> expected = {
        {"2026-12-13", 1, 3}, {"2026-12-13", 2, 1}, {"2026-12-14", 2, 1}};
    EXPECT_EQ(got, expected);
    // At 11:30 alice's release and carol's grant fall on one second: one step, at 3.
    const auto& anvil = summary.tokens_in_use().at({"Acme", 1});
    ASSERT_EQ(anvil.size(), 4u);
    EXPECT_EQ(anvil[2].time, day1 + 11 * hour + 1800);
    EXPECT_EQ(anvil[2].tokens, 3);
    EXPECT_EQ(anvil.back().tokens, 2);
}

TEST_F(LogSummary, AWindowCountsWhatIsHeldAndQueuedAtItsStartFromThere)
{
    // At 10:33:20 alice holds 2 anvil tokens and bob 1, and carol has waited since 10:30.
    const std::uint32_t start = day1 + 10 * hour + 2000;
    log_summary w;
    w.start_at(start);
    for (const tally_log_entry& e : day()) w.add(e);
    w.finish();

    const usage& anvil = w.products().at({"Acme", 1});
    EXPECT_EQ(anvil.grants, 1u) << "only carol's grant is made in the window";
    EXPECT_EQ(anvil.holds, 3u);
    // alice to 11:30, bob to his time-out at 12:00, carol from 11:30 to the end.
    EXPECT_EQ(anvil.held_seconds, 3400 + 5200 + 14 * 3600);
    EXPECT_EQ(anvil.denials, 2u) << "dave's, at 10:45";
    EXPECT_EQ(anvil.queued, 0u) << "carol's place was taken before the window";
    EXPECT_EQ(anvil.queued_seconds, 3400);
    const usage& alice = w.users().at("alice");
    EXPECT_EQ(std::make_tuple(alice.grants, alice.holds, alice.held_seconds),
              std::make_tuple(std::uint64_t(0), std::uint64_t(1), std::int64_t(3400)));
    EXPECT_EQ(w.users().at("carol").denials, 0u);

    // The chart and the day's peak start from the 3 tokens in use at the window's start.
    EXPECT_EQ(w.first_time(), start);
    const auto& steps = w.tokens_in_use().at({"Acme", 1});
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().time, start);
    EXPECT_EQ(steps.front().tokens, 3);
    EXPECT_EQ(w.peaks().front().tokens, 3);
    const utilisation& anvil_use = w.versions().at({"Acme", 1, "1.0"});
    EXPECT_EQ(anvil_use.peak, 3);
    EXPECT_DOUBLE_EQ(anvil_use.average, (3.0 * 5200 + 2.0 * 13.5 * hour) / (59400 - 5600));

    // A window after the last record: the rocket's use-once is gone, and the anvil is still
    // held by carol from the window's start to the end.
    log_summary late;
    late.start_at(day1 + 26 * hour);
    for (const tally_log_entry& e : day()) late.add(e);
    late.finish(day1 + 28 * hour);
    ASSERT_EQ(late.products().size(), 1u);
    EXPECT_EQ(late.products().at({"Acme", 1}).held_seconds, 2 * 3600);
    EXPECT_EQ(late.products().at({"Acme", 1}).grants, 0u);
}

TEST_F(LogSummary, UtilisationIsThePeakAndTheAverageOverTimeAgainstTheLicenses)
{
    // From 09:00 to 01:30 (16.5 hours) the anvil has 2, 3, then 2 tokens out from 12:00 on.
    const double span = 16.5 * hour;
    const utilisation& anvil = summary.versions().at({"Acme", 1, "1.0"});
    EXPECT_EQ(anvil.peak, 3);
    EXPECT_DOUBLE_EQ(anvil.average, (2.0 * hour + 3.0 * 2 * hour + 2.0 * 13.5 * hour) / span);
    const utilisation& rocket = summary.versions().at({"Acme", 2, "2.0"});
    EXPECT_EQ(rocket.peak, 1);
    EXPECT_DOUBLE_EQ(rocket.average, 2.0 * hour / span) << "the use-once takes no token";

    // Licenses are known only where a server said; the document says null otherwise.
    summary.set_licensed({"Acme", 1, "1.0"}, 4);
    summary.set_licensed({"Acme", 9, "1.0"}, 4);  // not in the summary: no row made
    const nlohmann::json doc = summary_json(summary);
    ASSERT_EQ(doc["utilisation"].size(), 2u);
    EXPECT_EQ(doc["utilisation"][0]["licensed"], 4);
    EXPECT_EQ(doc["utilisation"][0]["version"], "1.0");
    EXPECT_TRUE(doc["utilisation"][1]["licensed"].is_null());
    EXPECT_EQ(summary.versions().size(), 2u);
}

TEST_F(LogSummary, TheChartIsWellFormedSvgWithOneSeriesPerProduct)
{
    std::ostringstream svg;
    write_svg_chart(svg, summary);
    const std::string text = svg.str();
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "chart.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR);
    ASSERT_NE(doc, nullptr) << text;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    xmlXPathObjectPtr series =
        xmlXPathEvalExpression(BAD_CAST "/s:svg/s:polyline[@class='series']", ctx);
    ASSERT_NE(series, nullptr);
    EXPECT_EQ(xmlXPathNodeSetGetLength(series->nodesetval), 2);
    xmlXPathFreeObject(series);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
}

TEST(LogSummaryChart, NamesAreEscapedAndAnEmptyLogStillDraws)
{
    log_summary s;
    tally_log_entry e = action(TALLY_ACTION_GRANT, day1, "u", 1, 1, 1);
    std::strcpy(e.vendor, "A&B <\"x\">");
    s.add(e);
    s.finish();
    log_summary empty;
    empty.finish();
    for (const log_summary* one : {&s, &empty}) {
        std::ostringstream svg;
        write_svg_chart(svg, *one);
        xmlDocPtr doc = xmlReadMemory(svg.str().data(), int(svg.str().size()), "chart.svg", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR);
        EXPECT_NE(doc, nullptr) << svg.str();
        xmlFreeDoc(doc);
    }
}

// Products are told apart by vendor and id together, users by name, however many there are.
TEST(LogSummaryNames, EachProductAndUserKeepsItsOwnRow)
{
    log_summary s;
    for (int i = 0; i < 200; ++i) {
        const std::string user = "user" + std::to_string(i);
        tally_log_entry e = action(TALLY_ACTION_USE_ONCE, day1, user.c_str(), i % 3, 0, 1);
        std::strcpy(e.vendor, i % 2 ? "Acme" : "Acm");
        for (int n = 0; n <= i % 4; ++n) s.add(e);
    }
    s.finish();
    ASSERT_EQ(s.users().size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(s.users().at("user" + std::to_string(i)).grants, std::uint64_t(i % 4 + 1));
    ASSERT_EQ(s.products().size(), 6u);
    EXPECT_EQ(s.products().at({"Acm", 0}).grants, 68u);  // i = 0, 6, 12 ... 198
}

// A log file summed up from its records' fields gives what its entries give, with names cut
// as an entry holds them (two users alike in their first 31 characters are one) and kinds
// without a license's fields still setting the summary's time.
TEST(LogSummaryFile, SummingTheFileAgreesWithItsEntries)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string long_name(31, 'u');
    const auto grant = [](std::uint32_t action, std::uint32_t time, std::string user, double id,
                          std::string host) {
        action_body b;
        b.lic = {"Acme", 1, "Anvil", time, std::move(user), std::move(host), "", "1.0", 2};
        b.trans_id = id;
        b.action = action;
        return b;
    };
    error_body denied;
    denied.lic = {"Acme", 1, "Anvil", day1 + 60, "bob", "h", "", "", 1};
    denied.status = ls_no_licenses_available;
    lic_to_body timeout;
    timeout.lic = {"Acme", 1,  "Anvil", day1 + 7200, long_name + "y", std::string(32, 'h'),
                   "",     "", 2};
    timeout.trans_id = 7;
    std::string file(log_mark_size, '\0');
    be_writer(std::span(reinterpret_cast<std::uint8_t*>(file.data()), file.size()))
        .i32(0, log_format_mark);
    for (const auto& [kind, body] : std::vector<std::pair<std::uint16_t, log_body>>{
             {log_kind_svr_start, stamp_body{day1 - 60}},
             {log_kind_action,
              grant(TALLY_ACTION_GRANT, day1, long_name + "x", 7, std::string(32, 'h'))},
             {log_kind_error, denied},
             {log_kind_action, grant(TALLY_ACTION_QUEUED, day1 + 60, "bob", 8, "h")},
             {log_kind_lic_to, timeout},
             {log_kind_action, grant(TALLY_ACTION_USE_ONCE, day1 + 9000, "carol", 0, "h")},
         }) {
        const auto bytes = log_record_bytes(kind, body);
        file.append(bytes.begin(), bytes.end());
    }
    char path[] = "/tmp/log_summary_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));

    const char* bob[] = {"bob"};
    tally_log_query everything{}, bobs{};
    bobs.users = bob;
    bobs.user_count = 1;
    // Each query, over the whole log and over a window that starts while the grant is held.
    for (const tally_log_query& query : {everything, bobs})
        for (const std::uint32_t start : {0u, day1 + 30}) {
            log_summary lean, whole;
            lean.start_at(start);
            whole.start_at(start);
            ASSERT_EQ(summarize_log_file(fd, query, lean), status_ok);
            ASSERT_EQ(client_detail::read_log_file(fd, query,
                                                   [&](const tally_log_entry& e) { whole.add(e); }),
                      status_ok);
            lean.finish();
            whole.finish();
            EXPECT_EQ(summary_json(lean), summary_json(whole));
            EXPECT_EQ(lean.first_time(), whole.first_time());
        }
    log_summary all;
    ASSERT_EQ(summarize_log_file(fd, everything, all), status_ok);
    all.finish();
    EXPECT_EQ(all.first_time(), day1 - 60);
    const usage& u = all.users().at(long_name);
    EXPECT_EQ(u.holds, 1u) << "the time-out closed the grant of the same cut name and host";
    EXPECT_EQ(u.held_seconds, 7200);
    EXPECT_EQ(all.products().at({"Acme", 1}).denials, 0u);
    close(fd);
    unsetenv("TZ");
}

}  // namespace
}  // namespace tally::tools
