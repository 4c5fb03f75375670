// The server's own answers to administrators: its license totals and the check of its user
// file.  Open to everyone.
#pragma once

#include "idl/ls_cmds.h"
#include "rpc/interface.h"

namespace tally {

// The concurrent-use license totals of the database (admin/server_info.h).  The status is
// that of the last read.
void ls_get_tly_info(handle_t h, ls_get_tly_info_op::args& a);
// The user file checked as the server reads it: 255, or 0 and the first error.
void ls_parse_user_file(handle_t h, ls_parse_user_file_op::args& a);
void ls_parse_user_file_10(handle_t h, ls_parse_user_file_10_op::args& a);

}  // namespace tally
