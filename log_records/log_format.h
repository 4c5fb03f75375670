// The log file's layout: a 4-byte format mark, then records of a 4-byte prefix (kind,
// body length) and a fixed body per kind.  Every integer is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tally {

constexpr std::int32_t log_format_mark = -1005;
constexpr std::size_t log_mark_size = 4;
constexpr std::size_t log_prefix_size = 4;

// The largest body a record may have: the report treats a length that is not positive as
// a signed 16-bit number as damage, so nothing longer is ever written.
constexpr std::size_t log_max_body = 0x7FFF;

enum log_kind : std::uint16_t {
    log_kind_error = 1,
    log_kind_action = 2,
    log_kind_lic_to = 3,  // license time-out
    log_kind_svr_stop = 4,
    log_kind_svr_start = 5,
    log_kind_message = 6,
    log_kind_fatal = 7,
    log_kind_vendor_added = 8,
    log_kind_vendor_deleted = 9,
    log_kind_vendor_renamed = 10,
    log_kind_reserved_11 = 11,  // never written; read like a product change
    log_kind_reserved_12 = 12,
    log_kind_product_renamed = 13,
    log_kind_product_changed = 14,  // added or deleted
};

// Body lengths of the fixed kinds; messages and fatal errors run to the end of their body.
constexpr std::size_t log_error_size = 204;
constexpr std::size_t log_action_size = 248;
constexpr std::size_t log_lic_to_size = 208;
constexpr std::size_t log_stamp_size = 4;  // server start and stop
constexpr std::size_t log_vendor_size = 44;
constexpr std::size_t log_vendor_renamed_size = 76;
constexpr std::size_t log_product_renamed_size = 112;
constexpr std::size_t log_product_size = 108;
constexpr std::size_t log_message_head = 6;  // time stamp, vendor-name length
constexpr std::size_t log_fatal_head = 4;    // time stamp

// Common part of the error, action and time-out bodies.
namespace lic_off {
constexpr std::size_t vendor_name = 0;  // 32
constexpr std::size_t prod_id = 32;
constexpr std::size_t prod_name = 36;  // 32
constexpr std::size_t time_stamp = 68;
constexpr std::size_t user_name = 72;      // 32
constexpr std::size_t client_info1 = 104;  // 32
constexpr std::size_t client_info2 = 136;  // 32
constexpr std::size_t version = 168;       // 12
constexpr std::size_t num_lics = 180;
constexpr std::size_t end = 184;
// error
constexpr std::size_t error_status = 184;
constexpr std::size_t error_client = 188;
// time-out
constexpr std::size_t lic_to_trans_id = 184;
constexpr std::size_t lic_to_client = 192;
// action
constexpr std::size_t action_trans_id = 184;
constexpr std::size_t action_text = 192;  // 32
constexpr std::size_t action_code = 224;
constexpr std::size_t action_client = 228;
constexpr std::size_t action_reserved = 244;  // written as zero
}  // namespace lic_off

// Database-change bodies (kinds 8 to 14).
namespace db_off {
constexpr std::size_t unspecified = 4;  // 8 bytes of kinds 8, 9, 10 and 13, written as zero
constexpr std::size_t unspecified_size = 8;
constexpr std::size_t vendor_name = 12;         // 32, all database-change kinds
constexpr std::size_t passed_vendor_name = 44;  // a rename passes the old name
constexpr std::size_t old_prod_name = 44;
constexpr std::size_t new_prod_name = 76;
constexpr std::size_t renamed_prod_id = 108;
constexpr std::size_t operation = 4;
constexpr std::size_t lic_type = 8;
constexpr std::size_t prod_name = 44;
constexpr std::size_t version = 76;
constexpr std::size_t prod_id = 88;
constexpr std::size_t num_lics = 92;
constexpr std::size_t start_date = 96;
constexpr std::size_t exp_date = 100;
constexpr std::size_t prod_time_stamp = 104;
}  // namespace db_off

// Widths of the string fields.
constexpr std::size_t log_name_width = 32;
constexpr std::size_t log_version_width = 12;

}  // namespace tally
