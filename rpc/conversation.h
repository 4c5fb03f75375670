// The conversation interface: a server asks a calling client, in the middle of a call, for
// the client's current sequence number (the who-are-you call-back).  Every process that
// makes calls serves it; the runtime registers it on the first call.
#pragma once

#include <cstdint>

#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t conv_v3_if_spec{
    3, {}, 1, {0x333a2276, 0x0000, 0, 0x0d, {0x00, 0x00, 0x80, 0x9c, 0x00, 0x00, 0x00}}};

struct conv_who_are_you_op {
    static constexpr std::uint16_t opnum = 0;
    static constexpr unsigned options = rpc_call_idempotent;
    struct args {
        uuid_t actuid;
        std::uint32_t boot_time = 0;
        std::uint32_t seq = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::actuid>, rpc_in<&args::boot_time>, rpc_out<&args::seq>,
                            rpc_out_status<&args::status>>;
};

using conv_v3 = rpc_interface<conv_v3_if_spec, conv_who_are_you_op>;

namespace conv {
inline void who_are_you(handle_t h, const uuid_t& actuid, std::uint32_t boot_time,
                        std::uint32_t& seq, status_t& status)
{
    conv_who_are_you_op::args a;
    a.actuid = actuid;
    a.boot_time = boot_time;
    conv_v3::call<conv_who_are_you_op>(h, a);
    seq = a.seq;
    status = a.status;
}
}  // namespace conv

}  // namespace tally
