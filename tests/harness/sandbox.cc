/*
 * Runs test programs inside Linux namespaces. Each sandbox forks a holder that unshares its mount,
 * network and host-name namespaces, mounts tmpfs over a fixed set of directories, binds its own
 * hosts file over /etc/hosts, names the host, brings loopback up and then pauses. A sandbox built
 * from another first joins that one's namespaces, so its mount table starts as a copy of the outer
 * one's. start forks a child that joins the holder's namespaces through /proc/<holder>/ns and
 * execs the program, returning a process that collects stdout and stderr through pipes.
 * outside_lock and inside_network work from the test's own process, through /proc/<holder>/root
 * and by switching the calling thread's network namespace.
 */
#include "tests/harness/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/installation_variables.h"

namespace tally::testing {

namespace {

using clock_type = std::chrono::steady_clock;

// /dev/shm too: shared memory that a program under test leaves behind stays in the sandbox.
const char* const private_dirs[] = {"/var/tally", "/var/tally-broker", "/tmp", "/etc/kvr",
                                    "/dev/shm"};

[[noreturn]] void die(const char* what)
{
    // Used only in forked children: _exit skips the exit handlers and stdio buffers copied from
    // the test process, and status 127 tells the parent that setup or exec failed.
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

void bring_loopback_up()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    // A fresh network namespace starts with lo down; its flags are read first so that only IFF_UP
    // is added.
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) die("SIOCGIFFLAGS");
    req.ifr_flags = short(req.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) die("SIOCSIFFLAGS");
    close(fd);
}

void write_file(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as failure, like a failed open; the path is the message.
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) die(path.c_str());
    close(fd);
}

bool lies_under(const std::string& path, const std::string& dir)
{
    // Matches whole path components: "/tmp/x" and "/tmp" lie under "/tmp", "/tmpfoo" does not.
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

void make_dirs(const std::string& path)
{
    // Creates each prefix in turn, ignoring failures such as existing directories: "/tmp/a/b"
    // gives "/tmp", "/tmp/a", "/tmp/a/b". The search starts at 1 to skip the root slash, and
    // substr with npos takes the whole path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) break;
    }
}

// The project's source and build trees stay visible when they lie under a directory that
// the sandbox makes private (a checkout in /tmp, say): they are bound back in, by a
// descriptor taken before the private mount hides them.
struct kept_tree {
    std::string path;
    // An O_PATH descriptor of the tree, open until bind_back closes it.
    int fd;
};

std::vector<kept_tree> trees_to_keep(const std::string& private_dir)
{
    std::vector<kept_tree> kept;
    for (const char* tree : {TALLY_SOURCE_DIR, TALLY_BINARY_DIR}) {
        if (!lies_under(tree, private_dir)) continue;
        // Opened before the tmpfs mount: the descriptor keeps the directory itself reachable
        // through /proc/self/fd after its path is hidden.
        int fd = open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die(tree);
        kept.push_back({tree, fd});
    }
    return kept;
}

void bind_back(const std::vector<kept_tree>& kept)
{
    for (const kept_tree& t : kept) {
        // The fresh tmpfs is empty, so the mount point is rebuilt first.
        make_dirs(t.path);
        std::string source = "/proc/self/fd/" + std::to_string(t.fd);
        if (mount(source.c_str(), t.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            die(t.path.c_str());
        close(t.fd);
    }
}

// In the holder, right after unshare: private mounts, a host name, loopback.
void set_up_namespaces(const std::string& host_name, const std::string& hosts)
{
    // Recursively private, so the tmpfs and bind mounts below stay in this namespace and never
    // propagate to the machine's.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make private");
    for (const char* dir : private_dirs) {
        // The mount point must exist on the machine; an empty directory is all it leaves.
        mkdir(dir, 0755);
        std::vector<kept_tree> kept = trees_to_keep(dir);
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) die(dir);
        bind_back(kept);
    }
    // tmpfs was mounted 0755; /tmp and /dev/shm get the sticky, world-writable mode so an
    // unprivileged uid can use them.
    chmod("/tmp", 01777);
    chmod("/dev/shm", 01777);
    mkdir("/tmp/.sandbox", 0755);
    // Written into the private /tmp and bound over /etc/hosts, so the machine's own file is never
    // written.
    write_file("/tmp/.sandbox/hosts", hosts);
    if (mount("/tmp/.sandbox/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        die("/etc/hosts");
    if (sethostname(host_name.data(), host_name.size()) != 0) die("sethostname");
    bring_loopback_up();
}

void enter(pid_t holder)
{
    for (const char* ns : {"net", "uts", "mnt"}) {
        std::string path = "/proc/" + std::to_string(holder) + "/ns/" + ns;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Any failure exits the child through die with status 127.
        if (fd < 0 || setns(fd, 0) != 0) die(path.c_str());
        close(fd);
    }
    if (chdir("/") != 0) die("chdir");
}

}  // namespace

bool sandboxes_available()
{
    // Needs root; the probe runs in a throwaway child so the test process keeps its own
    // namespaces.
    if (geteuid() != 0) return false;
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

sandbox::sandbox(const std::string& host_name, bool with_broker)
{
    make_holder(-1, host_name, "127.0.0.1\tlocalhost " + host_name + "\n");
    if (with_broker) start_broker(host_name);
}

sandbox::sandbox(const sandbox& network, const std::string& host_name)
{
    // What every Debian installation writes: the host's own name on a loopback address of
    // its own, never its address on the network.
    make_holder(network.holder(), host_name,
                "127.0.0.1\tlocalhost\n127.0.1.1\t" + host_name + "\n");
}

void sandbox::make_holder(pid_t outer, const std::string& host_name, const std::string& hosts)
{
    // Handshake: the parent blocks on read until the holder has finished setting up; if the holder
    // dies first, its write end closes, read returns 0 and the constructor throws.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    holder_ = fork();
    if (holder_ < 0) throw std::runtime_error("fork");
    if (holder_ == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // the sandbox ends with the test
        // Joining the outer sandbox first makes the new mount namespace a copy of its mounts,
        // private directories included.
        if (outer > 0) enter(outer);
        if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) die("unshare");
        set_up_namespaces(host_name, hosts);
        char ok = 1;
        if (write(ready[1], &ok, 1) != 1) die("ready");
        close(ready[1]);
        // The namespaces are reached through this process's /proc entries, so it only has to stay
        // alive.
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ssize_t n = read(ready[0], &ok, 1);
    close(ready[0]);
    if (n != 1) {
        waitpid(holder_, nullptr, 0);
        holder_ = -1;
        throw std::runtime_error("sandbox could not be set up");
    }
}

void sandbox::start_broker(const std::string& site)
{
    // The site file lands in this sandbox's private /etc/kvr, as "ip:" followed by the site.
    if (shell("printf 'ip:%s\\n' '" + site + "' >/etc/kvr/glb_site.txt") != 0)
        throw std::runtime_error("the site file could not be written");
    broker_ = start({TALLY_BROKER_PATH, "-v"});
    if (!broker_.wait_for_output("Listening...\n"))
        throw std::runtime_error("tally-broker did not start: " + broker_.out() + broker_.err());
}

sandbox::~sandbox()
{
    if (holder_ <= 0) return;
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
}

process sandbox::start(const std::vector<std::string>& argv, const run_options& options)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Empties stdio buffers so the child does not start with output the test has yet to write.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        enter(holder_);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // As on a machine where Tally was never set up, whatever the shell of the test holds,
        // and with texts (dates, messages) in the one form that tests compare against.
        for (const char* name : installation_variables) unsetenv(name);
        setenv("LC_ALL", "C", 1);
        for (const auto& name : options.unset_env) unsetenv(name.c_str());
        for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
        // The group is set before the user, because once root is given up the group can no longer
        // change; one number serves for both.
        if (options.uid != 0 && (setgid(options.uid) != 0 || setuid(options.uid) != 0))
            die("setuid");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path.
        execv(args[0], args.data());
        die(args[0]);
    }
    // Dropping the write ends lets EOF arrive once the child and any descendants close theirs.
    close(out[1]);
    close(err[1]);
    return process(pid, out[0], err[0]);
}

outside_lock::outside_lock(const sandbox& box, const std::string& path)
{
    // The holder's root is the sandbox's view of the file system.
    const std::string outside = "/proc/" + std::to_string(box.holder()) + "/root" + path;
    // Reached from outside through the holder's root; the zeroed lock covers the whole file.
    fd_ = open(outside.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not block, and the lock belongs to this open file description; held_ is
    // false if the file could not be opened or another description holds a conflicting lock.
    held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

outside_lock::~outside_lock()
{
    if (fd_ >= 0) close(fd_);
}

inside_network::inside_network(const sandbox& box)
{
    // setns changes only the calling thread, so this thread's own namespace is saved to return to
    // in the destructor.
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string theirs = "/proc/" + std::to_string(box.holder()) + "/ns/net";
    const int fd = open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = own_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!entered) {
        if (own_ >= 0) close(own_);
        throw std::runtime_error("cannot enter the sandbox's network: " +
                                 std::string(std::strerror(errno)));
    }
}

inside_network::~inside_network()
{
    setns(own_, CLONE_NEWNET);
    close(own_);
}

int sandbox::shell(const std::string& command, std::string* out)
{
    process p = start({"/bin/sh", "-c", command});
    // Returns the raw wait status, 0 when the shell exited with 0; a command still running after
    // 60 seconds is killed. Only stdout reaches `out`.
    int status = p.wait(std::chrono::seconds(60));
    if (out) *out = p.out();
    return status;
}

int sandbox::tallyd_port()
{
    std::string text;
    if (shell("cat /var/tally/tallyd.port 2>/dev/null", &text) != 0) return 0;
    // Both a missing file and text that is not a number give 0.
    return std::atoi(text.c_str());
}

process::process(process&& other) noexcept { *this = std::move(other); }

process& process::operator=(process&& other) noexcept
{
    if (this != &other) {
        std::swap(pid_, other.pid_);
        std::swap(out_fd_, other.out_fd_);
        std::swap(err_fd_, other.err_fd_);
        std::swap(exited_, other.exited_);
        std::swap(wait_status_, other.wait_status_);
        std::swap(out_, other.out_);
        std::swap(err_, other.err_);
    }
    return *this;
}

process::~process()
{
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_pipes();
}

void process::close_pipes()
{
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

bool process::pump(int timeout_ms)
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Both pipes closed means nothing more can arrive; poll skips a negative descriptor in fds.
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    // A timeout or an interrupted poll returns true: the pipes are still open.
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // At most 4096 bytes per pipe each call; end of file or an error other than EINTR closes
        // that pipe.
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        int& fd = i == 0 ? out_fd_ : err_fd_;
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool process::wait_for_output(const std::string& text, std::chrono::milliseconds limit)
{
    return wait_for(out_, text, limit);
}

bool process::wait_for_error(const std::string& text, std::chrono::milliseconds limit)
{
    return wait_for(err_, text, limit);
}

bool process::wait_for(const std::string& seen, const std::string& text,
                       std::chrono::milliseconds limit)
{
    auto deadline = clock_type::now() + limit;
    // `seen` is out_ or err_ by reference, so what pump appends shows up here.
    while (seen.find(text) == std::string::npos) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        // With both pipes closed nothing more can come, so the answer is whatever has arrived.
        if (!pump(int(left.count()))) return seen.find(text) != std::string::npos;
    }
    return true;
}

int process::wait(std::chrono::milliseconds limit)
{
    if (exited_) return wait_status_;
    auto deadline = clock_type::now() + limit;
    for (;;) {
        pid_t done = waitpid(pid_, &wait_status_, WNOHANG);
        if (done == pid_) break;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wait_status_, 0);
            break;
        }
        // Pumping for at most 50 ms keeps the pipes from filling while the child is polled with
        // WNOHANG; once both are closed, it sleeps 10 ms instead.
        if (!pump(int(std::min<long>(left.count(), 50)))) usleep(10 * 1000);
    }
    // Set on both paths, after a normal exit and after the kill at the deadline, so a later call
    // returns the cached status at once.
    exited_ = true;
    // Whatever is still in the pipes; a descendant that keeps them open gets a second.
    auto drain_until = clock_type::now() + std::chrono::seconds(1);
    while (clock_type::now() < drain_until && pump(100)) {
    }
    close_pipes();
    return wait_status_;
}

void process::signal(int sig)
{
    if (running()) kill(pid_, sig);
}

}  // namespace tally::testing
