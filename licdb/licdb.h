// The license database file: one header, then one block per vendor (its header and its
// product records).  The server opens it once at start-up (init_db), completes an in-place
// write that a crash cut short, finds a sound copy among the live file, a half-committed
// ".new" file and the ".bak" copy, or creates a new one, and closes it at termination
// (close_db).
//
// Structural changes (adding or removing a vendor or a record) write a whole new file and
// rename it into place (change_db ... change_db_commit / revert_db); single records are
// written in place through a write-ahead record ("<licdb_name>.wal"), which start-up replays,
// so that a crash never leaves a half-written file.
//
// Fatal conditions (read and write errors, files that cannot be created) are written with
// log_fatal_error and raised as the fault ls_fatal_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/status.h"
#include "licdb/records.h"

namespace tally {

constexpr std::size_t bufsize = 4096;

// --- start-up, validation, termination ---------------------------------------------------
void init_db();
// Creates a new database with the test vendor and product under licdb_name.
void create_db();
// Validates the header and body, after converting an older format: ls_database_corrupt, with
// the reason in db_check_message(), when the file is not sound.
void check_db(status_t& status);
const char* db_check_message();
// Restores licdb_name from the ".bak" copy: ls_bad_io when there is no backup, or it is too
// short to hold a header.
void copy_bak(status_t& status);
void close_db();
// Nothing to verify before init_db: kept as the start-up sequence names it.
void verify_db();

// The in-memory header: the authority for num_vendors and the source of db_id.
const db_header& db_hdr();

// --- flushing and checksums --------------------------------------------------------------
// fsyncs the database and the current-usage file, at most once per flush_interval.
void db_fsync();
// Recomputes both checksums and writes the header when either changed, or when forced.
void db_update_header(bool force);
// The negated 8-bit sum of n bytes.
std::uint8_t checksum_structure(const std::uint8_t* bytes, std::size_t n);
// The same over every stored byte after the header, read from the file.
std::uint8_t checksum_whole_file();

// --- I/O on the database's descriptors -----------------------------------------------------
// Positioned: the descriptor's file position is neither used nor moved.  read_at reads up to
// length bytes at offset, fewer only where the file ends; write_at writes them all.  A failure
// is fatal ("Database read error" / "Database write error").  Writes to the database keep its
// body sum up to date.
std::size_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);
void write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t length);
// One whole record at offset; false when the file ends before it.
template <class R>
bool read_record_at(int fd, std::uint64_t offset, R& record)
{
    record_bytes<R> b;
    if (read_at(fd, offset, b.data(), b.size()) != b.size()) return false;
    record = decode_record<R>(b);
    return true;
}
template <class R>
void write_record_at(int fd, std::uint64_t offset, const R& record)
{
    auto b = encode_record(record);
    write_at(fd, offset, b.data(), b.size());
}

// --- update transactions -----------------------------------------------------------------
// Starts a structural change: the current file becomes the returned source descriptor and
// an empty ".tmp" file the current one.  The commit closes the source; a revert makes it
// current again.
unique_fd change_db();
void change_db_commit(unique_fd old, const db_header& header);
void revert_db(unique_fd old);
// A structural change as a scope: reverted unless committed, also when a fault unwinds it.
class db_update {
public:
    db_update() : old_(change_db()) {}
    ~db_update();
    db_update(const db_update&) = delete;
    db_update& operator=(const db_update&) = delete;
    int old() const { return old_.get(); }
    void commit(const db_header& header);

private:
    unique_fd old_;
    bool done_ = false;
};

void begin_in_place_write();
// Ends the outermost in-place write: its writes reach the file all together (commit), or
// none of them.
void end_in_place_write(bool commit);
// An in-place write as a scope: the writes to the database made within it are held back,
// and finish() writes them with the header that sums them, all or nothing across a crash;
// an unwinding fault drops them.  In-place writes nest: one begun inside another (several
// records of one request, each written by put_product) writes nothing of its own; the
// outermost one writes all, and the header, once.
class in_place_write {
public:
    in_place_write() { begin_in_place_write(); }
    ~in_place_write();
    in_place_write(const in_place_write&) = delete;
    in_place_write& operator=(const in_place_write&) = delete;
    void finish();

private:
    bool done_ = false;
};

// The test vendor ("Marwick-Dunmore Tally Test") and the built-in vendor ("Corvid").
const uuid_t& test_vendor_id();
const uuid_t& tally_vid();

namespace licdb {
// --- test hooks ----------------------------------------------------------------------------
// Closes whatever is open and forgets all state, as at process start.
void reset();
}  // namespace licdb

// Number of flushes that db_fsync has made.
std::uint64_t db_flush_count();

}  // namespace tally
