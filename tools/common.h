// What the command-line tools share: their exit codes and status messages, aligned tables,
// the text forms of times, dates, ids and UUIDs, and naming a vendor by name or UUID.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <nlohmann/json.hpp>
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

// The exit code that a failed call's status calls for.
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
// A span of time for people: "45s", "12m05s", "3h02m", "2d04h".
std::string duration_text(std::int64_t seconds);

// A grant's id as 16 hexadecimal digits, and back (1 to 16 digits, nothing else).
std::string id_text(std::uint64_t id);
bool parse_id(std::string_view text, std::uint64_t* id);

std::string uuid_text(const tally_uuid& id);

// A vendor named by its UUID text, or else by its name, which the server looks up.
tally_status find_vendor(tally_server* server, const std::string& name_or_uuid, tally_uuid* id);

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

// The one JSON document of a --json run, on standard output.
void print_json(const nlohmann::json& document);
// The document of a failed call: {"error": what, "status": n, "status_text": text}.
nlohmann::json failure_json(std::string_view what, tally_status status);

}  // namespace tally::tools
