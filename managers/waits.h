// The wait queue's operations of the license interfaces, served by grant/wait_queue.h.
#pragma once

#include "idl/ls.h"
#include "rpc/interface.h"

namespace tally {

// Each takes its operation's arguments as declared in idl/ls.h.

// client_time carries the check_value back; on a grant wait_id becomes the grant's trans_id.
void ls_Wait_Status(handle_t h, ls_Wait_Status_op::args& a);
void ls_Wait_Status_11(handle_t h, ls_Wait_Status_11_op::args& a);
void ls_Wait_Stat(handle_t h, ls_Wait_Stat_op::args& a);

void ls_Wait_Remove(handle_t h, ls_Wait_Remove_op::args& a);
void ls_Wait_Remove10(handle_t h, ls_Wait_Remove10_op::args& a);

// No status result: a fault leaves the count 0.
void ls_get_wait_q_sz(handle_t h, ls_get_wait_q_sz_op::args& a);
void ls_get_wait_q_sz10(handle_t h, ls_get_wait_q_sz10_op::args& a);

// The request forms that queue (ls_Request_And_Wait_11, ls_Req_And_Wait) are served with the
// other request forms (managers/requests.h).

}  // namespace tally
