/*
 * Turns log record bodies into bytes and back, and reads records from a log file descriptor.
 * Writing goes through log_record_bytes, which encodes the variant body by its alternative and
 * puts a prefix of kind and body length before it. Reading goes through log_reader: fill keeps a
 * window of the file in buffer_, next_stored checks the prefix and that the body fits its kind,
 * and next then decodes the body with decode_log_body. Each fixed layout is described once by its
 * body's fields function, which drives both be_writer and be_reader. Message and fatal bodies end
 * in texts of variable length.
 */
#include "log/log_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tally {

namespace {

using bytes = std::vector<std::uint8_t>;

// --- encoding --------------------------------------------------------------------------

void encode(const std::monostate&, bytes&) {}

// The bodies of fixed layout.
template <class R>
void encode(const R& r, bytes& b)
{
    // Zeroing the whole layout first means any byte that fields() does not write goes out as zero.
    b.assign(R::size, 0);
    be_writer w(b);
    // The same fields function drives be_reader in decode, so writing and reading follow one
    // layout.
    R::fields(w, r);
}

// Texts that run to the end of the body, cut so that the body fits log_max_body.
void append_text(bytes& b, const std::string& text)
{
    // Assumes b is no longer than log_max_body; a body already at that size takes none of the
    // text.
    const std::size_t n = std::min(text.size(), log_max_body - b.size());
    b.insert(b.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
}

void encode(const message_body& r, bytes& b)
{
    b.assign(log_message_head, 0);
    // The name is cut first so that it fits after the head, and its cut length is what goes into
    // the u16 at offset 4. The text then gets whatever room the head and name leave: with a 6-byte
    // head and the name Corvid, the text may use log_max_body - 12 bytes.
    const std::size_t n = std::min(r.vendor_name.size(), log_max_body - log_message_head);
    be_writer w(b);
    w.u32(0, r.time_stamp);
    w.u16(4, std::uint16_t(n));
    append_text(b, r.vendor_name.substr(0, n));
    append_text(b, r.text);
}

void encode(const fatal_body& r, bytes& b)
{
    // A fatal body is a four-byte time stamp followed by the text, cut at log_max_body.
    b.assign(log_fatal_head, 0);
    be_writer(b).u32(0, r.time_stamp);
    append_text(b, r.text);
}

// --- decoding --------------------------------------------------------------------------

// Decodes into the body `out` already holds when it is of the same layout: a reader going
// through a log meets mostly records of one kind, and their texts then reuse their storage.
// Every layout names each of its fields, so nothing of the record before survives.
template <class R>
void decode(const std::uint8_t* b, log_body& out)
{
    // Only when out holds another alternative is it replaced by a default R; otherwise the
    // existing strings keep their capacity.
    R* r = std::get_if<R>(&out);
    if (!r) r = &out.emplace<R>();
    // The span has the static extent R::size; decode_log_body reaches here only after
    // log_view::fits has accepted the length for this kind.
    be_reader rd(std::span<const std::uint8_t, R::size>(b, R::size));
    R::fields(rd, *r);
}

}  // namespace

namespace {

bytes prefixed(std::uint16_t kind, const bytes& body)
{
    // The kind goes at offset 0 and the body length at 2, both big-endian u16. The length cast
    // holds because append_text caps texts at log_max_body.
    std::uint8_t prefix[log_prefix_size];
    be_writer w(prefix);
    w.u16(0, kind);
    w.u16(2, std::uint16_t(body.size()));
    bytes record(log_prefix_size + body.size());
    std::memcpy(record.data(), prefix, log_prefix_size);
    // An empty body, as a monostate encodes, gives a prefix with length 0 and skips the copy from
    // the empty vector.
    if (!body.empty()) std::memcpy(record.data() + log_prefix_size, body.data(), body.size());
    return record;
}

}  // namespace

std::vector<std::uint8_t> log_record_bytes(std::uint16_t kind, const log_body& body)
{
    bytes b;
    // std::visit picks the encode overload for the body's alternative; a monostate leaves b empty.
    std::visit([&](const auto& r) { encode(r, b); }, body);
    return prefixed(kind, b);
}

std::vector<std::uint8_t> log_record_bytes(const log_record& record)
{
    // Uses the stored bytes rather than re-encoding record.fields, so a record of unknown kind
    // comes back byte for byte. A record read without bodies has an empty body here.
    return prefixed(record.kind, record.body);
}

bool decode_log_body(std::uint16_t kind, const std::uint8_t* b, std::size_t length, log_body& out)
{
    // Each fixed-size decode below reads R::size bytes with no check of its own, so this length
    // test must come first.
    if (!log_view::fits(kind, b, length)) return false;
    switch (kind) {
        case log_kind_error:
            decode<error_body>(b, out);
            return true;
        case log_kind_action:
            decode<action_body>(b, out);
            return true;
        case log_kind_lic_to:
            decode<lic_to_body>(b, out);
            return true;
        // Server stop and start share one layout. So do vendor added and deleted, and so do the
        // two reserved kinds and product changed.
        case log_kind_svr_stop:
        case log_kind_svr_start:
            decode<stamp_body>(b, out);
            return true;
        case log_kind_message: {
            // Message and fatal bodies vary in length, so they are read through log_view and built
            // as new strings rather than decoded in place.
            const log_view view(b, length);
            out = message_body{view.u32(0), std::string(view.message_vendor()),
                               std::string(view.message_text())};
            return true;
        }
        case log_kind_fatal: {
            const log_view view(b, length);
            out = fatal_body{view.u32(0), std::string(view.fatal_text())};
            return true;
        }
        case log_kind_vendor_added:
        case log_kind_vendor_deleted:
            decode<vendor_body>(b, out);
            return true;
        case log_kind_vendor_renamed:
            decode<vendor_renamed_body>(b, out);
            return true;
        case log_kind_product_renamed:
            decode<product_renamed_body>(b, out);
            return true;
        case log_kind_reserved_11:
        case log_kind_reserved_12:
        case log_kind_product_changed:
            decode<product_body>(b, out);
            return true;
        default:
            // An unknown kind is accepted with no fields; its bytes stay available only through
            // the stored body.
            out = std::monostate{};
            return true;
    }
}

namespace {

struct stamp_of {
    // Bodies that carry a license keep the stamp inside lic. The generic overload serves every
    // other body that has its own time_stamp member, and monostate yields none.
    std::optional<time_stamp_t> operator()(const std::monostate&) const { return {}; }
    std::optional<time_stamp_t> operator()(const error_body& r) const { return r.lic.time_stamp; }
    std::optional<time_stamp_t> operator()(const action_body& r) const { return r.lic.time_stamp; }
    std::optional<time_stamp_t> operator()(const lic_to_body& r) const { return r.lic.time_stamp; }
    std::optional<time_stamp_t> operator()(const auto& r) const { return r.time_stamp; }
};

}  // namespace

std::optional<time_stamp_t> log_time_stamp(const log_body& body)
{
    return std::visit(stamp_of{}, body);
}

// A block smaller than the prefix, such as the 0 that read_log_record passes, is raised to the
// prefix size so that one fill can always hold a prefix.
log_reader::log_reader(int fd, std::int64_t offset, std::size_t block, bool bodies)
    : fd_(fd), offset_(offset), block_(std::max(block, log_prefix_size)), bodies_(bodies)
{
}

std::size_t log_reader::fill(std::size_t need, int& error)
{
    error = 0;
    const std::int64_t have_end = buffer_at_ + std::int64_t(buffer_.size());
    // Nothing is read when the buffer already spans the needed range, as for the second fill of a
    // record whose body lies inside the block already read.
    if (offset_ >= buffer_at_ && offset_ + std::int64_t(need) <= have_end) return need;
    // Start the buffer at the record and read a block, or more where the record needs it: a
    // reader of a page reads about a page, not room for the longest record.
    const std::size_t want = std::max(block_, need);
    // When the needed range is not all present, the buffer is restarted at offset_: bytes before
    // it are dropped and buffer_at_ moves to the new start.
    buffer_.resize(want);
    buffer_at_ = offset_;
    const std::size_t got = read_full_at(fd_, std::uint64_t(offset_), buffer_.data(), want, error);
    // On error the buffer is emptied so no stale bytes count as present. At the end of the file
    // got is short, and the caller sees fewer than need.
    buffer_.resize(error != 0 ? 0 : got);
    return std::min(need, buffer_.size());
}

bool log_reader::next_stored(std::uint16_t& kind, log_view& body, status_t& status)
{
    status = status_ok;
    int error;
    const std::size_t got = fill(log_prefix_size, error);
    if (error != 0) {
        status = ls_bad_io;
        return false;
    }
    // Zero bytes at the prefix is the clean end of the file, and status stays status_ok.
    if (got == 0) return false;
    const std::uint8_t* prefix = &buffer_[std::size_t(offset_ - buffer_at_)];
    std::uint16_t length = 0;
    // With fewer bytes than a prefix, kind is not read; the check below reports the cut-off prefix
    // as invalid.
    if (got == log_prefix_size) {
        be_reader rd(std::span<const std::uint8_t>(prefix, log_prefix_size));
        rd.u16(0, kind);
        rd.u16(2, length);
    }
    // The length is checked before anything is read by it.
    if (got < log_prefix_size || length == 0 || length > log_max_body) {
        status = ls_log_invalid;
        return false;
    }
    // The second fill asks for prefix and body together so that both lie contiguously from
    // offset_. It may reload buffer_, so stored is taken afresh from buffer_ and not from prefix.
    const std::size_t whole = fill(log_prefix_size + length, error);
    if (error != 0) {
        status = ls_bad_io;
        return false;
    }
    const std::uint8_t* stored = &buffer_[std::size_t(offset_ - buffer_at_)] + log_prefix_size;
    if (whole < log_prefix_size + length || !log_view::fits(kind, stored, length)) {
        status = ls_log_invalid;
        return false;
    }
    body = log_view(stored, length);
    // offset_ moves only past a whole record that fits its kind; every failure above leaves it at
    // the record's start.
    offset_ += std::int64_t(log_prefix_size + length);
    return true;
}

bool log_reader::next(log_record& record, status_t& status)
{
    std::uint16_t kind = 0;
    log_view body(nullptr, 0);
    if (!next_stored(kind, body, status)) return false;
    record.kind = kind;
    // The view points into buffer_, which the next fill may overwrite, so the stored body is
    // copied when bodies_ is set.
    if (bodies_)
        record.body.assign(body.data(), body.data() + body.size());
    else
        record.body.clear();
    decode_log_body(kind, body.data(), body.size(), record.fields);  // it fits its kind
    return true;
}

bool read_log_record(int fd, std::int64_t& offset, log_record& record, status_t& status)
{
    // Block 0 becomes the prefix size, so this reads the prefix and then exactly the rest of the
    // record, with nothing read ahead.
    log_reader reader(fd, offset, 0);
    const bool read = reader.next(record, status);
    offset = reader.offset();
    return read;
}

bool log_file_marked(int fd)
{
    std::uint8_t mark[log_mark_size];
    int error;
    // A file shorter than the mark, an empty one included, is not marked.
    if (read_full_at(fd, 0, mark, sizeof mark, error) != sizeof mark) return false;
    std::int32_t value;
    be_reader(mark).i32(0, value);
    return value == log_format_mark;
}

}  // namespace tally
