/*
 * Holds the code that the tools share for statuses, times, ids and output. A failed call's status
 * becomes an exit code and a message on standard error: session::fail writes that message and,
 * with --json, a failure document. Times are shown in local time or as UTC dates, and texts that
 * people write are parsed back into 32-bit stamps, where 0 means none. Tables and title/value
 * lists are padded by UTF-8 character count. session binds to the server once through open and
 * then serves the calls, such as list_products.
 */
#include "frontend/common.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <limits>
#include <ostream>

#include "base/status.h"

namespace tally::tools {

int exit_code_of(tally_status status)
{
    // The order matters: ls_server_not_found is checked before the family test, so it stays
    // exit_unreachable.
    if (status == 0) return exit_ok;
    if (status == ls_server_not_found) return exit_unreachable;
    // The upper 16 bits must match those of ls_no_such_vendor; a status with any of those bits
    // changed, such as the high bit set, falls through to exit_unreachable.
    if ((status & 0xFFFF0000u) == (ls_no_such_vendor & 0xFFFF0000u)) return exit_refused;
    // The library refuses what the command line should not have let through.
    if (status == tlib_bad_parameter || status == tlib_bad_vendor_id || status == tlib_bad_job_id)
        return exit_usage;
    // Any other status, including transport and socket failures, is treated as unreachable.
    return exit_unreachable;
}

std::string exit_codes_help()
{
    return "Exit codes:\n"
           "  0  success\n"
           "  1  the server refused (no licenses available, no such vendor, ...)\n"
           "  2  usage error\n"
           "  3  the server could not be reached, or the call failed on the way\n";
}

namespace {
std::string& name_slot()
{
    // A function-local static, so the name exists on first use and reads "tally" until
    // set_program_name replaces it.
    static std::string name = "tally";
    return name;
}
}  // namespace

void set_program_name(std::string_view name) { name_slot() = name; }
const std::string& program_name() { return name_slot(); }

void report(std::string_view what, tally_status status)
{
    std::cerr << program_name() << ": " << what << ": " << client::status_text(status) << std::endl;
}

void say(std::string_view message) { std::cerr << program_name() << ": " << message << std::endl; }

namespace {
std::string format_tm(const std::tm& tm, const char* format)
{
    char buffer[64];
    // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}
}  // namespace

std::string local_time_text(std::time_t when)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    return format_tm(tm, "%Y-%m-%dT%H:%M:%S");
}

std::string local_time_iso(std::time_t when)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    // strftime's %z has no colon ("+0200"); the extended form wants one.
    std::string offset = format_tm(tm, "%z");
    // "+0530" becomes "+05:30".
    if (offset.size() == 5) offset.insert(3, ":");
    return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + offset;
}

std::string local_date_text(std::time_t when)
{
    // The first ten characters of "YYYY-MM-DDTHH:MM:SS" are the local date.
    return when == 0 ? "" : local_time_text(when).substr(0, 10);
}

std::string stored_date_text(std::time_t when)
{
    if (when == 0) return "";
    std::tm tm{};
    // gmtime_r gives the UTC date, the same in every zone.
    gmtime_r(&when, &tm);
    return format_tm(tm, "%Y-%m-%d");
}

std::string locale_date_text(std::time_t when)
{
    if (when == 0) return "";
    std::tm tm{};
    localtime_r(&when, &tm);
    return format_tm(tm, "%x");
}

std::string date_texts(std::time_t when)
{
    return when == 0 ? "" : local_date_text(when) + " (" + locale_date_text(when) + ")";
}

namespace {

// The stamp of a broken-down local time (or UTC, with utc), when the calendar has it as
// written and a stamp can hold it (0 means none, so the stamp 0 is out too).
bool stamp_of(std::tm tm, bool utc, std::uint32_t* stamp)
{
    // strptime takes 31 for any month; mktime would carry 2027-02-31 into March.
    const std::tm written = tm;
    // -1 lets mktime decide whether daylight saving applies at that moment.
    tm.tm_isdst = -1;
    const std::time_t when = utc ? timegm(&tm) : std::mktime(&tm);
    // A field that normalization changed means the written day or time does not exist; for
    // example, 2027-02-29 comes back as March 1.
    if (when == -1 || tm.tm_year != written.tm_year || tm.tm_mon != written.tm_mon ||
        tm.tm_mday != written.tm_mday || tm.tm_hour != written.tm_hour ||
        tm.tm_min != written.tm_min)
        return false;
    // The stamp must fit a uint32 and be above 0, since 0 means none.
    if (when <= 0 || when > std::time_t(std::numeric_limits<std::uint32_t>::max())) return false;
    *stamp = std::uint32_t(when);
    return true;
}

// The date of text (ISO 8601 or the locale's form), broken down.
bool date_of(const std::string& text, std::tm& tm)
{
    // ISO is tried first, then the locale's form; each try resets tm and must consume the whole
    // text, so "2027-01-31x" fails both.
    for (const char* format : {"%Y-%m-%d", "%x"}) {
        tm = std::tm{};
        const char* end = strptime(text.c_str(), format, &tm);
        if (end && *end == '\0') return true;
    }
    return false;
}

// A UTC offset as ISO 8601 writes it ("Z", "+02:00", "-0530"), in seconds east.
bool utc_offset_of(std::string_view text, long* seconds)
{
    if (text == "Z") {
        *seconds = 0;
        return true;
    }
    // The sign is dropped here and checked below.
    std::string digits(text.substr(text.empty() ? 0 : 1));
    // "05:30" becomes "0530", so both ISO forms reach the same check.
    if (digits.size() == 5 && digits[2] == ':') digits.erase(2, 1);
    if ((text[0] != '+' && text[0] != '-') || digits.size() != 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long h = std::stol(digits.substr(0, 2)), m = std::stol(digits.substr(2));
    if (h > 23 || m > 59) return false;
    *seconds = (text[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
    return true;
}

}  // namespace

bool parse_date(std::string_view text, std::uint32_t* stamp)
{
    std::tm tm;
    return date_of(std::string(text), tm) && stamp_of(tm, false, stamp);
}

bool parse_time(std::string_view text, bool end_of_day, std::uint32_t* stamp)
{
    const std::string copy(text);
    std::tm tm;
    if (date_of(copy, tm)) {
        if (!end_of_day) return stamp_of(tm, false, stamp);
        std::uint32_t first;
        // This first conversion only proves that the day exists.
        if (!stamp_of(tm, false, &first)) return false;
        tm.tm_mday += 1;  // the next day's midnight, whatever the clocks did in between
        tm.tm_isdst = -1;
        const std::time_t next = std::mktime(&tm);
        // The result is the second before the next local midnight: for jan31, next is jan31+86400
        // and the stamp is jan31+86399.
        if (next == -1 || next - 1 > std::time_t(std::numeric_limits<std::uint32_t>::max()))
            return false;
        *stamp = std::uint32_t(next - 1);
        return true;
    }
    for (const char* format :
         {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"}) {
        tm = std::tm{};
        const char* end = strptime(copy.c_str(), format, &tm);
        // strptime gives null when the text does not match; the next format is tried.
        if (!end) continue;
        // Nothing left over means local time.
        if (*end == '\0') return stamp_of(tm, false, stamp);
        long offset;
        // A remainder that is no offset sends the search to the next format.
        if (!utc_offset_of(end, &offset)) continue;
        std::uint32_t utc;
        // The wall time is first read as if it were UTC.
        if (!stamp_of(tm, true, &utc)) return false;
        // The offset is then subtracted: "09:30+05:30" gives 09:30Z - 19800 s = 04:00Z.
        const std::int64_t when = std::int64_t(utc) - offset;
        // The range is checked again in 64 bits, because subtracting the offset can leave the
        // uint32 range.
        if (when <= 0 || when > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
            return false;
        *stamp = std::uint32_t(when);
        return true;
    }
    return false;
}

std::string duration_text(std::int64_t seconds)
{
    if (seconds < 0) seconds = 0;  // the server's clock runs ahead of ours
    char buffer[48];
    // 187200 s gives m=3120, h=52 and d=2, so "2d04h"; 725 s gives m=12 and h=0, so "12m05s".
    const std::int64_t m = seconds / 60, h = m / 60, d = h / 24;
    if (d > 0)
        std::snprintf(buffer, sizeof buffer, "%" PRId64 "d%02" PRId64 "h", d, h % 24);
    else if (h > 0)
        std::snprintf(buffer, sizeof buffer, "%" PRId64 "h%02" PRId64 "m", h, m % 60);
    else if (m > 0)
        std::snprintf(buffer, sizeof buffer, "%" PRId64 "m%02" PRId64 "s", m, seconds % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%" PRId64 "s", seconds);
    return buffer;
}

std::string id_text(std::uint64_t id)
{
    // The buffer holds 16 digits and the terminator.
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, id);
    return buffer;
}

bool parse_id(std::string_view text, std::uint64_t* id)
{
    // At most 16 digits, so the shifts below never lose a bit. A refused text leaves *id
    // unchanged.
    if (text.empty() || text.size() > 16) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Each digit shifts the value four bits left: "1F" gives 0x1 then 0x1F.
        value = value << 4 | std::uint64_t(digit);
    }
    *id = value;
    return true;
}

std::string uuid_text(const tally_uuid& id)
{
    char buffer[TALLY_UUID_TEXT];
    tally_uuid_format(&id, buffer);
    return buffer;
}

tally_status find_vendor(tally_server* server, const std::string& name_or_uuid, tally_uuid* id)
{
    // A text that parses as a UUID is taken as one and never looked up by name.
    if (tally_uuid_parse(name_or_uuid.c_str(), id) == 0) return 0;
    return tally_vendor_by_name(server, name_or_uuid.c_str(), id);
}

std::string type_text(std::uint32_t type)
{
    if (type == TALLY_CONCURRENT) return "concurrent";
    if (type == TALLY_USE_ONCE) return "use-once";
    if (type == TALLY_COMPOUND) return "compound";
    return std::to_string(type);
}

std::optional<std::uint32_t> parse_type(std::string_view name)
{
    // Matches against type_text, so names and parsing cannot drift apart.
    for (const std::uint32_t type : {TALLY_CONCURRENT, TALLY_USE_ONCE, TALLY_COMPOUND})
        if (name == type_text(type)) return type;
    return std::nullopt;
}

namespace {
// Columns are measured in characters, not bytes, so that names in UTF-8 line up.
std::size_t width(const std::string& text)
{
    std::size_t n = 0;
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx): "Jürgen" is 7 bytes and 6
    // characters.
    for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

void print_row(std::ostream& out, const std::vector<std::string>& cells,
               const std::vector<std::size_t>& widths, const std::vector<bool>& right)
{
    std::string line;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // A row shorter than the columns gets empty cells.
        const std::string& cell = i < cells.size() ? cells[i] : std::string();
        const std::string pad(widths[i] - width(cell), ' ');
        if (i > 0) line += "  ";
        line += right[i] ? pad + cell : cell + pad;
    }
    // Trims trailing spaces, so that empty last cells and left-aligned padding never end a line.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
}
}  // namespace

void table::print(std::ostream& out) const
{
    std::vector<std::size_t> widths;
    std::vector<bool> right;
    std::vector<std::string> titles;
    for (const column& c : columns_) {
        widths.push_back(width(c.title));
        right.push_back(c.right);
        titles.push_back(c.title);
    }
    // Cells past the last column are ignored for width, and print_row never prints them.
    for (const auto& row : rows_)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], width(row[i]));
    print_row(out, titles, widths, right);
    for (const auto& row : rows_) print_row(out, row, widths, right);
}

void print_fields(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::size_t w = 0;
    for (const auto& [title, value] : fields) w = std::max(w, width(title));
    for (const auto& [title, value] : fields) {
        // Two spaces follow the widest title; with an empty value, trimming leaves the title
        // alone.
        std::string line = title + std::string(w - width(title) + 2, ' ') + value;
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    }
}

nlohmann::json product_json(const tally_product& p)
{
    return {{"product", p.product},
            {"name", p.name},
            {"version", p.version},
            {"type", type_text(p.type)},
            {"licenses", p.licenses},
            {"start", p.start_date ? local_time_iso(p.start_date) : ""},
            {"expiry", p.expiry_date ? local_time_iso(p.expiry_date) : ""},
            {"time_stamp", p.time_stamp},
            {"annotation", p.annotation}};
}

std::vector<std::pair<std::string, std::string>> product_fields(const tally_product& p)
{
    return {{"product", std::to_string(p.product)},
            {"name", p.name},
            {"version", p.version},
            {"type", type_text(p.type)},
            {"licenses", std::to_string(p.licenses)},
            {"start", date_texts(p.start_date)},
            {"expiry", date_texts(p.expiry_date)},
            {"stamp", std::to_string(p.time_stamp)},
            {"annotation", p.annotation}};
}

void print_product_fields(std::ostream& out, const tally_product& p)
{
    print_fields(out, product_fields(p));
}

void print_product_table(std::ostream& out, const std::vector<tally_product>& products)
{
    table t({{"PRODUCT", true},
             {"NAME"},
             {"VERSION"},
             {"TYPE"},
             {"LICENSES", true},
             {"START"},
             {"EXPIRY"},
             {"STAMP", true},
             {"ANNOTATION"}});
    for (const tally_product& p : products)
        t.add({std::to_string(p.product), p.name, p.version, type_text(p.type),
               std::to_string(p.licenses), date_texts(p.start_date), date_texts(p.expiry_date),
               std::to_string(p.time_stamp), p.annotation});
    t.print(out);
}

void print_json(const nlohmann::json& document) { std::cout << document.dump(2) << std::endl; }

nlohmann::json failure_json(std::string_view what, tally_status status)
{
    return {{"error", what}, {"status", status}, {"status_text", client::status_text(status)}};
}

int session::open()
{
    try {
        // With no server named, nullptr is passed; failure to bind is reported like any failed
        // call.
        server_.emplace(name_.empty() ? nullptr : name_.c_str());
    } catch (const client::error& e) {
        return fail("cannot bind to the server", e);
    }
    // Only a nonzero timeout is passed, as milliseconds; 0 leaves the library's default.
    if (timeout_) tally_set_timeout(server(), timeout_ * 1000);
    return exit_ok;
}

int session::fail(std::string_view what, tally_status status) const
{
    const int code = exit_code_of(status);
    std::string where;
    // Only unreachable failures name a server: the bound address when there is a binding, else the
    // name given.
    if (code == exit_unreachable && server_) {
        char address[128];
        where = tally_server_address(server(), address, sizeof address);
    } else if (code == exit_unreachable) {
        where = name_;  // not bound: what was named, if anything
    }
    // The message always goes to standard error; the JSON document goes to standard output only
    // with --json.
    say(std::string(what) + ": " + client::status_text(status) +
        (where.empty() ? "" : " (" + where + ")"));
    nlohmann::json document = failure_json(what, status);
    if (!where.empty()) document["server"] = where;
    if (json_) print_json(document);
    return code;
}

int session::find_vendor_of(const std::string& name_or_uuid, tally_uuid* vendor) const
{
    const tally_status st = find_vendor(server(), name_or_uuid, vendor);
    return st == 0 ? exit_ok : fail("vendor " + name_or_uuid, st);
}

int list_products(const session& s, const std::string& vendor_name)
{
    tally_uuid vendor;
    // A failed lookup has already been reported; its exit code is returned as is.
    if (const int rc = s.find_vendor_of(vendor_name, &vendor)) return rc;
    std::vector<tally_product> products;
    try {
        products = s.binding().products(vendor);
    } catch (const client::error& e) {
        return s.fail("products", e);
    }
    if (s.json()) {
        nlohmann::json list = nlohmann::json::array();
        for (const tally_product& p : products) list.push_back(product_json(p));
        print_json({{"vendor", uuid_text(vendor)}, {"products", list}});
    } else {
        print_product_table(std::cout, products);
    }
    return exit_ok;
}

}  // namespace tally::tools
