// The administration interfaces: ls_cmds, the current one, and ls_cmds_10 for tools of
// release 1.0.  Operations are declared here as their managers are built.
#pragma once

#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t ls_cmds_v0_if_spec{
    0, {}, 18, {0x3be3f5a0, 0x1000, 0, 0x0d, {0x00, 0x00, 0xda, 0xb4, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t ls_cmds_10_v6_if_spec{
    6, {}, 12, {0x34ffb0c6, 0x7000, 0, 0x0d, {0x00, 0x00, 0xc0, 0x90, 0x00, 0x00, 0x00}}};

using ls_cmds_v0 = rpc_interface<ls_cmds_v0_if_spec>;
using ls_cmds_10_v6 = rpc_interface<ls_cmds_10_v6_if_spec>;

}  // namespace tally
