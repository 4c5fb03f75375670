// What every manager shares: running under a cleanup handler of its own with the trace and
// timing lines and the closing flush, the administration calls' check of their caller, the
// forms of versions and ids on the wire, and the values that travel back with every reply.
#pragma once

#include <bit>
#include <cstdint>
#include <new>

#include "admin/protection.h"
#include "base/faults.h"
#include "base/settings.h"
#include "base/status.h"
#include "licdb/licdb.h"
#include "licdb/records.h"
#include "rpc/interface.h"
#include "timeutil/timeutil.h"

namespace tally {

// Writes "malloc() ran out of memory" as a fatal error and raises ls_fatal_error.
[[noreturn]] void grant_out_of_memory();

// Runs one remote operation: "**** entering: name() ****" when verbose, the body under a
// cleanup handler of its own, db_fsync after it, and the elapsed seconds when performance is
// on.  A fault ends the body and its status becomes the operation's; so does running out of
// memory (ls_fatal_error).  The server serves on either way.
template <class Body>
void run_manager(const char* name, status_t& status, Body&& body)
{
    status = status_ok;
    trace_remote_entering(name);
    perf_timer timer;
    const status_t fault_status = pfm::catch_faults([&] {
        try {
            body();
        } catch (const std::bad_alloc&) {
            grant_out_of_memory();
        }
        db_fsync();
    });
    if (fault_status != status_ok) status = fault_status;
}

// A protected change: run as above once the caller is known to be allowed.
template <class Body>
void run_change(handle_t h, const char* name, status_t& status, Body&& body)
{
    status = status_ok;
    if (!admin_caller_allowed(h, name, status)) return;
    run_manager(name, status, body);
}

// --- arguments -----------------------------------------------------------------------------

// The version field of an ls10 operation (9 characters, not necessarily terminated).
version_text ls10_version(const char (&version)[9]);
// The version a form carries, as a key: ls forms carry 12 characters, ls10 forms 9.  Forms
// that differ only in that width are served by one template.
inline version_text form_version(const char (&version)[12]) { return version_key(version); }
inline version_text form_version(const char (&version)[9]) { return ls10_version(version); }

// Ids that travel as 64-bit integers carry the 8 bytes of the double.
constexpr std::uint64_t id_to_wire(double id) { return std::bit_cast<std::uint64_t>(id); }
constexpr double id_from_wire(std::uint64_t id) { return std::bit_cast<double>(id); }

// --- what every reply carries ------------------------------------------------------------

// check_value: the server's clock when the reply is made, in the seconds of tly_time_stamp,
// so that a client can see how far its own clock is from the server's.  What a client sends
// in is never interpreted.  Older forms that carry it as a 64-bit integer carry these 8 bytes.
double reply_check_value();
// date_info: the server's day number (tly_date_stamp) when the reply is made.
std::uint32_t reply_date_info();

}  // namespace tally
