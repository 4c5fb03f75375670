// A license request as the granting services see it, the check of the client's clock, and the
// log records that name a request.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "licdb/records.h"

namespace tally {

// What a request asks for, passed whole from the manager that read it to the grant it ends
// in (or the queue entry it waits in).  Texts and UUIDs are borrowed from the caller.
struct license_request {
    std::uint32_t type;
    const uuid_t& vendor;
    std::uint32_t product;
    version_text version;
    std::int32_t nlics;
    const char* user_name;
    const char* client_info2;
    const char* client_info1;
    std::uint32_t check_interval;
    const char* client_text;
    const uuid_t& client_uuid;
    double client_time;
};

// --- the client's clock ---------------------------------------------------------------

// Client and server clocks may differ by at most 12 hours.
constexpr double max_time_disparity = 43200;
// Whether the client's clock (seconds of tly_time_stamp) is within max_time_disparity of
// the server's.  A clock that is not a number is not.
bool client_time_ok(double client_time);
struct request_ident;
// The same, logging a failure under `who` with "Time disparity too large".
bool check_client_time(double client_time, const request_ident& who, status_t& status);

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
