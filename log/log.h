// The event log: an append-only file (settings().log_name) of fixed-layout records, one for
// every license action, error returned to a client, license reclaimed for want of check-in,
// database change, message, fatal error, and server start and stop.  Record layouts are in
// log_records/ (log_format.h, log_body.h), their codec and reader in log_record.h.
//
// Vendor names.  The log sits below the license database and cannot look a vendor up, so
// every writer whose record carries the vendor's name takes that name from its caller (who
// holds the vendor cache) where it would otherwise take the vendor's id.  All other
// arguments keep their usual order.  A null text is written as an empty one, a null client
// UUID as the nil UUID.
//
// Writing.  A writer whose class the -n letters suppress (settings().log_stip) writes
// nothing; so does every writer while no log is open.  Otherwise it appends the whole record
// in one write at the log's end, which the log keeps (it is the file's only writer), and then
// flushes through log_fsync.  Write errors are not reported: a record that cannot be written
// whole is cut off again, so the file stays readable.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "timeutil/timeutil.h"

namespace tally {

// Opens the log, creating it with its format mark when it does not exist (or is empty), and
// appends a server-start record.  "Bad I/O" when the file cannot be opened or created (a
// message through error()); "Tally log file contains invalid data" when it is not a log of
// this format (the system-log line "Current log file has wrong version").
void init_log(status_t& status);

// Flushes and closes the log.
void close_log();

// fsync(fd) when more than settings().flush_interval seconds have passed since the last
// flush of the log, or there was none.
void log_fsync(int fd);

// Rewrites the log keeping only the records stamped after `cut_off`, and reopens it.
// Status "Bad I/O" when the new file cannot be made, written or reopened; "Tally log file
// contains invalid data" when the log cannot be read to its end.  Up to the reopen, a
// failure leaves the log exactly as it was.
void cleanup_log(time_stamp_t cut_off, status_t& status);

// Masking of log_action: 0 writes the identity fields as supplied, otherwise each clear bit
// writes its field as "****" (the UUID as nil).  Codes 9 and 10 always write them whole.
constexpr std::int32_t mask_user_name = 0x1;
constexpr std::int32_t mask_client_info1 = 0x2;
constexpr std::int32_t mask_client_info2 = 0x4;
constexpr std::int32_t mask_client_uuid = 0x8;

// Action codes; a compound request is written as compound + mask.
enum log_action_code : std::uint32_t {
    action_grant = 1,
    action_release = 2,
    action_check = 3,
    action_queued = 4,
    action_wait_status = 5,
    action_wait_removed = 6,
    action_joined = 7,
    action_release_shared = 8,
    action_use_once = 9,
    action_compound = 10,
};

// A license action (kind 2).  Suppressed by l (codes 1, 2, 7 to 10), c (3) or w (4 to 6).
void log_action(const char* vendor_name, std::uint32_t prod_id, const char* prod_name,
                const char* user_name, const char* client_info2, const char* client_info1,
                const char* version, std::int32_t num_lics, double trans_id,
                const char* client_text, const uuid_t* client_uuid, std::int32_t mask,
                std::uint32_t action);

// A failure returned to a client (kind 1), with the status it got.  Suppressed by e.
void log_error(const uuid_t* client_uuid, const char* vendor_name, std::uint32_t prod_id,
               const char* prod_name, const char* user_name, const char* client_info2,
               const char* client_info1, const char* version, std::int32_t num_lics,
               status_t client_status);

// A grant reclaimed for want of check-in (kind 3).  Suppressed by t.
void log_lic_to(const char* vendor_name, std::uint32_t prod_id, const char* prod_name,
                const char* user_name, const char* client_info2, const char* client_info1,
                const char* version, std::int32_t num_lics, double trans_id,
                const uuid_t* client_uuid);

// Database changes; 1 to 3 are suppressed by v, 4 to 6 by p.
enum db_change_op : int {
    db_vendor_added = 1,     // kind 8
    db_vendor_deleted = 2,   // kind 9
    db_vendor_renamed = 3,   // kind 10
    db_product_added = 4,    // kind 14
    db_product_deleted = 5,  // kind 14
    db_product_renamed = 6,  // kind 13
};

// Operations 1 to 3.  `name`: the vendor's name (1, 2), or its old name (3: the record's
// `vendor_name`, the name the vendor cache holds once renamed, is the new one).
void log_db_change(const char* vendor_name, db_change_op op, const char* name);

// Operations 4 and 5: the product record's fields; `vendor_name` as the cache holds it.
void log_db_change(const char* vendor_name, db_change_op op, const char* prod_name,
                   const char* version, std::uint32_t prod_id, std::int32_t num_lics,
                   std::uint32_t start_date, std::uint32_t exp_date, std::uint32_t time_stamp,
                   std::uint32_t lic_type);

// Operation 6: the vendor name written is `renamed_vendor_name`, as the caller passes it.
void log_db_change(const char* vendor_name, db_change_op op, const char* old_name,
                   const char* new_name, std::uint32_t prod_id, const char* renamed_vendor_name);

// A message under a vendor name (kind 6).  Suppressed by m.
void log_msg(const char* vendor_name, const char* text);

// Sends the text to the system log at alert priority, then appends a fatal-error record
// (kind 7, never suppressed).
void log_fatal_error(const char* text);

// Server start (kind 5) and stop (kind 4).  Suppressed by s.
void log_svr_start();
void log_svr_crsh();

// The descriptor of the open log, or -1; the log report reads records through it
// (read_log_record) while writers append.
int log_descriptor();

// Test hooks.  The system log is reached through a sink that tests replace to capture what
// would be sent (null: back to syslog(3)).  log::reset closes the log without a record and
// forgets the last flush.  log_last_flush is the clock second of the last flush, 0 for none.
using syslog_sink = void (*)(int priority, const char* text);
namespace log {
void set_syslog_sink(syslog_sink sink);
void reset();
}  // namespace log

std::int64_t log_last_flush();

}  // namespace tally
