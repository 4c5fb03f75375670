// Counting the system calls a piece of work makes: a child process runs it while this one
// traces the child (ptrace) and counts the calls it enters between two marks.  A mark is the
// child's own call of getppid, which nothing measured makes, or a SIGUSR2 sent to it from
// outside (by a client of a server that cannot mark its own loop); the tracer takes that
// signal and does not pass it on.
#pragma once

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tally::bench {

constexpr int mark_signal = SIGUSR2;

// The system calls entered between two marks, by number.
struct syscall_tally {
    std::map<std::uint64_t, std::uint64_t> by_number;
    std::uint64_t total = 0;
};

inline void mark() { syscall(SYS_getppid); }

// Runs `traced` in a child process traced by this one; one tally for each stretch between two
// consecutive marks of the child.  Empty, with the reason, when the child cannot be traced or
// does not end with exit status 0.
inline std::vector<syscall_tally> trace_child(const std::function<void()>& traced,
                                              std::string& error)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
        raise(SIGSTOP);
        traced();
        _exit(0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
        error = "the child could not be traced";
        return {};
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    std::vector<syscall_tally> stretches;
    int signal = 0;
    while (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) == 0 && waitpid(pid, &st, 0) == pid &&
           WIFSTOPPED(st)) {
        signal = 0;
        if (WSTOPSIG(st) == mark_signal) {
            stretches.emplace_back();
            continue;
        }
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(st) == SIGSTOP ? 0 : WSTOPSIG(st);  // the child's own: passed on
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (info.entry.nr == SYS_getppid) {
            stretches.emplace_back();
        } else if (!stretches.empty()) {
            ++stretches.back().by_number[info.entry.nr];
            ++stretches.back().total;
        }
    }
    if (!stretches.empty()) stretches.pop_back();  // after the last mark
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) error = "the traced child failed";
    return error.empty() ? stretches : std::vector<syscall_tally>{};
}

inline std::string syscall_name(std::uint64_t nr)
{
    static const std::map<std::uint64_t, const char*> names = {
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_pread64, "pread64"},
        {SYS_pwrite64, "pwrite64"},
        {SYS_lseek, "lseek"},
        {SYS_openat, "openat"},
        {SYS_close, "close"},
        {SYS_fsync, "fsync"},
        {SYS_fdatasync, "fdatasync"},
        {SYS_rename, "rename"},
        {SYS_renameat, "renameat"},
        {SYS_renameat2, "renameat2"},
        {SYS_newfstatat, "newfstatat"},
        {SYS_fstat, "fstat"},
        {SYS_brk, "brk"},
        {SYS_mmap, "mmap"},
        {SYS_munmap, "munmap"},
        {SYS_poll, "poll"},
        {SYS_ppoll, "ppoll"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_sendto, "sendto"},
        {SYS_sendmsg, "sendmsg"},
        {SYS_fcntl, "fcntl"},
        {SYS_flock, "flock"},
        {SYS_getpid, "getpid"},
        {SYS_gettimeofday, "gettimeofday"},
        {SYS_clock_gettime, "clock_gettime"},
        {SYS_rt_sigprocmask, "rt_sigprocmask"},
        {SYS_restart_syscall, "restart_syscall"},
        {SYS_getsockname, "getsockname"},
        {SYS_getrandom, "getrandom"},
    };
    auto it = names.find(nr);
    if (it != names.end()) return it->second;
    char number[24];
    std::snprintf(number, sizeof number, "#%llu", static_cast<unsigned long long>(nr));
    return number;
}

// "5.00 (pwrite64 2.00, ...)": the calls of a stretch per operation, the most frequent first.
inline std::string per_operation(const syscall_tally& t, int operations)
{
    auto text = [&](std::uint64_t n) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", double(n) / operations);
        return std::string(b);
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_count(t.by_number.begin(),
                                                                  t.by_number.end());
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out = text(t.total) + " (";
    for (const auto& [nr, n] : by_count)
        out += (out.back() == '(' ? "" : ", ") + syscall_name(nr) + " " + text(n);
    return out + ")";
}

}  // namespace tally::bench
