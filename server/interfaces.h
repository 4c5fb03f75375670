// The application's interfaces as tallyd serves them: each declaration of idl/ joined to the
// vector of managers that serve its operations.  register_interfaces (server.cc) registers
// them with the runtime.
#pragma once

#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"

namespace tally {

const rpc_mgr_epv_t& ls_v1_managers();
const rpc_mgr_epv_t& ls10_v6_managers();
const rpc_mgr_epv_t& ls_cmds_v0_managers();
const rpc_mgr_epv_t& ls_cmds_10_v6_managers();
const rpc_mgr_epv_t& ls_log20_v1_managers();
const rpc_mgr_epv_t& ls_log_v1_managers();

}  // namespace tally
