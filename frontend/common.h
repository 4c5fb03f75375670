// What the command-line tools and the web daemon share: their exit codes and status messages,
// the binding to the server, aligned tables, the text forms of times, dates, ids and UUIDs,
// naming a vendor by name or UUID, and a vendor's license records as people and scripts see
// them.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/tally.hpp"

namespace tally::tools {

// The exit codes every tool keeps; scripts may trust them.
enum exit_code : int {
    exit_ok = 0,
    exit_refused = 1,      // the server answered, and refused (no licenses, no such vendor...)
    exit_usage = 2,        // the command line was wrong
    exit_unreachable = 3,  // the server could not be reached, or the call failed on the way
};

// The exit code that a failed call's status calls for: a server not found or not answering is
// exit_unreachable.
int exit_code_of(tally_status status);
// The footer of a tool's --help that lists them.
std::string exit_codes_help();

// The tool's name in its messages ("tally").
void set_program_name(std::string_view name);
const std::string& program_name();

// "<program>: <what>: <status text>" on standard error.
void report(std::string_view what, tally_status status);
// "<program>: <message>" on standard error.
void say(std::string_view message);

// Time texts in local time, ISO 8601: "2024-05-01T13:45:07" for people, and with the UTC
// offset ("2024-05-01T13:45:07+02:00") for scripts, which may be elsewhere.
std::string local_time_text(std::time_t when);
std::string local_time_iso(std::time_t when);
// The local date of a license record's start or expiry stamp ("2024-05-01"); "" for 0,
// which means none.
std::string local_date_text(std::time_t when);
// A license record's start or expiry date as the server stores it, the same for every viewer
// whatever the time zone: the UTC date of the stamp ("2027-12-31"); "" for 0.
std::string stored_date_text(std::time_t when);
// The locale's form of the same date ("%x": "05/01/24" in the C locale); "" for 0.
std::string locale_date_text(std::time_t when);
// Both: "2024-05-01 (05/01/24)"; "" for 0.
std::string date_texts(std::time_t when);
// A date as people write it, ISO 8601 ("2027-01-31") or in the locale's form, as the time
// stamp of the local midnight that begins it: false for any other text, a day that does not
// exist, or one a stamp cannot hold (0 means none, so 1970-01-01 is out too where it begins
// at 0).
bool parse_date(std::string_view text, std::uint32_t* stamp);
// A moment as people write it: ISO 8601 ("2026-12-13T09:30", seconds optional, local time
// unless a "Z" or an offset such as "+01:00" follows), or a date as parse_date reads it, which
// stands for its first second, or with end_of_day for its last.
bool parse_time(std::string_view text, bool end_of_day, std::uint32_t* stamp);
// A span of time for people: "45s", "12m05s", "3h02m", "2d04h".
std::string duration_text(std::int64_t seconds);

// A grant's id as 16 hexadecimal digits, and back (1 to 16 digits, nothing else).
std::string id_text(std::uint64_t id);
bool parse_id(std::string_view text, std::uint64_t* id);

std::string uuid_text(const tally_uuid& id);

// A vendor named by its UUID text, or else by its name, which the server looks up.
tally_status find_vendor(tally_server* server, const std::string& name_or_uuid, tally_uuid* id);

// "concurrent", "use-once", "compound", or the number of a type the tools do not name.
std::string type_text(std::uint32_t type);
// The type a name gives; none for another name.
std::optional<std::uint32_t> parse_type(std::string_view name);

// A table for people: columns as wide as their widest cell, two spaces apart, a header row;
// numeric columns are aligned to the right.  No line ends in spaces.
class table {
public:
    struct column {
        std::string title;
        bool right = false;
    };
    explicit table(std::vector<column> columns) : columns_(std::move(columns)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    void print(std::ostream& out) const;

private:
    std::vector<column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// Pairs of a title and a value, the titles padded to one width.
void print_fields(std::ostream& out,
                  const std::vector<std::pair<std::string, std::string>>& fields);

// A license record for scripts, and for people: the fields of one, or a table of many.
nlohmann::json product_json(const tally_product& p);
std::vector<std::pair<std::string, std::string>> product_fields(const tally_product& p);
void print_product_fields(std::ostream& out, const tally_product& p);
void print_product_table(std::ostream& out, const std::vector<tally_product>& products);

// The one JSON document of a --json run, on standard output.
void print_json(const nlohmann::json& document);
// The document of a failed call: {"error": what, "status": n, "status_text": text}.
nlohmann::json failure_json(std::string_view what, tally_status status);

// A tool's binding to its server, and how it reports a call that failed: the status text on
// standard error, with --json the failure document too, and the exit code the status calls
// for.
class session {
public:
    // timeout: seconds a call waits for one server (0: the library's default).
    session(std::string server_name, bool json, unsigned timeout = 0)
        : name_(std::move(server_name)), json_(json), timeout_(timeout)
    {
    }

    // Binds (sends nothing but lookups at the brokers); an exit code.
    int open();
    // Reports the failure; a server that could not be reached is named
    // ("tally: request: communications failure (tally-a 10.0.0.1:2400)").
    int fail(std::string_view what, tally_status status) const;
    int fail(std::string_view what, const client::error& e) const { return fail(what, e.status()); }
    // Every command about a vendor starts by naming it; an exit code.
    int find_vendor_of(const std::string& name_or_uuid, tally_uuid* vendor) const;

    const client::server& binding() const { return *server_; }
    tally_server* server() const { return server_->get(); }
    bool json() const { return json_; }

private:
    std::string name_;
    bool json_;
    unsigned timeout_;
    std::optional<client::server> server_;
};

// Lists the vendor's license records: a table, or one document with --json.
int list_products(const session& s, const std::string& vendor);

}  // namespace tally::tools
