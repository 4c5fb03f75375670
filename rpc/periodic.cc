/*
 * Keeps a fixed table of at most rpc_max_periodic tasks, keyed by function pointer, with a due
 * time in microseconds for each. rpc__periodic_timeout_ms gives the wait until the earliest due
 * time in poll's terms, rpc__loop_poll waits, and rpc__run_periodic calls every task that is due
 * and reschedules it. In virtual time the poll never blocks; instead the clock is advanced by the
 * timeout, so due times are reached without real waiting. All state is file-static and is cleared
 * by rpc__reset_periodic.
 */
#include "rpc/periodic.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/u_pfm.h"
#include "rpc/debug.h"

namespace tally {

namespace {

// A slot with a null function is free, which is why find(nullptr) locates room for a new task.
struct periodic_task {
    rpc_periodic_fn function = nullptr;
    const char* name = nullptr;
    std::int64_t interval_us = 0;
    // This is an absolute time on the clock__now scale, in microseconds.
    std::int64_t due_us = 0;
};
periodic_task tasks[rpc_max_periodic];
bool virtual_time = false;

std::int64_t now_us()
{
    const clock_time now = clock__now();
    return now.sec * 1000000 + now.usec;
}

periodic_task* find(rpc_periodic_fn function)
{
    for (periodic_task& t : tasks)
        if (t.function == function) return &t;
    return nullptr;
}

}  // namespace

void rpc__periodically(rpc_periodic_fn function, const char* name, std::uint32_t interval_seconds)
{
    // A repeat registration is ignored and keeps the first name, interval and due time.
    if (find(function)) return;
    periodic_task* free_entry = find(nullptr);
    if (!free_entry) rpc__die("too many periodic tasks", __FILE__, __LINE__);
    const std::int64_t interval = std::int64_t(interval_seconds) * 1000000;
    *free_entry = {function, name, interval, now_us() + interval};
}

void rpc__stop_periodic(rpc_periodic_fn function)
{
    // Clearing the slot frees it for reuse; an unregistered function is a no-op.
    if (periodic_task* t = find(function)) *t = {};
}

bool rpc__periodic_running(rpc_periodic_fn function) { return find(function) != nullptr; }

int rpc__periodic_timeout_ms()
{
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const periodic_task& t : tasks)
        if (t.function) next = std::min(next, t.due_us);
    // -1 means no task is scheduled, which poll treats as waiting without limit.
    if (next == std::numeric_limits<std::int64_t>::max()) return -1;
    const std::int64_t wait_us = next - now_us();
    if (wait_us <= 0) return 0;
    // The value is rounded up, so 1500 us gives 2 ms and the poll never wakes before the due time;
    // it is capped at the int maximum.
    return int(std::min<std::int64_t>((wait_us + 999) / 1000, std::numeric_limits<int>::max()));
}

void rpc__run_periodic()
{
    // While faults are inhibited nothing runs; due tasks stay due and run on a later call.
    if (pfm__fault_inh_count() > 0) return;
    const std::int64_t now = now_us();
    for (periodic_task& t : tasks) {
        if (!t.function || t.due_us > now) continue;
        // The next due time counts from now, not from the missed due time, so a late task runs
        // once rather than catching up. It is set before the call, so a task that stops itself
        // leaves a clear slot.
        t.due_us = now + t.interval_us;
        t.function();
    }
}

int rpc__loop_poll(pollfd* fds, nfds_t count, int timeout_ms)
{
    if (!virtual_time) return pfm__poll(fds, count, timeout_ms);
    const int n = pfm__poll(fds, count, 0);
    // Only when nothing is ready and the timeout is positive does the clock advance, for example
    // 2500 ms becomes 2 s and 500000 us. A timeout of 0 or -1 leaves the clock alone.
    if (n == 0 && timeout_ms > 0) clock__advance(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    return n;
}

void rpc__set_virtual_time(bool on) { virtual_time = on; }

void rpc__reset_periodic()
{
    // Clears every task and turns virtual time off.
    for (periodic_task& t : tasks) t = {};
    virtual_time = false;
}

}  // namespace tally
