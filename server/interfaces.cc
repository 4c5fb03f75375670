// The manager vectors of the license, administration and log interfaces: where each
// interface's managers are joined to its stubs.  Add rpc_mgr<Op, &manager> entries here as
// the operations and their managers are built; an operation without one is answered with
// the fault rpc_op_rng_error.
#include "server/interfaces.h"

namespace tally {

const rpc_mgr_epv_t& ls_v1_managers() { return ls_v1::managers<>(); }
const rpc_mgr_epv_t& ls10_v6_managers() { return ls10_v6::managers<>(); }
const rpc_mgr_epv_t& ls_cmds_v0_managers() { return ls_cmds_v0::managers<>(); }
const rpc_mgr_epv_t& ls_cmds_10_v6_managers() { return ls_cmds_10_v6::managers<>(); }
const rpc_mgr_epv_t& ls_log20_v1_managers() { return ls_log20_v1::managers<>(); }
const rpc_mgr_epv_t& ls_log_v1_managers() { return ls_log_v1::managers<>(); }

}  // namespace tally
