// What every license manager shares: running under a cleanup handler of its own with the
// trace and timing lines and the closing flush, the check of the client's clock, the values
// that travel back with every reply, and the log records that name a request.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/settings.h"
#include "base/status.h"
#include "base/u_pfm.h"
#include "base/uuid.h"
#include "licdb/licdb.h"
#include "licdb/records.h"
#include "timeutil/timeutil.h"

namespace tally {

// Prints the elapsed seconds ("   %f") when the scope ends, if performance is on.
class perf_timer {
public:
    perf_timer();
    ~perf_timer();
    perf_timer(const perf_timer&) = delete;
    perf_timer& operator=(const perf_timer&) = delete;

private:
    double start_;
};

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
    const status_t fault_status = pfm__catch([&] {
        try {
            body();
        } catch (const std::bad_alloc&) {
            grant_out_of_memory();
        }
        db_fsync();
    });
    if (fault_status != status_ok) status = fault_status;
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

// --- the client's clock ---------------------------------------------------------------

// Client and server clocks may differ by at most 12 hours.
constexpr double max_time_disparity = 43200;
// Whether the client's clock (seconds of tly_time_stamp) is within max_time_disparity of
// the server's.  A clock that is not a number is not.
bool client_time_ok(double client_time);
struct request_ident;
// The same, logging a failure under `who` with "Time disparity too large".
bool check_client_time(double client_time, const request_ident& who, status_t& status);

// --- what every reply carries ------------------------------------------------------------

// check_value: the server's clock when the reply is made, in the seconds of tly_time_stamp,
// so that a client can see how far its own clock is from the server's.  What a client sends
// in is never interpreted.  Older forms that carry it as a 64-bit integer carry these 8 bytes.
double reply_check_value();
// date_info: the server's day number (tly_date_stamp) when the reply is made.
std::uint32_t reply_date_info();

// --- log records of a request --------------------------------------------------------------

// Product name in log records until the product is found.
inline constexpr char no_product_name[] = "   ";
// Identity texts of a request that names none (a release, check-in or poll that fails).
inline constexpr char unknown_identity[] = "unknown";

// Who asked for what, as the log records name it.  Texts are borrowed, except the product
// name, which is copied because record arrays move.
struct request_ident {
    const char* vendor_name = "";
    std::uint32_t prod_id = 0;
    char prod_name[32] = "   ";
    const char* user_name = "";
    const char* client_info2 = "";
    const char* client_info1 = "";
    const char* version = "";
    std::int32_t nlics = 0;
    const char* client_text = "";
    const uuid_t* client_uuid = nullptr;

    void set_prod_name(const char* name) { set_text(prod_name, name); }
    // A request that names no user: identity texts "unknown".
    void set_unknown_identity();
    // The identity a license entry holds (as stored, masked), its version and its tokens.
    void set_entry_identity(const lic_entry_t& entry);
};

// An error record: the request was refused with status.
void log_refusal(const request_ident& who, status_t status);
// An action record about the request; log_action masks the identity by mask.
void log_act(const request_ident& who, double trans_id, std::int32_t mask, std::uint32_t action);

}  // namespace tally
