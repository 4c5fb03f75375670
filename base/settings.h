// Process-wide settings of the server: set once at start-up from the command line (or from
// the test that drives a module), read by every module that traces, logs, flushes or opens
// one of the server's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally {

// Classes of log records that -n suppresses, one bit per letter of log_stip_letters.
enum log_stip_bits : std::uint16_t {
    stip_license = 0x0001,  // l: grants, releases and other per-license events
    stip_checkin = 0x0002,  // c: check-in
    stip_wait = 0x0004,     // w: wait-queue events
    stip_vendor = 0x0008,   // v: vendor add, delete, rename
    stip_product = 0x0010,  // p: product add, delete, rename
    stip_error = 0x0020,    // e: error records
    stip_timeout = 0x0040,  // t: license time-outs
    stip_message = 0x0080,  // m: client messages
    stip_server = 0x0100,   // s: server start and crash
};
inline constexpr char log_stip_letters[] = "lcwvpetms";

inline constexpr char tally_version[] = "2.0.1 (KT1.3.2) SOLARIS";

struct server_settings {
    bool verbose = false;              // -v: trace lines on standard output
    bool performance = false;          // -p: timed license operations print their elapsed seconds
    bool override = false;             // -o: accepted and kept
    std::uint16_t log_stip = 0;        // -n: log record classes not written
    std::int32_t flush_interval = 30;  // -f: least seconds between two forced flushes
    // -r: seconds between two checks that the brokers still list the server (it registers
    // again when they lost it).
    std::uint32_t register_check = 20;

    // The server's files; tests point them into a temporary directory.
    std::string licdb_name = "/var/tally/lic_db";
    std::string licdb_name_11 = "/var/tally/lic_db_1.1";
    std::string curdb_name = "/var/tally/cur_db";
    std::string uf_name = "/var/tally/user_file";
    std::string log_name = "/var/tally/log_file";
};

// A word of decimal digits alone (no sign, no blanks) whose value is at most max, as the
// options of the daemons take numbers; none otherwise.
std::optional<std::uint32_t> whole_number(std::string_view word, std::uint32_t max);

// The one instance of the process.
server_settings& settings();

// Back to the defaults above (for tests).
void reset_settings();

// "entering: name()" when verbose: the trace line of storage and table routines.
void trace_entering(const char* name);

// "**** entering: name() ****" when verbose: the trace line of remote operations.
void trace_remote_entering(const char* name);

}  // namespace tally
