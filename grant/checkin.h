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
#include "idl/ls.h"
#include "rpc/rpc_if.h"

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

// --- remote operations -------------------------------------------------------------------
//
// Each takes its operation's arguments as declared in idl/ls.h.

// client_time carries the check_value back.  new_interval 0 keeps the grant's interval.
void ls_Check(handle_t h, ls_Check_op::args& a);
void ls_Check10(handle_t h, ls_Check10_op::args& a);

// The explicit reclaim; also drops stale waiters from the head of the product's queue.
void ls_stale_lic_chk(handle_t h, ls_stale_lic_chk_op::args& a);

// Lists the grants of the product version into users[last + 1 ...] (the array grows as it is
// filled), skipping the first `cursor` grants of the product's list; stops past max_index,
// after cur_users_per_call records, or at cur_users_max elements.  cursor comes back as the
// place to go on from, 0 when the list is done; last as the index of the last element
// filled; total as the version's number of licenses.
void ls_Get_Cur_Users(handle_t h, ls_Get_Cur_Users_op::args& a);
// The release-1.0 form numbers the array from 1.
void ls_Get_Cur_Users10(handle_t h, ls_Get_Cur_Users10_op::args& a);

void ls_Log_Msg(handle_t h, ls_Log_Msg_op::args& a);
void ls_Log_Msg10(handle_t h, ls_Log_Msg10_op::args& a);

// The host name (found on the first call and kept), "SVR4" and the server's version text.
void ls_Get_Svr_Info(handle_t h, ls_Get_Svr_Info_op::args& a);

// Does nothing.
void ls_Clean(handle_t h, ls_Clean_op::args& a);

// Test hooks: where ls_Get_Svr_Info takes the host name from (null: get_my_hostname), and
// forgetting the name it found.
void svr_info__set_hostname_source(std::function<void(char*, std::size_t)> source);
void svr_info__reset();

}  // namespace tally
