// The administration interfaces: ls_cmds, the current one, and ls_cmds_10 for tools of
// release 1.0.  Operations are declared here as their managers are built; until then a
// call to one gets the fault rpc_op_rng_error.
#pragma once

#include "idl/records.h"
#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t ls_cmds_v0_if_spec{
    0, {}, 18, {0x3be3f5a0, 0x1000, 0, 0x0d, {0x00, 0x00, 0xda, 0xb4, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t ls_cmds_10_v6_if_spec{
    6, {}, 12, {0x34ffb0c6, 0x7000, 0, 0x0d, {0x00, 0x00, 0xc0, 0x90, 0x00, 0x00, 0x00}}};

// Names that a caller sends: longer than the records hold is refused by the managers
// ("Bad parameter"), not cut.
constexpr std::size_t ls_name_chars = 127;

// The vendor of that name, first in database order.
template <std::uint16_t Opnum>
struct ls_vendor_by_name_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        char name[ls_name_chars + 1] = {};
        ls_vendor_record vendor;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::name, rpc_as_string>, rpc_out<&args::vendor>,
                            rpc_out_status<&args::status>>;
};

using ls_get_vendor_by_name_op = ls_vendor_by_name_form<8>;
using ls_get_vendor_by_name_10_op = ls_vendor_by_name_form<8>;

using ls_cmds_v0 = rpc_interface<ls_cmds_v0_if_spec, ls_get_vendor_by_name_op>;
using ls_cmds_10_v6 = rpc_interface<ls_cmds_10_v6_if_spec, ls_get_vendor_by_name_10_op>;

}  // namespace tally
