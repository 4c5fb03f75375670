// The log file's records: their codec and the bounded reader of a log file.
//
// Every body holds a time stamp; the records of one kind have one body layout
// (log_records/log_format.h, log_records/log_body.h).  The reader never trusts the file: a length
// that does not fit its kind ends the read with "Tally log file contains invalid data", a failing
// read with "Bad I/O".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/record_codec.h"
#include "base/status.h"
#include "log_records/log_body.h"
#include "log_records/log_view.h"
#include "timeutil/timeutil.h"

namespace tally {

// Prefix and body of a record of `kind`, as appended to the file.  Texts longer than their
// field are cut; message and fatal-error texts are cut so that the body stays within
// log_max_body.
std::vector<std::uint8_t> log_record_bytes(std::uint16_t kind, const log_body& body);

// Decodes a body of `kind`; false when its length does not fit the kind (then `out` is left
// unspecified).  A kind outside 1..14 decodes to monostate.
bool decode_log_body(std::uint16_t kind, const std::uint8_t* body, std::size_t length,
                     log_body& out);

// The time stamp a body carries; none for a kind this server does not know.
std::optional<time_stamp_t> log_time_stamp(const log_body& body);

// One record as read from the file.
struct log_record {
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> body;  // as stored; at most log_max_body bytes
    log_body fields;
};

// The record as it was read, prefix and stored body.
std::vector<std::uint8_t> log_record_bytes(const log_record& record);

// Reads the records of the log open on `fd` in order from `offset` (after the format mark,
// records start at log_mark_size), a block at a time, without moving the descriptor's file
// position: writers may append while it reads.  A reader made without `bodies` leaves each
// record's stored bytes out (its body stays empty), for readers that want only the fields.
class log_reader {
public:
    static constexpr std::size_t default_block = 64 * 1024;

    log_reader(int fd, std::int64_t offset, std::size_t block = default_block, bool bodies = true);

    // The next record.  False at the end of the file with status 0, or at a record that
    // cannot be read with ls_log_invalid (bad length, cut-off record) or ls_bad_io (the read
    // failed); offset() then stays at that record.
    bool next(log_record& record, status_t& status);
    // The same, without decoding: the record's kind and its stored body, checked to fit its
    // kind, viewed in the reader's buffer until the next call.
    bool next_stored(std::uint16_t& kind, log_view& body, status_t& status);
    // Where the next record starts.
    std::int64_t offset() const { return offset_; }

private:
    // Makes the `need` bytes at offset_ present in the buffer, as far as the file holds them;
    // returns how many are.
    std::size_t fill(std::size_t need, int& error);

    int fd_;
    std::int64_t offset_;
    std::size_t block_;
    bool bodies_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t buffer_at_ = 0;  // the file offset of buffer_[0]
};

// One record at `offset`, which then moves past it (log_reader::next for a single record).
bool read_log_record(int fd, std::int64_t& offset, log_record& record, status_t& status);

// Whether the file open on fd starts with the log's format mark.
bool log_file_marked(int fd);

}  // namespace tally
