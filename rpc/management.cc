// The runtime's own interfaces: the managers of rrpc (is the server alive, its statistics,
// its interfaces, remote shutdown), and the answering end of conv (the who-are-you call-back).
#include "rpc/management.h"

#include <algorithm>

#include "rpc/calls.h"
#include "rpc/conversation.h"
#include "rpc/internal.h"
#include "rpc/server.h"

namespace tally {

namespace {

// The defaults refuse remote shutdown until allow_remote_shutdown is called.
struct mgmt_state {
    bool allow_shutdown = false;
    rpc_shutdown_check_fn check = nullptr;
    bool conv_registered = false;
};
mgmt_state mgmt;

// Turns a caller's last index into the declared maximum count, capped to fit 16 bits: 3 gives 4,
// and 0xFFFE or more gives 0xFFFF.
std::uint16_t array_max(std::uint32_t max)
{
    return std::uint16_t(std::min<std::uint32_t>(max, 0xFFFE) + 1);
}

void who_are_you_manager(handle_t, conv_who_are_you_op::args& a)
{
    rpc::who_are_you(a.actuid, a.boot_time, a.seq, a.status);
}

void are_you_there(handle_t, rrpc_are_you_there_op::args& a) { a.status = status_ok; }

void inq_stats(handle_t, rrpc_inq_stats_op::args& a)
{
    const rpc_stats_t& s = rpc::stats;
    // In the order of the rrpc_sv_* indexes in management.h, so values[rrpc_sv_sent] is pkts_sent.
    const std::uint32_t values[rrpc_stat_count] = {s.calls_in,  s.pkts_rcvd,    s.pkts_sent,
                                                   s.calls_out, s.frag_resends, s.dup_frags_rcvd};
    const std::uint32_t n = std::min<std::uint32_t>(a.max_stats, rrpc_stat_count);
    a.stats.max = array_max(a.max_stats);
    a.stats.elems.assign(values, values + n);
    // With max_stats 0, n is 0 and last_index wraps to 0xFFFFFFFF; the client's copy_out adds one
    // back in 32 bits, gets 0, and accepts the empty array.
    a.last_index = n - 1;
    a.status = status_ok;
}

void inq_interfaces(handle_t, rrpc_inq_interfaces_op::args& a)
{
    rpc_if_spec_t specs[rpc_max_ifs];
    std::uint32_t n = 0;
    // inq_if_specs is asked for at most the smaller of the caller's max and rpc_max_ifs, which is
    // the size of specs; it sets n and the reply's status.
    rpc::inq_if_specs(specs, std::min<std::uint32_t>(a.max_ifs, rpc_max_ifs), n, a.status);
    a.ifs.max = array_max(a.max_ifs);
    a.ifs.elems.assign(specs, specs + n);
    a.last_index = n - 1;
}

void shutdown_manager(handle_t h, rrpc_shutdown_op::args& a)
{
    a.status = status_ok;
    // status starts ok, so a check that returns true without touching it still lets rpc::shutdown
    // report; a refusal overwrites whatever the check wrote. With no check, allow_shutdown alone
    // decides.
    if (mgmt.allow_shutdown && (!mgmt.check || mgmt.check(h, a.status))) {
        rpc::shutdown(a.status);
        return;
    }
    a.status = rrpc_shutdown_refused;
}

}  // namespace

void rpc::detail::register_rrpc()
{
    status_t st;
    rpc::register_mgr(uuid::nil, rrpc_v0::spec, rrpc_v0::server_epv(),
                      rrpc_v0::managers<rpc_mgr<rrpc_are_you_there_op, &are_you_there>,
                                        rpc_mgr<rrpc_inq_stats_op, &inq_stats>,
                                        rpc_mgr<rrpc_inq_interfaces_op, &inq_interfaces>,
                                        rpc_mgr<rrpc_shutdown_op, &shutdown_manager>>(),
                      st);
}

void rpc::detail::register_conv()
{
    if (mgmt.conv_registered) return;
    status_t st;
    rpc::register_mgr(uuid::nil, conv_v3::spec, conv_v3::server_epv(),
                      conv_v3::managers<rpc_mgr<conv_who_are_you_op, &who_are_you_manager>>(), st);
    // Marked only on success, so a failed registration is tried again by the next call.
    mgmt.conv_registered = st == status_ok;
}

void rpc::allow_remote_shutdown(bool allow, rpc_shutdown_check_fn check, status_t& status)
{
    status = status_ok;
    mgmt.allow_shutdown = allow;
    mgmt.check = check;
}

// Back to the defaults: remote shutdown is refused and conv is registered again by the next
// register_conv.
void rpc::detail::reset_mgmt() { mgmt = mgmt_state{}; }

}  // namespace tally
