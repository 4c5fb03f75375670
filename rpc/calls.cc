/*
 * Keeps, per process, one activity ID, a running call sequence and a fixed table of calls in
 * progress. The client enters a slot before each call and frees it afterwards. who_are_you answers
 * from the newest entered call of an activity and ties that call to the first server boot time
 * reported. A pid cache, cleared in a forked child, makes the child start a new activity.
 */
#include "rpc/calls.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "rpc/debug.h"

namespace tally {

namespace {

struct call_in_progress {
    bool used = false;
    uuid_t actuid;
    std::uint32_t seq = 0;
    std::uint32_t boot = 0;
};

struct calls_state {
    uuid_t actuid;
    pid_t act_pid = 0;
    std::uint32_t seq = 0;
    call_in_progress calls[rpc_max_calls_in_progress];
};
calls_state calls;

pid_t cached_pid = 0;

}  // namespace

pid_t rpc::detail::my_pid()
{
    if (cached_pid == 0) {
        // The fork handler is registered once, on the first miss; it zeroes the cache in a child
        // so the child reads its own pid on next use.
        static const bool registered = [] {
            pthread_atfork(nullptr, nullptr, [] { cached_pid = 0; });
            return true;
        }();
        (void)registered;
        cached_pid = getpid();
    }
    return cached_pid;
}

const uuid_t& rpc::get_my_activity()
{
    const pid_t pid = rpc::detail::my_pid();
    if (calls.act_pid != pid) {
        uuid::gen(calls.actuid);
        calls.act_pid = pid;
    }
    return calls.actuid;
}

void rpc::who_are_you(const uuid_t& actuid, std::uint32_t server_boot, std::uint32_t& seq,
                      status_t& status)
{
    status = status_ok;
    call_in_progress* call = nullptr;
    for (call_in_progress& c : calls.calls)
        if (c.used && c.actuid == actuid && (!call || c.seq > call->seq)) call = &c;
    if (!call) {
        status = rpc_not_in_call;
        return;
    }
    // A server_boot of 0 skips both checks; otherwise the first boot time is recorded, and a later
    // different one means the server restarted during the call.
    if (server_boot != 0 && call->boot == 0) call->boot = server_boot;
    if (server_boot != 0 && call->boot != server_boot) {
        status = rpc_you_crashed;
        return;
    }
    seq = call->seq;
}

std::uint32_t rpc::detail::next_seq() { return ++calls.seq; }

void rpc::detail::raise_seq(std::uint32_t seq) { calls.seq = std::max(calls.seq, seq); }

int rpc::detail::enter_call(const uuid_t& actuid, std::uint32_t seq)
{
    for (int i = 0; i < rpc_max_calls_in_progress; ++i)
        if (!calls.calls[i].used) {
            // A boot of 0 marks no server boot time known yet.
            calls.calls[i] = {true, actuid, seq, 0};
            return i;
        }
    rpc::die("Can't register call", __FILE__, __LINE__);
}

void rpc::detail::leave_call(int slot)
{
    // A slot of -1, from a call that never entered, is ignored.
    if (slot >= 0) calls.calls[slot].used = false;
}

void rpc::detail::reset_calls() { calls = calls_state{}; }

}  // namespace tally
