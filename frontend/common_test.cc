/*
 * Tests the shared tool code against fixed inputs. It covers the status-to-exit-code mapping and
 * the global options parsed through a real CLI::App. It also covers ids, durations and time texts
 * in a fixed zone, parsing dates and moments, and table layout. time_zone changes TZ for the life
 * of one test, so local times come out the same on any machine.
 */
#include "frontend/common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/status.h"
#include "frontend/cli.h"

namespace tally::tools {
namespace {

// TZ for the life of the object.
class time_zone {
public:
    explicit time_zone(const char* tz)
    {
        // The old TZ is kept so the destructor can restore it; its absence is kept as well.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        // tzset makes localtime_r and mktime see the new TZ.
        tzset();
    }
    ~time_zone()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // Without this, later tests would keep this test's zone.
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(ToolExitCodes, FollowTheStatusFamily)
{
    const struct {
        tally_status status;
        int code;
    } cases[] = {
        {0, exit_ok},
        {ls_no_licenses_available, exit_refused},
        {ls_no_such_vendor, exit_refused},
        {ls_still_waiting, exit_refused},
        {ls_obsolete_operation, exit_refused},
        {tlib_bad_parameter, exit_usage},
        {tlib_bad_vendor_id, exit_usage},
        {rpc_comm_failure, exit_unreachable},
        {rpc_op_rng_error, exit_unreachable},
        {tlib_not_bound, exit_unreachable},
        {socket_cant_find_name, exit_unreachable},
        {ls_server_not_found, exit_unreachable},
        {0x80000000u | ls_no_licenses_available, exit_unreachable},  // not the server's own
    };
    for (const auto& c : cases) EXPECT_EQ(exit_code_of(c.status), c.code) << std::hex << c.status;
}

// --server given again names the next server to try; --server and --timeout stand before or
// after the subcommand; a timeout is 1 to 3600 seconds.
TEST(ToolCommandLine, ServersInTurnAndTheTimeout)
{
    struct row {
        std::vector<const char*> args;
        std::optional<int> rc;  // parse_command_line's answer
        std::string servers;
        unsigned timeout;
    };
    const row rows[] = {
        {{"info"}, std::nullopt, "", 0},
        {{"--server", "a:2400", "info", "--server", "b"}, std::nullopt, "a:2400,b", 0},
        {{"info", "--timeout", "2", "--server", "a"}, std::nullopt, "a", 2},
        {{"--timeout", "3600", "info"}, std::nullopt, "", 3600},
        {{"--timeout", "0", "info"}, exit_usage, "", 0},
        {{"--timeout", "3601", "info"}, exit_usage, "", 0},
        {{"--server", "a", "b", "info"}, exit_usage, "", 0},
    };
    for (const row& r : rows) {
        global_options o;
        // A new app and new options for each row, so no parse state carries over between rows.
        CLI::App app("test", "tally");
        set_up_app(app, o, "");
        app.add_subcommand("info", "");
        std::vector<const char*> argv = {"tally"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        std::ostringstream what;
        for (const char* a : r.args) what << a << ' ';
        // Help and error text are captured so that failing rows stay quiet.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const std::optional<int> rc =
            parse_command_line(app, int(argv.size()), const_cast<char**>(argv.data()));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, r.rc) << what.str();
        // Options are compared only for rows that parsed.
        if (r.rc) continue;
        EXPECT_EQ(o.server(), r.servers) << what.str();
        EXPECT_EQ(o.timeout, r.timeout) << what.str();
    }
}

TEST(ToolIds, SixteenHexDigitsBothWays)
{
    EXPECT_EQ(id_text(0x1f), "000000000000001f");
    EXPECT_EQ(id_text(0xfedcba9876543210u), "fedcba9876543210");
    std::uint64_t id = 7;
    EXPECT_TRUE(parse_id("fedcba9876543210", &id));
    EXPECT_EQ(id, 0xfedcba9876543210u);
    EXPECT_TRUE(parse_id("1F", &id));
    EXPECT_EQ(id, 0x1fu);
    for (const char* bad : {"", "0x1f", "12345678901234567", "-1", "12 ", "g"}) {
        id = 7;
        EXPECT_FALSE(parse_id(bad, &id)) << bad;
        // A refused text must leave the output untouched.
        EXPECT_EQ(id, 7u) << bad;
    }
}

TEST(ToolTimes, DurationsDatesAndLocalTimes)
{
    const struct {
        std::int64_t seconds;
        const char* text;
    } spans[] = {{-5, "0s"},       {0, "0s"},         {59, "59s"},
                 {60, "1m00s"},    {725, "12m05s"},   {3600, "1h00m"},
                 {10920, "3h02m"}, {86399, "23h59m"}, {187200, "2d04h"}};
    for (const auto& s : spans) EXPECT_EQ(duration_text(s.seconds), s.text) << s.seconds;

    // POSIX TZ "XST-5:30" is 5:30 east of UTC, so the epoch reads 05:30 locally.
    const time_zone zone("XST-5:30");
    EXPECT_EQ(local_time_text(0), "1970-01-01T05:30:00");
    EXPECT_EQ(local_time_iso(0), "1970-01-01T05:30:00+05:30");
    EXPECT_EQ(local_date_text(0), "");                     // none
    EXPECT_EQ(local_date_text(1700000000), "2023-11-15");  // 22:13 UTC the day before
    EXPECT_EQ(local_date_text(0x7FFFFFFF), "2038-01-19");
    // As stored, whatever the zone: the UTC date.
    EXPECT_EQ(stored_date_text(0), "");
    EXPECT_EQ(stored_date_text(1700000000), "2023-11-14");
    EXPECT_EQ(stored_date_text(1830211200), "2027-12-31");  // 2027-12-31T00:00Z
}

// Dates as people write them, in the C locale (whose own form is 01/31/27) and in a zone
// east of UTC, where local midnight is not UTC's.
TEST(ToolDates, IsoOrTheLocalesFormAsTheLocalMidnightThatBeginsTheDay)
{
    const time_zone zone("XST-5:30");
    const std::uint32_t jan31 = 1801333800;  // 2027-01-31T00:00+05:30
    const struct {
        const char* text;
        std::int64_t stamp;  // -1: refused
    } cases[] = {
        {"2027-01-31", jan31},      {"01/31/27", jan31},
        {"2028-02-29", 1835375400}, {"2027-02-29", -1},  // no such day
        {"2027-13-01", -1},         {"2027-01-31x", -1},
        {"31.01.2027", -1},         {"", -1},
        {"1970-01-01", -1},  // before the epoch here: no stamp holds it
        {"2106-02-08", -1},  // past what 32 bits hold
    };
    for (const auto& c : cases) {
        std::uint32_t stamp = 7;
        EXPECT_EQ(parse_date(c.text, &stamp), c.stamp >= 0) << c.text;
        EXPECT_EQ(stamp, c.stamp >= 0 ? std::uint32_t(c.stamp) : 7u) << c.text;
    }
    const struct {
        const char* text;
        bool end_of_day;
        std::int64_t stamp;  // -1: refused
    } moments[] = {
        {"2027-01-31", false, jan31},
        {"2027-01-31", true, jan31 + 86399},
        {"01/31/27", true, jan31 + 86399},
        {"2027-01-31T09:30", false, jan31 + 34200},
        {"2027-01-31T09:30:15", true, jan31 + 34215},
        {"2027-01-31 09:30", false, jan31 + 34200},
        {"2027-01-31T04:00Z", false, jan31 + 34200},
        {"2027-01-31T09:30+05:30", false, jan31 + 34200},
        {"2027-01-31T05:00-0000", false, jan31 + 34200 + 3600},
        {"2027-01-31T25:00", false, -1},
        {"2027-01-31T09:30+24:00", false, -1},
        {"2027-01-31T09:30 ", false, -1},
        {"2027-02-30T09:30", false, -1},
    };
    for (const auto& c : moments) {
        std::uint32_t stamp = 7;
        EXPECT_EQ(parse_time(c.text, c.end_of_day, &stamp), c.stamp >= 0) << c.text;
        EXPECT_EQ(stamp, c.stamp >= 0 ? std::uint32_t(c.stamp) : 7u) << c.text;
    }
    // In the C locale, %x writes 01/31/27.
    EXPECT_EQ(date_texts(jan31), "2027-01-31 (01/31/27)");
    EXPECT_EQ(date_texts(0), "");
    for (const std::uint32_t type : {TALLY_CONCURRENT, TALLY_USE_ONCE, TALLY_COMPOUND})
        EXPECT_EQ(parse_type(type_text(type)), type);
    EXPECT_EQ(type_text(4), "4");
    EXPECT_FALSE(parse_type("4").has_value());
}

TEST(ToolTable, AlignsColumnsByCharactersAndEndsNoLineInSpaces)
{
    table t({{"USER"}, {"TOKENS", true}, {"NOTE"}});
    t.add({"Jürgen", "3", ""});
    t.add({"al", "12345678", "x"});
    std::ostringstream out;
    t.print(out);
    // "Jürgen" counts 6 wide, like USER, and "12345678" makes TOKENS 8 wide. The empty NOTE cell
    // is trimmed away.
    EXPECT_EQ(out.str(),
              "USER      TOKENS  NOTE\n"
              "Jürgen         3\n"
              "al      12345678  x\n");

    std::ostringstream fields;
    print_fields(fields, {{"id", "00ff"}, {"annotation", ""}, {"tokens", "2"}});
    // "annotation" sets the title width to 10, plus two spaces; its empty value leaves the title
    // alone on its line.
    EXPECT_EQ(fields.str(),
              "id          00ff\n"
              "annotation\n"
              "tokens      2\n");
}

}  // namespace
}  // namespace tally::tools
