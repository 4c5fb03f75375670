// Status values: the one 32-bit result that every operation of the server and of its RPC
// runtime reports, and the texts that name them.
//
// Layout, from the top bit down: flag bit (31, not part of the identity), subsystem (30..24),
// module (23..16), code (15..0).  Zero is success; a value whose code part is zero names a
// whole module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tally {

using status_t = std::uint32_t;

constexpr status_t status_ok = 0;
// A read of the current-usage file that came up short, or an entry number without a segment.
constexpr status_t cur_read_failed = 1;

constexpr status_t make_status(unsigned subsystem, unsigned module, unsigned code)
{
    return (status_t(subsystem) << 24) | (status_t(module) << 16) | status_t(code);
}

// Upper 16 bits of every failure of the RPC runtime itself: callers tell a communication
// failure from an application error by comparing against it.
constexpr status_t rpc_module_mask = 0xFFFF0000;
constexpr status_t rpc_module = 0x1C010000;
constexpr bool is_rpc_failure(status_t st) { return (st & rpc_module_mask) == rpc_module; }

// --- tally/server: the license server's own results -------------------------------------
constexpr status_t ls_license_not_found = 0x1D010001;
constexpr status_t ls_tally_license_not_found = 0x1D010002;
constexpr status_t ls_version_not_found = 0x1D010007;
constexpr status_t ls_tally_version_not_found = 0x1D010008;
constexpr status_t ls_not_enough_licenses = 0x1D010009;
constexpr status_t ls_not_enough_tally_licenses = 0x1D01000A;
constexpr status_t ls_not_authorized = 0x1D01000B;
constexpr status_t ls_wait_entry_deleted = 0x1D01000C;
constexpr status_t ls_bad_io = 0x1D01000D;
constexpr status_t ls_others_waiting = 0x1D01000E;
constexpr status_t ls_no_licenses_available = 0x1D01000F;
constexpr status_t ls_no_tally_licenses_available = 0x1D010010;
constexpr status_t ls_still_waiting = 0x1D010011;
constexpr status_t ls_no_active_license = 0x1D010012;
constexpr status_t ls_no_longer_granted = 0x1D010013;
constexpr status_t ls_time_disparity = 0x1D010014;
constexpr status_t ls_vendor_id_not_in_db = 0x1D010015;
constexpr status_t ls_duplicate_vendor_id = 0x1D010016;
constexpr status_t ls_duplicate_product = 0x1D010017;
constexpr status_t ls_no_such_product = 0x1D010018;
constexpr status_t ls_vendor_has_products = 0x1D010019;
constexpr status_t ls_no_such_vendor = 0x1D01001B;
constexpr status_t ls_database_corrupt = 0x1D01001C;
constexpr status_t ls_product_name_changed = 0x1D01001D;
constexpr status_t ls_test_vendor_undeletable = 0x1D01001E;
constexpr status_t ls_fatal_error = 0x1D01001F;
constexpr status_t ls_server_not_found = 0x1D010021;
constexpr status_t ls_wrong_server_version = 0x1D010022;
constexpr status_t ls_log_invalid = 0x1D010023;
constexpr status_t ls_product_exists_other_name = 0x1D01002A;
// Signed license keys.
constexpr status_t ls_key_malformed = 0x1D010030;
constexpr status_t ls_key_signature_bad = 0x1D010031;
constexpr status_t ls_key_other_signer = 0x1D010032;
constexpr status_t ls_key_other_server = 0x1D010033;
constexpr status_t ls_key_expired = 0x1D010034;
constexpr status_t ls_key_dates_bad = 0x1D010035;
constexpr status_t ls_vendor_not_keyed = 0x1D010036;
constexpr status_t ls_vendor_keyed = 0x1D010037;
// Raised for an operation of an old interface version that is no longer served; it has no
// text of its own.
constexpr status_t ls_obsolete_operation = 0x1D01FFFF;

// --- tally/library: raised by the client library ----------------------------------------
constexpr status_t tlib_not_initialized = 0x1D020001;
constexpr status_t tlib_not_waiting = 0x1D020002;
constexpr status_t tlib_not_bound = 0x1D020003;
constexpr status_t tlib_no_matching_families = 0x1D020005;
constexpr status_t tlib_no_servers_for_vendor = 0x1D020006;
constexpr status_t tlib_bad_vendor_id = 0x1D020007;
constexpr status_t tlib_bad_parameter = 0x1D020008;
constexpr status_t tlib_bad_job_id = 0x1D020009;
constexpr status_t tlib_duplicate_vendor_id = 0x1D02000A;
constexpr status_t tlib_no_server_handle = 0x1D02000C;
// Not a failure: the grant was lost with its server and granted again by the one that now
// answers; the grant carries its new id.
constexpr status_t tlib_grant_moved = 0x1D02000D;
// The server granted tokens of a version whose license records are all outside their dates:
// the library gave them back at once.
constexpr status_t tlib_license_not_started = 0x1D02000E;
constexpr status_t tlib_license_expired = 0x1D02000F;

// --- kvr/RPC runtime ---------------------------------------------------------------------
constexpr status_t rpc_comm_failure = 0x1C010001;
constexpr status_t rpc_op_rng_error = 0x1C010002;
constexpr status_t rpc_unk_if = 0x1C010003;
constexpr status_t rpc_cant_create_sock = 0x1C010004;
constexpr status_t rpc_cant_bind_sock = 0x1C010005;
constexpr status_t rpc_wrong_boot_time = 0x1C010006;
constexpr status_t rpc_too_many_ifs = 0x1C010007;
constexpr status_t rpc_not_in_call = 0x1C010008;
constexpr status_t rpc_you_crashed = 0x1C010009;
constexpr status_t rpc_no_port = 0x1C01000A;
constexpr status_t rpc_proto_error = 0x1C01000B;
constexpr status_t rpc_too_many_sockets = 0x1C01000C;
constexpr status_t rpc_illegal_register = 0x1C01000D;
constexpr status_t rpc_cant_recv = 0x1C01000E;
constexpr status_t rpc_bad_pkt = 0x1C01000F;
constexpr status_t rpc_unbound_handle = 0x1C010010;
constexpr status_t rpc_addr_in_use = 0x1C010011;
constexpr status_t rpc_in_args_too_big = 0x1C010012;
constexpr status_t rpc_out_args_too_big = 0x1C010013;
constexpr status_t rpc_server_too_busy = 0x1C010014;
constexpr status_t rpc_string_too_long = 0x1C010015;
constexpr status_t rpc_too_many_objects = 0x1C010016;
constexpr status_t rpc_invalid_handle = 0x1C010017;
constexpr status_t rpc_not_authenticated = 0x1C010018;
constexpr status_t rpc_invalid_auth_type = 0x1C010019;
constexpr status_t rpc_cant_malloc = 0x1C01001A;
constexpr status_t rpc_cant_nmalloc = 0x1C01001B;
// Raised inside the runtime only, never answered as such: ends the receive loop quietly,
// and unwinds a manager whose caller gave the call up.
constexpr status_t rpc_listen_shutdown = 0x1C01FFFD;
constexpr status_t rpc_call_abandoned = 0x1C01FFFF;
// The "reject" status for a packet of another protocol version.
constexpr status_t rpc_unknown_version = 0x1C000008;
// Remote shutdown of a server that does not allow it.
constexpr status_t rrpc_shutdown_refused = 0x1C040001;

// --- kvr/KVA: faults raised by stubs and carried in fault packets -----------------------
constexpr status_t kva_zero_divide = 0x1C000001;
constexpr status_t kva_address_error = 0x1C000002;
constexpr status_t kva_fp_zero_divide = 0x1C000003;
constexpr status_t kva_fp_underflow = 0x1C000004;
constexpr status_t kva_fp_overflow = 0x1C000005;
constexpr status_t kva_invalid_tag = 0x1C000006;
constexpr status_t kva_invalid_bound = 0x1C000007;

// --- kvr/locating broker -----------------------------------------------------------------
constexpr status_t lb_database_invalid = 0x1C020001;
constexpr status_t lb_database_busy = 0x1C020002;
constexpr status_t lb_not_registered = 0x1C020003;
constexpr status_t lb_update_failed = 0x1C020004;
constexpr status_t lb_cant_access = 0x1C020005;
constexpr status_t lb_server_unavailable = 0x1C020006;
constexpr status_t lb_bad_entry = 0x1C020007;

// --- kvr, module 3 ------------------------------------------------------------------------
// A module of neighbouring software that shares the numbering; the table has no texts for it
// (they format as "status 1c0300xx (kvr)").  A location broker may answer a withdrawal with
// these two codes; terminate_server ignores them, as it ignores lb_not_registered.
constexpr status_t kvr_withdrawal_ignored_17 = 0x1C030011;
constexpr status_t kvr_withdrawal_ignored_20 = 0x1C030014;

// --- kvr/Location Broker Cache Manager ---------------------------------------------------
constexpr status_t lbcm_entry_not_found = 0x1C090001;
constexpr status_t lbcm_invalid_handle = 0x1C090002;
constexpr status_t lbcm_cache_full = 0x1C090003;
constexpr status_t lbcm_no_servers = 0x1C090004;
constexpr status_t lbcm_latency_not_expired = 0x1C090005;
constexpr status_t lbcm_no_families = 0x1C090006;
constexpr status_t lbcm_cant_open = 0x1C090007;
constexpr status_t lbcm_cant_map = 0x1C090008;
constexpr status_t lbcm_cant_allocate = 0x1C090009;
constexpr status_t lbcm_id_mismatch = 0x1C09000A;

// --- socket manager/address manipulation -------------------------------------------------
constexpr status_t socket_buff_too_large = 0x10020001;
constexpr status_t socket_buff_too_small = 0x10020002;
constexpr status_t socket_bad_numeric_name = 0x10020003;
constexpr status_t socket_cant_find_name = 0x10020004;
constexpr status_t socket_cant_cvrt_addr_to_name = 0x10020005;
constexpr status_t socket_cant_get_local_name = 0x10020006;
constexpr status_t socket_cant_create_socket = 0x10020007;
constexpr status_t socket_cant_get_if_config = 0x10020008;
constexpr status_t socket_internal_error = 0x10020009;
constexpr status_t socket_family_not_valid = 0x1002000A;
constexpr status_t socket_invalid_name_format = 0x1002000B;

// --- process manager/process fault manager -----------------------------------------------
constexpr status_t pfm_bad_rls_order = 0x03040001;
constexpr status_t pfm_invalid_cleanup_rec = 0x03040002;
constexpr status_t pfm_cleanup_set = 0x03040003;
constexpr status_t pfm_cleanup_set_signalled = 0x03040004;
constexpr status_t pfm_no_space = 0x03040005;
constexpr status_t pfm_cleanup_not_found = 0x03040006;
constexpr status_t pfm_no_fault_handler = 0x03040007;
constexpr status_t pfm_fh_wrong_level = 0x03040008;
constexpr status_t pfm_stranded_cleanup = 0x0304000A;
constexpr status_t pfm_invalid_stack_frame = 0x0304000B;

// --- OS/fault handler: the faults made from signals ---------------------------------------
constexpr status_t fault_odd_address = 0x00120001;
constexpr status_t fault_illegal_instruction = 0x00120002;
constexpr status_t fault_arithmetic_overflow = 0x00120005;
constexpr status_t fault_invalid_svc = 0x00120007;
constexpr status_t fault_quit = 0x00120010;
constexpr status_t fault_stop = 0x00120018;
constexpr status_t fault_interrupt = 0x0012001F;
constexpr status_t fault_fp_exception = 0x00120041;

namespace errors {
// Fills the three buffers with the subsystem, module and code texts of `status` (each empty
// when there is none).  Clears bit 31 of the caller's variable in place.
void c_get_text(status_t& status, char* subsystem_text, std::size_t subsystem_size,
                char* module_text, std::size_t module_size, char* code_text, std::size_t code_size);

// Formats one line for `status` into `buffer` (cut to buffer_size - 1 and terminated).
char* c_text(const status_t& status, char* buffer, std::size_t buffer_size);

// Looks the three texts up into one static area, overwritten by the next call.
void find_text(status_t status, const char** subsystem_text, std::uint16_t* subsystem_length,
               const char** module_text, std::uint16_t* module_length, const char** code_text,
               std::uint16_t* code_length);
}  // namespace errors

// The code's own text alone ("No such vendor"), empty when the table has none.
std::string status_code_text(status_t status);

// Prints prefix and the status text on standard output and flushes it.
void status_print(const char* prefix, status_t status);

// The server's message line: "?(tallyd) message" and, when status is not 0, its text.
void error(const char* message, status_t status);

}  // namespace tally
