/*
 * Checks timeutil's calendar arithmetic, date text and parsing, transaction ids and zone reading
 * against worked values. Date text and parsing rely on the C locale's %x, which is
 * month/day/two-digit year. The date-format switch and the zone state are process-wide, so tests
 * that touch them clear or restore them around each test. Tests that move the clock do so in a
 * fixture that resets it.
 */
#include "timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

namespace tally {
namespace {

struct date_case {
    int year, month, day;
    bool valid;
    day_number_t expected;
};

TEST(DataToDate, EpochsLeapYearsAndTwoDigitYears)
{
    const date_case cases[] = {
        {1986, 12, 28, true, 0}, {1987, 1, 1, true, 4},   {1970, 1, 1, true, 59331},
        {92, 2, 29, true, 0},    // 1992 is a leap year; the value is checked below
        {2100, 2, 29, true, 0},  // no century rule
        {91, 1, 1, true, 0},     // 2091
        {1987, 2, 29, false, 0}, {1987, 13, 1, false, 0}, {1987, 0, 1, false, 0},
        {1987, 4, 31, false, 0}, {1987, 4, 0, false, 0},
    };
    for (const auto& c : cases) {
        day_number_t d = 0;
        EXPECT_EQ(data_to_date(c.year, c.month, c.day, &d), c.valid)
            << c.year << "-" << c.month << "-" << c.day;
        // Only a nonzero expected number is compared; the rows with 0 check validity alone.
        if (c.valid && c.expected) {
            EXPECT_EQ(d, c.expected);
        }
    }
    // Two-digit years must land on the same day as their full form: 92 is read as 1992 and 5 as
    // 2005.
    day_number_t two_digit, four_digit;
    ASSERT_TRUE(data_to_date(92, 2, 29, &two_digit));
    ASSERT_TRUE(data_to_date(1992, 2, 29, &four_digit));
    EXPECT_EQ(two_digit, four_digit);
    ASSERT_TRUE(data_to_date(5, 7, 4, &two_digit));
    ASSERT_TRUE(data_to_date(2005, 7, 4, &four_digit));
    EXPECT_EQ(two_digit, four_digit);
}

TEST(DateText, RoundTripsThroughTheDayNumber)
{
    char text[date_text_size];
    // Day 4 plus 6205 is 6209 days from 1970; the year loop uses them all up through 1986, leaving
    // the first day of 1987.
    date_to_string(text, 4);
    EXPECT_STREQ(text, "01/01/87");  // the C locale's %x
    date_to_string(text, 0);
    EXPECT_STREQ(text, "12/28/86");
    // 536457600 / 86400 is 6209, and (6209 + 59331) % 65536 gives day 4 again.
    time_to_string(text, 536457600);
    EXPECT_STREQ(text, "01/01/87");

    char line[64];
    date_to_line(line, 4, "Since: ");
    EXPECT_STREQ(line, "Since: 01/01/87\n");
    date_to_line(line, 4, nullptr);
    EXPECT_STREQ(line, "01/01/87\n");
}

// The variable and the cached switch are both cleared before and after each test, so the first
// parse in each test decides the format afresh.
class DateParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("OKRALS_DATE_FORMAT_OLD");
        reset_date_format_switch();
    }
    void TearDown() override
    {
        unsetenv("OKRALS_DATE_FORMAT_OLD");
        reset_date_format_switch();
    }
};

TEST_F(DateParse, LocaleFormat)
{
    int y, m, d;
    // %x becomes the scan %1$2d/%2$2d/%3$2d here, so 07, 04 and 96 are read as month, day and
    // year.
    ASSERT_TRUE(i4_parse_date("07/04/96", &y, &m, &d));
    EXPECT_EQ(y * 10000 + m * 100 + d, 960704);
    day_number_t a, b;
    ASSERT_TRUE(string_to_date("07/04/96", &a));
    ASSERT_TRUE(data_to_date(1996, 7, 4, &b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(string_to_date("07/04/05", &a));
    ASSERT_TRUE(data_to_date(2005, 7, 4, &b));
    EXPECT_EQ(a, b);

    time_stamp_t stamp;
    // 93 becomes 1993, which is 8401 days after 1970, and 8401 * 86400 is the stamp.
    ASSERT_TRUE(string_to_time("01/01/93", &stamp));
    EXPECT_EQ(stamp, 725846400u);  // 1993-01-01 00:00 UTC

    // Month 13 fails the range check in i4_parse_date; garbage fails the scan itself.
    EXPECT_FALSE(i4_parse_date("13/01/96", &y, &m, &d));
    EXPECT_FALSE(i4_parse_date("garbage", &y, &m, &d));
    EXPECT_FALSE(string_to_date("02/30/96", &a));  // parses, but February has no 30th
}

TEST_F(DateParse, OldFormatIsDecidedOnceAtTheFirstParse)
{
    // Only the variable's presence counts; the old format reads year, month and day separated by
    // spaces or slashes.
    setenv("OKRALS_DATE_FORMAT_OLD", "", 1);
    int y, m, d;
    ASSERT_TRUE(i4_parse_date("96 7 4", &y, &m, &d));
    EXPECT_EQ(y * 10000 + m * 100 + d, 960704);
    ASSERT_TRUE(i4_parse_date("96/7/4", &y, &m, &d));
    EXPECT_EQ(y * 10000 + m * 100 + d, 960704);
    // The space scan reads 96, -7 and -4 here, since %d takes the sign, and month -7 then fails
    // the range check.
    EXPECT_FALSE(i4_parse_date("96-7-4", &y, &m, &d));
    time_stamp_t stamp;
    ASSERT_TRUE(string_to_time("1987 1 1", &stamp));
    EXPECT_EQ(stamp, 536457600u);

    // The switch was decided at the first parse, so clearing the variable changes nothing until
    // reset_date_format_switch runs.
    unsetenv("OKRALS_DATE_FORMAT_OLD");  // not re-read
    ASSERT_TRUE(i4_parse_date("96 7 4", &y, &m, &d));
}

TEST(DateFormat, LocaleFormatsBecomePositionalScans)
{
    EXPECT_EQ(i4_date_format("%m/%d/%y"), "%1$2d/%2$2d/%3$2d");
    EXPECT_EQ(i4_date_format("%d.%m.%y"), "%2$2d.%1$2d.%3$2d");
    // The %% gives a lone percent sign and %a is dropped, which leaves the trailing space.
    EXPECT_EQ(i4_date_format("%y-%m-%d %% %a"), "%3$2d-%1$2d-%2$2d % ");

    std::tm t;
    // The scan reads 04 as argument 2 (the day) and 07 as argument 1 (the month).
    ASSERT_TRUE(okra_strptime("04.07.96", "%d.%m.%y", &t));
    EXPECT_EQ(t.tm_mon, 6);
    EXPECT_EQ(t.tm_mday, 4);
    EXPECT_EQ(t.tm_year, 96);
}

TEST(BrokenDownTime, StampsPast2038UseTheCalendarCycle)
{
    // 0x80000000 is negative as an int32, so one cycle of 883612800 seconds is taken off and 28
    // years are added back, giving 03:14:08.
    std::tm t = tly_gmtime(0x80000000u);
    EXPECT_EQ(t.tm_year + 1900, 2038);
    EXPECT_EQ(t.tm_mon + 1, 1);
    EXPECT_EQ(t.tm_mday, 19);
    EXPECT_EQ(t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec, 31408);

    t = tly_gmtime(536457600);
    EXPECT_EQ(t.tm_year + 1900, 1987);
    EXPECT_EQ(t.tm_yday, 0);
}

// TearDown calls clock::reset after each test of this fixture, even a failing one.
class MovedClock : public ::testing::Test {
protected:
    void TearDown() override { clock::reset(); }
};

TEST_F(MovedClock, TransactionIdsClearLowMicrosecondBitsNeverRepeatAndWrapAfter2To24Seconds)
{
    clock::freeze({1000, 123456});
    // 123456 & ~0xFF is 123392, so the first id is 1000.123392.
    EXPECT_DOUBLE_EQ(get_trans_id(), 1000 + double(123456 & ~0xFF) / 1e6);
    // Ids asked for within one grain of the clock are each the next grain, into the next
    // second when the grains of this one are used up.
    EXPECT_DOUBLE_EQ(get_trans_id(), 1000 + double((123456 & ~0xFF) + 256) / 1e6);
    // 999990 rounds down to 999936, which is later than the last id and is taken as is; the next
    // call wants 999936 + 256, which passes a million and becomes second 1002, grain 0.
    clock::freeze({1001, 999990});
    EXPECT_DOUBLE_EQ(get_trans_id(), 1001 + 999936 / 1e6);
    EXPECT_DOUBLE_EQ(get_trans_id(), 1002);
    clock::freeze({1000, 123456});
    // Moved 2^24 seconds on, the id is later than the last one, so it is taken as is and its
    // second wraps back to 1000.
    clock::advance(16777216);
    EXPECT_DOUBLE_EQ(get_trans_id(), 1000 + double(123456 & ~0xFF) / 1e6);
}

TEST_F(MovedClock, StampsAndDayNumbersFollowTheClock)
{
    setenv("TZ", "UTC", 1);
    clock::freeze({536457600 + 3600, 0});  // 1987-01-01 01:00 UTC
    EXPECT_EQ(tly_time_stamp(), 536461200u);
    EXPECT_EQ(tly_localtime_offset(), 0);
    EXPECT_EQ(tly_date_stamp(), 4);
    clock::advance(86400);
    EXPECT_EQ(tly_date_stamp(), 5);

    // A new TZ forces a read at once. The local stamp is 536529600, still 6209 whole days from
    // 1970, so the day number stays 4.
    setenv("TZ", "EST5", 1);  // five hours west, no daylight saving time
    EXPECT_EQ(tly_localtime_offset(), 5 * 3600);
    EXPECT_EQ(tly_time_stamp_local(), 536461200u + 86400 - 5 * 3600);
    EXPECT_EQ(tly_date_stamp(), 4);  // still 1987-01-01 in that zone
    unsetenv("TZ");
}

TEST_F(MovedClock, TheZoneIsReadOncePerMinuteYetDaylightSavingTimeStartsOnTime)
{
    // US Eastern rules: daylight saving time starts 2026-03-08 07:00:00 UTC.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    constexpr std::int64_t switch_at = 1772953200;
    clock::freeze({switch_at - 1, 0});
    EXPECT_EQ(tly_localtime_offset(), 5 * 3600);
    const std::uint64_t reads = zone_reads();
    // Only one second has passed since the read, so the zone is not read again; the hour still
    // changes because localtime_r sets tm_isdst, giving 18000 - 3600.
    clock::advance(1);
    EXPECT_EQ(tly_localtime_offset(), 4 * 3600);
    clock::advance(58);
    EXPECT_EQ(tly_date_stamp(), tly_date_stamp());
    EXPECT_EQ(zone_reads(), reads);

    clock::advance(1);  // a minute since the zone was read
    tly_localtime_offset();
    EXPECT_EQ(zone_reads(), reads + 1);
    clock::freeze({switch_at - 3600, 0});  // set back
    // now is below read_at, so the zone is read again, and that earlier hour has no daylight
    // saving time.
    EXPECT_EQ(tly_localtime_offset(), 5 * 3600);
    EXPECT_EQ(zone_reads(), reads + 2);

    setenv("TZ", "UTC", 1);  // a new zone shows at once
    EXPECT_EQ(tly_localtime_offset(), 0);
    EXPECT_EQ(zone_reads(), reads + 3);
    unsetenv("TZ");
}

}  // namespace
}  // namespace tally
