// The current-usage file: opening it, its segments and bitmaps (mirrored in memory), the slot
// operations and the one walk of its entries.
#include "licdb/curdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <string>
#include <vector>

#include "base/settings.h"
#include "licdb/state.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

constexpr std::uint32_t all_free = 0xFFFFFFFF;

struct segment {
    cur_header header;
    cur_bitmap bitmap;
};

struct cur_state {
    std::vector<segment> segments;    // the sound segments of the chain, in order
    bool broken = false;              // the chain goes on past them but cannot be used
    std::size_t first_with_room = 0;  // no segment before it has a free slot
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

// One past the segment's last used slot (0 when none is used).
std::uint32_t used_extent(const segment& s)
{
    for (std::uint32_t slot = cur_slots_per_segment; slot > 0; --slot)
        if (!slot_free(s, slot - 1)) return slot;
    return 0;
}

// A segment's header and bitmap, written together.
void write_segment_head(std::size_t k, const segment& s)
{
    std::array<std::uint8_t, cur_slots_offset> b;
    be_writer w(b);
    cur_header::fields(w, s.header);
    be_writer bw{std::span(b).subspan(cur_header::size)};
    cur_bitmap::fields(bw, s.bitmap);
    write_at(db2(), segment_offset(k), b.data(), b.size());
}

// --- opening -------------------------------------------------------------------------------

// Reads segment k's header and bitmap; false when the segment is not sound, or its used
// slots do not all lie within a file of `size` bytes.
bool load_segment(std::size_t k, std::uint64_t size)
{
    std::array<std::uint8_t, cur_slots_offset> head;
    if (read_at(db2(), segment_offset(k), head.data(), head.size()) != head.size()) return false;
    segment s;
    s.header = decode_record<cur_header>(std::span(head).first<cur_header::size>());
    s.bitmap = decode_record<cur_bitmap>(std::span(head).subspan<cur_header::size>());
    if (s.header.first_entry != k * cur_slots_per_segment ||
        s.header.num_used != used_slots(s.bitmap))
        return false;
    const std::uint64_t end =
        segment_offset(k) + cur_slots_offset + std::uint64_t(used_extent(s)) * lic_entry_t::size;
    if (end > size) return false;
    cur.segments.push_back(s);
    return true;
}

// Follows the chain from segment 0 as far as it is sound.
void load_segments()
{
    const std::uint64_t size = file_size(db2());
    for (std::size_t k = 0;; ++k) {
        if (!load_segment(k, size)) {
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
    cur_header h;
    if (!read_record_at(fd, 0, h)) return false;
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
    cur.segments.push_back(s);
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
        int open_errno;
        unique_fd file = open_db_file(path, O_RDWR, open_errno);
        if (file.valid() && acceptable_first_header(file.get())) {
            s.db2 = file.release();
            load_segments();
            return;
        }
    }
    // A file that is not ours, or that records the grants of a database being replaced, is
    // kept for whoever wants to look at it.
    keep_aside(path, "current info database");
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
    write_record_at(db2(), slot_offset(entry.entry_num), entry);
    write_segment_head(k, s);
    if (append) {
        cur_header previous = segs.back().header;
        previous.next_seg = std::uint32_t(segment_offset(k));
        write_record_at(db2(), segment_offset(k - 1), previous);
        segs.back().header = previous;
        segs.push_back(s);
    } else {
        segs[k] = s;
    }
    db_fsync();
}

void read_license_entry(std::uint32_t n, lic_entry_t& entry, status_t& status)
{
    if (!slot_exists(n, status)) return;
    if (!read_record_at(db2(), slot_offset(n), entry)) {
        status = cur_read_failed;
        return;
    }
    entry.entry_num = n;
}

void write_license_entry(const lic_entry_t& entry, status_t& status)
{
    if (!slot_exists(entry.entry_num, status)) return;
    write_record_at(db2(), slot_offset(entry.entry_num), entry);
    db_fsync();
}

void delete_license_entries(std::span<const std::uint32_t> entries, status_t& status)
{
    status = status_ok;
    for (std::size_t i = 0; i < entries.size();) {
        const std::size_t k = entries[i] / cur_slots_per_segment;
        std::size_t end = i;
        while (end < entries.size() && entries[end] / cur_slots_per_segment == k) ++end;
        if (k >= cur.segments.size()) {
            status = cur_read_failed;
            i = end;
            continue;
        }
        segment& s = cur.segments[k];
        bool changed = false;
        for (; i < end; ++i) {
            // A slot freed twice would be counted twice.
            const std::uint32_t slot = entries[i] % cur_slots_per_segment;
            if (slot_free(s, slot)) continue;
            s.bitmap.words[slot / 32] |= std::uint32_t(1) << (slot % 32);
            --s.header.num_used;
            changed = true;
        }
        if (changed) write_segment_head(k, s);
        cur.first_with_room = std::min(cur.first_with_room, k);
    }
}

void delete_license_entry(const lic_entry_t& entry, status_t& status)
{
    if (!slot_exists(entry.entry_num, status)) return;
    delete_license_entries(std::span(&entry.entry_num, 1), status);
    db_fsync();
}

void read_lic_entries(const std::function<void(const lic_entry_t&)>& visit, status_t& status)
{
    status = status_ok;
    std::vector<std::uint8_t> body;
    for (std::size_t k = 0; k < cur.segments.size(); ++k) {
        const segment& s = cur.segments[k];
        const std::uint32_t extent = used_extent(s);
        body.resize(std::size_t(extent) * lic_entry_t::size);
        // The file was opened with every used slot within it; one that is not now was cut
        // behind the server's back.
        if (read_at(db2(), segment_offset(k) + cur_slots_offset, body.data(), body.size()) !=
            body.size()) {
            status = cur_read_failed;
            return;
        }
        for (std::uint32_t slot = 0; slot < extent; ++slot) {
            if (slot_free(s, slot)) continue;
            lic_entry_t e = decode_record<lic_entry_t>(
                std::span(body).subspan(slot * lic_entry_t::size).first<lic_entry_t::size>());
            e.entry_num = s.header.first_entry + slot;
            visit(e);
        }
    }
    if (cur.broken) status = cur_read_failed;
}

}  // namespace tally
