// The database file: I/O, checksums, validation, start-up and termination.
#include "licdb/licdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/faults.h"
#include "base/settings.h"
#include "licdb/convert.h"
#include "licdb/curdb.h"
#include "licdb/products.h"
#include "licdb/state.h"
#include "licdb/vendor_keys.h"
#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

licdb_state the_state;

constexpr char test_vendor_text[] = "4ca0fd5cf000.0d.00.02.1a.9a.00.00.00";
constexpr char tally_vid_text[] = "4ca0f7ea1000.0d.00.02.1a.9a.00.00.00";
constexpr std::uint64_t body_start = db_header::size;
// Names tried for the copies of unusable files kept within one second of the clock.
constexpr int max_kept_aside_per_second = 1000;

// licdb_name with "." (unless it ends in one) and the suffix.
std::string derived_name(const std::string& base, const char* suffix)
{
    std::string name = base;
    if (name.empty() || name.back() != '.') name += '.';
    return name + suffix;
}

uuid_t decode_id(const char* text)
{
    uuid_t id;
    status_t st;
    uuid::decode(text, id, st);
    return id;
}

void set_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(the_state.buf.data(), the_state.buf.size(), format, args);
    va_end(args);
}

[[noreturn]] void refuse_file(const std::string& path)
{
    const std::string text = not_regular_text(path);
    error(text.c_str(), 0);
    db_fatal("%s", text.c_str());
}

std::uint8_t byte_sum(const std::uint8_t* bytes, std::size_t n)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = std::uint8_t(sum + bytes[i]);
    return sum;
}

// The sum of the stored body bytes in [begin, end), as far as the file reaches.
std::uint8_t stored_sum(int fd, std::uint64_t begin, std::uint64_t end)
{
    std::uint8_t old[1024];
    std::uint8_t sum = 0;
    while (begin < end) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(end - begin, sizeof old));
        const std::size_t n = read_at(fd, begin, old, want);
        sum = std::uint8_t(sum + byte_sum(old, n));
        if (n < want) break;
        begin += n;
    }
    return sum;
}

// The test product's annotation carries this server's version and host: refreshed at every
// start so that it names the server that holds the database now.
void refresh_test_product()
{
    prod_info_t record;
    int more;
    status_t st;
    if (get_products(test_vendor_id(), 4, &record, 1, 0, more, st) != 1) return;
    test_product_annotation(record);
    put_product(test_vendor_id(), record, st);
    db_fsync();
}

// ".bak" becomes a copy of the database as it stands now.
void refresh_backup()
{
    licdb_state& s = the_state;
    copy_to_file(s.db, s.licdb_tmp);
    unlink(s.licdb_bak.c_str());
    rename(s.licdb_tmp.c_str(), s.licdb_bak.c_str());
}

// Whether two files hold the same bytes.
bool same_contents(int a, int b)
{
    if (file_size(a) != file_size(b)) return false;
    std::array<std::uint8_t, 1024> x, y;
    for (std::uint64_t at = 0;;) {
        const std::size_t n = read_at(a, at, x.data(), x.size());
        if (read_at(b, at, y.data(), y.size()) != n ||
            !std::equal(x.begin(), x.begin() + n, y.begin()))
            return false;
        if (n == 0) return true;
        at += n;
    }
}

// Start-up goes no further when a name of the database's files holds anything but a regular
// file, before it reads, writes, renames or removes any of them: through a link the server
// would write where it leads, and a removal or rename would lose it unseen.
void refuse_irregular(std::initializer_list<const std::string*> paths)
{
    for (const std::string* path : paths) {
        struct stat st;
        if (lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_file(*path);
    }
}

// Reads the header for check_db; false (with the reason set) when the file is too short.
bool read_header(std::array<std::uint8_t, db_header::size>& raw)
{
    if (read_at(the_state.db, 0, raw.data(), raw.size()) == raw.size()) return true;
    set_message("License database header is corrupt");
    return false;
}

// A version-1.1 file has no version field where the current header has it; it is known by
// the value 1 at offset 36 of its 80-byte header.
bool is_release_11()
{
    db_header_11 h;
    return read_record_at(the_state.db, 0, h) && h.mark == 1;
}

// Converts an older file; false (with the reason set) when its counts do not fit its size.
bool convert(int type)
{
    if (!old_database_fits(the_state.db, type)) {
        set_message("License database is corrupt");
        return false;
    }
    convert_lic_database(type);
    return true;
}

}  // namespace

// Whether count vendor blocks from first lie within the file.
bool blocks_fit(int fd, std::uint64_t first, std::int64_t count, std::uint64_t record_size)
{
    const std::uint64_t size = file_size(fd);
    if (count < 0) return false;
    std::uint64_t pos = first;
    for (std::int64_t k = 0; k < count; ++k) {
        if (pos + v_hdr_t::size > size) return false;
        std::uint8_t bytes[4];
        if (read_at(fd, pos, bytes, sizeof bytes) != sizeof bytes) return false;
        std::int32_t products =
            std::int32_t(std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                         std::uint32_t(bytes[2]) << 8 | bytes[3]);
        if (products < 0) return false;
        pos += v_hdr_t::size + std::uint64_t(products) * record_size;
        if (pos > size) return false;
    }
    return true;
}

licdb_state& lstate() { return the_state; }

const db_header& db_hdr() { return the_state.header; }
const char* db_check_message() { return the_state.buf.data(); }
const uuid_t& test_vendor_id()
{
    static const uuid_t id = decode_id(test_vendor_text);
    return id;
}

const uuid_t& tally_vid()
{
    static const uuid_t id = decode_id(tally_vid_text);
    return id;
}
void verify_db() {}

void db_fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(the_state.buf.data(), the_state.buf.size(), format, args);
    va_end(args);
    log_fatal_error(the_state.buf.data());
    pfm::signal(ls_fatal_error);
}

unique_fd open_db_file(const std::string& path, int flags, int& open_errno)
{
    unique_fd fd = open_regular_file(path, flags, data_file_mode, open_errno);
    if (open_errno == not_a_regular_file) refuse_file(path);
    return fd;
}

unique_fd create_file(const std::string& path)
{
    int open_errno;
    return open_db_file(path, O_RDWR | O_CREAT | O_TRUNC, open_errno);
}

void keep_aside(const std::string& path, const char* what)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    char stamp[32];
    const std::tm local = tly_localtime(tly_time_stamp());
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    const std::string base = path + ".damaged." + stamp;
    for (int n = 1; n <= max_kept_aside_per_second; ++n) {
        const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
        if (lstat(kept.c_str(), &st) == 0 || errno != ENOENT) continue;
        if (rename(path.c_str(), kept.c_str()) != 0) break;
        const std::string text = std::string("Unusable ") + what + " kept as " + kept;
        error(text.c_str(), 0);
        log_msg(server_vendor_name, text.c_str());
        return;
    }
    db_fatal("Could not keep the unusable %s %s aside", what, path.c_str());
}

void reset_db_header() { the_state.header = db_header{}; }

void track_empty_db() { the_state.tracker = body_tracker{true, 0, 0, {}}; }

// --- I/O -----------------------------------------------------------------------------------

// Writes to the database keep the body sum: the bytes being replaced are taken out of it and
// the new ones added, so no header update needs to read the whole file.
namespace {

// Spans the tracker remembers at most; past that it starts afresh.  A grant rewrites the
// records of a few product versions over and over: far fewer than this.
constexpr std::size_t max_written_spans = 4096;

struct tracked_write {
    bool tracked = false;
    std::uint64_t pos = 0, begin = 0, end = 0;
    std::uint8_t replaced = 0;
};

// The sum of the body bytes in [begin, end) when this process wrote exactly that span last.
bool written_sum(const body_tracker& t, std::uint64_t begin, std::uint64_t end, std::uint8_t& sum)
{
    const auto it = t.written.find(begin);
    if (it == t.written.end() || it->second.length != end - begin) return false;
    sum = it->second.sum;
    return true;
}

// The span [begin, end) now holds bytes whose sum is `sum`: what was known of the bytes it
// overwrote is forgotten.
void remember_written(body_tracker& t, std::uint64_t begin, std::uint64_t end, std::uint8_t sum)
{
    auto it = t.written.upper_bound(begin);
    if (it != t.written.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second.length > begin) it = before;
    }
    while (it != t.written.end() && it->first < end) it = t.written.erase(it);
    if (t.written.size() >= max_written_spans) t.written.clear();
    t.written.emplace(begin, written_span{end - begin, sum});
}

// Before writing length bytes at pos: the sum of the body bytes that the write replaces.
tracked_write begin_tracked_write(int fd, std::uint64_t pos, std::size_t length)
{
    licdb_state& s = the_state;
    body_tracker& t = s.tracker;
    tracked_write w;
    w.tracked = fd == s.db && t.known;
    if (!w.tracked) return w;
    w.pos = pos;
    w.begin = std::max(pos, body_start);
    w.end = pos + length;
    if (w.begin < w.end && w.begin < t.size) {
        const std::uint64_t stop = std::min(w.end, t.size);
        if (!written_sum(t, w.begin, stop, w.replaced)) w.replaced = stored_sum(fd, w.begin, stop);
    }
    return w;
}

// After the write: a failed one leaves the file's contents unknown and is fatal.
void end_tracked_write(const tracked_write& w, const void* buffer, bool written, int error)
{
    body_tracker& t = the_state.tracker;
    if (!written) {
        if (w.tracked) t = body_tracker{};
        db_fatal("Database write error -- errno: %d", error);
    }
    if (!w.tracked) return;
    if (w.begin < w.end) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const std::uint8_t added = byte_sum(bytes + (w.begin - w.pos), w.end - w.begin);
        t.sum = std::uint8_t(t.sum - w.replaced + added);
        remember_written(t, w.begin, w.end, added);
    }
    t.size = std::max(t.size, w.end);
}

}  // namespace

std::uint64_t file_size(int fd)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0) db_fatal("Database read error -- errno: %d", errno);
    return std::uint64_t(sb.st_size);
}

std::size_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length)
{
    int error;
    const std::size_t n = read_full_at(fd, offset, buffer, length, error);
    if (error != 0) db_fatal("Database read error -- errno: %d", error);
    if (fd == the_state.db && the_state.staging) overlay_staged(offset, buffer, n);
    return n;
}

void write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t length)
{
    const tracked_write w = begin_tracked_write(fd, offset, length);
    int error = 0;
    bool written = true;
    if (fd == the_state.db && the_state.staging)
        stage_write(offset, buffer, length);
    else
        written = write_full_at(fd, offset, buffer, length, error) == length;
    end_tracked_write(w, buffer, written, error);
}

std::span<const std::uint8_t> db_reader::take(std::size_t n)
{
    if (at_ < buf_at_ || at_ + n > buf_at_ + buf_len_) {
        buf_at_ = at_;
        buf_len_ = read_at(fd_, at_, buf_.data(), buf_.size());
    }
    const std::size_t from = std::size_t(at_ - buf_at_);
    const std::size_t got = std::min(n, buf_len_ - from);
    at_ += got;
    return {buf_.data() + from, got};
}

void copy_file(db_reader& source, db_writer& destination)
{
    auto& b = the_state.copy_buf;
    while (std::size_t n = read_at(source.fd(), source.at(), b.data(), b.size())) {
        write_at(destination.fd, destination.at, b.data(), n);
        source.skip(n);
        destination.at += n;
    }
}

unique_fd copy_to_file(int source, const std::string& path)
{
    unique_fd copy = create_file(path);
    if (!copy.valid())
        db_fatal("Bad source or could not open or create database: %s", path.c_str());
    db_reader from(source, 0);
    db_writer to{copy.get(), 0};
    copy_file(from, to);
    return copy;
}

// --- checksums and the header ----------------------------------------------------------------

std::uint8_t checksum_structure(const std::uint8_t* bytes, std::size_t n)
{
    return std::uint8_t(-byte_sum(bytes, n));
}

std::uint8_t checksum_whole_file()
{
    licdb_state& s = the_state;
    std::uint8_t sum = 0;
    std::uint64_t at = body_start;
    while (std::size_t n = read_at(s.db, at, s.copy_buf.data(), s.copy_buf.size())) {
        sum = std::uint8_t(sum + byte_sum(s.copy_buf.data(), n));
        at += n;
    }
    // A file shorter than its header has no body: its size counts as the header's.
    s.tracker = body_tracker{true, sum, at, {}};
    return std::uint8_t(-sum);
}

void store_header(db_header& h, bool force)
{
    licdb_state& s = the_state;
    const std::uint8_t old_file_sum = h.file_sum;
    h.file_sum = s.tracker.known ? std::uint8_t(-s.tracker.sum) : checksum_whole_file();
    const std::uint8_t old_hdr_sum = h.hdr_sum;
    h.hdr_sum = 0;
    auto bytes = encode_record(h);
    h.hdr_sum = checksum_structure(bytes.data(), bytes.size());
    if (!force && old_file_sum == h.file_sum && old_hdr_sum == h.hdr_sum) return;
    write_record_at(s.db, 0, h);
    // A staged header is flushed with the write it ends.
    if (!s.staging) db_fsync();
}

void db_update_header(bool force) { store_header(the_state.header, force); }

bool flush_due()
{
    const licdb_state& s = the_state;
    return s.last_flush == 0 || clock::seconds() - s.last_flush > settings().flush_interval;
}

void db_fsync()
{
    licdb_state& s = the_state;
    if (!flush_due()) return;
    // The counts go first, so that the sync covers them; their in-place write makes this
    // flush itself, its write-ahead record synced before the bytes it covers.
    write_product_counts();
    if (!flush_due()) return;
    s.last_flush = clock::seconds();
    if (s.db >= 0) fsync(s.db);
    if (s.db2 >= 0) fsync(s.db2);
    ++s.flushes;
}

std::uint64_t db_flush_count() { return the_state.flushes; }

// --- validation, creation, start-up ----------------------------------------------------------

namespace {

// check_db's verdict: sound, or not with the reason in buf.
bool sound_db()
{
    licdb_state& s = the_state;
    std::array<std::uint8_t, db_header::size> raw;
    if (!read_header(raw)) return false;
    db_header h = decode_record<db_header>(raw);
    if (h.version == 7 || h.version == 8) {
        if (!convert(h.version) || !read_header(raw)) return false;
        h = decode_record<db_header>(raw);
        if (h.version == db_version) {
            add_test_product();
            if (!read_header(raw)) return false;
            h = decode_record<db_header>(raw);
        }
    } else if (h.version != db_version) {
        if (!is_release_11()) {
            set_message("Wrong version in license database %s - expected %d found %d",
                        settings().licdb_name.c_str(), db_version, h.version);
            return false;
        }
        std::printf("? (tlyd) 1.1 license database being converted to 2.0 format ...\n");
        log_msg(server_vendor_name, "1.1 license database being converted to 2.0 format");
        if (!convert(1)) return false;
        std::printf("? (tlyd) conversion complete.\n");
        if (!read_header(raw)) return false;
        h = decode_record<db_header>(raw);
    }
    if (checksum_structure(raw.data(), raw.size()) != 0 || h.hdr_len != db_header::size) {
        set_message("License database header is corrupt");
        return false;
    }
    // Counts that do not fit the file are refused like a wrong sum: nothing may be
    // allocated or read on their word.
    if (h.file_sum != checksum_whole_file() ||
        !blocks_fit(s.db, body_start, h.num_vendors, prod_info_t::size)) {
        set_message("License database is corrupt");
        return false;
    }
    s.header = h;
    return true;
}

}  // namespace

void check_db(status_t& status) { status = sound_db() ? status_ok : ls_database_corrupt; }

void create_db()
{
    licdb_state& s = the_state;
    if (s.db >= 0) close(s.db);
    s.db = create_file(settings().licdb_name).release();
    if (s.db < 0) db_fatal("Could not create database: %s", settings().licdb_name.c_str());
    track_empty_db();
    // The opaque field is the id that license keys are locked to: random, so that no two
    // servers share it by being set up in the same second.
    std::random_device random;
    const std::uint32_t id = random();
    for (int i = 0; i < 4; ++i) s.header.opaque[i] = std::uint8_t(id >> (24 - 8 * i));
    uuid::gen(s.header.db_id);
    db_update_header(true);
    add_test_product();
}

void copy_bak(status_t& status)
{
    status = ls_bad_io;
    licdb_state& s = the_state;
    int open_errno;
    unique_fd bak = open_db_file(s.licdb_bak, O_RDONLY, open_errno);
    if (!bak.valid()) return;
    std::uint8_t header[db_header::size];
    if (read_at(bak.get(), 0, header, sizeof header) != sizeof header) return;
    status = status_ok;
    // A live file that is already the backup, byte for byte, has nothing to gain from it and
    // needs no copy of its own; were it kept, every failed start would keep one more.
    if (s.db >= 0 && same_contents(s.db, bak.get())) return;
    keep_aside(settings().licdb_name, "license database");
    if (s.db >= 0) close(s.db);
    s.db = -1;
    s.db = copy_to_file(bak.get(), settings().licdb_name).release();
    s.tracker = body_tracker{};
}

void init_db()
{
    licdb_state& s = the_state;
    const std::string& name = settings().licdb_name;
    s.licdb_new = derived_name(name, "new");
    s.licdb_bak = derived_name(name, "bak");
    s.licdb_tmp = derived_name(name, "tmp");
    s.licdb_wal = derived_name(name, "wal");

    refuse_irregular(
        {&name, &s.licdb_new, &s.licdb_bak, &s.licdb_tmp, &s.licdb_wal, &settings().curdb_name});

    int open_errno;
    s.db = open_db_file(name, O_RDWR, open_errno).release();
    if (s.db < 0 && open_errno == ENOENT) {
        // A commit stopped between its last two renames: ".new" is the database.
        rename(s.licdb_new.c_str(), name.c_str());
        s.db = open_db_file(name, O_RDWR, open_errno).release();
    } else if (s.db >= 0) {
        // A ".new" beside a live file is a commit that never happened; were it kept, a crash
        // during a later in-place write would bring it back as the database.
        unlink(s.licdb_new.c_str());
    }
    // An in-place write cut short by a crash is completed before the file is judged.
    open_write_log();
    bool had_header = false;
    if (s.db >= 0) {
        std::uint8_t header[db_header::size];
        had_header = read_at(s.db, 0, header, sizeof header) == sizeof header;
    }
    status_t st = status_ok;
    if (s.db < 0 || !had_header) copy_bak(st);
    const bool create = st != status_ok;  // no database and no backup to restore it from
    if (create) {
        // Making the new database commits through the backup's name, so a backup too short to
        // restore from is kept aside as well.
        keep_aside(name, "license database");
        keep_aside(s.licdb_bak, "license database backup");
    }
    init_db2(create);

    if (create) {
        create_db();
    } else {
        check_db(st);
        // Only a file that had a header is replaced by its backup: one restored from the
        // backup is not restored again.
        if (st != status_ok && had_header) {
            copy_bak(st);
            if (st == status_ok) check_db(st);
        }
        if (st != status_ok) db_fatal("%s", std::string(db_check_message()).c_str());
    }
    init_caches();
    if (!create) refresh_test_product();
    refresh_backup();
    init_vendor_keys();
    s.open = true;
}

void close_db()
{
    licdb_state& s = the_state;
    if (!s.open) return;
    if (!s.update_in_progress) {
        write_product_counts();
        db_update_header(false);
        close(s.db);
        s.db = -1;
    }
    if (s.db2 >= 0) close(s.db2);
    s.db2 = -1;
    close_write_log();
    s.open = false;
}

void licdb::reset()
{
    licdb_state& s = the_state;
    if (s.db >= 0) close(s.db);
    if (s.db2 >= 0) close(s.db2);
    close_write_log();
    s.db = s.db2 = -1;
    s.header = db_header{};
    s.open = s.update_in_progress = s.staging = false;
    s.staged.clear();
    s.writes_open = 0;
    s.last_flush = 0;
    s.flushes = 0;
    s.tracker = s.saved_tracker = body_tracker{};
    s.counts_due.clear();
    s.buf.fill(0);
    reset_caches();
    vendor_keys::reset();
}

}  // namespace tally
