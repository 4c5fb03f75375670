// What the server left on disk, read with the server's own readers, as one JSON document.
//
//   licdb_dump db FILE    a copy of the database is opened as the server opens it, which
//                         refuses it unless its header and checksums hold; then its vendors,
//                         each with its records
//   licdb_dump log FILE   every record of the log
//
// Exit code 1, with the reason on standard error, when the file is refused.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/faults.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "log/log.h"
#include "log/log_record.h"

namespace tally {
namespace {

using nlohmann::json;

// Copies a fixed-size char field that may have no terminating NUL: strnlen stops at N, so a field
// filled to all N characters gives N characters and nothing past the array is read.
template <std::size_t N>
std::string text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// One product record as a JSON object; every char field passes through text, so an unterminated
// one stays within its array.
json record_json(const prod_info_t& r)
{
    return {{"product", r.prod_id},       {"name", text(r.prod_name)},
            {"version", text(r.version)}, {"annotation", text(r.annotation)},
            {"annot_len", r.annot_len},   {"type", r.lic_type},
            {"licenses", r.num_lics},     {"start", r.start_date},
            {"expiry", r.exp_date},       {"time_stamp", r.time_stamp},
            {"rec_index", r.rec_index}};
}

// The database is opened only as a copy in a fresh directory, so the given file is never changed;
// refusal is judged by the status catch_faults returns for init_db, and the reason comes from
// db_check_message.
int dump_db(const std::string& file)
{
    // The server's start-up writes beside the database (a backup, the current-usage file):
    // it opens a copy, in a directory of its own.
    char pattern[] = "/tmp/licdb_dump.XXXXXX";
    // mkdtemp rewrites the XXXXXX in pattern in place, so afterwards pattern names the directory
    // it made.
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    std::error_code error;
    if (!std::filesystem::copy_file(file, dir + "/lic_db", error)) {
        std::cerr << "licdb_dump: " << file << ": " << error.message() << '\n';
        return 1;
    }
    // Every name start-up uses (the database and its companion files, the log and the last-uuid
    // file) now points inside dir, so nothing is written beside the original or at the server's
    // usual places.
    settings().licdb_name = dir + "/lic_db";
    settings().licdb_name_11 = dir + "/lic_db_1.1";
    settings().curdb_name = dir + "/cur_db";
    settings().log_name = dir + "/log_file";
    uuid::set_last_uuid_path(dir + "/last_uuid");
    // Syslog lines go to standard error, so standard output holds nothing but the JSON document.
    log::set_syslog_sink([](int, const char* line) { std::cerr << line << '\n'; });

    int rc = 0;
    if (pfm::catch_faults([] { init_db(); }) != status_ok) {
        std::cerr << "licdb_dump: " << file << ": " << db_check_message() << '\n';
        rc = 1;
    } else {
        json vendors = json::array();
        // Sized from the header's vendor count; max with 0 keeps a negative count from turning
        // into a huge size_t (num_vendors -1 gives an empty vector).
        std::vector<v_hdr_t> headers(std::size_t(std::max(db_hdr().num_vendors, 0)));
        int remaining = 0;
        // Only the first n entries are filled and used; remaining is not read afterwards.
        const int n = get_all_vendors(headers.data(), int(headers.size()), 0, remaining);
        for (int k = 0; k < n; ++k) {
            const v_hdr_t& v = headers[std::size_t(k)];
            // The same bound per vendor: got may be less than num_products, and only those records
            // are printed.
            std::vector<prod_info_t> records(std::size_t(std::max(v.num_products, 0)));
            status_t st;
            int left;
            const int got =
                get_all_products(v.vendor_id, records.data(), int(records.size()), 0, left, st);
            json list = json::array();
            for (int i = 0; i < got; ++i) list.push_back(record_json(records[std::size_t(i)]));
            vendors.push_back({{"id", uuid::string(v.vendor_id)},
                               {"name", text(v.vendor_name)},
                               {"num_products", v.num_products},
                               {"vendor_index", v.vendor_index},
                               {"records", list}});
        }
        std::cout << json{{"vendors", vendors}}.dump(2) << std::endl;
        close_db();
    }
    // The error_code overload, so a failed cleanup neither throws nor changes the exit code.
    std::filesystem::remove_all(dir, error);
    return rc;
}

// The fields of the kinds that administration writes; the kind alone for the others.
struct body_fields {
    // Overloads for std::visit, each chosen by the body's exact type.
    json operator()(const vendor_body& b) const { return {{"vendor", b.vendor_name}}; }
    json operator()(const vendor_renamed_body& b) const
    {
        return {{"vendor", b.vendor_name}, {"passed_name", b.passed_name}};
    }
    json operator()(const product_renamed_body& b) const
    {
        return {{"vendor", b.vendor_name},
                {"old_name", b.old_name},
                {"new_name", b.new_name},
                {"product", b.prod_id}};
    }
    json operator()(const product_body& b) const
    {
        return {{"operation", b.operation}, {"type", b.lic_type},
                {"vendor", b.vendor_name},  {"name", b.prod_name},
                {"version", b.version},     {"product", b.prod_id},
                {"licenses", b.num_lics},   {"start", b.start_date},
                {"expiry", b.exp_date},     {"time_stamp", b.prod_time_stamp}};
    }
    json operator()(const message_body& b) const
    {
        return {{"vendor", b.vendor_name}, {"text", b.text}};
    }
    json operator()(const error_body& b) const
    {
        // The license kinds share their fields through license() and then add their own key.
        json j = license(b.lic);
        j["status"] = b.status;
        return j;
    }
    json operator()(const action_body& b) const
    {
        json j = license(b.lic);
        j["action"] = b.action;
        j["id"] = id(b.trans_id);
        return j;
    }
    json operator()(const lic_to_body& b) const
    {
        json j = license(b.lic);
        j["id"] = id(b.trans_id);
        return j;
    }
    // Any other body type gives an empty object, so its record carries only its kind and, when one
    // exists, its time.
    json operator()(const auto&) const { return json::object(); }

    static json license(const license_fields& l)
    {
        return {{"vendor", l.vendor_name}, {"product", l.prod_id}, {"name", l.prod_name},
                {"user", l.user_name},     {"version", l.version}, {"tokens", l.num_lics}};
    }
    // A grant's id as the tools write it: the 16 hexadecimal digits of its 8 bytes.
    static std::string id(double trans_id)
    {
        // Sixteen hex digits and the NUL need 17 bytes. bit_cast keeps the double's exact bits, so
        // 1.0 prints as 3ff0000000000000.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(trans_id)));
        return text;
    }
};

// Records are read from log_mark_size onward until read_log_record returns false. The loop relies
// on it moving offset forward, and st then tells the end of the log (status_ok) from a record that
// cannot be read.
int dump_log(const std::string& file)
{
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        std::cerr << "licdb_dump: " << file << ": " << std::strerror(errno) << '\n';
        return 1;
    }
    json records = json::array();
    std::int64_t offset = log_mark_size;
    log_record record;
    status_t st = status_ok;
    while (read_log_record(fd, offset, record, st)) {
        json r = std::visit(body_fields{}, record.fields);
        // kind is set after the visit, so it is present even when the body gave an empty object.
        r["kind"] = record.kind;
        if (const auto stamp = log_time_stamp(record.fields)) r["time"] = *stamp;
        records.push_back(r);
    }
    close(fd);
    // On a bad record nothing goes to standard output, not even the records read before it; offset
    // is where reading stopped, and st is printed in hex.
    if (st != status_ok) {
        std::cerr << "licdb_dump: " << file << ": a record at " << offset
                  << " cannot be read: " << std::hex << st << '\n';
        return 1;
    }
    std::cout << json{{"records", records}}.dump(2) << std::endl;
    return 0;
}

}  // namespace
}  // namespace tally

int main(int argc, char** argv)
{
    // argv[2] is read only when argc is 3; any other count leaves what empty, so it ends at the
    // usage line with exit code 2, apart from the 1 of a refused file.
    const std::string what = argc == 3 ? argv[1] : "";
    if (what == "db") return tally::dump_db(argv[2]);
    if (what == "log") return tally::dump_log(argv[2]);
    std::cerr << "usage: licdb_dump db|log FILE\n";
    return 2;
}
