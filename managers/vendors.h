// The vendor operations of the administration interfaces: the managers serve ls_cmds and
// ls_cmds_10 alike (their forms are the same).  Changes are protected (admin/protection.h);
// queries are open.  The services are admin/vendors.h.
//
// ls_add_vendor_safely's opaque text is empty or a vendor's public key (keys/license_key.h).
#pragma once

#include "idl/ls_cmds.h"
#include "rpc/interface.h"

namespace tally {

void ls_get_server_locking(handle_t h, ls_get_server_locking_op::args& a);
void ls_add_vendor(handle_t h, ls_add_vendor_op::args& a);
// The opaque text must be empty for now: the vendor's opaque value is then 0.
void ls_add_vendor_safely(handle_t h, ls_add_vendor_safely_op::args& a);
// Every returned record's num_t4_pids is 32.
void ls_get_vendors(handle_t h, ls_get_vendors_op::args& a);
// Every returned record's opaque field is 0.
void ls_get_vendors_safely(handle_t h, ls_get_vendors_safely_op::args& a);
void ls_delete_vendor(handle_t h, ls_delete_vendor_op::args& a);
void ls_rename_vendor(handle_t h, ls_rename_vendor_op::args& a);
void ls_get_vendor_by_name(handle_t h, ls_get_vendor_by_name_op::args& a);
// The same with the vendor's opaque field 0.
void ls_get_vendor_by_name_safely(handle_t h, ls_get_vendor_by_name_safely_op::args& a);

}  // namespace tally
