// The database module's process-wide state and its helpers, shared by the module's sources
// (the database file, its transactions, records, conversion and the current-usage file).
// Not for other modules.
#pragma once

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "licdb/licdb.h"

namespace tally {

// A span of the body that this process wrote last, and the sum of its bytes.
struct written_span {
    std::uint64_t length = 0;
    std::uint8_t sum = 0;
};

// The running 8-bit sum of the body of the file behind `db`, kept up to date by every
// write, so that a header update never has to read the whole file.  A write takes the bytes
// it replaces out of the sum: the spans it wrote last are remembered, so that writing a
// record again (as every grant and release does) need not read it back first.
struct body_tracker {
    bool known = false;
    std::uint8_t sum = 0;    // sum of the body bytes modulo 256 (not negated)
    std::uint64_t size = 0;  // length of the file
    std::map<std::uint64_t, written_span> written;  // by offset; no two overlap
};

// Bytes an in-place write will put at offset, held back until the write ends.
struct staged_write {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};

struct licdb_state {
    int db = -1;   // the database (live file, or the ".tmp" file of an update)
    int db2 = -1;  // the current-usage file
    int wal = -1;  // the write-ahead record of in-place writes
    db_header header;
    std::string licdb_new, licdb_bak, licdb_tmp, licdb_wal;
    std::array<char, bufsize> buf{};               // messages: fatal texts, check_db's reason
    std::array<std::uint8_t, bufsize> copy_buf{};  // bulk copies and whole-file sums
    bool open = false;
    bool update_in_progress = false;
    int writes_open = 0;  // in-place writes begun and not ended (nested ones count)
    // The outermost in-place write holds its writes to `db` back in `staged` (reads see them)
    // until it ends and they go through the write-ahead record.
    bool staging = false;
    std::vector<staged_write> staged;
    std::int64_t last_flush = 0;
    std::uint64_t flushes = 0;
    body_tracker tracker;        // for `db`
    body_tracker saved_tracker;  // for the source file of a structural change
    // Records whose in-use counts the file has yet to take (put_product_count), by offset.
    std::map<std::uint64_t, prod_info_t> counts_due;
};

licdb_state& lstate();

// Formats the message into buf, logs it and raises ls_fatal_error.
[[noreturn]] void db_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens one of the module's files (open_regular_file).  A path that is a symbolic link or
// names no regular file is refused: a console message names it, and the refusal is fatal.
// Any other failure gives an invalid descriptor, its errno in `open_errno`, for the caller to
// judge.
unique_fd open_db_file(const std::string& path, int flags, int& open_errno);

// Opens path read-write, created and emptied, with mode 0644 (less the umask); an invalid
// descriptor on failure, and the refusal of open_db_file.
unique_fd create_file(const std::string& path);

// Moves a file that start-up cannot use out of the way of the one that replaces it, to
// "<path>.damaged.<local time as YYYYMMDDTHHMMSS>" (with "-2", "-3", ... when that name is
// taken), and names the kept copy on the console and in the log.  Nothing the server finds
// is overwritten without a copy: when the file cannot be moved, that is fatal.  Nothing
// happens when there is no file at path.
void keep_aside(const std::string& path, const char* what);
// The name under which the server's own messages are logged.
constexpr char server_vendor_name[] = "Corvid";

// The length of an open file of the module; a failure to tell is fatal.
std::uint64_t file_size(int fd);

// Whether count vendor blocks from offset first, each a 72-byte vendor header and its records
// of record_size bytes, lie within the file.
bool blocks_fit(int fd, std::uint64_t first, std::int64_t count, std::uint64_t record_size);

// The in-memory header of a new, empty database.
void reset_db_header();

// Gives h fresh sums and writes it, unless force is clear and neither sum changed.
void store_header(db_header& h, bool force);

// Makes a just-emptied file the current database: its body sum is known to be 0.
void track_empty_db();

// Reads the record at offset that the validated file promises; a file that ends early was
// changed behind the server's back.
template <class R>
void must_read_at(int fd, std::uint64_t offset, R& record)
{
    if (!read_record_at(fd, offset, record)) db_fatal("Database read error -- errno: %d", EIO);
}

// Reads records one after another from an offset on, a buffer's worth per system call, with
// no seek: at() is where the next record starts, as a file position would be.  The buffer
// holds bytes read ahead, so a record that the caller writes must not be read again through
// the same reader.
class db_reader {
public:
    db_reader(int fd, std::uint64_t at) : fd_(fd), at_(at) {}
    db_reader(const db_reader&) = delete;
    db_reader& operator=(const db_reader&) = delete;

    int fd() const { return fd_; }
    std::uint64_t at() const { return at_; }
    void skip(std::uint64_t bytes) { at_ += bytes; }

    // The next record; false when the file ends before it.
    template <class R>
    bool next(R& record)
    {
        static_assert(R::size <= bufsize, "a record is read from one buffer's worth");
        const std::span<const std::uint8_t> b = take(R::size);
        if (b.size() != R::size) return false;
        record = decode_record<R>(b.template first<R::size>());
        return true;
    }
    // The next record that the validated file promises (see must_read_at).
    template <class R>
    void read(R& record)
    {
        if (!next(record)) db_fatal("Database read error -- errno: %d", EIO);
    }

private:
    // n bytes at at_ (fewer where the file ends), from the buffer or read into it; moves on
    // past them.
    std::span<const std::uint8_t> take(std::size_t n);

    int fd_;
    std::uint64_t at_;
    std::uint64_t buf_at_ = 0;  // file offset of buf_[0]
    std::size_t buf_len_ = 0;
    std::array<std::uint8_t, bufsize> buf_;
};

// Writes records one after another from an offset on, with no seek.
struct db_writer {
    int fd;
    std::uint64_t at;

    template <class R>
    void write(const R& record)
    {
        write_record_at(fd, at, record);
        at += R::size;
    }
};

// Copies from the reader's offset to the end of its file to the writer's offset.
void copy_file(db_reader& source, db_writer& destination);
// Creates path (emptied) and copies all of source into it.
unique_fd copy_to_file(int source, const std::string& path);
// Copies the vendor's product records from the reader to the writer.
void write_all_products_int(db_reader& source, db_writer& destination, const v_hdr_t& vendor);

// Whether db_fsync would flush now.
bool flush_due();

// --- the write-ahead record of in-place writes (write_log.cc) ---
// Holds back a write to `db` while an in-place write is staging.
void stage_write(std::uint64_t offset, const void* bytes, std::size_t length);
// Lays the staged bytes over length bytes just read from `db` at offset.
void overlay_staged(std::uint64_t offset, void* buffer, std::size_t length);
// Writes the staged ranges through the write-ahead record, or drops them.
void commit_staged();
void discard_staged();
// Opens the record file beside the database and completes the write it records, if any.
void open_write_log();
void close_write_log();

// Forgets the caches (test reset).
void reset_caches();

}  // namespace tally
