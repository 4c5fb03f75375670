// The license interfaces: ls, the current one, and ls10 for clients of release 1.0.
// Their operations are declared here as their managers are built; until then a call to an
// operation gets the fault rpc_op_rng_error ("operation number out of range").
#pragma once

#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t ls_v1_if_spec{
    1, {}, 18, {0x3bd624ea, 0x7000, 0, 0x0d, {0x00, 0x00, 0x80, 0x9c, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t ls10_v6_if_spec{
    6, {}, 14, {0x34275946, 0xa000, 0, 0x0d, {0x00, 0x00, 0x05, 0x55, 0x00, 0x00, 0x00}}};

using ls_v1 = rpc_interface<ls_v1_if_spec>;
using ls10_v6 = rpc_interface<ls10_v6_if_spec>;

}  // namespace tally
