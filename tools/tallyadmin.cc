// tallyadmin: administers a Tally server's vendors and license records, shows the id its
// licenses are locked to, and has it check its user file; makes a vendor's key pair and signs
// and reads license keys, which needs no server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>

#include "base/files.h"
#include "base/status.h"
#include "base/uuid.h"
#include "frontend/cli.h"
#include "frontend/common.h"
#include "keys/license_key.h"

namespace tally::tools {
namespace {

// Every subcommand fills this one record through its option callbacks, and several fields serve
// more than one command: name is a vendor's name, a product's name, a new name, or the HOST of
// vendors copy; vendor_id is the UUID of vendors add --id and of keys sign --vendor.
struct options : global_options {
    std::string vendor;  // by name or UUID
    std::string name;    // a new vendor's or product's name, or the new name of a rename
    std::string vendor_id;
    std::uint32_t product = 0;
    std::string version;
    std::int32_t licenses = 0;
    // Left as concurrent unless --type names another kind; add_type's callback overwrites it.
    std::uint32_t type = TALLY_CONCURRENT;
    // Seconds since 1970, with 0 for a date not given; warn_if_expired takes an expiry of 0 as
    // none.
    std::uint32_t start = 0, expires = 0;
    std::string annotation;
    // Set only for products delete, where it tells products_delete whether --stamp was given at
    // all, since a given stamp and a missing one cannot be told apart by value.
    CLI::Option* stamp_option = nullptr;
    // With 0, products add sends no stamp of its own, and keys sign uses the current time instead.
    std::uint32_t stamp = 0;
    std::string public_key;  // a vendor's, as keys generate printed it
    std::string secret_key_file;
    std::string lock;  // "KIND:HEX" of the one server a key is for, or "any"
    std::string key;   // a license key's text
};

// A text into a field of a record; false when it does not fit, as the library would refuse.
template <std::size_t N>
bool copy_text(char (&field)[N], const std::string& text)
{
    // The field needs a byte for the terminating NUL, so text the size of the field is already too
    // long: with N = 32, 31 characters fit and 32 are refused before anything is written.
    if (text.size() >= N) return false;
    std::snprintf(field, N, "%s", text.c_str());
    return true;
}

// Copies the UUID library's bytes, in order, into the record type the server binding takes.
tally_uuid tally_uuid_of(const uuid_t& id)
{
    tally_uuid out;
    const auto bytes = uuid::bytes(id);
    std::copy(bytes.begin(), bytes.end(), out.bytes);
    return out;
}

// Eight lowercase hex digits, zero-padded, plus the NUL that text[9] leaves room for: 0x1a2b gives
// "00001a2b".
std::string mark_text(std::uint32_t mark)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", mark);
    return text;
}

// A refusal of the tool's own, with no status from a server: the message on standard error,
// and with --json as the document's error.
int refuse(const session& s, const std::string& what)
{
    // Uses the same exit code for each refusal of the tool's own, so scripts can tell it apart
    // from a failed call.
    return tool_failure(s.json(), what, exit_refused);
}

// ---- vendors ---------------------------------------------------------------------------

int vendors_list(const session& s, const options&)
{
    // A client error from the binding is reported by s.fail under the name of the call, and its
    // return value becomes the exit code.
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
    // One row per vendor, with its UUID, name and number of records.
    table t({{"ID"}, {"NAME"}, {"RECORDS", true}});
    for (const tally_vendor& v : vendors)
        t.add({uuid_text(v.id), v.name, std::to_string(v.records)});
    t.print(std::cout);
    return exit_ok;
}

int vendors_add(const session& s, const options& o)
{
    tally_uuid id;
    // No --id means a newly generated UUID; the parse result is not tested because uuid_check
    // already refused any text that does not parse.
    if (!o.vendor_id.empty()) {
        tally_uuid_parse(o.vendor_id.c_str(), &id);  // checked with the command line
    } else {
        uuid_t made;
        uuid::gen(made);
        id = tally_uuid_of(made);
    }
    try {
        // The public key text is sent even when --public-key was not given, and then it is the
        // option's empty default.
        s.binding().add_keyed_vendor(id, o.name, o.public_key);
    } catch (const client::error& e) {
        return s.fail("add vendor", e);
    }
    // The mark names the key, as the server's vendor record and every key it signs do.
    const auto key = parse_public_key(o.public_key);  // checked with the command line
    // When no key parses, the mark stays empty and is left out of both outputs rather than shown
    // blank.
    const std::string mark = key ? mark_text(vendor_key_mark(*key)) : "";
    if (s.json()) {
        nlohmann::json doc = {{"id", uuid_text(id)}, {"name", o.name}, {"added", true}};
        if (key) doc["key_mark"] = mark;
        print_json(doc);
    } else {
        std::vector<std::pair<std::string, std::string>> fields = {{"id", uuid_text(id)},
                                                                   {"name", o.name}};
        if (key) fields.emplace_back("key mark", mark);
        print_fields(std::cout, fields);
    }
    return exit_ok;
}

// find_vendor_of turns a name or a UUID into the vendor's id; a nonzero result is already an exit
// code and is returned unchanged.
int vendors_rename(const session& s, const options& o)
{
    tally_uuid id;
    if (const int rc = s.find_vendor_of(o.vendor, &id)) return rc;
    try {
        s.binding().rename_vendor(id, o.name);
    } catch (const client::error& e) {
        return s.fail("rename vendor", e);
    }
    // Plain output prints nothing on success; only --json confirms the rename.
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

// The vendor's name goes to the server as text, without a lookup here, and o.name holds the HOST
// argument.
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

// A record or key that is already expired is most likely a typing error, but not refused:
// the date is the vendor's to give.
void warn_if_expired(std::uint32_t expires)
{
    // A moment equal to now already counts as past, since the comparison is <=.
    if (expires != 0 && std::time_t(expires) <= std::time(nullptr))
        say("warning: the expiry date " + utc_date_text(expires) + " is in the past");
}

int products_add(const session& s, const options& o)
{
    // The warning comes first, so it is shown even when the vendor lookup or the server then
    // refuses.
    warn_if_expired(o.expires);
    tally_uuid vendor;
    if (const int rc = s.find_vendor_of(o.vendor, &vendor)) return rc;
    // Value-initialized so that every field not set below is zero and every text field is
    // NUL-filled.
    tally_product record{};
    record.product = o.product;
    record.type = o.type;
    record.licenses = o.licenses;
    record.start_date = o.start;
    record.expiry_date = o.expires;
    record.time_stamp = o.stamp;
    // A text too long for its field fails before the server is asked, with the same status the
    // library would give.
    if (!copy_text(record.name, o.name) || !copy_text(record.version, o.version) ||
        !copy_text(record.annotation, o.annotation))
        return s.fail("add product", tlib_bad_parameter);
    // The record printed is the one the server returns, which is what the server stored and may
    // differ from the one sent.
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

int products_install(const session& s, const options& o)
{
    tally_product installed;
    try {
        // The key text goes to the server unchanged; the server decides whether it is well formed
        // and signed by a vendor it holds.
        installed = s.binding().install_license_key(o.key);
    } catch (const client::error& e) {
        return s.fail("install key", e);
    }
    // The server took the key, so it reads; its vendor is the one the record went to.
    const auto key = parse_license_key(o.key);
    // If the text somehow does not parse here, the vendor is shown empty rather than failing a run
    // whose install succeeded.
    const std::string vendor = key ? uuid_text(tally_uuid_of(key->terms.vendor)) : "";
    if (s.json()) {
        print_json({{"vendor", vendor}, {"installed", product_json(installed)}});
    } else {
        auto fields = product_fields(installed);
        // The vendor goes first so that it heads the record's own fields.
        fields.insert(fields.begin(), {"vendor", vendor});
        print_fields(std::cout, fields);
    }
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
    // Without --stamp, the stamp is taken from the server's records for this product id.
    if (!o.stamp_option->count()) {
        std::vector<tally_product> records;
        try {
            records = s.binding().products(vendor);
        } catch (const client::error& e) {
            return s.fail("products", e);
        }
        // Only the records of the product id asked for are kept; the vendor's other products are
        // dropped.
        std::erase_if(records, [&](const tally_product& p) { return p.product != o.product; });
        // Two or more records are a usage error: with product 7 stamped at two times, both are
        // listed, and the caller reruns with --stamp naming one of them.
        if (records.size() > 1) {
            const std::string what = "product " + std::to_string(o.product) + " has " +
                                     std::to_string(records.size()) +
                                     " records: name one with --stamp";
            if (s.json()) {
                nlohmann::json list = nlohmann::json::array();
                for (const tally_product& p : records) list.push_back(product_json(p));
                // With --json the candidate records travel inside the error document instead of a
                // table.
                return tool_failure(true, what, exit_usage, {{"records", list}});
            }
            // The choice, on standard error: a failed run leaves standard output empty.
            print_product_table(std::cerr, records);
            return tool_failure(false, what, exit_usage);
        }
        // Exactly one record gives its stamp; with none the stamp stays as given, and the delete
        // goes ahead.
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
    // Each byte becomes two lowercase hex digits, so bytes 0x5f 0x3a give "5f3a".
    for (const unsigned char b : id.bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    // What a vendor needs to lock a license key to this server.
    server_lock lock{id.kind, {}};
    // Only the first lock.id.size() bytes of the id go into the lock, which format_server_lock
    // turns into the KIND:HEX text that keys sign --lock takes.
    std::copy_n(id.bytes, lock.id.size(), lock.id.begin());
    const std::string lock_text = format_server_lock(lock);
    if (s.json())
        print_json({{"kind", id.kind}, {"id", hex}, {"lock", lock_text}});
    else
        print_fields(std::cout,
                     {{"kind", std::to_string(id.kind)}, {"id", hex}, {"lock", lock_text}});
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
    // A user file the server finds invalid is a refusal with the server's message, and the JSON
    // document carries valid as false.
    if (!check.valid)
        return tool_failure(s.json(), "user file: " + check.message, exit_refused,
                            {{"valid", false}, {"message", check.message}});
    if (s.json()) print_json({{"valid", true}, {"message", check.message}});
    if (!s.json()) std::cout << "the user file is valid\n";
    return exit_ok;
}

// ---- a vendor's keys --------------------------------------------------------------------
// Local work: none of these calls a server.

std::string file_error_text(int error)
{
    // A file that exists but is not a regular file gets its own message; every other code is
    // described by strerror.
    return error == not_a_regular_file ? "not a regular file" : std::strerror(error);
}

int keys_generate(const session& s, const options& o)
{
    vendor_public_key public_key;
    vendor_secret_key secret_key;
    // The pair is made before the file is opened, but nothing is printed until the secret key is
    // on disk.
    make_vendor_key_pair(public_key, secret_key);
    const std::string& path = o.secret_key_file;
    int error = 0;
    // Only its owner may read it; and a vendor's only secret key is never written over.
    const unique_fd fd = open_regular_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600, error);
    if (!fd.valid())
        return refuse(s, error == EEXIST ? path + " exists: a key pair is never written over it"
                                         : "cannot create " + path + ": " + file_error_text(error));
    const std::string text = format_secret_key(secret_key) + "\n";
    // A short write or a failed fsync both count as failure, so the caller never gets a public key
    // whose secret key may not be on disk.
    if (write_full_at(fd.get(), 0, text.data(), text.size(), error) != text.size() ||
        fsync(fd.get()) != 0) {
        // When write_full_at set no error, for example because fsync failed, errno holds the
        // cause.
        if (error == 0) error = errno;
        // Removing the partial file lets the same command be run again without being refused with
        // EEXIST.
        unlink(path.c_str());
        return refuse(s, "cannot write " + path + ": " + file_error_text(error));
    }
    // The public key is the only output; it is what vendors add --public-key takes.
    const std::string public_text = format_public_key(public_key);
    if (s.json())
        print_json({{"public_key", public_text}, {"mark", mark_text(vendor_key_mark(public_key))}});
    else
        std::cout << public_text << '\n';
    return exit_ok;
}

// The secret key in path, which must be open to its owner alone (as ssh asks of its keys):
// none, and why, otherwise.
std::optional<vendor_secret_key> read_secret_key(const std::string& path, std::string& why)
{
    int error = 0;
    const unique_fd fd = open_regular_file(path, O_RDONLY, 0, error);
    struct stat st;
    // If the open failed its code is in error; if only fstat failed, errno holds the cause.
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        why = "cannot read " + path + ": " + file_error_text(fd.valid() ? errno : error);
        return std::nullopt;
    }
    // Any permission bit for group or others refuses the file: mode 0644 has 044 set and is
    // refused, 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        // Four octal digits and a NUL fit in eight bytes, since the masked mode is at most 07777.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        why = "secret key file " + path + " is open to others (mode " + mode +
              "): it must be readable and writable by its owner only (chmod 600 " + path + ")";
        return std::nullopt;
    }
    char buffer[256];  // a key's text is 86 characters
    // At most one buffer is read; n is the byte count actually read.
    const std::size_t n = read_full_at(fd.get(), 0, buffer, sizeof buffer, error);
    std::string_view text(buffer, n);
    // Drops the single newline that keys_generate writes after the key.
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto key = parse_secret_key(text);
    // why is set only on failure; a key that parses is returned with why untouched.
    if (!key) why = path + " holds no secret key";
    return key;
}

int keys_sign(const session& s, const options& o)
{
    std::string why;
    // The secret key is read first, so a missing or exposed key file is refused before any terms
    // are checked.
    const auto secret_key = read_secret_key(o.secret_key_file, why);
    if (!secret_key) return refuse(s, why);
    warn_if_expired(o.expires);
    license_terms terms;
    tally_uuid vendor;
    // Not tested, because uuid_check already refused any --vendor text that does not parse.
    tally_uuid_parse(o.vendor_id.c_str(), &vendor);  // checked with the command line
    terms.vendor = uuid::from_bytes(vendor.bytes);
    // With "any" the lock stays unset, and keys_show then shows the key as being for every server.
    if (o.lock != "any") terms.lock = parse_server_lock(o.lock);
    terms.name = o.name;
    terms.version = o.version;
    terms.attributes.prod_id = o.product;
    terms.attributes.num_lics = o.licenses;
    terms.attributes.lic_type = o.type;
    terms.attributes.start_date = o.start;
    terms.attributes.exp_date = o.expires;
    // --stamp 0 cannot be given (its range starts at 1), so 0 here means not given and the current
    // time stamps the key.
    terms.attributes.time_stamp = o.stamp != 0 ? o.stamp : std::uint32_t(std::time(nullptr));
    terms.attributes.annotation = o.annotation;
    const std::string key = sign_license_key(terms, *secret_key);
    // sign_license_key returns an empty text when it refuses the terms, which this reports as a
    // control character in one of the texts.
    if (key.empty()) {
        return tool_failure(s.json(),
                            "a key's name, version and annotation may hold no line breaks or "
                            "other control characters",
                            exit_usage);
    }
    if (s.json())
        print_json(
            {{"key", key}, {"signer", mark_text(vendor_key_mark(public_key_of(*secret_key)))}});
    else
        std::cout << key << '\n';
    return exit_ok;
}

// What a key says, for anyone to read: its signature is not checked here (only the server
// that has the vendor's public key can).
int keys_show(const session& s, const options& o)
{
    const auto key = parse_license_key(o.key);
    // Text that does not parse as a license key fails with the library's malformed-key status.
    if (!key) return s.fail("show key", ls_key_malformed);
    const license_terms& t = key->terms;
    // Value-initialized so that the record shows zeros and empty texts wherever the key gives no
    // value; a text too long for its field also stays empty, since copy_text writes nothing then.
    tally_product p{};
    p.product = t.attributes.prod_id;
    copy_text(p.name, t.name);
    copy_text(p.version, t.version);
    p.type = t.attributes.lic_type;
    p.licenses = t.attributes.num_lics;
    p.start_date = t.attributes.start_date;
    p.expiry_date = t.attributes.exp_date;
    p.time_stamp = t.attributes.time_stamp;
    copy_text(p.annotation, t.attributes.annotation);
    const std::string vendor = uuid_text(tally_uuid_of(t.vendor));
    // A key with no lock is shown as "any", the same word keys sign --lock takes.
    const std::string lock = t.lock ? format_server_lock(*t.lock) : "any";
    if (s.json()) {
        print_json({{"vendor", vendor},
                    {"signer", mark_text(t.signer)},
                    {"lock", lock},
                    {"product", product_json(p)}});
        return exit_ok;
    }
    std::vector<std::pair<std::string, std::string>> fields = {
        {"vendor", vendor}, {"signer", mark_text(t.signer)}, {"lock", lock}};
    // The key's vendor, signer and lock come first, then the record fields in the order
    // product_fields gives them.
    const auto record = product_fields(p);
    fields.insert(fields.end(), record.begin(), record.end());
    print_fields(std::cout, fields);
    return exit_ok;
}

// ---- the command line ------------------------------------------------------------------

CLI::Validator date_check()
{
    // A validator returns an empty string to accept; the parsed value is discarded here, since the
    // option's own callback parses again.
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
    // The stamp is captured by reference, so it must be a field of the options that outlive
    // parsing; parse_date's result is not tested because the check has already refused bad text.
    sub->add_option_function<std::string>(
           name, [&stamp](const std::string& v) { parse_date(v, &stamp); }, help)
        ->check(date_check());
}

// A date as add_date takes it, or a moment within one.
bool parse_date_or_time(const std::string& text, std::uint32_t* stamp)
{
    // The date form is tried first, and the time form only when the text is not a date.
    return parse_date(text, stamp) || parse_time(text, false, stamp);
}

void add_time(CLI::App* sub, const char* name, std::uint32_t& stamp, const char* help)
{
    // Unlike add_date, this accepts a moment within a day as well as a date; keys sign uses it,
    // products add does not.
    sub->add_option_function<std::string>(
           name, [&stamp](const std::string& v) { parse_date_or_time(v, &stamp); }, help)
        ->check(CLI::Validator(
            [](std::string& v) {
                std::uint32_t when;
                return parse_date_or_time(v, &when)
                           ? std::string()
                           : "a date is ISO 8601 (2027-01-31, or 2027-01-31T12:00 for a "
                             "moment) or the locale's form";
            },
            "DATE"));
}

void add_type(CLI::App* sub, options& o)
{
    // Dereferenced without a test because IsMember lets only the three names through to this
    // callback.
    sub->add_option_function<std::string>(
           "--type", [&o](const std::string& v) { o.type = *parse_type(v); },
           "concurrent (the default), use-once or compound")
        ->check(CLI::IsMember({"concurrent", "use-once", "compound"}));
}

CLI::Validator uuid_check()
{
    return CLI::Validator(
        [](std::string& v) {
            tally_uuid id;
            // tally_uuid_parse returns 0 for text it accepts; the id itself is discarded.
            return tally_uuid_parse(v.c_str(), &id) == 0
                       ? std::string()
                       : "a UUID is written %08lx%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x";
        },
        "UUID");
}

int run(int argc, char** argv)
{
    // Only LC_TIME is taken from the environment, so dates read and print in the user's form while
    // other categories keep the C locale.
    std::setlocale(LC_TIME, "");  // dates in the user's own form
    options o;
    CLI::App app(
        "Administers a Tally server: its vendors, their license records, the id its "
        "licenses are locked to, and its user file.  Makes a vendor's key pair, and signs and "
        "reads license keys.",
        "tallyadmin");
    set_up_app(app, o,
               "  check-user-file: 1 when the server finds an error in its user file\n"
               "  keys: 1 when a secret key file is refused (generate: it exists; sign: it is\n"
               "     open to others or holds no key), or a text is not a license key\n"
               "\nVendors are named by name or by UUID.  Dates are read in ISO 8601 (2027-01-31)\n"
               "or the locale's form and shown in both; a date stands for the UTC midnight\n"
               "that begins it, so it reads the same in every time zone, and a record expires\n"
               "at that moment.  STAMP is the local time a record was stamped.  A server serves\n"
               "these calls to its own host and to the hosts listed in its\n"
               "/var/tally/admin_hosts.");

    using action_fn = std::function<int(const session&, const options&)>;
    // Set by the callback of whichever subcommand the command line chose; run calls it once
    // parsing is done.
    action_fn action;
    bool local = false;  // the action needs no server
    // The callbacks run during parse_command_line, while action is still in scope; they only
    // record the choice.
    const auto on = [&action](CLI::App* sub, action_fn fn) {
        sub->callback([&action, fn] { action = fn; });
    };
    // Like on, but also marks the action as local so that run opens no server session.
    const auto on_local = [&action, &local](CLI::App* sub, action_fn fn) {
        sub->callback([&action, &local, fn] {
            action = fn;
            local = true;
        });
    };
    const auto vendor_argument = [&o](CLI::App* sub) {
        sub->add_option("VENDOR", o.vendor, "the vendor's name or UUID")->required();
    };

    auto* vendors = app.add_subcommand("vendors", "list, add, rename and delete vendors");
    // Exactly one of list, add, rename, delete or copy must follow vendors.
    vendors->require_subcommand(1);
    on(vendors->add_subcommand("list", "list every vendor"), vendors_list);
    auto* vadd = vendors->add_subcommand("add", "add a vendor; prints its id");
    vadd->add_option("NAME", o.name, "the vendor's name")->required();
    // uuid_check here is what lets vendors_add ignore the parse result.
    vadd->add_option("--id", o.vendor_id, "its UUID (default: a new one)")->check(uuid_check());
    // Checked here so that vendors_add can parse the key again without handling bad text.
    vadd->add_option("--public-key", o.public_key,
                     "the vendor's public key, as keys generate printed it: the server then "
                     "takes its products only from license keys it signed")
        ->check(CLI::Validator(
            [](std::string& v) {
                return parse_public_key(v) ? std::string()
                                           : "a public key is the 43 characters that keys "
                                             "generate printed";
            },
            "KEY"));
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
    // Only a name is documented here, and vendors_copy passes it to the server as text.
    vcopy->add_option("VENDOR", o.vendor, "the vendor's name")->required();
    // The host is stored in o.name, which vendors_copy sends as the copy's destination.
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
    // Limited to what fits in the record's signed 32-bit licenses field.
    padd->add_option("--licenses", o.licenses, "how many licenses")
        ->required()
        ->check(CLI::Range(0, INT32_MAX));
    add_type(padd, o);
    add_date(padd, "--start", o.start, "the date the licenses start");
    add_date(padd, "--expires", o.expires, "the date they expire");
    padd->add_option("--annotation", o.annotation, "a text the record carries to its grants");
    // A plain number of seconds here, unlike products delete's --stamp, which also takes the time
    // as products list shows it.
    padd->add_option("--stamp", o.stamp,
                     "the record's time stamp, which names it with the product number (default: "
                     "the server's clock)");
    on(padd, products_add);
    auto* pinstall = products->add_subcommand(
        "install",
        "install a license key that the product's vendor signed; prints the record as the "
        "server stored it");
    pinstall->add_option("KEY", o.key, "the license key's text")->required();
    on(pinstall, products_install);
    auto* prename =
        products->add_subcommand("rename", "give a product (all its records) a new name");
    vendor_argument(prename);
    prename->add_option("ID", o.product, "the product number")->required();
    prename->add_option("NEW", o.name, "the new name")->required();
    on(prename, products_rename);
    auto* pdelete = products->add_subcommand("delete", "delete one license record");
    vendor_argument(pdelete);
    pdelete->add_option("ID", o.product, "the product number")->required();
    // The option is kept so that products_delete can ask whether --stamp was given.
    o.stamp_option =
        pdelete
            ->add_option_function<std::string>(
                "--stamp", [&o](const std::string& v) { parse_stamp(v, &o.stamp); },
                "the record's time stamp, as products list shows it (2026-12-13T09:30:15) or "
                "in seconds since 1970 (needed when the product has several records)")
            ->check(CLI::Validator(
                [](std::string& v) {
                    std::uint32_t stamp;
                    return parse_stamp(v, &stamp) ? std::string()
                                                  : "a stamp is a time as products list shows "
                                                    "it, or seconds since 1970";
                },
                "STAMP"));
    on(pdelete, products_delete);

    on(app.add_subcommand("locking-id", "show the id the server's licenses are locked to"),
       locking_id);
    on(app.add_subcommand("check-user-file", "have the server check its user file"),
       check_user_file);

    auto* keys = app.add_subcommand(
        "keys", "a vendor's key pair, and the license keys it signs (no server needed)");
    keys->require_subcommand(1);
    // Each keys subcommand takes its secret key file by the same required --secret-key option,
    // with its own help text.
    const auto secret_key_option = [&o](CLI::App* sub, const char* help) {
        sub->add_option("--secret-key", o.secret_key_file, help)->required();
    };
    auto* kgenerate = keys->add_subcommand(
        "generate", "make a vendor's key pair: writes the secret key, prints the public key");
    secret_key_option(kgenerate,
                      "the file to write the secret key to; made readable by its owner only, and "
                      "never written over");
    on_local(kgenerate, keys_generate);
    auto* ksign = keys->add_subcommand("sign", "sign a license key; prints its text");
    secret_key_option(ksign, "the vendor's secret key file, open to its owner only");
    // uuid_check here is what lets keys_sign ignore the parse result.
    ksign->add_option("--vendor", o.vendor_id, "the vendor's UUID")
        ->required()
        ->check(uuid_check());
    ksign->add_option("--product-id", o.product, "the product number")->required();
    ksign->add_option("--name", o.name, "the product's name")
        ->required()
        ->check(at_most(TALLY_NAME_MAX, "a name"));
    ksign->add_option("--version", o.version, "the version the key licenses")
        ->required()
        ->check(at_most(TALLY_VERSION_MAX, "a version"));
    ksign->add_option("--licenses", o.licenses, "how many licenses")
        ->required()
        ->check(CLI::Range(0, INT32_MAX));
    ksign
        ->add_option("--lock", o.lock,
                     "KIND:HEX, the lock that locking-id shows on the one server the key is "
                     "for, or any for every server")
        ->required()
        ->check(CLI::Validator(
            [](std::string& v) {
                // Accepts "any" or any text parse_server_lock reads, so keys_sign can parse the
                // lock again without handling bad text.
                return v == "any" || parse_server_lock(v)
                           ? std::string()
                           : "a lock is KIND:HEX as locking-id shows it (2:5f3a1c9e), or any";
            },
            "LOCK"));
    add_type(ksign, o);
    add_time(ksign, "--start", o.start, "when the licenses start");
    add_time(ksign, "--expires", o.expires, "when they expire");
    ksign->add_option("--annotation", o.annotation, "a text the record carries to its grants")
        ->check(at_most(TALLY_ANNOTATION_MAX, "an annotation"));
    ksign
        ->add_option("--stamp", o.stamp,
                     "the record's time stamp, which names it with the product number (default: "
                     "now)")
        ->check(CLI::Range(1u, UINT32_MAX));
    on_local(ksign, keys_sign);
    auto* kshow =
        keys->add_subcommand("show", "show what a license key says (its signature unchecked)");
    kshow->add_option("KEY", o.key, "the license key's text")->required();
    on_local(kshow, keys_show);

    // A value means parsing already settled the run, and that value is the exit code.
    if (const std::optional<int> rc = parse_command_line(app, argc, argv)) return *rc;
    // The session is built even for local actions, which use it only for --json and to report
    // failures.
    session s(o.server(), o.json, o.timeout);
    // Only actions that need a server open it, so keys generate, sign and show work with no server
    // reachable.
    if (!local)
        if (const int rc = s.open()) return rc;
    return action(s, o);
}

}  // namespace
}  // namespace tally::tools

int main(int argc, char** argv)
{
    // The program name is set before run, so every message printed while parsing already carries
    // it.
    tally::tools::set_program_name("tallyadmin");
    return tally::tools::run(argc, argv);
}
