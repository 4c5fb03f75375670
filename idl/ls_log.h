// The log interfaces: ls_log20 (report and cleanup) and the older ls_log.  Operations are
// declared here as their managers are built.
#pragma once

#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t ls_log20_v1_if_spec{
    1, {}, 2, {0x40d343b9, 0x3000, 0, 0x0d, {0x00, 0x01, 0x4e, 0x4f, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t ls_log_v1_if_spec{
    1, {}, 1, {0x3b8e975e, 0x9000, 0, 0x0d, {0x00, 0x00, 0x80, 0x9c, 0x00, 0x00, 0x00}}};

using ls_log20_v1 = rpc_interface<ls_log20_v1_if_spec>;
using ls_log_v1 = rpc_interface<ls_log_v1_if_spec>;

}  // namespace tally
