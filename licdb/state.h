// The database module's process-wide state and its helpers, shared by the module's sources
// (the database file, its transactions, records, conversion and the current-usage file).
// Not for other modules.
#pragma once

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/files.h"
#include "licdb/licdb.h"

namespace tally {

// The running 8-bit sum of the body of the file behind `db`, kept up to date by every
// write through write_buf, so that a header update never has to read the whole file.
struct body_tracker {
    bool known = false;
    std::uint8_t sum = 0;    // sum of the body bytes modulo 256 (not negated)
    std::uint64_t size = 0;  // length of the file
};

struct licdb_state {
    int db = -1;   // the database (live file, or the ".tmp" file of an update)
    int db2 = -1;  // the current-usage file
    db_header header;
    std::string licdb_new, licdb_bak, licdb_tmp;
    std::array<char, bufsize> buf{};               // messages: fatal texts, check_db's reason
    std::array<std::uint8_t, bufsize> copy_buf{};  // bulk copies and whole-file sums
    bool open = false;
    bool update_in_progress = false;
    bool write_pending = false;      // between lic_to_tmp_db and tmp_to_lic_db
    bool renamed_for_write = false;  // that in-place write moved the live file to ".tmp"
    std::int64_t last_flush = 0;
    std::uint64_t flushes = 0;
    body_tracker tracker;        // for `db`
    body_tracker saved_tracker;  // for the source file of a structural change
};

licdb_state& lstate();

// Formats the message into buf, logs it and raises ls_fatal_error.
[[noreturn]] void db_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens path read-write, created and emptied, with mode 0644 (less the umask); -1 on failure.
int create_file(const std::string& path);

// Whether count vendor blocks from offset first, each a 72-byte vendor header and its records
// of record_size bytes, lie within the file.
bool blocks_fit(int fd, std::uint64_t first, std::int64_t count, std::uint64_t record_size);

// The in-memory header of a new, empty database.
void reset_db_header();

// Gives h fresh sums and writes it, unless force is clear and neither sum changed.
void store_header(db_header& h, bool force);

// Makes a just-emptied file the current database: its body sum is known to be 0.
void track_empty_db();

// Reads the next record that the validated file promises; a file that ends early was
// changed behind the server's back.
template <class R>
void must_read(int fd, R& record)
{
    if (!read_record(fd, record)) db_fatal("Database read error -- errno: %d", EIO);
}

// Forgets the caches (test reset).
void reset_caches();

}  // namespace tally
