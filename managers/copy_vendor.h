// The administration call that copies a vendor to another license server
// (admin/copy_vendor.h).  A protected call.
#pragma once

#include "idl/ls_cmds.h"
#include "rpc/interface.h"

namespace tally {

void ls_copy_vendor(handle_t h, ls_copy_vendor_op::args& a);

}  // namespace tally
