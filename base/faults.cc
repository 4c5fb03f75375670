#include "base/faults.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace tally {

namespace {

// Signals that become faults at safe points, and those that end the process at once.
constexpr int terminating_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int program_error_signals[] = {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS};

constexpr char exit_banner[] = "*** Exiting: exception caught by PFM system cleanup handler\n";

struct pfm_state {
    cleanup_handler* innermost = nullptr;
    std::int32_t inh_count = 0;
    sigset_t saved_mask;
    bool mask_saved = false;
    bool handlers_installed = false;
    // Dispositions before pfm::init, restored on exit paths and by pfm::reset.
    struct sigaction previous[NSIG];
    bool replaced[NSIG] = {};
    // The record that a raised fault is unwinding to; lock guards inside it leave the count
    // alone, since raising already set it.
    cleanup_handler* fault_target = nullptr;
};
pfm_state state;

volatile std::sig_atomic_t pending_signal = 0;

// The handler also writes a byte here, and every wait polls it: a signal that arrives
// between the wait's look at pending_signal and the wait itself ends the wait at once.
int wake_pipe[2] = {-1, -1};

void close_wake_pipe()
{
    for (int& fd : wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void make_wake_pipe()
{
    close_wake_pipe();
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
}

void drain_wake_pipe()
{
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// The fatal lines of the program-error signals, formatted before any can arrive: the
// handler may only write(2) them.
char fatal_line[NSIG][160];

status_t signal_status(int sig)
{
    switch (sig) {
        case SIGHUP:
        case SIGINT:
        case SIGTERM:
            return fault_interrupt;
        case SIGQUIT:
            return fault_quit;
        case SIGILL:
            return fault_illegal_instruction;
        case SIGTRAP:
            return fault_arithmetic_overflow;
        case SIGFPE:
            return fault_fp_exception;
        case SIGBUS:
        case SIGSEGV:
            return fault_odd_address;
        case SIGSYS:
            return fault_invalid_svc;
        default:
            return fault_interrupt;
    }
}

sigset_t blocked_by_inhibit()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : terminating_signals) sigaddset(&set, sig);
    sigaddset(&set, SIGCHLD);
    return set;
}

void block_fault_signals()
{
    sigset_t set = blocked_by_inhibit(), old;
    sigprocmask(SIG_BLOCK, &set, &old);
    if (!state.mask_saved) {
        state.saved_mask = old;
        state.mask_saved = true;
    }
}

void restore_fault_signals()
{
    if (!state.mask_saved) return;
    state.mask_saved = false;
    sigprocmask(SIG_SETMASK, &state.saved_mask, nullptr);
}

extern "C" void record_terminating_signal(int sig)
{
    if (pending_signal == 0) pending_signal = sig;
    const int saved_errno = errno;
    const char byte = 1;
    if (wake_pipe[1] >= 0) {
        ssize_t ignored = write(wake_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved_errno;
}

extern "C" void end_on_program_error(int sig)
{
    const char* line = fatal_line[sig];
    ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
    (void)ignored;
    signal(sig, SIG_DFL);
    raise(sig);
}

void install(int sig, void (*handler)(int))
{
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) return;  // left ignored
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR, a safe point
    sigaction(sig, &act, &state.previous[sig]);
    state.replaced[sig] = true;
}

void restore_dispositions()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (state.replaced[sig]) {
            sigaction(sig, &state.previous[sig], nullptr);
            state.replaced[sig] = false;
        }
    state.handlers_installed = false;
}

[[noreturn]] void exit_without_handler(status_t status)
{
    if (status == 0) std::exit(0);
    // Default dispositions, so that nothing raised while exiting comes back here.
    for (int sig = 1; sig < NSIG; ++sig)
        if (state.replaced[sig]) signal(sig, SIG_DFL);
    char text[100];
    std::fflush(stdout);
    std::fprintf(stderr, "%s*** %s\n", exit_banner, errors::c_text(status, text, sizeof text));
    std::exit(-1);
}

void enable_faults_quietly()
{
    if (state.inh_count <= 0) {
        std::fprintf(stderr, "Assertion failed: pfm__fault_inh_count > 0, file u_pfm\n");
        std::abort();
    }
    if (--state.inh_count == 0) restore_fault_signals();
}

}  // namespace

void pfm::init(unsigned flags)
{
    if (!(flags & pfm_init_signal_handlers) || state.handlers_installed) return;
    for (int sig : program_error_signals) {
        char text[100];
        std::snprintf(fatal_line[sig], sizeof fatal_line[sig], "%s*** %s\n", exit_banner,
                      errors::c_text(signal_status(sig), text, sizeof text));
        install(sig, end_on_program_error);
    }
    make_wake_pipe();
    // A child gets a pipe of its own: the parent must not drain the child's wake-ups.
    static const bool at_fork = [] {
        pthread_atfork(nullptr, nullptr, [] {
            if (wake_pipe[0] >= 0) make_wake_pipe();
        });
        return true;
    }();
    (void)at_fork;
    for (int sig : terminating_signals) install(sig, record_terminating_signal);
    state.handlers_installed = true;
}

void pfm::signal(status_t status)
{
    cleanup_handler* record = state.innermost;
    if (!record) exit_without_handler(status);
    state.innermost = record->outer_;
    record->established_ = false;
    // The fault path runs with faults inhibited, one level above where the handler was set.
    state.inh_count = record->inhibit_count_ + 1;
    block_fault_signals();
    state.fault_target = record;
    throw fault{status};
}

void pgm::exit() { pfm::signal(status_ok); }

void pfm::inhibit_faults()
{
    if (state.inh_count++ == 0) block_fault_signals();
}

void pfm::enable_faults()
{
    enable_faults_quietly();
    pfm::check_signals();
}

std::int32_t pfm::fault_inh_count() { return state.inh_count; }

bool pfm::termination_fault(status_t status)
{
    return status == fault_interrupt || status == fault_quit || status == fault_stop;
}

void pfm::check_signals()
{
    if (state.inh_count > 0 || pending_signal == 0) return;
    int sig = pending_signal;
    pending_signal = 0;
    pfm::signal(signal_status(sig));
}

int pfm::poll(pollfd* fds, nfds_t count, int timeout_ms)
{
    if (wake_pipe[0] < 0) return ::poll(fds, count, timeout_ms);  // no handlers: no faults
    if (state.inh_count == 0) pfm::check_signals();
    constexpr nfds_t room = 16;
    pollfd local[room + 1];
    std::vector<pollfd> more;
    pollfd* all = local;
    if (count > room) {
        more.resize(count + 1);
        all = more.data();
    }
    std::copy(fds, fds + count, all);
    all[count] = {wake_pipe[0], POLLIN, 0};
    for (;;) {
        int n = ::poll(all, count + 1, timeout_ms);
        const int saved_errno = errno;
        const bool interrupted = n < 0 && saved_errno == EINTR;
        const bool woken = n > 0 && all[count].revents != 0;
        if (woken || interrupted) {
            drain_wake_pipe();
            if (state.inh_count == 0) pfm::check_signals();
        }
        if (woken && --n == 0) continue;  // a wake-up for a signal already taken
        for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
        errno = saved_errno;
        return n;
    }
}

cleanup_handler::cleanup_handler()
    : outer_(state.innermost), inhibit_count_(state.inh_count), established_(true)
{
    state.innermost = this;
}

cleanup_handler::~cleanup_handler()
{
    if (state.fault_target == this) state.fault_target = nullptr;
    if (!established_) return;
    // Normally the innermost; unlink wherever it is so that the chain never points at a
    // frame that is gone.
    for (cleanup_handler** link = &state.innermost; *link; link = &(*link)->outer_)
        if (*link == this) {
            *link = outer_;
            break;
        }
    established_ = false;
}

status_t cleanup_handler::release()
{
    if (!established_ || state.innermost != this) return pfm_bad_rls_order;
    state.innermost = outer_;
    established_ = false;
    return status_ok;
}

void cleanup_handler::reset()
{
    if (!established_) {
        outer_ = state.innermost;
        state.innermost = this;
        established_ = true;
    }
    pfm::enable_faults();
}

rpc_lock_guard::rpc_lock_guard() : exceptions_at_entry_(std::uncaught_exceptions()) { pfm::lock(); }

void rpc_lock_guard::unlock()
{
    if (!locked_) return;
    locked_ = false;
    pfm::enable_faults();
}

rpc_lock_guard::~rpc_lock_guard()
{
    if (!locked_) return;
    const bool unwinding = std::uncaught_exceptions() > exceptions_at_entry_;
    if (unwinding && state.fault_target) return;
    enable_faults_quietly();
}

void pfm::reset()
{
    close_wake_pipe();
    state.innermost = nullptr;
    state.fault_target = nullptr;
    state.inh_count = 0;
    restore_fault_signals();
    restore_dispositions();
    pending_signal = 0;
}

}  // namespace tally
