/*
 * Turns the broker table into a record file and back, and loads or saves it at the path that
 * broker_table_path keeps process-wide. entry_record::fields describes one record's layout once.
 * The same function writes through be_writer in encode_table and reads through be_reader in
 * decode_table. load_table starts from an empty table. A file that is not a regular file, or does
 * not decode, is moved aside rather than served from.
 */
#include "broker/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "broker/console.h"

namespace tally {

namespace {

constexpr int max_kept_aside = 100;

struct entry_record {
    static constexpr std::size_t size = broker_record_size;
    lb_entry e;
    std::uint32_t roles = 0;

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        // Offsets are in bytes: the gaps leave 64 bytes for the annotation and 14 for the address
        // data, and roles at 136 make the record 140 bytes.
        c.uuid(0, r.e.object);
        c.uuid(16, r.e.type);
        c.uuid(32, r.e.interface);
        c.u32(48, r.e.flags);
        c.bytes(52, r.e.annotation);
        c.u32(116, r.e.address_length);
        c.u16(120, r.e.address.family);
        c.bytes(122, r.e.address.data);
        c.u32(136, r.roles);
    }
};
static_assert(entry_record::size == 136 + 4);  // the entry as the brokers carry it, and its roles

bool fail(const std::string& what, const std::string& path, int error)
{
    broker_error(what + " " + path + ": " + std::strerror(error));
    return false;
}

}  // namespace

std::uint32_t table_checksum(std::span<const std::uint8_t> records)
{
    return records_checksum(records.data(), records.size());
}

std::string& broker_table_path()
{
    // A reference to one string, so changing it moves both loading and saving.
    static std::string path = "/var/tally-broker/lb_table";
    return path;
}

const record_file_format& table_format()
{
    static const record_file_format f{broker_file_mark, broker_header_size, broker_record_size,
                                      broker_max_entries};
    return f;
}

std::vector<std::uint8_t> encode_table(const std::vector<held_entry>& entries)
{
    return record_file_bytes(table_format(), entries.size(),
                             [&](std::size_t i, std::span<std::uint8_t> out) {
                                 be_writer w(out);
                                 entry_record r{entries[i].entry, entries[i].roles};
                                 entry_record::fields(w, r);
                             });
}

bool decode_table(const std::vector<std::uint8_t>& bytes, std::vector<held_entry>& entries)
{
    entries.clear();
    const std::optional<std::size_t> count = record_file_count(table_format(), bytes);
    if (!count) return false;
    entries.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        be_reader rd(record_file_record(table_format(), bytes, i));
        entry_record r;
        entry_record::fields(rd, r);
        // Any record with an address longer than socket_addr_size, or with no role or a role bit
        // outside role_any, fails the whole table.
        if (r.e.address_length > socket_addr_size) return false;
        if (r.roles == 0 || (r.roles & ~std::uint32_t(role_any)) != 0) return false;
        entries.push_back({r.e, broker_roles(r.roles)});
    }
    return true;
}

bool save_table(const broker_table& table, const std::string& path)
{
    const std::vector<std::uint8_t> bytes = encode_table(table.entries());
    replace_failure failure;
    // On failure, the console line names what failed, on which path, with the error text, and
    // false is returned.
    if (replace_file(path, bytes.data(), bytes.size(), failure)) return true;
    return fail(failure.what, failure.path, failure.error);
}

void load_table(broker_table& table, const std::string& path)
{
    table.clear();
    std::vector<std::uint8_t> bytes;
    int error = 0;
    std::vector<held_entry> entries;
    if (!read_record_file(path, table_format(), bytes, error)) {
        // No file yet: the table stays empty and nothing is moved.
        if (error == ENOENT) return;
        // Other read errors leave the file where it is and the table empty.
        if (error != not_a_regular_file) {
            fail("Cannot read", path, error);
            return;
        }
    } else if (decode_table(bytes, entries)) {
        for (const held_entry& e : entries) table.insert(e.entry, e.roles);
        return;
    }
    // An earlier damaged copy is kept too: it may be what someone is looking into.
    std::string aside = path + ".damaged";
    struct stat st;
    // Tries .damaged, then .damaged-2 up to .damaged-100, stopping at the first name lstat does
    // not find; if all of them exist, the last name is reused and rename replaces it.
    for (int n = 2; n <= max_kept_aside && lstat(aside.c_str(), &st) == 0; ++n)
        aside = path + ".damaged-" + std::to_string(n);
    if (rename(path.c_str(), aside.c_str()) == 0)
        broker_error("Damaged table " + path + " kept as " + aside + "; starting empty");
    else
        fail("Damaged table, and cannot move it aside:", path, errno);
}

}  // namespace tally
