#include "rpc/loop.h"

#include <poll.h>

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/faults.h"
#include "rpc/debug.h"

namespace tally {

namespace {

struct file_handler {
    int fd = -1;
    rpc_file_proc proc = nullptr;
    void* data = nullptr;
};

struct timer {
    rpc_periodic_fn function = nullptr;
    const char* name = nullptr;
    std::int64_t interval_us = 0;
    std::int64_t due_us = 0;
};

struct loop_state {
    file_handler files[rpc_loop_max_files];  // in the order they were added
    int nfiles = 0;
    timer timers[rpc_max_periodic];
    bool virtual_time = false;
};
loop_state loop;

std::int64_t now_us()
{
    const clock_time now = clock::now();
    return now.sec * 1000000 + now.usec;
}

file_handler* find_file(int fd)
{
    for (int i = 0; i < loop.nfiles; ++i)
        if (loop.files[i].fd == fd) return &loop.files[i];
    return nullptr;
}

timer* find_timer(rpc_periodic_fn function)
{
    for (timer& t : loop.timers)
        if (t.function == function) return &t;
    return nullptr;
}

// Milliseconds until the next timer is due: 0 when one is due now, -1 when there is none.
// While faults are inhibited no timer runs, so none may cut a wait short: a due one would
// turn every wait of a call made then (a server's withdrawals as it ends) into a busy loop.
int timers_timeout_ms()
{
    if (pfm::fault_inh_count() > 0) return -1;
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const timer& t : loop.timers)
        if (t.function) next = std::min(next, t.due_us);
    if (next == std::numeric_limits<std::int64_t>::max()) return -1;
    const std::int64_t wait_us = next - now_us();
    if (wait_us <= 0) return 0;
    return int(std::min<std::int64_t>((wait_us + 999) / 1000, std::numeric_limits<int>::max()));
}

void run_timers()
{
    if (pfm::fault_inh_count() > 0) return;
    const std::int64_t now = now_us();
    for (timer& t : loop.timers) {
        if (!t.function || t.due_us > now) continue;
        t.due_us = now + t.interval_us;
        t.function();
    }
}

// The one blocking wait: poll(2) through the fault manager, in virtual time without sleeping.
int wait_for(pollfd* fds, nfds_t count, int timeout_ms)
{
    if (!loop.virtual_time) return pfm::poll(fds, count, timeout_ms);
    const int n = pfm::poll(fds, count, 0);
    if (n == 0 && timeout_ms > 0) clock::advance(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    return n;
}

}  // namespace

void rpc::loop_add_file(int fd, rpc_file_proc proc, void* data, status_t& status)
{
    status = status_ok;
    file_handler* h = find_file(fd);
    if (!h) {
        if (loop.nfiles == rpc_loop_max_files) {
            status = rpc_too_many_sockets;
            return;
        }
        h = &loop.files[loop.nfiles++];
    }
    *h = {fd, proc, data};
}

void rpc::loop_remove_file(int fd)
{
    file_handler* h = find_file(fd);
    if (!h) return;
    std::copy(h + 1, loop.files + loop.nfiles, h);
    loop.files[--loop.nfiles] = {};
}

void rpc::periodically(rpc_periodic_fn function, const char* name, std::uint32_t interval_seconds)
{
    if (find_timer(function)) return;
    timer* free_entry = find_timer(nullptr);
    if (!free_entry) rpc::die("too many periodic tasks", __FILE__, __LINE__);
    const std::int64_t interval = std::int64_t(interval_seconds) * 1000000;
    *free_entry = {function, name, interval, now_us() + interval};
}

void rpc::stop_periodic(rpc_periodic_fn function)
{
    if (timer* t = find_timer(function)) *t = {};
}

bool rpc::periodic_running(rpc_periodic_fn function) { return find_timer(function) != nullptr; }

short rpc::loop_turn(int own_fd, int timeout_ms)
{
    pollfd fds[rpc_loop_max_files + 1];
    nfds_t n = 0;
    for (int i = 0; i < loop.nfiles; ++i) fds[n++] = {loop.files[i].fd, POLLIN, 0};
    const nfds_t own = n;
    if (own_fd >= 0) fds[n++] = {own_fd, POLLIN, 0};
    int wait = timers_timeout_ms();
    if (timeout_ms >= 0 && (wait < 0 || timeout_ms < wait)) wait = timeout_ms;
    const int ready = wait_for(fds, n, wait);
    run_timers();
    if (ready <= 0) return 0;
    for (nfds_t i = 0; i < own; ++i) {
        if (!fds[i].revents) continue;
        // Looked up now: a timer or an earlier handler may have removed it.
        if (const file_handler* found = find_file(fds[i].fd)) {
            const file_handler h = *found;
            h.proc(h.fd, h.data);
        }
    }
    return own_fd >= 0 ? fds[own].revents : 0;
}

bool rpc::loop_wait(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return wait_for(&p, 1, timeout_ms) > 0;
}

void rpc::set_virtual_time(bool on) { loop.virtual_time = on; }

void rpc::reset_loop() { loop = loop_state{}; }

}  // namespace tally
