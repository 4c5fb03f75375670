/*
 * Keeps one event-log file open and appends fixed-layout records to it. Each public writer checks
 * its suppression class, builds a body and hands it to append_record, which writes at the tracked
 * end and flushes through log_fsync at most once per flush interval. init_log must succeed first:
 * until then the descriptor is -1 and every record is dropped. All functions share one log_state
 * holding the descriptor, end offset, last flush second and syslog sink. cleanup_log copies the
 * later-stamped records into a ".new" file, renames it over the log and reopens it, taking the new
 * end from its size.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/faults.h"
#include "base/files.h"
#include "base/record_codec.h"
#include "base/settings.h"
#include "log/log_record.h"
#include "log_records/log_format.h"

namespace tally {

namespace {

constexpr char wrong_version[] = "Current log file has wrong version\n";

struct log_state {
    int log_file = -1;
    // Where the next record goes: the server is the log's only writer, so the end is known
    // without asking the file each time.
    std::uint64_t end = 0;
    std::int64_t last_flush = 0;  // clock second of the last flush, 0 before the first
    // Null sends alert text to syslog(3) directly.
    syslog_sink sink = nullptr;
};
log_state state;

void send_to_syslog(const char* text)
{
    if (state.sink)
        state.sink(LOG_ALERT, text);
    else
        syslog(LOG_ALERT, "%s", text);
}

// A set bit in the -n mask suppresses its class; class 0, given to unknown action codes, is never
// suppressed, since 0 & mask is 0.
bool suppressed(std::uint16_t stip_class) { return (settings().log_stip & stip_class) != 0; }

bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    int error;
    // Success only when every byte reached the file; a short write counts as failure.
    return write_full_at(fd, offset, data, size, error) == size;
}

// The length of the open log, from which records are appended.
bool find_end(int fd, std::uint64_t& end)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    end = std::uint64_t(st.st_size);
    return true;
}

// Appends one record.  A record written only in part would make every later one
// unreadable, so it is cut off again.
void append_record(std::uint16_t kind, const log_body& body)
{
    const int fd = state.log_file;
    // With no log open the record is dropped without a trace.
    if (fd < 0) return;
    const std::vector<std::uint8_t> record = log_record_bytes(kind, body);
    if (!write_all(fd, record.data(), record.size(), state.end)) {
        // Cutting the file back to state.end removes any partly written bytes; end is left as it
        // was, so the next record lands there.
        if (ftruncate(fd, off_t(state.end)) != 0) {
            // Write errors on the log are not reported; the next record goes where this one
            // should have gone, over whatever part of it was written.
        }
        return;
    }
    state.end += record.size();
    // The end advances only after a whole write, keeping it on a record boundary.
    log_fsync(fd);
}

license_fields license(const char* vendor_name, std::uint32_t prod_id, const char* prod_name,
                       const char* user_name, const char* client_info2, const char* client_info1,
                       const char* version, std::int32_t num_lics)
{
    // Null texts become empty and the record is stamped now; the fields take client_info1 before
    // client_info2, the reverse of the parameter order.
    return {text_or_empty(vendor_name),
            prod_id,
            text_or_empty(prod_name),
            tly_time_stamp(),
            text_or_empty(user_name),
            text_or_empty(client_info1),
            text_or_empty(client_info2),
            text_or_empty(version),
            num_lics};
}

uuid_t uuid_or_nil(const uuid_t* id) { return id ? *id : uuid::nil; }

std::uint16_t action_class(std::uint32_t action)
{
    // Codes outside 1 to 10 map to 0, which no -n letter suppresses, so such actions are always
    // written.
    switch (action) {
        case action_check:
            return stip_checkin;
        case action_queued:
        case action_wait_status:
        case action_wait_removed:
            return stip_wait;
        case action_grant:
        case action_release:
        case action_joined:
        case action_release_shared:
        case action_use_once:
        case action_compound:
            return stip_license;
        default:
            return 0;
    }
}

// The new log's first bytes: the format mark, on disk before anything is appended.
bool write_mark(int fd)
{
    std::uint8_t mark[log_mark_size];
    be_writer(mark).i32(0, log_format_mark);
    // The mark is flushed at once, ignoring the flush interval, so a log that exists on disk is
    // marked.
    return write_all(fd, mark, sizeof mark, 0) && fsync(fd) == 0;
}

// Opens the log read-write, making it when it is missing; invalid after printing the message.
// Nothing is written through a link or to anything but a regular file.
unique_fd open_or_create(const std::string& name)
{
    int error_number;
    unique_fd fd = open_regular_file(name, O_RDWR, data_file_mode, error_number);
    // Creation is tried only when the open failed for some reason other than not being a regular
    // file; O_EXCL makes it fail rather than open a file that appeared in between.
    if (!fd.valid() && error_number != not_a_regular_file)
        fd = open_regular_file(name, O_RDWR | O_CREAT | O_EXCL, data_file_mode, error_number);
    if (!fd.valid())
        error((error_number == not_a_regular_file ? not_regular_text(name)
                                                  : "Could not open or create log file: " + name)
                  .c_str(),
              0);
    return fd;
}

// Copies the records of `source` stamped after `cut_off` into `target` behind the mark.
// Records of a kind this server does not know carry no time stamp and are not kept.
status_t copy_records(int source, int target, time_stamp_t cut_off)
{
    log_reader reader(source, log_mark_size);
    std::uint64_t written = log_mark_size;
    log_record record;
    status_t status;
    while (reader.next(record, status)) {
        const auto stamp = log_time_stamp(record.fields);
        // Records without a stamp, or stamped at or before cut_off, are skipped: with cut_off 100,
        // a record stamped 100 is dropped and one stamped 101 is kept.
        if (!stamp || *stamp <= cut_off) continue;
        const std::vector<std::uint8_t> copy = log_record_bytes(record);
        if (!write_all(target, copy.data(), copy.size(), written)) return ls_bad_io;
        written += copy.size();
        log_fsync(target);
    }
    // The reader's own status is returned, so a log that cannot be read to its end fails the
    // rewrite.
    return status;
}

status_t rewrite_log(time_stamp_t cut_off)
{
    const std::string& name = settings().log_name;
    const std::string new_name = name + ".new";
    int error_number;
    unique_fd source = open_regular_file(name, O_RDONLY, 0, error_number);
    if (!source.valid()) return ls_bad_io;
    // A file without the format mark is refused before anything is written.
    if (!log_file_marked(source.get())) return ls_log_invalid;

    unique_fd target =
        open_regular_file(new_name, O_RDWR | O_CREAT | O_TRUNC, data_file_mode, error_number);
    if (!target.valid()) return ls_bad_io;
    status_t status =
        write_mark(target.get()) ? copy_records(source.get(), target.get(), cut_off) : ls_bad_io;
    // The new file is complete on disk before it takes the log's place, so that no crash
    // can leave a log shorter than the records kept.
    if (status == status_ok && fsync(target.get()) != 0) status = ls_bad_io;
    if (status == status_ok && close(target.release()) != 0) status = ls_bad_io;
    if (status == status_ok && rename(new_name.c_str(), name.c_str()) != 0) status = ls_bad_io;
    if (status != status_ok) {
        // The log was not yet renamed over, so removing the partial copy leaves the log exactly as
        // it was.
        unlink(new_name.c_str());
        return status;
    }

    // The server's descriptor still names the old file.
    if (state.log_file >= 0) close(state.log_file);
    // Until the reopen succeeds the descriptor stays -1, so writers drop their records, and a
    // failed reopen leaves no log open.
    state.log_file = -1;
    unique_fd reopened = open_regular_file(name, O_RDWR, 0, error_number);
    // The end is the new file's size, so appends follow the copied records.
    if (!reopened.valid() || !find_end(reopened.get(), state.end)) return ls_bad_io;
    state.log_file = reopened.release();
    return status_ok;
}

}  // namespace

void init_log(status_t& status)
{
    status = status_ok;
    // Calling again first flushes and closes the log already open.
    if (state.log_file >= 0) close_log();
    unique_fd fd = open_or_create(settings().log_name);
    std::uint64_t end = 0;
    if (!fd.valid() || !find_end(fd.get(), end)) {
        status = ls_bad_io;
        return;
    }
    // A new log gets its mark, and so does an empty one: its making was cut short before the
    // mark reached it.
    if (end == 0 && write_mark(fd.get())) end = log_mark_size;
    // This also catches a new file whose mark could not be written, since it is still unmarked.
    if (!log_file_marked(fd.get())) {
        send_to_syslog(wrong_version);
        status = ls_log_invalid;
        return;
    }
    // The state changes only after every check passes, so a failed init leaves no log open.
    state.log_file = fd.release();
    state.end = end;
    // The start record goes through the usual writer, so the s letter can suppress it.
    log_svr_start();
}

void close_log()
{
    if (state.log_file < 0) return;
    fsync(state.log_file);
    close(state.log_file);
    state.log_file = -1;
}

void log_fsync(int fd)
{
    const std::int64_t now = clock::seconds();
    // The first call always flushes, since last_flush starts at 0. With a 5-second interval and a
    // flush at second 100, a call at 105 is skipped (5 <= 5) and a call at 106 flushes.
    if (state.last_flush != 0 && now - state.last_flush <= settings().flush_interval) return;
    fsync(fd);
    // The second is recorded whatever fsync returned.
    state.last_flush = now;
}

void cleanup_log(time_stamp_t cut_off, status_t& status)
{
    status = status_ok;
    status_t result = status_ok;
    // A fault caught during the rewrite takes precedence over the status rewrite_log returned.
    const status_t fault_status = pfm::catch_faults([&] { result = rewrite_log(cut_off); });
    status = fault_status != status_ok ? fault_status : result;
}

void log_action(const char* vendor_name, std::uint32_t prod_id, const char* prod_name,
                const char* user_name, const char* client_info2, const char* client_info1,
                const char* version, std::int32_t num_lics, double trans_id,
                const char* client_text, const uuid_t* client_uuid, std::int32_t mask,
                std::uint32_t action)
{
    if (suppressed(action_class(action))) return;
    // Mask 0, use-once and compound write every identity field whole. Otherwise each field whose
    // bit is clear is replaced: mask 0x5 keeps the user name and client_info2, writes masked_text
    // for client_info1 and writes the nil UUID.
    const bool whole = mask == 0 || action == action_use_once || action == action_compound;
    auto kept = [&](std::int32_t bit, const char* text) {
        return (whole || (mask & bit) != 0) ? text : masked_text;
    };
    // A compound action is written as 10 + mask, summed in 64 bits before narrowing: mask 3 gives
    // code 13.
    action_body r{license(vendor_name, prod_id, prod_name, kept(mask_user_name, user_name),
                          kept(mask_client_info2, client_info2),
                          kept(mask_client_info1, client_info1), version, num_lics),
                  trans_id, text_or_empty(client_text),
                  action == action_compound ? std::uint32_t(std::int64_t(action) + mask) : action,
                  (whole || (mask & mask_client_uuid) != 0) ? uuid_or_nil(client_uuid) : uuid::nil};
    append_record(log_kind_action, r);
}

void log_error(const uuid_t* client_uuid, const char* vendor_name, std::uint32_t prod_id,
               const char* prod_name, const char* user_name, const char* client_info2,
               const char* client_info1, const char* version, std::int32_t num_lics,
               status_t client_status)
{
    if (suppressed(stip_error)) return;
    append_record(log_kind_error, error_body{license(vendor_name, prod_id, prod_name, user_name,
                                                     client_info2, client_info1, version, num_lics),
                                             client_status, uuid_or_nil(client_uuid)});
}

void log_lic_to(const char* vendor_name, std::uint32_t prod_id, const char* prod_name,
                const char* user_name, const char* client_info2, const char* client_info1,
                const char* version, std::int32_t num_lics, double trans_id,
                const uuid_t* client_uuid)
{
    if (suppressed(stip_timeout)) return;
    append_record(log_kind_lic_to,
                  lic_to_body{license(vendor_name, prod_id, prod_name, user_name, client_info2,
                                      client_info1, version, num_lics),
                              trans_id, uuid_or_nil(client_uuid)});
}

void log_db_change(const char* vendor_name, db_change_op op, const char* name)
{
    if (suppressed(stip_vendor)) return;
    // Product operations passed here write nothing, even when v is not set.
    switch (op) {
        case db_vendor_added:
            append_record(log_kind_vendor_added,
                          vendor_body{tly_time_stamp(), text_or_empty(name)});
            break;
        case db_vendor_deleted:
            append_record(log_kind_vendor_deleted,
                          vendor_body{tly_time_stamp(), text_or_empty(name)});
            break;
        case db_vendor_renamed:
            append_record(log_kind_vendor_renamed,
                          vendor_renamed_body{tly_time_stamp(), text_or_empty(vendor_name),
                                              text_or_empty(name)});
            break;
        default:
            break;  // not a vendor change
    }
}

void log_db_change(const char* vendor_name, db_change_op op, const char* prod_name,
                   const char* version, std::uint32_t prod_id, std::int32_t num_lics,
                   std::uint32_t start_date, std::uint32_t exp_date, std::uint32_t time_stamp,
                   std::uint32_t lic_type)
{
    if (suppressed(stip_product)) return;
    // Only add and delete are written here; the op is stored in the record to tell them apart.
    if (op != db_product_added && op != db_product_deleted) return;
    append_record(
        log_kind_product_changed,
        product_body{tly_time_stamp(), std::uint32_t(op), lic_type, text_or_empty(vendor_name),
                     text_or_empty(prod_name), text_or_empty(version), prod_id, num_lics,
                     start_date, exp_date, time_stamp});
}

// The first argument is ignored; the record names renamed_vendor_name instead.
void log_db_change(const char*, db_change_op op, const char* old_name, const char* new_name,
                   std::uint32_t prod_id, const char* renamed_vendor_name)
{
    if (suppressed(stip_product)) return;
    if (op != db_product_renamed) return;
    append_record(log_kind_product_renamed,
                  product_renamed_body{tly_time_stamp(), text_or_empty(renamed_vendor_name),
                                       text_or_empty(old_name), text_or_empty(new_name), prod_id});
}

void log_msg(const char* vendor_name, const char* text)
{
    if (suppressed(stip_message)) return;
    append_record(log_kind_message,
                  message_body{tly_time_stamp(), text_or_empty(vendor_name), text_or_empty(text)});
}

void log_fatal_error(const char* text)
{
    // The system log is sent the text first, so it still goes out when no log is open and
    // append_record drops the record.
    send_to_syslog(text_or_empty(text));
    append_record(log_kind_fatal, fatal_body{tly_time_stamp(), text_or_empty(text)});
}

void log_svr_start()
{
    if (suppressed(stip_server)) return;
    append_record(log_kind_svr_start, stamp_body{tly_time_stamp()});
}

void log_svr_crsh()
{
    if (suppressed(stip_server)) return;
    // Written with the server-stop kind, under the same s suppression as the start record.
    append_record(log_kind_svr_stop, stamp_body{tly_time_stamp()});
}

int log_descriptor() { return state.log_file; }

void log::set_syslog_sink(syslog_sink sink) { state.sink = sink; }

void log::reset()
{
    // Closes without a flush or a stop record, and resetting the whole state also drops the sink
    // and the last flush second.
    if (state.log_file >= 0) close(state.log_file);
    state = log_state{};
}

std::int64_t log_last_flush() { return state.last_flush; }

}  // namespace tally
