// The current-usage file: opening it, its segments and bitmaps (mirrored in memory), the slot
// operations, and the index of live entries that answers lookups without walking the file.
#include "licdb/cur_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <map>
#include <optional>
#include <set>

#include "base/settings.h"
#include "licdb/curdb.h"
#include "licdb/state.h"

namespace tally {

namespace {

constexpr std::uint32_t all_free = 0xFFFFFFFF;

using vendor_bytes = std::array<std::uint8_t, 16>;
using version_text = std::array<char, 12>;

struct product_key {
    vendor_bytes vendor;
    std::uint32_t prod_id;
    auto operator<=>(const product_key&) const = default;
};

struct version_key {
    product_key product;
    version_text version;
    auto operator<=>(const version_key&) const = default;
};

using entry_set = std::set<std::uint32_t>;
using product_index = std::map<product_key, entry_set>;
using version_index = std::map<version_key, entry_set>;

// What the index holds of a used slot.
struct live_slot {
    product_index::iterator product;
    version_index::iterator version;
    double trans_id;
};

struct segment {
    cur_header header;
    cur_bitmap bitmap;
};

struct cur_state {
    std::vector<segment> segments;    // the sound segments of the chain, in order
    bool broken = false;              // the chain goes on past them but cannot be used
    std::size_t first_with_room = 0;  // no segment before it has a free slot
    product_index by_product;
    version_index by_version;
    std::vector<std::optional<live_slot>> live;  // by entry number
};
cur_state cur;

int db2() { return lstate().db2; }

std::uint64_t segment_offset(std::size_t k) { return cur_segment_size * k; }

std::uint64_t slot_offset(std::uint32_t n)
{
    return segment_offset(n / cur_slots_per_segment) + cur_slots_offset +
           std::uint64_t(n % cur_slots_per_segment) * lic_entry_t::size;
}

bool has_segment(std::uint32_t n) { return n / cur_slots_per_segment < cur.segments.size(); }

// Status 0 when entry n has a (sound) segment, else cur_read_failed.
bool slot_exists(std::uint32_t n, status_t& status)
{
    status = has_segment(n) ? status_ok : cur_read_failed;
    return status == status_ok;
}

bool slot_free(const segment& s, std::uint32_t slot)
{
    return (s.bitmap.words[slot / 32] >> (slot % 32) & 1) != 0;
}

int used_slots(const cur_bitmap& b)
{
    int free = 0;
    for (std::uint32_t w : b.words) free += std::popcount(w);
    return int(cur_slots_per_segment) - free;
}

void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size)
{
    seek_db(db2(), std::int64_t(offset), SEEK_SET);
    write_buf(db2(), data, size);
}

// False when the file ends before size bytes.
bool read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size)
{
    seek_db(db2(), std::int64_t(offset), SEEK_SET);
    while (size > 0) {
        const std::size_t n = read_buf(db2(), data, size);
        if (n == 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

template <class R>
void put_record(std::uint64_t offset, const R& record)
{
    auto b = encode_record(record);
    write_at(offset, b.data(), b.size());
}

// A segment's header and bitmap, written together.
void write_segment_head(std::size_t k, const segment& s)
{
    std::array<std::uint8_t, cur_slots_offset> b;
    be_writer w(b);
    cur_header::fields(w, s.header);
    be_writer bw{std::span(b).subspan(cur_header::size)};
    cur_bitmap::fields(bw, s.bitmap);
    write_at(segment_offset(k), b.data(), b.size());
}

// The version field of a key; false for a text too long to be stored.
bool version_of(const char* text, version_text& version)
{
    const std::size_t n = strnlen(text, version.size());
    if (n == version.size()) return false;
    version.fill(0);
    std::memcpy(version.data(), text, n);
    return true;
}

version_key key_of(const lic_entry_t& e)
{
    version_key key{{uuid__bytes(e.vendor_id), e.prod_id}, {}};
    version_of(e.version, key.version);
    return key;
}

// --- the index -----------------------------------------------------------------------------

void index_entry(std::uint32_t n, const lic_entry_t& e)
{
    const version_key key = key_of(e);
    auto product = cur.by_product.try_emplace(key.product).first;
    auto version = cur.by_version.try_emplace(key).first;
    product->second.insert(n);
    version->second.insert(n);
    cur.live[n] = live_slot{product, version, e.trans_id};
}

void unindex_entry(std::uint32_t n)
{
    std::optional<live_slot>& slot = cur.live[n];
    if (!slot) return;
    slot->product->second.erase(n);
    if (slot->product->second.empty()) cur.by_product.erase(slot->product);
    slot->version->second.erase(n);
    if (slot->version->second.empty()) cur.by_version.erase(slot->version);
    slot.reset();
}

void add_segment(const segment& s)
{
    cur.segments.push_back(s);
    cur.live.resize(cur.segments.size() * cur_slots_per_segment);
}

// --- opening -------------------------------------------------------------------------------

// Reads segment k and indexes its entries; false, with nothing indexed, when it is not sound.
bool load_segment(std::size_t k, std::vector<std::uint8_t>& body)
{
    std::array<std::uint8_t, cur_slots_offset> head;
    if (!read_at(segment_offset(k), head.data(), head.size())) return false;
    segment s;
    s.header = decode_record<cur_header>(std::span(head).first<cur_header::size>());
    s.bitmap = decode_record<cur_bitmap>(std::span(head).subspan<cur_header::size>());
    if (s.header.first_entry != k * cur_slots_per_segment ||
        s.header.num_used != used_slots(s.bitmap))
        return false;
    // Every used slot must be readable: read up to the last one in one go.
    std::uint32_t last_used = 0;
    for (std::uint32_t slot = 0; slot < cur_slots_per_segment; ++slot)
        if (!slot_free(s, slot)) last_used = slot + 1;
    body.resize(std::size_t(last_used) * lic_entry_t::size);
    if (!read_at(segment_offset(k) + cur_slots_offset, body.data(), body.size())) return false;

    add_segment(s);
    for (std::uint32_t slot = 0; slot < last_used; ++slot) {
        if (slot_free(s, slot)) continue;
        lic_entry_t e =
            decode_record<lic_entry_t>(std::span(body)
                                           .subspan(std::size_t(slot) * lic_entry_t::size)
                                           .first<lic_entry_t::size>());
        index_entry(s.header.first_entry + slot, e);
    }
    return true;
}

// Follows the chain from segment 0 as far as it is sound.
void build_index()
{
    std::vector<std::uint8_t> body;
    for (std::size_t k = 0;; ++k) {
        if (!load_segment(k, body)) {
            cur.broken = true;
            return;
        }
        const std::uint32_t next = cur.segments.back().header.next_seg;
        if (next == 0) return;
        if (next != segment_offset(k + 1)) {
            cur.broken = true;
            return;
        }
    }
}

bool acceptable_first_header(int fd)
{
    std::array<std::uint8_t, cur_header::size> raw;
    if (read_buf(fd, raw.data(), raw.size()) != raw.size()) return false;
    const cur_header h = decode_record<cur_header>(raw);
    return h.hdr_len == cur_header::size && h.id_kind == db_id_kind && h.version == cur_version;
}

// A new file of one empty segment; its opaque field holds the moment of creation.
void create_cur_file(const std::string& path)
{
    lstate().db2 = create_file(path).release();
    if (db2() < 0) db_fatal("Could not open or create current info database: %s", path.c_str());
    segment s;
    const time_stamp_t now = tly_time_stamp();
    for (int i = 0; i < 4; ++i) s.header.opaque[i] = std::uint8_t(now >> (24 - 8 * i));
    std::fill(std::begin(s.bitmap.words), std::end(s.bitmap.words), all_free);
    write_segment_head(0, s);
    add_segment(s);
}

}  // namespace

void init_db2(bool create)
{
    licdb_state& s = lstate();
    if (create) reset_db_header();
    if (s.db2 >= 0) close(s.db2);
    s.db2 = -1;
    cur = cur_state{};
    const std::string& path = settings().curdb_name;
    if (!create) {
        unique_fd file(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (file.get() >= 0 && acceptable_first_header(file.get())) {
            s.db2 = file.release();
            build_index();
            return;
        }
    }
    create_cur_file(path);
}

// --- slots ---------------------------------------------------------------------------------

std::uint64_t lic_entry_info(std::uint32_t n) { return has_segment(n) ? slot_offset(n) : 0; }

void get_license_entry(lic_entry_t& entry, status_t& status)
{
    status = status_ok;
    std::vector<segment>& segs = cur.segments;
    std::size_t k = cur.first_with_room;
    while (k < segs.size() && segs[k].header.num_used >= std::int32_t(cur_slots_per_segment)) ++k;
    cur.first_with_room = k;

    // Every segment is full: the chain grows by one, unless its end is not known or the new
    // segment's offset would not fit in next_seg.
    const bool append = k == segs.size();
    if (append && (cur.broken || segs.empty() || segment_offset(k) > UINT32_MAX)) {
        status = cur_read_failed;
        return;
    }
    segment s;
    if (append) {
        s.header = segs.back().header;
        s.header.next_seg = 0;
        s.header.num_used = 0;
        s.header.first_entry = std::uint32_t(k * cur_slots_per_segment);
        std::fill(std::begin(s.bitmap.words), std::end(s.bitmap.words), all_free);
    } else {
        s = segs[k];
    }
    const auto word = std::find_if(std::begin(s.bitmap.words), std::end(s.bitmap.words),
                                   [](std::uint32_t w) { return w != 0; });
    const auto w = std::uint32_t(word - std::begin(s.bitmap.words));
    const auto bit = std::uint32_t(std::countr_zero(*word));
    *word &= ~(std::uint32_t(1) << bit);
    ++s.header.num_used;
    entry.entry_num = std::uint32_t(k * cur_slots_per_segment) + 32 * w + bit;

    // The entry before the bitmap that claims it, and a new segment before the link to it:
    // a crash in between leaves a free slot or an unreachable segment, never a used slot
    // without its entry or a link into nothing.
    put_record(slot_offset(entry.entry_num), entry);
    write_segment_head(k, s);
    if (append) {
        cur_header previous = segs.back().header;
        previous.next_seg = std::uint32_t(segment_offset(k));
        put_record(segment_offset(k - 1), previous);
        segs.back().header = previous;
        add_segment(s);
    } else {
        segs[k] = s;
    }
    index_entry(entry.entry_num, entry);
    db_fsync();
}

void read_license_entry(std::uint32_t n, lic_entry_t& entry, status_t& status)
{
    record_bytes<lic_entry_t> b;
    if (!slot_exists(n, status)) return;
    if (!read_at(slot_offset(n), b.data(), b.size())) {
        status = cur_read_failed;
        return;
    }
    entry = decode_record<lic_entry_t>(b);
    entry.entry_num = n;
}

void write_license_entry(const lic_entry_t& entry, status_t& status)
{
    const std::uint32_t n = entry.entry_num;
    if (!slot_exists(n, status)) return;
    put_record(slot_offset(n), entry);
    if (std::optional<live_slot>& slot = cur.live[n]) {
        if (slot->version->first == key_of(entry)) {
            slot->trans_id = entry.trans_id;
        } else {
            unindex_entry(n);
            index_entry(n, entry);
        }
    }
    db_fsync();
}

void free_entries(std::span<const std::uint32_t> entries)
{
    for (std::size_t i = 0; i < entries.size();) {
        const std::size_t k = entries[i] / cur_slots_per_segment;
        segment s = cur.segments[k];
        std::size_t end = i;
        bool changed = false;
        for (; end < entries.size() && entries[end] / cur_slots_per_segment == k; ++end) {
            // A slot freed twice would be counted twice.
            const std::uint32_t slot = entries[end] % cur_slots_per_segment;
            if (slot_free(s, slot)) continue;
            s.bitmap.words[slot / 32] |= std::uint32_t(1) << (slot % 32);
            --s.header.num_used;
            changed = true;
        }
        if (changed) write_segment_head(k, s);
        cur.segments[k] = s;
        for (; i < end; ++i) unindex_entry(entries[i]);
        cur.first_with_room = std::min(cur.first_with_room, k);
    }
}

void delete_license_entry(const lic_entry_t& entry, status_t& status)
{
    const std::uint32_t n = entry.entry_num;
    if (!slot_exists(n, status)) return;
    free_entries(std::span(&n, 1));
    db_fsync();
}

int get_lic_entries(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                    lic_entry_t* entries, int max, std::uint32_t& cursor, status_t& status)
{
    status = status_ok;
    if (max <= 0) return 0;
    const std::uint32_t from = cursor;
    cursor = 0;
    // Past the sound segments a walk would end at once, or fail on the damage.
    if (!has_segment(from)) {
        if (cur.broken) status = cur_read_failed;
        return 0;
    }
    version_key key{{uuid__bytes(vendor_id), prod_id}, {}};
    auto found = version_of(version, key.version) ? cur.by_version.find(key) : cur.by_version.end();
    int count = 0;
    if (found != cur.by_version.end()) {
        for (auto it = found->second.lower_bound(from); it != found->second.end(); ++it) {
            read_license_entry(*it, entries[count], status);
            if (status != status_ok) return count;
            if (++count == max) {
                cursor = *it + 1;
                return count;
            }
        }
    }
    if (cur.broken) status = cur_read_failed;
    return count;
}

// --- for the module ------------------------------------------------------------------------

bool cur_chain_broken() { return cur.broken; }

std::vector<live_grant> live_grants_of_product(const uuid_t& vendor_id, std::uint32_t prod_id)
{
    std::vector<live_grant> grants;
    auto found = cur.by_product.find(product_key{uuid__bytes(vendor_id), prod_id});
    if (found == cur.by_product.end()) return grants;
    grants.reserve(found->second.size());
    for (std::uint32_t n : found->second) grants.push_back({n, cur.live[n]->trans_id});
    return grants;
}

std::vector<std::uint32_t> live_entries_of_vendor(const uuid_t& vendor_id)
{
    const vendor_bytes vendor = uuid__bytes(vendor_id);
    std::vector<std::uint32_t> entries;
    for (auto it = cur.by_product.lower_bound(product_key{vendor, 0});
         it != cur.by_product.end() && it->first.vendor == vendor; ++it)
        entries.insert(entries.end(), it->second.begin(), it->second.end());
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace tally
