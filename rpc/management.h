// The management interface of every server built on the runtime: is it alive, its
// statistics, its registered interfaces, and remote shutdown.  rpc::listen registers it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "rpc/idl.h"

namespace tally {

// Constexpr so that rrpc_v0 below can take it as a template argument of rpc_interface.
inline constexpr rpc_if_spec_t rrpc_v0_if_spec{
    0, {}, 4, {0x36ce399d, 0x4000, 0, 0x0d, {0x00, 0x00, 0xc3, 0x66, 0x00, 0x00, 0x00}}};

// Statistics returned by inq_stats, in this order.
constexpr std::uint32_t rrpc_sv_calls_in = 0, rrpc_sv_rcvd = 1, rrpc_sv_sent = 2,
                        rrpc_sv_calls_out = 3, rrpc_sv_frag_resends = 4, rrpc_sv_dup_frags = 5;
// The number of values inq_stats has to send; a larger max_stats still gets six at most.
constexpr std::size_t rrpc_stat_count = 6;
constexpr std::size_t rrpc_max_array = 256;  // the most elements a client accepts

// The 32 well-known ports of an interface travel as one block of 16-bit values.
struct rrpc_port_block {
    // Each value goes through put_u16, so the block is aligned to 2 and carries no count: both
    // ends rely on the same rpc_max_wk_ports.
    static void put(rpc_writer& w, const std::uint16_t (&ports)[rpc_max_wk_ports])
    {
        for (std::uint16_t p : ports) w.put_u16(p);
    }
    // Reads as many values as put writes, in the same order.
    static void get(rpc_reader& r, std::uint16_t (&ports)[rpc_max_wk_ports])
    {
        for (std::uint16_t& p : ports) p = r.get_u16();
    }
};

// The writer and the reader both follow this order: vers, the port block, opcnt, id.
template <>
struct rpc_wire<rpc_if_spec_t>
    : rpc_record<rpc_field<&rpc_if_spec_t::vers>, rpc_field<&rpc_if_spec_t::port, rrpc_port_block>,
                 rpc_field<&rpc_if_spec_t::opcnt>, rpc_field<&rpc_if_spec_t::id>> {
};

// opnum is the operation's number within rrpc_v0; the three inquiries are marked idempotent.
struct rrpc_are_you_there_op {
    static constexpr std::uint16_t opnum = 0;
    static constexpr unsigned options = rpc_call_idempotent;
    struct args {
        status_t status = 0;
    };
    using items = rpc_items<rpc_out_status<&args::status>>;
};

struct rrpc_inq_stats_op {
    static constexpr std::uint16_t opnum = 1;
    static constexpr unsigned options = rpc_call_idempotent;
    struct args {
        // The caller's last index: the server sends at most one more than it, and no more than
        // rrpc_stat_count values.
        std::uint32_t max_stats = 0;
        // A reply with more than rrpc_max_array elements is refused by the reader with
        // kva_invalid_bound.
        rpc_varying<std::uint32_t, rrpc_max_array> stats;
        std::uint32_t last_index = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::max_stats>, rpc_out<&args::stats>,
                            rpc_out<&args::last_index>, rpc_out_status<&args::status>>;
};

struct rrpc_inq_interfaces_op {
    static constexpr std::uint16_t opnum = 2;
    static constexpr unsigned options = rpc_call_idempotent;
    struct args {
        // The caller's last index, capped at the server by rpc_max_ifs.
        std::uint32_t max_ifs = 0;
        rpc_varying<rpc_if_spec_t, rrpc_max_array> ifs;
        std::uint32_t last_index = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::max_ifs>, rpc_out<&args::ifs>, rpc_out<&args::last_index>,
                            rpc_out_status<&args::status>>;
};

struct rrpc_shutdown_op {
    static constexpr std::uint16_t opnum = 3;
    // Not marked idempotent, unlike the three inquiries.
    static constexpr unsigned options = 0;
    struct args {
        status_t status = 0;
    };
    using items = rpc_items<rpc_out_status<&args::status>>;
};

using rrpc_v0 = rpc_interface<rrpc_v0_if_spec, rrpc_are_you_there_op, rrpc_inq_stats_op,
                              rrpc_inq_interfaces_op, rrpc_shutdown_op>;

// --- client side ---------------------------------------------------------------------------

namespace rrpc {
inline void are_you_there(handle_t h, status_t& status)
{
    rrpc_are_you_there_op::args a;
    rrpc_v0::call<rrpc_are_you_there_op>(h, a);
    status = a.status;
}
}  // namespace rrpc

namespace rrpc::detail {
// Copies the array of a reply into the caller's max + 1 elements; more than that is an
// array bound the caller cannot hold.
template <class T, std::size_t Cap>
inline void copy_out(const rpc_varying<T, Cap>& from, std::uint32_t max, T out[],
                     std::uint32_t& last_index, status_t& status)
{
    // A failed call leaves out untouched.
    if (status != status_ok) return;
    // For example, max 5 lets in at most 6 elements, and last_index must name the last one. An
    // empty array with last_index 0xFFFFFFFF passes, because the 32-bit sum wraps to 0.
    if (from.elems.size() > std::size_t(max) + 1 || last_index + 1 != from.elems.size()) {
        status = kva_invalid_bound;
        return;
    }
    // Reached only after both checks, so out needs room for max + 1 elements.
    std::copy(from.elems.begin(), from.elems.end(), out);
}
}  // namespace rrpc::detail

namespace rrpc {
inline void inq_stats(handle_t h, std::uint32_t max_stats, std::uint32_t stats[],
                      std::uint32_t& last_index, status_t& status)
{
    rrpc_inq_stats_op::args a;
    a.max_stats = max_stats;
    rrpc_v0::call<rrpc_inq_stats_op>(h, a);
    // The reply's last index and status are copied before copy_out, which may replace status with
    // kva_invalid_bound; stats must have room for max_stats + 1 values.
    last_index = a.last_index;
    status = a.status;
    rrpc::detail::copy_out(a.stats, max_stats, stats, last_index, status);
}

inline void inq_interfaces(handle_t h, std::uint32_t max_ifs, rpc_if_spec_t ifs[],
                           std::uint32_t& last_index, status_t& status)
{
    rrpc_inq_interfaces_op::args a;
    a.max_ifs = max_ifs;
    rrpc_v0::call<rrpc_inq_interfaces_op>(h, a);
    // As in inq_stats: ifs must have room for max_ifs + 1 specs.
    last_index = a.last_index;
    status = a.status;
    rrpc::detail::copy_out(a.ifs, max_ifs, ifs, last_index, status);
}

inline void shutdown(handle_t h, status_t& status)
{
    rrpc_shutdown_op::args a;
    rrpc_v0::call<rrpc_shutdown_op>(h, a);
    // rrpc_shutdown_refused when the server does not allow remote shutdown or its check declines.
    status = a.status;
}
}  // namespace rrpc

}  // namespace tally
