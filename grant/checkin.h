// Check-in, stale grants and current users.
//
// A client that holds a grant checks in at least once per its check-in interval.  The server
// runs no timer for this: a grant whose last check-in is older than its interval is stale
// (grant_stale), and stale grants of a version are reclaimed (tokens returned, entry deleted,
// a time-out record logged) whenever a request or a waiter finds no free tokens, when a
// shared grant that fits is overdue, or when a client asks for it.  A reclaimed client's next
// check-in gets "License is no longer granted to this user".
//
// This module also answers the reporting calls: the current users of a product version, the
// server's identity, and client messages for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "grant/tables.h"
#include "idl/ls.h"

namespace tally {

// A reply lists at most this many grants (it stays within 30719 bytes of records).
constexpr int cur_users_per_call = 296;

// Reclaims the stale grants of the product version (in list order): each is logged as a
// time-out, its entry deleted, its tokens given back and its node freed.  Returns how many
// were reclaimed; a failing read, delete or release ends the reclaim with its status.
std::size_t stale_lic_chk(vnd_info_t& vendor, prod_grant_t& prod_grant, const char* version,
                          status_t& status);

// The text name of this host ("ip:name"), or "unknown" when no address family yields an
// address.
void get_my_hostname(char* buffer, std::size_t length);

// --- the services of the check-in and reporting operations ----------------------------------

// A check-in of the grant trans_id names; new_interval 0 keeps the grant's interval.
void check_in(const uuid_t& vendor, std::uint32_t product, const char* version, double client_time,
              double trans_id, std::int32_t new_interval, status_t& status);

// The explicit reclaim of the version's stale grants; also drops stale waiters from the head
// of the product's queue.
void explicit_reclaim(const uuid_t& vendor, std::uint32_t product, const char* version,
                      status_t& status);

// Lists the grants of the product version into users[last + 1 ...] (the array grows as it is
// filled), skipping the first `cursor` grants of the product's list; stops past max_index,
// after cur_users_per_call records, or at cur_users_max elements.  cursor comes back as the
// place to go on from, 0 when the list is done; last as the index of the last element
// filled; total as the version's number of licenses.
void list_cur_users(const uuid_t& vendor, std::uint32_t product, const char* version,
                    std::vector<cur_user_t>& users, std::int32_t max_index, std::int32_t& last,
                    std::uint32_t& cursor, std::uint32_t& total, status_t& status);

// A client's message, written to the log under its vendor's name.
void log_client_message(const uuid_t& vendor, const char* message, status_t& status);

// The server's identity: its host name (found on the first call and kept, at most 31
// characters) and its system's name.
const std::string& server_host_name();
inline constexpr char svr_os_name[] = "SVR4";

namespace svr_info {
// Test hooks: where server_host_name takes the host name from (null: get_my_hostname), and
// forgetting the name it found.
void set_hostname_source(std::function<void(char*, std::size_t)> source);
void reset();
}  // namespace svr_info

}  // namespace tally
