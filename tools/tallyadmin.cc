// tallyadmin: administers a Tally server's vendors and license records, shows the id its
// licenses are locked to, and has it check its user file.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <iostream>

#include "base/status.h"
#include "base/uuid.h"
#include "tools/cli.h"
#include "tools/common.h"

namespace tally::tools {
namespace {

struct options : global_options {
    std::string vendor;  // by name or UUID
    std::string name;    // a new vendor's or product's name, or the new name of a rename
    std::string vendor_id;
    std::uint32_t product = 0;
    std::string version;
    std::int32_t licenses = 0;
    std::uint32_t type = TALLY_CONCURRENT;
    std::uint32_t start = 0, expires = 0;
    std::string annotation;
    CLI::Option* stamp_option = nullptr;
    std::uint32_t stamp = 0;
};

// A text into a field of a record; false when it does not fit, as the library would refuse.
template <std::size_t N>
bool copy_text(char (&field)[N], const std::string& text)
{
    if (text.size() >= N) return false;
    std::snprintf(field, N, "%s", text.c_str());
    return true;
}

// ---- vendors ---------------------------------------------------------------------------

int vendors_list(const session& s, const options&)
{
    std::vector<tally_vendor> vendors;
    try {
        vendors = s.binding().vendors();
    } catch (const client::error& e) {
        return s.fail("vendors", e);
    }
    if (s.json()) {
        nlohmann::json list = nlohmann::json::array();
        for (const tally_vendor& v : vendors)
            list.push_back({{"id", uuid_text(v.id)}, {"name", v.name}, {"records", v.records}});
        print_json({{"vendors", list}});
        return exit_ok;
    }
    table t({{"ID"}, {"NAME"}, {"RECORDS", true}});
    for (const tally_vendor& v : vendors)
        t.add({uuid_text(v.id), v.name, std::to_string(v.records)});
    t.print(std::cout);
    return exit_ok;
}

int vendors_add(const session& s, const options& o)
{
    tally_uuid id;
    if (!o.vendor_id.empty()) {
        tally_uuid_parse(o.vendor_id.c_str(), &id);  // checked with the command line
    } else {
        uuid_t made;
        uuid__gen(made);
        const auto bytes = uuid__bytes(made);
        std::copy(bytes.begin(), bytes.end(), id.bytes);
    }
    try {
        s.binding().add_vendor(id, o.name);
    } catch (const client::error& e) {
        return s.fail("add vendor", e);
    }
    if (s.json())
        print_json({{"id", uuid_text(id)}, {"name", o.name}, {"added", true}});
    else
        print_fields(std::cout, {{"id", uuid_text(id)}, {"name", o.name}});
    return exit_ok;
}

int vendors_rename(const session& s, const options& o)
{
    tally_uuid id;
    if (const int rc = s.find_vendor_of(o.vendor, &id)) return rc;
    try {
        s.binding().rename_vendor(id, o.name);
    } catch (const client::error& e) {
        return s.fail("rename vendor", e);
    }
    if (s.json()) print_json({{"id", uuid_text(id)}, {"name", o.name}, {"renamed", true}});
    return exit_ok;
}

int vendors_delete(const session& s, const options& o)
{
    tally_uuid id;
    if (const int rc = s.find_vendor_of(o.vendor, &id)) return rc;
    try {
        s.binding().delete_vendor(id);
    } catch (const client::error& e) {
        return s.fail("delete vendor", e);
    }
    if (s.json()) print_json({{"id", uuid_text(id)}, {"deleted", true}});
    return exit_ok;
}

int vendors_copy(const session& s, const options& o)
{
    try {
        s.binding().copy_vendor(o.vendor, o.name);
    } catch (const client::error& e) {
        return s.fail("copy vendor", e);
    }
    if (s.json()) print_json({{"vendor", o.vendor}, {"copied_to", o.name}});
    return exit_ok;
}

// ---- products --------------------------------------------------------------------------

int products_list(const session& s, const options& o) { return list_products(s, o.vendor); }

int products_add(const session& s, const options& o)
{
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(o.vendor, &vendor)) return rc;
    tally_product record{};
    record.product = o.product;
    record.type = o.type;
    record.licenses = o.licenses;
    record.start_date = o.start;
    record.expiry_date = o.expires;
    record.time_stamp = o.stamp;
    if (!copy_text(record.name, o.name) || !copy_text(record.version, o.version) ||
        !copy_text(record.annotation, o.annotation))
        return s.fail("add product", tlib_bad_parameter);
    tally_product stored;
    try {
        stored = s.binding().add_product(vendor, record);
    } catch (const client::error& e) {
        return s.fail("add product", e);
    }
    if (s.json())
        print_json({{"vendor", uuid_text(vendor)}, {"added", product_json(stored)}});
    else
        print_product_fields(std::cout, stored);
    return exit_ok;
}

int products_rename(const session& s, const options& o)
{
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(o.vendor, &vendor)) return rc;
    try {
        s.binding().rename_product(vendor, o.product, o.name);
    } catch (const client::error& e) {
        return s.fail("rename product", e);
    }
    if (s.json())
        print_json({{"vendor", uuid_text(vendor)},
                    {"product", o.product},
                    {"name", o.name},
                    {"renamed", true}});
    return exit_ok;
}

// A record is named by its product id and its time stamp.  Without a stamp, the id must
// have one record; with several, they are listed for the caller to choose.  With none, the
// server's refusal is the answer.
int products_delete(const session& s, const options& o)
{
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(o.vendor, &vendor)) return rc;
    std::uint32_t stamp = o.stamp;
    if (!o.stamp_option->count()) {
        std::vector<tally_product> records;
        try {
            records = s.binding().products(vendor);
        } catch (const client::error& e) {
            return s.fail("products", e);
        }
        std::erase_if(records, [&](const tally_product& p) { return p.product != o.product; });
        if (records.size() > 1) {
            const std::string what = "product " + std::to_string(o.product) + " has " +
                                     std::to_string(records.size()) +
                                     " records: name one with --stamp";
            say(what);
            if (s.json()) {
                nlohmann::json list = nlohmann::json::array();
                for (const tally_product& p : records) list.push_back(product_json(p));
                print_json({{"error", what}, {"records", list}});
            } else {
                print_product_table(std::cout, records);
            }
            return exit_usage;
        }
        if (!records.empty()) stamp = records.front().time_stamp;
    }
    try {
        s.binding().delete_product(vendor, o.product, stamp);
    } catch (const client::error& e) {
        return s.fail("delete product", e);
    }
    if (s.json())
        print_json({{"vendor", uuid_text(vendor)},
                    {"product", o.product},
                    {"time_stamp", stamp},
                    {"deleted", true}});
    return exit_ok;
}

// ---- the server ------------------------------------------------------------------------

int locking_id(const session& s, const options&)
{
    tally_locking_id id;
    try {
        id = s.binding().locking_id();
    } catch (const client::error& e) {
        return s.fail("locking id", e);
    }
    std::string hex;
    for (const unsigned char b : id.bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    if (s.json())
        print_json({{"kind", id.kind}, {"id", hex}});
    else
        print_fields(std::cout, {{"kind", std::to_string(id.kind)}, {"id", hex}});
    return exit_ok;
}

int check_user_file(const session& s, const options&)
{
    client::user_file_check check;
    try {
        check = s.binding().check_user_file();
    } catch (const client::error& e) {
        return s.fail("user file", e);
    }
    if (s.json()) print_json({{"valid", check.valid}, {"message", check.message}});
    if (!check.valid) {
        say("user file: " + check.message);
        return exit_refused;
    }
    if (!s.json()) std::cout << "the user file is valid\n";
    return exit_ok;
}

// ---- the command line ------------------------------------------------------------------

CLI::Validator date_check()
{
    return CLI::Validator(
        [](std::string& v) {
            std::uint32_t stamp;
            return parse_date(v, &stamp) ? std::string()
                                         : "a date is ISO 8601 (2027-01-31) or the locale's form";
        },
        "DATE");
}

void add_date(CLI::App* sub, const char* name, std::uint32_t& stamp, const char* help)
{
    sub->add_option_function<std::string>(
           name, [&stamp](const std::string& v) { parse_date(v, &stamp); }, help)
        ->check(date_check());
}

int run(int argc, char** argv)
{
    std::setlocale(LC_TIME, "");  // dates in the user's own form
    options o;
    CLI::App app(
        "Administers a Tally server: its vendors, their license records, the id its "
        "licenses are locked to, and its user file.",
        "tallyadmin");
    set_up_app(app, o,
               "  check-user-file: 1 when the server finds an error in its user file\n"
               "\nVendors are named by name or by UUID.  Dates are read in ISO 8601 (2027-01-31)\n"
               "or the locale's form and shown in both; a date stands for the local midnight\n"
               "that begins it.  A server serves these calls to its own host and to the hosts\n"
               "listed in its /var/tally/admin_hosts.");

    using action_fn = std::function<int(const session&, const options&)>;
    action_fn action;
    const auto on = [&action](CLI::App* sub, action_fn fn) {
        sub->callback([&action, fn] { action = fn; });
    };
    const auto vendor_argument = [&o](CLI::App* sub) {
        sub->add_option("VENDOR", o.vendor, "the vendor's name or UUID")->required();
    };

    auto* vendors = app.add_subcommand("vendors", "list, add, rename and delete vendors");
    vendors->require_subcommand(1);
    on(vendors->add_subcommand("list", "list every vendor"), vendors_list);
    auto* vadd = vendors->add_subcommand("add", "add a vendor; prints its id");
    vadd->add_option("NAME", o.name, "the vendor's name")->required();
    vadd->add_option("--id", o.vendor_id, "its UUID (default: a new one)")
        ->check(CLI::Validator(
            [](std::string& v) {
                tally_uuid id;
                return tally_uuid_parse(v.c_str(), &id) == 0
                           ? std::string()
                           : "a UUID is written %08lx%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x";
            },
            "UUID"));
    on(vadd, vendors_add);
    auto* vrename = vendors->add_subcommand("rename", "give a vendor a new name");
    vendor_argument(vrename);
    vrename->add_option("NEW", o.name, "the new name")->required();
    on(vrename, vendors_rename);
    auto* vdelete = vendors->add_subcommand("delete", "delete a vendor that has no records");
    vendor_argument(vdelete);
    on(vdelete, vendors_delete);

    auto* vcopy = vendors->add_subcommand(
        "copy", "have the server copy a vendor and its records to the server on another host");
    vcopy->add_option("VENDOR", o.vendor, "the vendor's name")->required();
    vcopy->add_option("HOST", o.name, "the other server's host, as the location brokers know it")
        ->required();
    on(vcopy, vendors_copy);

    auto* products = app.add_subcommand("products", "list, add, rename and delete license records");
    products->require_subcommand(1);
    auto* plist = products->add_subcommand("list", "list a vendor's license records");
    vendor_argument(plist);
    on(plist, products_list);
    auto* padd = products->add_subcommand(
        "add", "add a license record; prints the record as the server stored it");
    vendor_argument(padd);
    padd->add_option("NAME", o.name, "the product's name")->required();
    padd->add_option("VERSION", o.version, "the version the record licenses")->required();
    padd->add_option("--id", o.product, "the product number")->required();
    padd->add_option("--licenses", o.licenses, "how many licenses")
        ->required()
        ->check(CLI::Range(0, INT32_MAX));
    padd->add_option_function<std::string>(
            "--type", [&o](const std::string& v) { o.type = *parse_type(v); },
            "concurrent (the default), use-once or compound")
        ->check(CLI::IsMember({"concurrent", "use-once", "compound"}));
    add_date(padd, "--start", o.start, "the date the licenses start");
    add_date(padd, "--expires", o.expires, "the date they expire");
    padd->add_option("--annotation", o.annotation, "a text the record carries to its grants");
    padd->add_option("--stamp", o.stamp,
                     "the record's time stamp, which names it with the product number (default: "
                     "the server's clock)");
    on(padd, products_add);
    auto* prename =
        products->add_subcommand("rename", "give a product (all its records) a new name");
    vendor_argument(prename);
    prename->add_option("ID", o.product, "the product number")->required();
    prename->add_option("NEW", o.name, "the new name")->required();
    on(prename, products_rename);
    auto* pdelete = products->add_subcommand("delete", "delete one license record");
    vendor_argument(pdelete);
    pdelete->add_option("ID", o.product, "the product number")->required();
    o.stamp_option = pdelete->add_option(
        "--stamp", o.stamp,
        "the record's time stamp, as products list shows it (needed when the product has "
        "several records)");
    on(pdelete, products_delete);

    on(app.add_subcommand("locking-id", "show the id the server's licenses are locked to"),
       locking_id);
    on(app.add_subcommand("check-user-file", "have the server check its user file"),
       check_user_file);

    if (const std::optional<int> rc = parse_command_line(app, argc, argv)) return *rc;
    session s(o.server, o.json);
    if (const int rc = s.open()) return rc;
    return action(s, o);
}

}  // namespace
}  // namespace tally::tools

int main(int argc, char** argv)
{
    tally::tools::set_program_name("tallyadmin");
    return tally::tools::run(argc, argv);
}
