// The request operations of the license interfaces: each form's arguments read into a
// license_request for the granting services (grant/grant.h), and their answers written back
// in the form's own widths.
#pragma once

#include "idl/ls.h"
#include "rpc/interface.h"

namespace tally {

// Each takes its operation's arguments as declared in idl/ls.h.  The older forms build the
// arguments of the newer operation they are served as, call its manager and answer with
// what it answered.

void ls_Request_License(handle_t h, ls_Request_License_op::args& a);
// A compound license: nothing is held; see its declaration in idl/ls.h.
void ls_Request_Compound(handle_t h, ls_Request_Compound_op::args& a);
// Type 0, the nil client UUID, never queued; the reply carries the annotation's first 8
// bytes.
void ls_Request_License_11(handle_t h, ls_Request_License_11_op::args& a);
// The release-1.0 form: it carries no client clock, so the server's own stands in for it.
void ls_Request(handle_t h, ls_Request_op::args& a);
// Request and queue: as the two above, queued when wait_pos is 0xFFFFFFFF on input.
void ls_Request_And_Wait_11(handle_t h, ls_Request_And_Wait_11_op::args& a);
void ls_Req_And_Wait(handle_t h, ls_Req_And_Wait_op::args& a);

// client_time carries the check_value back.
void ls_Release(handle_t h, ls_Release_op::args& a);
void ls_Release10(handle_t h, ls_Release10_op::args& a);

// result is true when the client now shares a grant its identity already holds; trans_id is
// 0.0 when none.
void ls_Already_Granted(handle_t h, ls_Already_Granted_op::args& a);

}  // namespace tally
