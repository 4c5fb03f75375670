#include "timeutil/timeutil.h"

#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/clock.h"
#include "base/settings.h"

namespace tally {

namespace {

// 28 years of 365.25 days: after that the calendar (weekdays and leap years) repeats.
constexpr std::uint32_t calendar_cycle_seconds = 883612800;
constexpr int calendar_cycle_years = 28;

enum class date_format { undecided, old_style, locale };
date_format format_switch = date_format::undecided;

bool old_date_format()
{
    if (format_switch == date_format::undecided)
        format_switch =
            std::getenv("OKRALS_DATE_FORMAT_OLD") ? date_format::old_style : date_format::locale;
    return format_switch == date_format::old_style;
}

template <class Convert>
std::tm broken_down(time_stamp_t stamp, Convert convert)
{
    std::uint32_t t = stamp;
    int cycles = 0;
    while (std::int32_t(t) < 0) {
        t -= calendar_cycle_seconds;
        ++cycles;
    }
    std::time_t tt = std::time_t(t);
    std::tm result{};
    convert(&tt, &result);
    result.tm_year += cycles * calendar_cycle_years;
    return result;
}

day_number_t day_of_stamp(time_stamp_t stamp)
{
    return day_number_t((stamp / seconds_per_day + day0_of_1970) % 65536);
}

// Reading the zone looks at the zone file (a stat of it each time when TZ is not set), so it
// is read again only once a minute has passed on the clock, or at once when TZ changes.
constexpr std::int64_t zone_read_interval = 60;

struct zone_state {
    bool read = false;
    std::int64_t read_at = 0;       // clock seconds
    std::optional<std::string> tz;  // TZ as it was then
    std::uint64_t reads = 0;
};
zone_state zone;

bool same_tz(const char* tz) { return tz ? zone.tz && *zone.tz == tz : !zone.tz; }

void read_zone_when_due(std::int64_t now)
{
    const char* tz = std::getenv("TZ");
    // A clock set back is due as well: it may have moved past a zone change.
    if (zone.read && same_tz(tz) && now >= zone.read_at && now - zone.read_at < zone_read_interval)
        return;
    tzset();
    zone.read = true;
    zone.read_at = now;
    zone.tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    ++zone.reads;
}

}  // namespace

time_stamp_t tly_time_stamp() { return time_stamp_t(clock::seconds()); }

long tly_localtime_offset()
{
    const std::int64_t seconds = clock::seconds();
    read_zone_when_due(seconds);
    std::time_t now = std::time_t(seconds);
    std::tm local{};
    localtime_r(&now, &local);
    return timezone - (local.tm_isdst > 0 ? 3600 : 0);
}

time_stamp_t tly_time_stamp_local()
{
    return time_stamp_t(tly_time_stamp() - std::uint32_t(tly_localtime_offset()));
}

day_number_t tly_date_stamp() { return day_of_stamp(tly_time_stamp_local()); }

int days_in_year(int year) { return year % 4 == 0 ? 366 : 365; }

int days_in_month(int year, int month)
{
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year % 4 == 0) return 29;
    return lengths[month - 1];
}

bool data_to_date(int year, int month, int day, day_number_t* day_number)
{
    if (year <= 99) year += year > 91 ? 1900 : 2000;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    long days = day - 1;
    for (int y = 1970; y < year; ++y) days += days_in_year(y);
    for (int m = 1; m < month; ++m) days += days_in_month(year, m);
    *day_number = day_number_t((days - long(days_1970_to_day0)) & 0xFFFF);
    return true;
}

std::tm tly_gmtime(time_stamp_t stamp) { return broken_down(stamp, gmtime_r); }

std::tm tly_localtime(time_stamp_t stamp) { return broken_down(stamp, localtime_r); }

std::string i4_date_format(const char* format)
{
    std::string scan;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            scan += *p;
            continue;
        }
        if (*++p == '\0') break;
        switch (*p) {
            case '%':
                scan += '%';
                break;
            case 'd':
                scan += "%2$2d";
                break;
            case 'm':
                scan += "%1$2d";
                break;
            case 'y':
                scan += "%3$2d";
                break;
            default:
                break;  // dropped with its letter
        }
    }
    return scan;
}

bool okra_strptime(const char* text, const char* format, std::tm* result)
{
    if (std::strcmp(format, "%x") == 0) format = nl_langinfo(D_FMT);
    const std::string scan = i4_date_format(format);
    int month = 0, day = 0, year = 0;
    // The scan format is built from %m, %d and %y only, always as arguments 1 to 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::sscanf(text, scan.c_str(), &month, &day, &year);
#pragma GCC diagnostic pop
    if (n != 3) return false;
    *result = std::tm{};
    result->tm_mon = month - 1;
    result->tm_mday = day;
    result->tm_year = year;
    return true;
}

bool i4_parse_date(const char* text, int* year, int* month, int* day)
{
    int y = -1, m = 0, d = 0;
    if (old_date_format()) {
        if (std::sscanf(text, "%d %d %d", &y, &m, &d) != 3 &&
            std::sscanf(text, "%d/%d/%d", &y, &m, &d) != 3)
            return false;
    } else {
        std::tm parsed{};
        if (!okra_strptime(text, "%x", &parsed)) return false;
        y = parsed.tm_year;
        m = parsed.tm_mon + 1;
        d = parsed.tm_mday;
    }
    if (y < 0 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    *year = y;
    *month = m;
    *day = d;
    return true;
}

bool string_to_date(const char* text, day_number_t* day_number)
{
    int year, month, day;
    return i4_parse_date(text, &year, &month, &day) && data_to_date(year, month, day, day_number);
}

bool string_to_time(const char* text, time_stamp_t* stamp)
{
    day_number_t d;
    if (!string_to_date(text, &d)) return false;
    *stamp = time_stamp_t((std::uint32_t(d) + days_1970_to_day0) * seconds_per_day);
    return true;
}

void date_to_string(char* text, day_number_t day_number)
{
    int days = int(day_number) + int(days_1970_to_day0);
    int year = 1970;
    while (days >= days_in_year(year)) days -= days_in_year(year++);
    int month = 1;
    while (days >= days_in_month(year, month)) days -= days_in_month(year, month++);
    std::tm t{};
    t.tm_year = year % 100;
    t.tm_mon = month - 1;
    t.tm_mday = days + 1;
    if (std::strftime(text, date_text_size, "%x", &t) == 0) text[0] = '\0';
}

void time_to_string(char* text, time_stamp_t stamp) { date_to_string(text, day_of_stamp(stamp)); }

void date_to_line(char* text, day_number_t day_number, const char* prefix)
{
    char date[date_text_size];
    date_to_string(date, day_number);
    std::sprintf(text, "%s%s\n", prefix ? prefix : "", date);
}

namespace {
// The last id handed out, in whole seconds and microseconds of its grain.
struct trans_id_time {
    std::int64_t sec = -1;
    std::int64_t usec = 0;
};
trans_id_time last_trans_id;
constexpr std::int64_t trans_id_grain = 256;
}  // namespace

double get_trans_id()
{
    // An id names a grant or a waiter to its client: two asked for within one grain of the
    // clock would name each other's.  Within a second of the last one, an id is always the
    // next grain after it; a clock set back further than that is followed as it is.
    const clock_time now = clock::now();
    trans_id_time t{now.sec, std::int64_t(now.usec) & ~(trans_id_grain - 1)};
    const trans_id_time& last = last_trans_id;
    const bool not_later = t.sec < last.sec || (t.sec == last.sec && t.usec <= last.usec);
    if (not_later && last.sec - t.sec <= 1) {
        t = {last.sec, last.usec + trans_id_grain};
        if (t.usec >= 1000000) t = {t.sec + 1, 0};
    }
    last_trans_id = t;
    return double(t.sec % 16777216) + double(t.usec) / 1000000.0;
}

void reset_date_format_switch() { format_switch = date_format::undecided; }

std::uint64_t zone_reads() { return zone.reads; }

perf_timer::perf_timer() : start_(settings().performance ? get_trans_id() : 0) {}

perf_timer::~perf_timer()
{
    if (settings().performance) std::printf("   %f\n", get_trans_id() - start_);
}

}  // namespace tally
