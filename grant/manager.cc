/*
 * Holds the out-of-line pieces every license manager shares: turning a fixed-width ls10 version
 * field into a key, timing an operation when performance is on, the fatal out-of-memory path, the
 * client-clock check, the reply values and the log records of a request. A request_ident is filled
 * first, by set_unknown_identity or set_entry_identity plus its own fields, and log_refusal and
 * log_act then hand its fields to the log.
 */
#include "grant/manager.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "log/log.h"

namespace tally {

version_text ls10_version(const char (&version)[9])
{
    version_text v{};
    // strnlen stops at the ninth byte when there is no terminator, so an unterminated field copies
    // all 9 bytes; "1.0" copies 3, and the rest of v stays zero from the value-initialization
    // above.
    std::memcpy(v.data(), version, strnlen(version, sizeof version));
    return v;
}

// The clock is read only when performance is on; otherwise start_ is 0 and is never used.
perf_timer::perf_timer() : start_(settings().performance ? get_trans_id() : 0) {}

perf_timer::~perf_timer()
{
    if (settings().performance) std::printf("   %f\n", get_trans_id() - start_);
}

void grant_out_of_memory()
{
    log_fatal_error("malloc() ran out of memory");
    // The record is written before the signal, so it exists whatever the handler does next.
    pfm__signal(ls_fatal_error);
}

bool client_time_ok(double client_time)
{
    // Example: 43000 seconds apart passes, 43201 is refused, and exactly 43200 still passes.
    const double now = tly_time_stamp();
    // Written so that NaN, which compares false with everything, fails.
    return std::fabs(client_time - now) <= max_time_disparity;
}

bool check_client_time(double client_time, const request_ident& who, status_t& status)
{
    if (client_time_ok(client_time)) return true;
    status = ls_time_disparity;
    log_refusal(who, status);
    return false;
}

double reply_check_value() { return tly_time_stamp(); }

std::uint32_t reply_date_info() { return tly_date_stamp(); }

void request_ident::set_unknown_identity()
{
    user_name = client_info2 = client_info1 = unknown_identity;
}

void request_ident::set_entry_identity(const lic_entry_t& entry)
{
    user_name = entry.user_name;
    client_info2 = entry.client_info2;
    client_info1 = entry.client_info1;
    version = entry.version;
    nlics = entry.num_granted;
    // Every pointer borrows from entry, so the ident is good only while the entry stays in place.
    client_uuid = &entry.client_uuid;
}

void log_refusal(const request_ident& who, status_t status)
{
    log_error(who.client_uuid, who.vendor_name, who.prod_id, who.prod_name, who.user_name,
              who.client_info2, who.client_info1, who.version, who.nlics, status);
}

void log_act(const request_ident& who, double trans_id, std::int32_t mask, std::uint32_t action)
{
    log_action(who.vendor_name, who.prod_id, who.prod_name, who.user_name, who.client_info2,
               who.client_info1, who.version, who.nlics, trans_id, who.client_text, who.client_uuid,
               mask, action);
}

}  // namespace tally
