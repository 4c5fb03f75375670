// The manager vectors of the license, administration and log interfaces: where each
// interface's managers are joined to its stubs.  Add rpc_mgr<Op, &manager> entries here as
// the operations and their managers are built; an operation without one is answered with
// the fault rpc_op_rng_error.
#include "managers/interfaces.h"

#include "managers/checkins.h"
#include "managers/copy_vendor.h"
#include "managers/listings.h"
#include "managers/log_reports.h"
#include "managers/products.h"
#include "managers/requests.h"
#include "managers/server_info.h"
#include "managers/vendors.h"
#include "managers/waits.h"

namespace tally {

// The license interface's manager vector. It serves both the _11 operations and their newer
// counterparts, such as ls_Request_License beside ls_Request_License_11 and ls_Wait_Status beside
// ls_Wait_Status_11, each pair with separate managers.
const rpc_mgr_epv_t& ls_v1_managers()
{
    return ls_v1::managers<
        rpc_mgr<ls_Request_License_11_op, &ls_Request_License_11>,
        rpc_mgr<ls_Request_And_Wait_11_op, &ls_Request_And_Wait_11>,
        rpc_mgr<ls_Wait_Status_11_op, &ls_Wait_Status_11>,
        rpc_mgr<ls_get_all_products_op, &ls_get_all_products>,
        rpc_mgr<ls_get_products_op, &ls_get_products>,
        rpc_mgr<ls_Request_License_op, &ls_Request_License>,
        rpc_mgr<ls_Request_Compound_op, &ls_Request_Compound>,
        rpc_mgr<ls_Wait_Status_op, &ls_Wait_Status>, rpc_mgr<ls_Wait_Remove_op, &ls_Wait_Remove>,
        rpc_mgr<ls_Release_op, &ls_Release>, rpc_mgr<ls_Check_op, &ls_Check>,
        rpc_mgr<ls_Get_Cur_Users_op, &ls_Get_Cur_Users>, rpc_mgr<ls_Log_Msg_op, &ls_Log_Msg>,
        rpc_mgr<ls_get_wait_q_sz_op, &ls_get_wait_q_sz>,
        rpc_mgr<ls_get_all_products2_op, &ls_get_all_products2>,
        rpc_mgr<ls_get_products2_op, &ls_get_products2>,
        rpc_mgr<ls_Get_Svr_Info_op, &ls_Get_Svr_Info>,
        rpc_mgr<ls_Already_Granted_op, &ls_Already_Granted>>();
}

// The release-1.0 license interface is the only one serving ls_Clean and ls_stale_lic_chk. It also
// carries a log report, ls_Log_Rpt10, that neither log interface has.
const rpc_mgr_epv_t& ls10_v6_managers()
{
    return ls10_v6::managers<
        rpc_mgr<ls_Request_op, &ls_Request>, rpc_mgr<ls_Req_And_Wait_op, &ls_Req_And_Wait>,
        rpc_mgr<ls_Wait_Stat_op, &ls_Wait_Stat>, rpc_mgr<ls_Wait_Remove10_op, &ls_Wait_Remove10>,
        rpc_mgr<ls_Release10_op, &ls_Release10>, rpc_mgr<ls_Check10_op, &ls_Check10>,
        rpc_mgr<ls_Get_Cur_Users10_op, &ls_Get_Cur_Users10>,
        rpc_mgr<ls_Log_Msg10_op, &ls_Log_Msg10>, rpc_mgr<ls_Clean_op, &ls_Clean>,
        rpc_mgr<ls_get_wait_q_sz10_op, &ls_get_wait_q_sz10>,
        rpc_mgr<ls_stale_lic_chk_op, &ls_stale_lic_chk>,
        rpc_mgr<ls_get_all_products_10_op, &ls_get_all_products_10>,
        rpc_mgr<ls_get_products_10_op, &ls_get_products_10>,
        rpc_mgr<ls_Log_Rpt10_op, &ls_Log_Rpt10>>();
}

// The administration interface; the _safely operations, ls_copy_vendor and ls_get_product_by_name2
// are served only here.
const rpc_mgr_epv_t& ls_cmds_v0_managers()
{
    return ls_cmds_v0::managers<
        rpc_mgr<ls_get_server_locking_op, &ls_get_server_locking>,
        rpc_mgr<ls_add_vendor_op, &ls_add_vendor>, rpc_mgr<ls_delete_vendor_op, &ls_delete_vendor>,
        rpc_mgr<ls_rename_vendor_op, &ls_rename_vendor>,
        rpc_mgr<ls_get_vendors_op, &ls_get_vendors>, rpc_mgr<ls_add_product_op, &ls_add_product>,
        rpc_mgr<ls_delete_product_op, &ls_delete_product>,
        rpc_mgr<ls_rename_product_op, &ls_rename_product>,
        rpc_mgr<ls_get_vendor_by_name_op, &ls_get_vendor_by_name>,
        rpc_mgr<ls_get_product_by_name_op, &ls_get_product_by_name>,
        rpc_mgr<ls_parse_user_file_op, &ls_parse_user_file>,
        rpc_mgr<ls_get_tly_info_op, &ls_get_tly_info>, rpc_mgr<ls_copy_vendor_op, &ls_copy_vendor>,
        rpc_mgr<ls_add_vendor_safely_op, &ls_add_vendor_safely>,
        rpc_mgr<ls_get_vendors_safely_op, &ls_get_vendors_safely>,
        rpc_mgr<ls_get_vendor_by_name_safely_op, &ls_get_vendor_by_name_safely>,
        rpc_mgr<ls_add_product_safely_op, &ls_add_product_safely>,
        rpc_mgr<ls_get_product_by_name2_op, &ls_get_product_by_name2>>();
}

// Most entries here name the same manager as the matching ls_cmds_v0 operation. So a change to
// ls_get_server_locking, ls_add_vendor, ls_delete_vendor, ls_rename_vendor, ls_get_vendors,
// ls_delete_product, ls_rename_product, ls_get_vendor_by_name or ls_get_tly_info reaches both
// interfaces. Only adding a product, getting a product by name and parsing the user file have
// release-1.0 managers of their own.
const rpc_mgr_epv_t& ls_cmds_10_v6_managers()
{
    return ls_cmds_10_v6::managers<
        rpc_mgr<ls_get_server_locking_10_op, &ls_get_server_locking>,
        rpc_mgr<ls_add_vendor_10_op, &ls_add_vendor>,
        rpc_mgr<ls_delete_vendor_10_op, &ls_delete_vendor>,
        rpc_mgr<ls_rename_vendor_10_op, &ls_rename_vendor>,
        rpc_mgr<ls_get_vendors_10_op, &ls_get_vendors>,
        rpc_mgr<ls_add_product_10_op, &ls_add_product_10>,
        rpc_mgr<ls_delete_product_10_op, &ls_delete_product>,
        rpc_mgr<ls_rename_product_10_op, &ls_rename_product>,
        rpc_mgr<ls_get_vendor_by_name_10_op, &ls_get_vendor_by_name>,
        rpc_mgr<ls_get_product_by_name_10_op, &ls_get_product_by_name_10>,
        rpc_mgr<ls_parse_user_file_10_op, &ls_parse_user_file_10>,
        rpc_mgr<ls_get_tly_info_10_op, &ls_get_tly_info>>();
}

// The newer log interface serves both the report and the log cleanup.
const rpc_mgr_epv_t& ls_log20_v1_managers()
{
    return ls_log20_v1::managers<rpc_mgr<ls_Log_Rpt_op, &ls_Log_Rpt>,
                                 rpc_mgr<ls_Cleanup_Log_op, &ls_Cleanup_Log>>();
}

// The older log interface serves the report alone, through ls_Log_Rpt_11.
const rpc_mgr_epv_t& ls_log_v1_managers()
{
    return ls_log_v1::managers<rpc_mgr<ls_Log_Rpt_11_op, &ls_Log_Rpt_11>>();
}

// Lists the six interfaces served, the release-1.0 license interface first.
std::span<const served_interface> served_interfaces()
{
    // Built once, on the first call, by calling each of the six manager-vector functions above.
    // Each entry pairs an interface's spec with its server entry-point vector, its manager vector
    // and a message worded for a failed registration.
    static const served_interface interfaces[] = {
        {ls10_v6::spec, ls10_v6::server_epv(), ls10_v6_managers(),
         "Unable to register ls10 rpc interface"},
        {ls_v1::spec, ls_v1::server_epv(), ls_v1_managers(), "Unable to register ls rpc interface"},
        {ls_cmds_v0::spec, ls_cmds_v0::server_epv(), ls_cmds_v0_managers(),
         "Unable to register ls_cmds rpc interface"},
        {ls_cmds_10_v6::spec, ls_cmds_10_v6::server_epv(), ls_cmds_10_v6_managers(),
         "Unable to register ls_cmds version 1.0 rpc interface"},
        {ls_log_v1::spec, ls_log_v1::server_epv(), ls_log_v1_managers(),
         "Unable to register ls_log rpc interface"},
        {ls_log20_v1::spec, ls_log20_v1::server_epv(), ls_log20_v1_managers(),
         "Unable to register ls_log20 rpc interface"},
    };
    // The array is static, so the span stays valid for the rest of the run.
    return interfaces;
}

}  // namespace tally
