// The application's interfaces as tallyd serves them: each declaration of idl/ joined to the
// vector of managers that serve its operations.  The server (server/server.cc) registers
// them with the runtime.
#pragma once

#include <span>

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

// The six interfaces in the order tallyd registers them, each with the message of a failed
// registration.
struct served_interface {
    const rpc_if_spec_t& spec;
    const rpc_server_epv_t& stubs;
    const rpc_mgr_epv_t& managers;
    const char* failure;
};
std::span<const served_interface> served_interfaces();

}  // namespace tally
