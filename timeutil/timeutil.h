// Time stamps, day numbers, transaction ids and the text forms of dates.
//
//  time stamp      unsigned 32-bit seconds since 1970-01-01 00:00:00 UTC
//  day number      unsigned 16-bit days since 1986-12-28 (6205 days after 1970-01-01),
//                  arithmetic modulo 65536
//  transaction id  seconds modulo 2^24 plus microseconds (low 8 bits cleared) / 10^6
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace tally {

using time_stamp_t = std::uint32_t;
using day_number_t = std::uint16_t;

constexpr std::uint32_t days_1970_to_day0 = 6205;                  // 1970-01-01 .. 1986-12-28
constexpr std::uint32_t day0_of_1970 = 65536 - days_1970_to_day0;  // 59331
constexpr std::uint32_t seconds_per_day = 86400;

time_stamp_t tly_time_stamp();
// Seconds west of UTC, less an hour while daylight saving time is in effect now.  The zone is
// read again when a minute has passed on the clock since it was last read, or TZ changed.
long tly_localtime_offset();
time_stamp_t tly_time_stamp_local();
day_number_t tly_date_stamp();

int days_in_year(int year);
int days_in_month(int year, int month);

// True, with the day number, when the date is valid.  Years up to 99 are two-digit:
// 92..99 mean 1992..1999, 0..91 mean 2000..2091.
bool data_to_date(int year, int month, int day, day_number_t* day_number);

// Broken-down UTC / local time of a stamp; stamps past 2038-01-19 are shown correctly by
// shifting them back whole 28-year calendar cycles first.
std::tm tly_gmtime(time_stamp_t stamp);
std::tm tly_localtime(time_stamp_t stamp);

// True with year, month and day as written; false when the text is not a date.
bool i4_parse_date(const char* text, int* year, int* month, int* day);
// True with the day number (midnight UTC of that day for the time stamp) when the text is a
// valid date.
bool string_to_date(const char* text, day_number_t* day_number);
bool string_to_time(const char* text, time_stamp_t* stamp);

// The locale's date text ("%x") of a day number or of a stamp's day; at most 30 bytes.
constexpr std::size_t date_text_size = 30;
void date_to_string(char* text, day_number_t day_number);
void time_to_string(char* text, time_stamp_t stamp);
// prefix and date text and a line end (just the date when prefix is null); text holds 30
// bytes plus the prefix and the line end.
void date_to_line(char* text, day_number_t day_number, const char* prefix);

// Scans month, day and year from text by a date format ("%x" is the locale's); true when
// all three were read.  tm_mon is month - 1, tm_mday the day and tm_year the year as written.
bool okra_strptime(const char* text, const char* format, std::tm* result);
// Turns a locale date format into a positional scan format: %m, %d, %y become arguments 1,
// 2 and 3 of at most two digits; %% stays a percent sign; other conversions are dropped.
std::string i4_date_format(const char* format);

double get_trans_id();

// Prints the elapsed seconds ("   %f") when the scope ends, if performance is on (-p): the
// timing line of a remote operation and of the table routines it runs.
class perf_timer {
public:
    perf_timer();
    ~perf_timer();
    perf_timer(const perf_timer&) = delete;
    perf_timer& operator=(const perf_timer&) = delete;

private:
    double start_;
};

// Test hook: forget whether "OKRALS_DATE_FORMAT_OLD" was seen, so the next parse decides
// again.
void reset_date_format_switch();
// Test hook: how many times the zone has been read.
std::uint64_t zone_reads();

}  // namespace tally
