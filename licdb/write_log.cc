// The write-ahead record of in-place writes ("<licdb_name>.wal").
//
// An in-place write (one or more records and the header that sums them) is first gathered in
// memory; at its end every byte range it changes goes into one record, which is written to
// the record file before the live database is touched.  Only then are the ranges written in
// place, and the record file is emptied after the last of them.  A crash at any moment leaves:
//   an empty record file            the database before the write, or after it
//   a record cut short or damaged   the database untouched: its writes had not begun
//   a whole record                  the database partly written: start-up writes the record
//                                   again (replay is idempotent) and the write is complete
//
// Record layout, big-endian:
//    0  8  mark "TLYWAL01"
//    8  4  length of the whole record
//   12  4  FNV-1a checksum of bytes 16 .. length
//   16  8  length of the database file the record was written for
//   24  4  number of ranges
//   28     ranges: offset (8), length (4), that many bytes
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/settings.h"
#include "licdb/crash_point.h"
#include "licdb/state.h"
#include "log/log.h"

namespace tally {

namespace {

constexpr char mark[8] = {'T', 'L', 'Y', 'W', 'A', 'L', '0', '1'};
constexpr std::size_t head_size = 28;
constexpr std::size_t range_head_size = 12;
// In-place writes change a few records and the header; the largest rewrites one vendor's
// records.  A record file longer than this is damage, and is never read whole.
constexpr std::size_t max_record_size = std::size_t(64) << 20;

template <class T>
void put(std::vector<std::uint8_t>& out, T value)
{
    std::uint8_t b[sizeof(T)];
    wire_store<T>(b, value, false);
    out.insert(out.end(), b, b + sizeof(T));
}

std::vector<std::uint8_t> encode(const std::vector<staged_write>& ranges, std::uint64_t db_size)
{
    std::vector<std::uint8_t> out(mark, mark + sizeof mark);
    put<std::uint32_t>(out, 0);  // length and checksum, filled in below
    put<std::uint32_t>(out, 0);
    put<std::uint64_t>(out, db_size);
    put<std::uint32_t>(out, std::uint32_t(ranges.size()));
    for (const staged_write& w : ranges) {
        put<std::uint64_t>(out, w.offset);
        put<std::uint32_t>(out, std::uint32_t(w.bytes.size()));
        out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    }
    if (out.size() > max_record_size)
        db_fatal("In-place write too large for its write-ahead record");
    wire_store<std::uint32_t>(out.data() + 8, std::uint32_t(out.size()), false);
    wire_store<std::uint32_t>(out.data() + 12, records_checksum(out.data() + 16, out.size() - 16),
                              false);
    return out;
}

// The ranges of a whole, undamaged record written for a database of db_size bytes; false when
// the bytes are not one.  Nothing is read beyond the bytes, whatever their fields say.
bool decode(const std::vector<std::uint8_t>& in, std::uint64_t db_size,
            std::vector<staged_write>& ranges)
{
    ranges.clear();
    if (in.size() < head_size || !std::equal(mark, mark + sizeof mark, in.begin())) return false;
    if (wire_load<std::uint32_t>(in.data() + 8, false) != in.size() ||
        wire_load<std::uint32_t>(in.data() + 12, false) !=
            records_checksum(in.data() + 16, in.size() - 16) ||
        wire_load<std::uint64_t>(in.data() + 16, false) != db_size)
        return false;
    const std::uint32_t count = wire_load<std::uint32_t>(in.data() + 24, false);
    std::size_t at = head_size;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (in.size() - at < range_head_size) return false;
        const std::uint64_t offset = wire_load<std::uint64_t>(in.data() + at, false);
        const std::uint32_t length = wire_load<std::uint32_t>(in.data() + at + 8, false);
        at += range_head_size;
        if (in.size() - at < length || offset > db_size || db_size - offset < length) return false;
        ranges.push_back(
            {offset, {in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + length)}});
        at += length;
    }
    return at == in.size();
}

// Writes the ranges in place.  The body sum already counts them (they were added to it when
// staged), so they bypass write_at.
void write_ranges(const std::vector<staged_write>& ranges)
{
    licdb_state& s = lstate();
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const staged_write& w = ranges[k];
        int error;
        if (write_full_at(s.db, w.offset, w.bytes.data(), w.bytes.size(), error) !=
            w.bytes.size()) {
            s.tracker = body_tracker{};  // what the file holds is no longer known
            db_fatal("Database write error -- errno: %d", error);
        }
        if (k == 0) crash_point(crash_site::write_partly_applied);
    }
}

void empty_log()
{
    if (ftruncate(lstate().wal, 0) != 0)
        db_fatal("Could not empty the write-ahead record %s -- errno: %d",
                 lstate().licdb_wal.c_str(), errno);
}

// The record file's contents, at most one byte beyond the largest record.
std::vector<std::uint8_t> read_log()
{
    licdb_state& s = lstate();
    std::vector<std::uint8_t> bytes(
        std::size_t(std::min<std::uint64_t>(file_size(s.wal), max_record_size + 1)));
    bytes.resize(read_at(s.wal, 0, bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace

void stage_write(std::uint64_t offset, const void* bytes, std::size_t length)
{
    licdb_state& s = lstate();
    // In-place writes replace bytes; one that would make the file longer is a fault.
    const std::uint64_t size = file_size(s.db);
    if (offset > size || size - offset < length)
        db_fatal("In-place write beyond the end of the license database");
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    s.staged.push_back({offset, {b, b + length}});
}

void overlay_staged(std::uint64_t offset, void* buffer, std::size_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (const staged_write& w : lstate().staged) {
        const std::uint64_t begin = std::max(offset, w.offset);
        const std::uint64_t end = std::min(offset + length, w.offset + w.bytes.size());
        if (begin < end)
            std::memcpy(out + (begin - offset), w.bytes.data() + (begin - w.offset), end - begin);
    }
}

void commit_staged()
{
    licdb_state& s = lstate();
    std::vector<staged_write> ranges = std::move(s.staged);
    s.staged.clear();
    if (ranges.empty()) return;
    const std::vector<std::uint8_t> record = encode(ranges, file_size(s.db));
    int error;
    if (write_full_at(s.wal, 0, record.data(), record.size(), error) != record.size()) {
        s.tracker = body_tracker{};  // it counted the writes that are now dropped
        db_fatal("Could not write the write-ahead record %s -- errno: %d", s.licdb_wal.c_str(),
                 error);
    }
    // Under the flush policy, the record reaches the disk before any byte it covers.
    if (flush_due()) fsync(s.wal);
    crash_point(crash_site::write_logged);
    write_ranges(ranges);
    crash_point(crash_site::write_applied);
    db_fsync();
    empty_log();
    crash_point(crash_site::write_log_emptied);
}

void discard_staged()
{
    licdb_state& s = lstate();
    s.staged.clear();
    // The body sum counted the discarded bytes: the next header update sums the file afresh.
    s.tracker = body_tracker{};
}

void open_write_log()
{
    licdb_state& s = lstate();
    int open_errno;
    s.wal = open_db_file(s.licdb_wal, O_RDWR | O_CREAT, open_errno).release();
    if (s.wal < 0)
        db_fatal("Could not open the write-ahead record %s -- errno: %d", s.licdb_wal.c_str(),
                 open_errno);
    if (file_size(s.wal) == 0) return;
    std::vector<staged_write> ranges;
    if (s.db >= 0 && decode(read_log(), file_size(s.db), ranges)) {
        // The write it records may have been cut short: it is completed.
        write_ranges(ranges);
        fsync(s.db);
        log_msg(server_vendor_name, "Write-ahead record replayed onto the license database");
    } else {
        // Cut short while being written (its writes never began), damaged, or not the live
        // file's: a copy is kept and the database is used as it stands.
        close(s.wal);
        keep_aside(s.licdb_wal, "write-ahead record");
        s.wal = create_file(s.licdb_wal).release();
        if (s.wal < 0) db_fatal("Could not create the write-ahead record %s", s.licdb_wal.c_str());
    }
    empty_log();
    fsync(s.wal);
}

void close_write_log()
{
    licdb_state& s = lstate();
    if (s.wal >= 0) close(s.wal);
    s.wal = -1;
}

}  // namespace tally
