// The check-in and reporting operations of the license interfaces, served by grant/checkin.h.
#pragma once

#include "idl/ls.h"
#include "rpc/interface.h"

namespace tally {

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

}  // namespace tally
