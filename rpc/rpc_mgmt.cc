// The managers of the runtime's own interfaces: rrpc (is the server alive, its statistics,
// its interfaces, remote shutdown) and conv (the who-are-you call-back).
#include <algorithm>

#include "rpc/conv.h"
#include "rpc/rpc_int.h"
#include "rpc/rpc_server.h"
#include "rpc/rrpc.h"

namespace tally {

namespace {

// Holds the remote-shutdown permission and the optional check, both set by
// rpc__allow_remote_shutdown. conv_registered keeps the conv interface from being registered more
// than once.
struct mgmt_state {
    bool allow_shutdown = false;
    rpc_shutdown_check_fn check = nullptr;
    bool conv_registered = false;
};
mgmt_state mgmt;

// The array's max is the requested count plus one, clamped to fit 16 bits: a max of 3 gives 4, and
// any max above 0xFFFE gives 0xFFFF.
std::uint16_t array_max(std::uint32_t max)
{
    return std::uint16_t(std::min<std::uint32_t>(max, 0xFFFE) + 1);
}

void who_are_you(handle_t, const uuid_t& actuid, std::uint32_t boot_time, std::uint32_t& seq,
                 status_t& status)
{
    rpc__who_are_you(actuid, boot_time, seq, status);
}

void are_you_there(handle_t, status_t& status) { status = status_ok; }

// Reports at most max_stats of the counters, in the order listed. For example, a max_stats of 3
// returns calls_in, pkts_rcvd and pkts_sent, with last_index 2 and max 4.
void inq_stats(handle_t, std::uint32_t max_stats, rpc_varying<std::uint32_t, rrpc_max_array>& stats,
               std::uint32_t& last_index, status_t& status)
{
    const rpc_stats_t& s = rpc__stats;
    const std::uint32_t values[rrpc_stat_count] = {s.calls_in,  s.pkts_rcvd,    s.pkts_sent,
                                                   s.calls_out, s.frag_resends, s.dup_frags_rcvd};
    const std::uint32_t n = std::min<std::uint32_t>(max_stats, rrpc_stat_count);
    stats.max = array_max(max_stats);
    stats.elems.assign(values, values + n);
    last_index = n - 1;
    status = status_ok;
}

void inq_interfaces(handle_t, std::uint32_t max_ifs,
                    rpc_varying<rpc_if_spec_t, rrpc_max_array>& ifs, std::uint32_t& last_index,
                    status_t& status)
{
    rpc_if_spec_t specs[rpc_max_ifs];
    // Takes a snapshot of at most rpc_max_ifs specs, then keeps the first max_ifs of them, in
    // table order.
    const int count = rpc__inq_if_specs(specs, rpc_max_ifs);
    const std::uint32_t n = std::min<std::uint32_t>(max_ifs, std::uint32_t(count));
    ifs.max = array_max(max_ifs);
    ifs.elems.assign(specs, specs + n);
    last_index = n - 1;
    status = status_ok;
}

void shutdown(handle_t h, status_t& status)
{
    status = status_ok;
    // Shutdown goes ahead only when it is allowed and either no check is set or the check returns
    // true. On that path the status comes from rpc__shutdown; in every other case it is
    // rrpc_shutdown_refused.
    if (mgmt.allow_shutdown && (!mgmt.check || mgmt.check(h, status))) {
        rpc__shutdown(status);
        return;
    }
    status = rrpc_shutdown_refused;
}

}  // namespace

void rpc___register_rrpc()
{
    status_t st;
    // The rrpc managers are registered under the nil type, so every object is served by them; the
    // status is not looked at.
    rpc__register_mgr(uuid__nil, rrpc_v0::spec, rrpc_v0::server_epv(),
                      rrpc_v0::managers<rpc_mgr<rrpc_are_you_there_op, &are_you_there>,
                                        rpc_mgr<rrpc_inq_stats_op, &inq_stats>,
                                        rpc_mgr<rrpc_inq_interfaces_op, &inq_interfaces>,
                                        rpc_mgr<rrpc_shutdown_op, &shutdown>>(),
                      st);
}

void rpc___register_conv()
{
    if (mgmt.conv_registered) return;
    status_t st;
    rpc__register_mgr(uuid__nil, conv_v3::spec, conv_v3::server_epv(),
                      conv_v3::managers<rpc_mgr<conv_who_are_you_op, &who_are_you>>(), st);
    // The flag is set only on success, so a failed registration is tried again on the next call.
    mgmt.conv_registered = st == status_ok;
}

void rpc__allow_remote_shutdown(bool allow, rpc_shutdown_check_fn check, status_t& status)
{
    status = status_ok;
    mgmt.allow_shutdown = allow;
    mgmt.check = check;
}

// Back to the defaults: remote shutdown refused, no check, and conv not registered.
void rpc___reset_mgmt() { mgmt = mgmt_state{}; }

}  // namespace tally
