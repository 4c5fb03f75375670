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
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "grant/tables.h"
#include "rpc/rpc_if.h"

namespace tally {

// One grant as listed to clients (104 bytes on the wire, field by field).
struct cur_user_t {
    char user_name[32] = {};
    char client_info1[32] = {};
    char client_info2[32] = {};
    std::uint32_t grant_time = 0;
    std::int32_t num_granted = 0;
};
// A reply lists at most this many grants (it stays within 30719 bytes of records).
constexpr int cur_users_per_call = 296;
// Largest array a reply may carry: a varying array counts its elements in 16 bits.
constexpr std::int64_t cur_users_max = 0xFFFF;

// Reclaims the stale grants of the product version (in list order): each is logged as a
// time-out, its entry deleted, its tokens given back and its node freed.  Returns how many
// were reclaimed; a failing read, delete or release ends the reclaim with its status.
int stale_lic_chk(vnd_info_t& vendor, prod_grant_t& prod_grant, const char* version,
                  status_t& status);

// The text name of this host ("ip:name"), or "unknown" when no address family yields an
// address.
void get_my_hostname(char* buffer, std::size_t length);

// --- remote operations -------------------------------------------------------------------

// client_time carries the check_value back.  new_interval 0 keeps the grant's interval.
void ls_Check(handle_t h, const uuid_t& vendor, std::uint32_t product, const char* version,
              double& client_time, double trans_id, std::int32_t new_interval, status_t& status);
void ls_Check10(handle_t h, const uuid_t& vendor, std::uint32_t product, const char (&version)[9],
                double& client_time, double trans_id, std::int32_t new_interval, status_t& status);

// The explicit reclaim; also drops stale waiters from the head of the product's queue.
void ls_stale_lic_chk(handle_t h, const uuid_t& vendor, std::uint32_t product,
                      const char (&version)[9], status_t& status);

// Lists the grants of the product version into users[last + 1 ...] (the array grows as it is
// filled), skipping the first `cursor` grants of the product's list; stops past max_index,
// after cur_users_per_call records, or at cur_users_max elements.  cursor comes back as the
// place to go on from, 0 when the list is done; last as the index of the last element
// filled; total as the version's number of licenses.
void ls_Get_Cur_Users(handle_t h, const uuid_t& vendor, std::uint32_t product, const char* version,
                      std::vector<cur_user_t>& users, std::int32_t max_index, std::int32_t& last,
                      std::uint32_t& cursor, std::uint32_t& total, status_t& status);
// The release-1.0 form numbers the array from 1.
void ls_Get_Cur_Users10(handle_t h, const uuid_t& vendor, std::uint32_t product,
                        const char (&version)[9], std::vector<cur_user_t>& users,
                        std::int32_t max_index, std::int32_t& last, std::uint32_t& cursor,
                        std::uint32_t& total, status_t& status);

void ls_Log_Msg(handle_t h, const uuid_t& vendor, const char* message, status_t& status);
void ls_Log_Msg10(handle_t h, const uuid_t& vendor, const char* message, status_t& status);

// The host name (found on the first call and kept), "SVR4" and the server's version text.
void ls_Get_Svr_Info(handle_t h, char (&host_name)[32], char (&os_name)[32],
                     char (&version_text)[32], status_t& status);

// Does nothing.
void ls_Clean(handle_t h);

// Test hooks: where ls_Get_Svr_Info takes the host name from (null: get_my_hostname), and
// forgetting the name it found.
void svr_info__set_hostname_source(std::function<void(char*, std::size_t)> source);
void svr_info__reset();

}  // namespace tally
