// tallyrpt: reports what a Tally server's log holds: its records, chosen by time, vendor,
// product, user and kind; a summary of use per product and per user with the daily peaks and
// a chart; and the cleanup of old records.  It reads the log from a running server, or with
// --file straight from a log file, the records taken the same way from both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "base/status.h"
#include "client/log_entries.h"
#include "frontend/cli.h"
#include "frontend/common.h"
#include "frontend/log_summary.h"

namespace tally::tools {
namespace {

// The command line's values, filled through the options that run declares and read by each
// subcommand. since, until and before stay 0 when not given, and run compares since with until
// only when both are non-zero. query_lists points into the vendor, product and user strings here,
// so an options object must outlive any query built from it.
struct options : global_options {
    std::string file;
    bool csv = false;
    std::uint32_t since = 0, until = 0;
    std::vector<std::string> vendors, products, users, kinds;
    std::string chart;
    std::string by = "all";
    std::uint32_t before = 0;
};

// ---- kinds and actions by name -------------------------------------------------------------

const std::map<std::string, std::uint16_t>& kind_names()
{
    // Built once, on first call. The map is ordered by name, so --kind lists its choices
    // alphabetically. kinds_of uses each value as a bit position (1u << value), so every value
    // here has to stay below 32.
    static const std::map<std::string, std::uint16_t> names = {
        {"error", TALLY_LOG_ERROR},
        {"action", TALLY_LOG_ACTION},
        {"timeout", TALLY_LOG_TIMEOUT},
        {"stop", TALLY_LOG_SERVER_STOP},
        {"start", TALLY_LOG_SERVER_START},
        {"message", TALLY_LOG_MESSAGE},
        {"fatal", TALLY_LOG_FATAL},
        {"vendor-added", TALLY_LOG_VENDOR_ADDED},
        {"vendor-deleted", TALLY_LOG_VENDOR_DELETED},
        {"vendor-renamed", TALLY_LOG_VENDOR_RENAMED},
        {"product-renamed", TALLY_LOG_PRODUCT_RENAMED},
        {"product-changed", TALLY_LOG_PRODUCT_CHANGED},
    };
    return names;
}

// A reverse lookup by linear search over the dozen names; a kind without a name is shown as its
// decimal number.
std::string kind_text(std::uint16_t kind)
{
    for (const auto& [name, k] : kind_names())
        if (k == kind) return name;
    return std::to_string(kind);
}

std::string action_text(std::uint32_t action)
{
    // Indexed by action number, with slot 0 left empty so that action 0 is not given a name. For
    // example, action 3 gives "check-in".
    static const char* const names[] = {
        "",       "grant",          "release", "check-in", "queued", "wait-status", "wait-removed",
        "joined", "release-shared", "use-once"};
    if (action < std::size(names) && action > 0) return names[action];
    // Actions from TALLY_ACTION_COMPOUND upward are shown by their offset from it, as
    // "compound/N"; any other unnamed action is shown as its number, "0" included.
    if (action >= TALLY_ACTION_COMPOUND)
        return "compound/" + std::to_string(action - TALLY_ACTION_COMPOUND);
    return std::to_string(action);
}

// The kinds that carry a product, user, host and tokens. event_json and event_row use this test to
// decide which fields a record has, and summary asks the log for just these kinds.
bool is_license_kind(std::uint16_t kind)
{
    return kind == TALLY_LOG_ERROR || kind == TALLY_LOG_ACTION || kind == TALLY_LOG_TIMEOUT;
}

// ---- the records, from the server or the file ----------------------------------------------

// The query of the command line; kinds: those asked for (none: every kind).
struct query_lists {
    // query holds raw pointers into these three vectors and into the strings of the options it was
    // built from. Both must stay alive, and unchanged in size, for as long as query is used.
    std::vector<const char*> vendors, products, users;
    tally_log_query query{};

    query_lists(const options& o, std::uint32_t kinds)
    {
        for (const std::string& n : o.vendors) vendors.push_back(n.c_str());
        for (const std::string& n : o.products) products.push_back(n.c_str());
        for (const std::string& n : o.users) users.push_back(n.c_str());
        // A kinds mask of 0 selects every kind, as kinds_of gives when --kind is absent.
        query.kinds = kinds;
        // 0 leaves the query's time bounds open; summary later sets from back to 0 whatever
        // --since says.
        query.from = o.since;
        query.until = o.until;
        query.vendors = vendors.data();
        query.vendor_count = vendors.size();
        query.products = products.data();
        query.product_count = products.size();
        query.users = users.data();
        query.user_count = users.size();
    }
};

using entry_fn = std::function<void(const tally_log_entry&)>;

// Runs `walk` over the log file the command line names; an exit code.
int walk_file(const options& o, const std::function<tally_status(int fd)>& walk)
{
    // A file that cannot be opened ends the run with exit_unreachable. A failure reported by walk
    // ends it with exit_refused, after the descriptor is closed.
    const int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tool_failure(o.json, "cannot open " + o.file + ": " + std::strerror(errno),
                            exit_unreachable);
    // A status of 0 means the whole file was read.
    const tally_status st = walk(fd);
    close(fd);
    if (st == 0) return exit_ok;
    if (o.json)
        print_json_error(failure_json(o.file, st));
    else
        report(o.file, st);
    return exit_refused;
}

// How far a long report has got, on standard error when it is a terminal: after the first
// second, the count of records read, a few times a second; the line is cleared at the end.
class progress {
public:
    // The progress line goes out only when standard error is a terminal, so a redirected stderr
    // never receives carriage returns or escape sequences.
    progress() : shown_(isatty(STDERR_FILENO) == 1) {}
    ~progress()
    {
        // Carriage return and erase-to-end-of-line, sent only when a line was actually printed, so
        // nothing is written to a terminal that saw no progress.
        if (said_) std::cerr << "\r\033[K" << std::flush;
    }
    void record()
    {
        ++count_;
        // (count_ & 0xFF) is zero only at 256, 512, 768 and so on, which keeps clock reads off the
        // per-record path.
        if (!shown_ || (count_ & 0xFF) != 0) return;  // the clock is read every 256 records
        const auto now = clock::now();
        // Nothing is shown during the first second after construction, and after that at most once
        // per 250 ms. last_ starts at the clock's epoch, so the first check after that second
        // always passes.
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250))
            return;
        last_ = now;
        said_ = true;
        std::cerr << '\r' << program_name() << ": " << count_ << " records read..." << std::flush;
    }

private:
    using clock = std::chrono::steady_clock;
    bool shown_;
    bool said_ = false;
    std::uint64_t count_ = 0;
    clock::time_point start_ = clock::now(), last_{};
};

int read_file(const options& o, const tally_log_query& query, const entry_fn& each)
{
    return walk_file(o, [&](int fd) { return client_detail::read_log_file(fd, query, each); });
}

// Every record the query selects, from where the command line says, to `each`; an exit code.
int read_log(const options& o, const tally_log_query& query, const entry_fn& each)
{
    // progress is destroyed when read_log returns, so its line is cleared before any caller prints
    // the report.
    progress shown;
    const entry_fn counted = [&](const tally_log_entry& e) {
        shown.record();
        each(e);
    };
    // --file takes precedence; no server session is opened.
    if (!o.file.empty()) return read_file(o, query, counted);
    session s(o.server(), o.json, o.timeout);
    // open gives a non-zero exit code when the server cannot be reached, and that code is returned
    // as it is.
    if (const int rc = s.open()) return rc;
    try {
        // log_report calls counted once per selected record. A client::error is turned into an
        // exit code by s.fail, after whatever records were delivered before it.
        s.binding().log_report(query, counted);
    } catch (const client::error& e) {
        return s.fail("log report", e);
    }
    return exit_ok;
}

// Output written as it comes but shown only when the whole report succeeded: it waits in an
// unnamed temporary file (a long log is not held in memory), and a failed report leaves
// standard output empty.
class held_output {
public:
    // std::tmpfile can return null, so callers check usable before writing.
    held_output() : file_(std::tmpfile()) {}
    ~held_output()
    {
        if (file_) std::fclose(file_);
    }
    held_output(const held_output&) = delete;
    held_output& operator=(const held_output&) = delete;

    bool usable() const { return file_ != nullptr; }
    // Write errors are not checked here; show finds them through the stream's error flag.
    void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), file_); }
    // Copies what was written to standard output; false when it could not be kept whole.
    bool show()
    {
        // Flushing first brings any write error that was still buffered into ferror before the
        // file is read back.
        if (std::fflush(file_) != 0 || std::ferror(file_)) return false;
        std::rewind(file_);
        // Flushing std::cout first keeps anything already written through it ahead of the copied
        // report.
        std::cout << std::flush;
        char buffer[65536];
        // fread returns 0 both at end of file and on error; ferror below tells the two apart.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            std::fwrite(buffer, 1, n, stdout);
        std::fflush(stdout);
        return !std::ferror(file_);
    }

private:
    std::FILE* file_;
};

// ---- events --------------------------------------------------------------------------------

std::string product_text(const tally_log_entry& e)
{
    // The product's name when the record has one, otherwise its number, or an empty string when
    // the number is 0.
    if (e.product_name[0]) return e.product_name;
    return e.product ? std::to_string(e.product) : "";
}

// What a record says beyond its common fields, in words.
std::string detail_text(const tally_log_entry& e)
{
    switch (e.kind) {
        case TALLY_LOG_ERROR:
            return client::status_text(e.status);
        case TALLY_LOG_ACTION:
            // The id is appended only when it is non-zero, giving for example "grant " followed by
            // id_text of the id.
            return action_text(e.action) + (e.id ? " " + id_text(e.id) : "");
        case TALLY_LOG_TIMEOUT:
            return "taken back " + id_text(e.id);
        case TALLY_LOG_MESSAGE:
        case TALLY_LOG_FATAL:
            return e.text;
        case TALLY_LOG_VENDOR_RENAMED:
        case TALLY_LOG_PRODUCT_RENAMED:
            return std::string("was ") + e.old_name;
        case TALLY_LOG_PRODUCT_CHANGED:
            // An operation of 4 is shown as "added", and any other value as "deleted".
            return std::string(e.operation == 4 ? "added" : "deleted") + ", " +
                   type_text(e.license_type) + ", stamp " + stamp_text(e.time_stamp);
        default:
            return "";
    }
}

nlohmann::json event_json(const tally_log_entry& e)
{
    // Every record carries these four fields; the time is given both as local ISO text and as the
    // raw stamp.
    nlohmann::json j = {{"time", local_time_iso(e.time)},
                        {"stamp", e.time},
                        {"kind", kind_text(e.kind)},
                        {"vendor", e.vendor}};
    // Product fields go with the license kinds and both product records. Version and tokens are
    // left out of a rename, and user, host and display appear only on the license kinds.
    if (is_license_kind(e.kind) || e.kind == TALLY_LOG_PRODUCT_CHANGED ||
        e.kind == TALLY_LOG_PRODUCT_RENAMED) {
        j["product"] = e.product;
        j["product_name"] = e.product_name;
    }
    if (is_license_kind(e.kind) || e.kind == TALLY_LOG_PRODUCT_CHANGED) {
        j["version"] = e.version;
        j["tokens"] = e.tokens;
    }
    if (is_license_kind(e.kind)) {
        j["user"] = e.user_name;
        j["host"] = e.host_name;
        j["display"] = e.display;
    }
    switch (e.kind) {
        case TALLY_LOG_ERROR:
            j["status"] = e.status;
            j["status_text"] = client::status_text(e.status);
            break;
        case TALLY_LOG_ACTION:
            j["action"] = action_text(e.action);
            j["id"] = id_text(e.id);
            // For an action, text is included only when it is non-empty.
            if (e.text[0]) j["text"] = e.text;
            break;
        case TALLY_LOG_TIMEOUT:
            j["id"] = id_text(e.id);
            break;
        case TALLY_LOG_MESSAGE:
        case TALLY_LOG_FATAL:
            j["text"] = e.text;
            break;
        case TALLY_LOG_VENDOR_RENAMED:
        case TALLY_LOG_PRODUCT_RENAMED:
            j["old_name"] = e.old_name;
            break;
        case TALLY_LOG_PRODUCT_CHANGED:
            j["operation"] = e.operation == 4 ? "added" : "deleted";
            j["type"] = type_text(e.license_type);
            j["start"] = utc_date_text(e.start_date);
            j["expires"] = utc_date_text(e.expiry_date);
            j["record_stamp"] = e.time_stamp;
            break;
        default:
            break;
    }
    return j;
}

// A field of a CSV row: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text)
{
    // A field with none of these characters is returned unchanged. Otherwise it is wrapped in
    // quotes with each quote doubled, so a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string csv_row(const std::vector<std::string>& fields)
{
    std::string row;
    // A comma goes before every field but the first, and the row ends with a newline.
    for (std::size_t i = 0; i < fields.size(); ++i) row += (i ? "," : "") + csv_field(fields[i]);
    return row + '\n';
}

void print_csv_row(const std::vector<std::string>& fields) { std::cout << csv_row(fields); }

std::vector<std::string> event_row(const tally_log_entry& e, bool csv)
{
    // CSV uses ISO local time and adds the numeric product column, giving 10 fields that match the
    // header in events. The table uses local text and has 9 fields, matching its 9 columns.
    std::vector<std::string> row = {csv ? local_time_iso(e.time) : local_time_text(e.time),
                                    kind_text(e.kind), e.vendor};
    if (csv) row.push_back(e.product ? std::to_string(e.product) : "");
    // Tokens are left empty for kinds other than the license kinds and product-changed.
    row.insert(row.end(), {product_text(e), e.version, e.user_name, e.host_name,
                           is_license_kind(e.kind) || e.kind == TALLY_LOG_PRODUCT_CHANGED
                               ? std::to_string(e.tokens)
                               : "",
                           detail_text(e)});
    return row;
}

// A parse of the --kind names, which the command line has checked.
std::uint32_t kinds_of(const options& o)
{
    std::uint32_t kinds = 0;
    // map::at would throw on an unknown name, but the --kind option accepts only names from
    // kind_names. For example, "action" sets bit TALLY_LOG_ACTION; no --kind gives 0, which
    // selects every kind.
    for (const std::string& name : o.kinds) kinds |= 1u << kind_names().at(name);
    return kinds;
}

int events(const options& o)
{
    const query_lists q(o, kinds_of(o));
    // JSON and CSV are streamed into held_output, so a report that fails partway leaves standard
    // output empty. The table holds every row in memory and prints only on success.
    if (o.json || o.csv) {
        held_output out;
        if (!out.usable())
            return tool_failure(o.json, "cannot make a temporary file", exit_unreachable);
        // Separates records: the first follows "\n" and each later one ",\n", so the output is a
        // single object with one event per line.
        bool first = true;
        if (o.json) out.write("{\"events\":[");
        if (o.csv)
            out.write(csv_row({"time", "kind", "vendor", "product", "product_name", "version",
                               "user", "host", "tokens", "detail"}));
        const int rc = read_log(o, q.query, [&](const tally_log_entry& e) {
            if (o.json)
                out.write((first ? "\n" : ",\n") + event_json(e).dump());
            else
                out.write(csv_row(event_row(e, true)));
            first = false;
        });
        // On failure the temporary file is dropped unshown by held_output's destructor.
        if (rc != exit_ok) return rc;
        if (o.json) out.write("\n]}\n");
        if (!out.show())
            return tool_failure(o.json, "cannot keep the report in a temporary file",
                                exit_unreachable);
        return exit_ok;
    }
    table t({{"TIME"},
             {"KIND"},
             {"VENDOR"},
             {"PRODUCT"},
             {"VERSION"},
             {"USER"},
             {"HOST"},
             {"TOKENS", true},
             {"DETAIL"}});
    const int rc =
        read_log(o, q.query, [&](const tally_log_entry& e) { t.add(event_row(e, false)); });
    // A failed read prints nothing of the table.
    if (rc == exit_ok) t.print(std::cout);
    return rc;
}

// ---- summary -------------------------------------------------------------------------------

std::string hours_text(double hours)
{
    // Two decimals, so 1.5 hours becomes "1.50".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", hours);
    return buffer;
}

std::vector<std::string> usage_cells(const usage& u)
{
    // The cell order has to match the titles that usage_columns appends.
    return {std::to_string(u.grants),  hours_text(u.held_hours()), hours_text(u.mean_held_hours()),
            std::to_string(u.denials), std::to_string(u.queued),   duration_text(u.queued_seconds)};
}

std::vector<table::column> usage_columns(std::vector<table::column> first)
{
    // Each usage column is marked true, as TOKENS is in the events table.
    for (const char* title : {"GRANTS", "HOURS", "MEAN HOURS", "DENIALS", "QUEUED", "QUEUE TIME"})
        first.push_back({title, true});
    return first;
}

table products_table(const log_summary& s)
{
    table t(usage_columns({{"VENDOR"}, {"PRODUCT"}}));
    for (const auto& [key, u] : s.products()) {
        std::vector<std::string> row = {key.vendor, s.product_name(key)};
        const std::vector<std::string> cells = usage_cells(u);
        row.insert(row.end(), cells.begin(), cells.end());
        t.add(std::move(row));
    }
    return t;
}

table users_table(const log_summary& s)
{
    table t(usage_columns({{"USER"}}));
    for (const auto& [name, u] : s.users()) {
        std::vector<std::string> row = {name};
        const std::vector<std::string> cells = usage_cells(u);
        row.insert(row.end(), cells.begin(), cells.end());
        t.add(std::move(row));
    }
    return t;
}

table peaks_table(const log_summary& s)
{
    table t({{"DAY"}, {"VENDOR"}, {"PRODUCT"}, {"PEAK TOKENS", true}});
    for (const day_peak& p : s.peaks())
        t.add({p.day, p.product.vendor, s.product_name(p.product), std::to_string(p.tokens)});
    return t;
}

std::string average_text(double tokens)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", tokens);
    return buffer;
}

std::string licensed_text(const utilisation& u)
{
    return u.licensed ? std::to_string(*u.licensed) : "unknown";
}

std::string share_text(double tokens, const utilisation& u)
{
    // "-" when the number of licenses is unknown or zero, which also keeps zero out of the
    // division. A peak of 3 against 4 licenses gives "75%".
    if (!u.licensed || *u.licensed == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f%%", 100.0 * tokens / *u.licensed);
    return buffer;
}

table utilisation_table(const log_summary& s)
{
    table t({{"VENDOR"},
             {"PRODUCT"},
             {"VERSION"},
             {"PEAK", true},
             {"AVERAGE", true},
             {"LICENSED", true},
             {"PEAK %", true},
             {"AVERAGE %", true}});
    for (const auto& [key, u] : s.versions())
        t.add({key.vendor, s.product_name({key.vendor, key.product}), key.version,
               std::to_string(u.peak), average_text(u.average), licensed_text(u),
               share_text(u.peak, u), share_text(u.average, u)});
    return t;
}

// Each version's number of licenses as the server gives it now, where the summary is made
// through a server (or --server names one beside --file); a version the server does not know
// stays unknown.  An exit code.
int look_up_licensed(const options& o, log_summary& s)
{
    // From --file with no --server, no server is asked. Every version keeps an unknown license
    // count, and this is not an error.
    if (!o.file.empty() && o.servers.empty()) return exit_ok;
    // When a server is to be asked but cannot be reached, its exit code stops the whole summary
    // before anything is printed.
    session server(o.server(), o.json, o.timeout);
    if (const int rc = server.open()) return rc;
    // Each vendor is looked up once. A failed lookup is cached as an empty optional, so every
    // later version of that vendor is skipped without asking again.
    std::map<std::string, std::optional<tally_uuid>> vendors;
    for (const auto& [key, u] : s.versions()) {
        auto [v, fresh] = vendors.try_emplace(key.vendor);
        // find_vendor runs only on a vendor's first appearance; a result of 0 means the vendor was
        // found.
        if (tally_uuid id; fresh && find_vendor(server.server(), key.vendor, &id) == 0)
            v->second = id;
        if (!v->second) continue;
        try {
            s.set_licensed(key,
                           server.binding().users(*v->second, key.product, key.version).licenses);
        } catch (const client::error&) {
            // Not on the server now: unknown.
        }
    }
    return exit_ok;
}

// The chosen table as CSV: hours as decimals, times in seconds, for sums in a spreadsheet.
void print_summary_csv(const log_summary& s, const std::string& by)
{
    // Held and queue times go out as whole seconds here, where the tables show hours and duration
    // text.
    const auto usage_fields = [](const usage& u) {
        return std::vector<std::string>{
            std::to_string(u.grants),        std::to_string(u.held_seconds),
            hours_text(u.mean_held_hours()), std::to_string(u.denials),
            std::to_string(u.queued),        std::to_string(u.queued_seconds)};
    };
    const std::vector<std::string> usage_titles = {"grants",  "held_seconds", "mean_held_hours",
                                                   "denials", "queued",       "queued_seconds"};
    const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Only one table fits a CSV stream. Any --by other than users, utilisation or peaks, "all"
    // included, gives the products table.
    if (by == "users") {
        print_csv_row(joined({"user"}, usage_titles));
        for (const auto& [name, u] : s.users()) print_csv_row(joined({name}, usage_fields(u)));
    } else if (by == "utilisation") {
        print_csv_row({"vendor", "product", "product_name", "version", "peak_tokens",
                       "average_tokens", "licensed"});
        for (const auto& [key, u] : s.versions())
            print_csv_row({key.vendor, std::to_string(key.product),
                           s.product_name({key.vendor, key.product}), key.version,
                           std::to_string(u.peak), average_text(u.average),
                           u.licensed ? std::to_string(*u.licensed) : ""});
    } else if (by == "peaks") {
        print_csv_row({"day", "vendor", "product", "product_name", "peak_tokens"});
        for (const day_peak& p : s.peaks())
            print_csv_row({p.day, p.product.vendor, std::to_string(p.product.product),
                           s.product_name(p.product), std::to_string(p.tokens)});
    } else {
        print_csv_row(joined({"vendor", "product", "product_name"}, usage_titles));
        for (const auto& [key, u] : s.products())
            print_csv_row(joined({key.vendor, std::to_string(key.product), s.product_name(key)},
                                 usage_fields(u)));
    }
}

int write_chart(const log_summary& s, const std::string& path, bool json)
{
    // If the file cannot be opened, the stream's failed state skips the drawing. Testing the state
    // after close also catches write and close errors, which end the run with exit_unreachable.
    std::ofstream out(path, std::ios::trunc);
    if (out) write_svg_chart(out, s);
    out.close();
    if (out) return exit_ok;
    return tool_failure(json, "cannot write the chart to " + path, exit_unreachable);
}

int summary(const options& o)
{
    // Only the three license kinds feed a summary; << binds tighter than |, so the mask needs no
    // parentheses.
    query_lists q(o, 1u << TALLY_LOG_ERROR | 1u << TALLY_LOG_ACTION | 1u << TALLY_LOG_TIMEOUT);
    // Read from the log's start: what is held or queued at --since counts from --since.
    q.query.from = 0;
    log_summary s;
    // --since goes to the summary instead of the query, so the records before it are still read.
    s.start_at(o.since);
    // A file is summed up from the fields the summary uses, without a whole entry per record.
    const int rc = o.file.empty()
                       ? read_log(o, q.query, [&](const tally_log_entry& e) { s.add(e); })
                       : walk_file(o, [&](int fd) { return summarize_log_file(fd, q.query, s); });
    if (rc) return rc;
    // finish comes after the last record and before the license lookups and output, all of which
    // read the finished summary.
    s.finish(o.until);
    if (const int rc = look_up_licensed(o, s)) return rc;
    // The chart is written before any report; a failure here ends the run with nothing printed on
    // standard output.
    if (!o.chart.empty())
        if (const int rc = write_chart(s, o.chart, o.json)) return rc;
    if (o.json) {
        print_json(summary_json(s));
    } else if (o.csv) {
        print_summary_csv(s, o.by);
    } else {
        // The tables keep this fixed order. --by keeps one of them, or all four, with a blank line
        // between those printed.
        const std::vector<std::pair<std::string, table>> parts = {
            {"products", products_table(s)},
            {"users", users_table(s)},
            {"peaks", peaks_table(s)},
            {"utilisation", utilisation_table(s)}};
        bool first = true;
        for (const auto& [name, t] : parts) {
            if (o.by != "all" && o.by != name) continue;
            if (!first) std::cout << '\n';
            first = false;
            t.print(std::cout);
        }
    }
    return exit_ok;
}

// ---- cleanup -------------------------------------------------------------------------------

int cleanup(const options& o)
{
    // Cleanup is done only through a server, so --file here is a usage error.
    if (!o.file.empty()) {
        return tool_failure(o.json,
                            "the log is cleaned up by its server; --file cannot be used with "
                            "cleanup",
                            exit_usage);
    }
    session s(o.server(), o.json, o.timeout);
    if (const int rc = s.open()) return rc;
    try {
        // Records before o.before are removed by the server. A success prints nothing in text mode
        // and a confirmation object with --json.
        s.binding().log_cleanup(o.before);
    } catch (const client::error& e) {
        return s.fail("log cleanup", e);
    }
    if (o.json) print_json({{"cleaned_up", true}, {"before", local_time_iso(o.before)}});
    return exit_ok;
}

// ---- the command line ----------------------------------------------------------------------

CLI::Validator time_check(bool end_of_day)
{
    // The check parses into a throwaway stamp and returns an empty string when the text is valid,
    // which is how the command-line library reads a validator's success. The stamp itself is set
    // by add_time's callback.
    return CLI::Validator(
        [end_of_day](std::string& v) {
            std::uint32_t stamp;
            return parse_time(v, end_of_day, &stamp)
                       ? std::string()
                       : "a time is written 2026-12-13T09:30[:00][Z|+01:00], or a date as "
                         "2026-12-13 or in the locale's form";
        },
        "TIME");
}

void add_time(CLI::App* app, const std::string& name, std::uint32_t& stamp, bool end_of_day,
              const std::string& help)
{
    // The check runs before the callback, so the callback sees only text that parses. The callback
    // writes through a reference to the options field, so those options must outlive the parse.
    app->add_option_function<std::string>(
           name, [&stamp, end_of_day](const std::string& v) { parse_time(v, end_of_day, &stamp); },
           help)
        ->check(time_check(end_of_day));
}

void add_filters(CLI::App* sub, options& o)
{
    // --since takes a bare date at its start and --until at its end, so giving the same date to
    // both covers that whole day.
    add_time(sub, "--since", o.since, false,
             "records from this time on (a date alone: from its first second)");
    add_time(sub, "--until", o.until, true,
             "records up to this time (a date alone: to its last second)");
    const auto names = [&](const char* name, std::vector<std::string>& to, const char* what) {
        sub->add_option(name, to,
                        std::string("only records of this ") + what +
                            " (up to 10; repeat the option or separate with commas)")
            ->delimiter(',')
            ->expected(1, int(ls_log_names_max))
            ->check(at_most(TALLY_NAME_MAX, std::string("a ") + what + " name"));
    };
    names("--vendor", o.vendors, "vendor");
    names("--product", o.products, "product");
    names("--user", o.users, "user");
    sub->add_flag("--csv", o.csv, "print comma-separated values with a header line");
}

int run(int argc, char** argv)
{
    // Only LC_TIME follows the environment, for local and locale-form dates. LC_NUMERIC stays at
    // "C", so snprintf's "%.2f" always writes a point as the decimal mark.
    std::setlocale(LC_TIME, "");
    options o;
    CLI::App app(
        "Reports what a Tally server's log holds: its records, a summary of use per product "
        "and per user, and the cleanup of old records.",
        "tallyrpt");
    set_up_app(app, o,
               "\nTimes are local unless they carry a Z or an offset.  A summary counts a grant\n"
               "from its grant record to its release or time-out; what is still held or queued\n"
               "at the end counts up to --until, or else to the last record read.  It reads\n"
               "the log from its start: a grant or queue place open at --since counts its\n"
               "hours and tokens from --since, but not as a grant or place taken then.\n"
               "Denials are refusals for want of a license that did not join the queue.\n"
               "Utilisation compares with each version's licenses as its server counts them\n"
               "now; from --file alone they are unknown (give --server too to ask one).\n"
               "cleanup is served only to the server's administrators.");
    app.add_option("--file", o.file, "read this log file instead of asking a server");

    // Set by the callback of whichever subcommand appears on the command line.
    int (*action)(const options&) = nullptr;
    auto* ev = app.add_subcommand("events", "list the log's records");
    add_filters(ev, o);
    std::vector<std::string> kind_choices;
    for (const auto& [name, kind] : kind_names()) kind_choices.push_back(name);
    ev->add_option("--kind", o.kinds,
                   "only records of these kinds (repeat or separate with commas)")
        ->delimiter(',')
        ->check(CLI::IsMember(kind_choices));
    ev->callback([&] { action = events; });

    auto* sum = app.add_subcommand(
        "summary",
        "grants, hours held, denials and queue time per product and per user, the daily "
        "peaks of tokens in use, and per version the peak and average tokens in use against "
        "its licenses");
    add_filters(sum, o);
    sum->add_option("--by", o.by,
                    "which table: products, users, peaks, utilisation or all (CSV: one)")
        ->check(CLI::IsMember({"all", "products", "users", "peaks", "utilisation"}));
    sum->add_option("--chart", o.chart, "also draw tokens in use per product to this SVG file");
    sum->callback([&] { action = summary; });

    auto* clean = app.add_subcommand("cleanup", "remove the records made before a time");
    add_time(clean, "--before", o.before, false, "the first moment whose records are kept");
    // cleanup has no default time, so --before must be given.
    clean->get_option("--before")->required();
    clean->callback([&] { action = cleanup; });

    // A value here means parsing has already ended the run, with help or an error, and that value
    // is the exit code.
    if (const std::optional<int> rc = parse_command_line(app, argc, argv)) return *rc;
    // 0 means not given, so the order is checked only when both times are set.
    if (o.since && o.until && o.since > o.until) {
        return tool_failure(o.json, "--since is after --until", exit_usage);
    }
    if (o.json && o.csv) {
        return tool_failure(true, "--json and --csv: choose one", exit_usage);
    }
    return action(o);
}

}  // namespace
}  // namespace tally::tools

int main(int argc, char** argv)
{
    // Set before run, because progress lines and error messages are prefixed with program_name().
    tally::tools::set_program_name("tallyrpt");
    return tally::tools::run(argc, argv);
}
