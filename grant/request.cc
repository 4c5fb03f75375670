/*
 * Defines the client-clock check and the request_ident log helpers declared in request.h. The
 * check compares the client's stamp with tly_time_stamp and, on failure, logs a refusal under the
 * caller's ident; a filled ident is passed field by field to log_error or log_action.
 */
#include "grant/request.h"

#include <cmath>

#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {

bool client_time_ok(double client_time)
{
    const double now = tly_time_stamp();
    // Written so that NaN, which compares false with everything, fails.
    return std::fabs(client_time - now) <= max_time_disparity;
}

bool check_client_time(double client_time, const request_ident& who, status_t& status)
{
    if (client_time_ok(client_time)) return true;
    // The status is set before logging, so the refusal record carries ls_time_disparity.
    status = ls_time_disparity;
    log_refusal(who, status);
    return false;
}

void request_ident::set_unknown_identity()
{
    // All three texts point at the same "unknown" literal.
    user_name = client_info2 = client_info1 = unknown_identity;
}

void request_ident::set_entry_identity(const lic_entry_t& entry)
{
    user_name = entry.user_name;
    client_info2 = entry.client_info2;
    client_info1 = entry.client_info1;
    version = entry.version;
    nlics = entry.num_granted;
    // The texts and the uuid are borrowed from entry, which must outlive the ident's use.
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
