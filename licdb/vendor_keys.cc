/*
 * Holds the vendors' public keys in a map ordered by vendor id, mirrored in a key file and a whole
 * backup copy. At start-up, init_vendor_keys loads the live file, or the backup when the live one
 * is unusable, then drops the keys of vendors the database does not mark. Each change builds a new
 * map, saves it to both files and only then replaces the map in memory, so a fatal save leaves
 * memory unchanged. Adding a keyed vendor saves the key before the vendor record is written.
 */
#include "licdb/vendor_keys.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/settings.h"
#include "licdb/crash_point.h"
#include "licdb/products.h"
#include "licdb/state.h"
#include "log/log.h"

namespace tally {

namespace {

// One 48-byte file entry: the vendor id at offset 0 and the key at 16. The same fields() encodes
// through be_writer and decodes through be_reader, so the layout is defined in one place.
struct key_entry {
    static constexpr std::size_t size = vendor_key_entry_size;
    uuid_t vendor;
    std::uint8_t key[32] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.uuid(0, r.vendor);
        c.bytes(16, r.key);
    }
};
static_assert(key_entry::size == 16 + sizeof key_entry{}.key);

// Orders ids by uuid::cmp, so iterating the map, and therefore the file's entries, follows vendor
// id order.
struct uuid_less {
    bool operator()(const uuid_t& a, const uuid_t& b) const { return uuid::cmp(a, b) < 0; }
};
using key_map = std::map<uuid_t, stored_public_key, uuid_less>;

key_map& keys()
{
    static key_map k;
    return k;
}

const record_file_format& keys_format()
{
    static const record_file_format f{vendor_keys_mark, vendor_keys_header_size,
                                      vendor_key_entry_size, vendor_keys_max};
    return f;
}

std::vector<std::uint8_t> encode_keys(const key_map& k)
{
    auto at = k.begin();
    return record_file_bytes(keys_format(), k.size(),
                             [&](std::size_t, std::span<std::uint8_t> out) {
                                 key_entry e{at->first, {}};
                                 std::copy(at->second.begin(), at->second.end(), e.key);
                                 be_writer w(out);
                                 key_entry::fields(w, e);
                                 ++at;
                             });
}

// The keys of a file's bytes; none when they are not a sound key file.
std::optional<key_map> decode_keys(const std::vector<std::uint8_t>& bytes)
{
    const std::optional<std::size_t> count = record_file_count(keys_format(), bytes);
    if (!count) return std::nullopt;
    key_map k;
    for (std::size_t i = 0; i < *count; ++i) {
        be_reader r(record_file_record(keys_format(), bytes, i));
        key_entry e;
        key_entry::fields(r, e);
        stored_public_key key;
        std::copy(std::begin(e.key), std::end(e.key), key.begin());
        // A repeated vendor id makes the whole file unsound rather than letting one of the two
        // keys win.
        if (!k.emplace(e.vendor, key).second) return std::nullopt;  // one key per vendor
    }
    return k;
}

// The file and its backup are two whole copies, each replaced at once: a crash leaves the
// live file old or new, and damage to either leaves the other.
void save_keys(const key_map& k)
{
    const std::vector<std::uint8_t> bytes = encode_keys(k);
    const std::string live = vendor_keys_name();
    replace_failure failure;
    if (!replace_file(live, bytes.data(), bytes.size(), failure))
        db_fatal("Could not save the vendor keys: %s %s", failure.what, failure.path.c_str());
    // The live file is replaced before the backup, so after a crash here the live file is new and
    // the backup old, and load_keys reads the live one first.
    crash_point(crash_site::keys_saved);
    if (!replace_file(live + ".bak", bytes.data(), bytes.size(), failure))
        db_fatal("Could not save the vendor keys: %s %s", failure.what, failure.path.c_str());
    crash_point(crash_site::keys_backed_up);
}

// The keys of the live file, else of its backup; a damaged file is kept aside.
key_map load_keys()
{
    const std::string live = vendor_keys_name();
    for (const std::string& path : {live, live + ".bak"}) {
        int err = 0;
        std::vector<std::uint8_t> bytes;
        if (!read_record_file(path, keys_format(), bytes, err)) {
            // A missing file is simply passed over; any other read failure moves the file aside
            // before the backup is tried.
            if (err != ENOENT) keep_aside(path, "vendor key file");
            continue;
        }
        if (auto k = decode_keys(bytes)) {
            if (path != live) {
                const std::string text = "Vendor keys taken from the backup " + path;
                error(text.c_str(), 0);
                log_msg(server_vendor_name, text.c_str());
            }
            return *k;
        }
        keep_aside(path, "vendor key file");
    }
    // Neither file usable gives no keys at all.
    return {};
}

// Whether the database holds the vendor with a key mark.
bool marked_as_keyed(const uuid_t& vendor_id)
{
    v_hdr_t vendor;
    status_t st;
    get_vendor(vendor_id, vendor, st);
    return st == status_ok && std::any_of(std::begin(vendor.opaque), std::end(vendor.opaque),
                                          [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::string vendor_keys_name() { return directory_of(settings().licdb_name) + "/vendor_keys"; }

void init_vendor_keys()
{
    key_map& k = keys();
    k = load_keys();
    const std::size_t loaded = k.size();
    // Drops the keys whose vendor is missing or carries no mark, such as the key left behind by a
    // crash between saving it and committing the vendor. The file is rewritten only when something
    // was dropped.
    std::erase_if(k, [](const auto& entry) { return !marked_as_keyed(entry.first); });
    if (k.size() != loaded) save_keys(k);
}

const stored_public_key* vendor_key(const uuid_t& vendor)
{
    const auto found = keys().find(vendor);
    // The pointer refers into the map, so it lasts only until the next change replaces the map's
    // contents.
    return found == keys().end() ? nullptr : &found->second;
}

void add_keyed_vendor(const v_hdr_t& vendor, const stored_public_key& key, status_t& status)
{
    v_hdr_t existing;
    get_vendor(vendor.vendor_id, existing, status);
    // The id is already taken: the status becomes the duplicate code and nothing is written.
    if (status == status_ok) {
        status = ls_duplicate_vendor_id;
        return;
    }
    key_map& k = keys();
    key_map with = k;
    with[vendor.vendor_id] = key;
    save_keys(with);
    k = std::move(with);
    add_vendor(vendor, status);
    // When add_vendor fails, the key is taken back out of both files and memory; the status from
    // add_vendor is kept.
    if (status != status_ok) forget_vendor_key(vendor.vendor_id);
}

void forget_vendor_key(const uuid_t& vendor)
{
    key_map& k = keys();
    if (k.find(vendor) == k.end()) return;
    key_map without = k;
    without.erase(vendor);
    save_keys(without);
    k = std::move(without);
}

// Clears memory only; the files stay as they are.
void vendor_keys::reset() { keys().clear(); }

}  // namespace tally
