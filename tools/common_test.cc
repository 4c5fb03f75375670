/*
 * Pins down the shared tool helpers: the exit code for each status family, id and duration texts,
 * local times under a fixed zone, and the alignment of tables and fields.
 */
#include "tools/common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/status.h"

namespace tally::tools {
namespace {

TEST(ToolExitCodes, FollowTheStatusFamily)
{
    // A status with the high bit set maps to exit_unreachable even when its low bits match a
    // server refusal.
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
        {0x80000000u | ls_no_licenses_available, exit_unreachable},  // not the server's own
    };
    for (const auto& c : cases) EXPECT_EQ(exit_code_of(c.status), c.code) << std::hex << c.status;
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
    // Each bad text must fail and leave the id untouched, which is why it is set to 7 before each
    // try.
    for (const char* bad : {"", "0x1f", "12345678901234567", "-1", "12 ", "g"}) {
        id = 7;
        EXPECT_FALSE(parse_id(bad, &id)) << bad;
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
    // Minutes and hours are cut, not rounded: 86399 seconds show as 23h59m, and a negative span
    // shows as 0s.
    for (const auto& s : spans) EXPECT_EQ(duration_text(s.seconds), s.text) << s.seconds;

    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // In a POSIX TZ a negative offset lies east of UTC, so XST-5:30 is five and a half hours ahead
    // and stamp 0 reads 05:30.
    setenv("TZ", "XST-5:30", 1);
    tzset();
    EXPECT_EQ(local_time_text(0), "1970-01-01T05:30:00");
    EXPECT_EQ(local_time_iso(0), "1970-01-01T05:30:00+05:30");
    EXPECT_EQ(local_date_text(0), "");                     // none
    EXPECT_EQ(local_date_text(1700000000), "2023-11-15");  // 22:13 UTC the day before
    EXPECT_EQ(local_date_text(0x7FFFFFFF), "2038-01-19");
    // The caller's TZ is put back, or removed if it was unset, and tzset is run again.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ToolTable, AlignsColumnsByCharactersAndEndsNoLineInSpaces)
{
    // The second column is right-aligned. The non-ASCII name is seven bytes but six characters, so
    // USER pads to six, and the empty last cell leaves no trailing spaces.
    table t({{"USER"}, {"TOKENS", true}, {"NOTE"}});
    t.add({"Jürgen", "3", ""});
    t.add({"al", "12345678", "x"});
    std::ostringstream out;
    t.print(out);
    EXPECT_EQ(out.str(),
              "USER      TOKENS  NOTE\n"
              "Jürgen         3\n"
              "al      12345678  x\n");

    std::ostringstream fields;
    // Titles pad to the longest one, annotation (10), plus two spaces; an empty value gets no
    // padding.
    print_fields(fields, {{"id", "00ff"}, {"annotation", ""}, {"tokens", "2"}});
    EXPECT_EQ(fields.str(),
              "id          00ff\n"
              "annotation\n"
              "tokens      2\n");
}

}  // namespace
}  // namespace tally::tools
