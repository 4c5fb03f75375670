// Sandboxes for the daemons under test.
//
// A sandbox is a set of new mount, network and UTS namespaces, held open by a small holder
// process: loopback is up, /var/tally, /var/tally-broker, /tmp, /etc/kvr and /dev/shm are private
// tmpfs mounts, /etc/hosts names the sandbox's own host, and the host name is the sandbox's.  The
// daemons run inside with their real fixed paths and ports; nothing they do reaches the machine.
// Processes started in a sandbox run in the C locale, without the variables of an installed
// Tally (base/installation_variables.h) unless run_options add them, and are killed when it is
// destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tally::testing {

// A process started in a sandbox, with its standard output and error captured.
class process {
public:
    process() = default;
    process(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    process(process&& other) noexcept;
    process& operator=(process&& other) noexcept;
    ~process();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exited_; }

    // Reads what the process has written until `text` appears in its standard output, or
    // the time is up; true when it appeared.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same, for its standard error.
    bool wait_for_error(const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the process to end (killing it when the time is up) and returns its wait
    // status; its output is read to the end.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void signal(int sig);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(int timeout_ms);  // reads what is ready; false when both pipes are closed
    bool wait_for(const std::string& seen, const std::string& text,
                  std::chrono::milliseconds limit);
    void close_pipes();

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool exited_ = false;
    int wait_status_ = 0;
    std::string out_, err_;
};

struct run_options {
    std::vector<std::string> env;  // "NAME=value" added to the environment
    std::vector<std::string> unset_env;
    uid_t uid = 0;  // run as this user (0: stay root)
};

class sandbox {
public:
    // With a broker, the sandbox is a host as tallyd expects one: tally-broker serves in it
    // (the host's broker and the network's), and the site file names the sandbox's host.
    explicit sandbox(const std::string& host_name = "tally-sbx", bool with_broker = true);
    // A host of a network: namespaces of its own made inside `network`'s, with the hosts file
    // a Debian installation has (its name at 127.0.1.1) and no broker.  It must end before
    // `network` does.
    sandbox(const sandbox& network, const std::string& host_name);
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    // Starts argv[0] (a path) inside the sandbox.
    process start(const std::vector<std::string>& argv, const run_options& options = {});
    // Runs a shell command inside the sandbox to its end; returns its wait status and puts
    // its standard output in *out when given.
    int shell(const std::string& command, std::string* out = nullptr);
    // The port of the tallyd serving in the sandbox, as its port file says (0: none).
    int tallyd_port();

    pid_t holder() const { return holder_; }
    // The sandbox's tally-broker (not running without a broker).
    process& broker() { return broker_; }

    // Starts tally-broker, the site file naming `site` (a host name or address) as the
    // network broker's host (a sandbox made without one).
    void start_broker(const std::string& site);

private:
    // Forks the holder, inside the namespaces of `outer` when it is a process (> 0).
    void make_holder(pid_t outer, const std::string& host_name, const std::string& hosts);

    pid_t holder_ = -1;
    process broker_;
};

// A write lock that this process takes on a file of a sandbox from outside it, as any user
// of the host could: the lock of an open file description, which conflicts with the locks
// of every other process and description.  The file is made when it is missing; the lock is
// held until the object ends.
class outside_lock {
public:
    outside_lock(const sandbox& box, const std::string& path);
    ~outside_lock();
    outside_lock(const outside_lock&) = delete;
    outside_lock& operator=(const outside_lock&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// While it lives, the calling thread's network is the sandbox's: the sockets the thread opens
// reach the sandbox's loopback and nothing beyond.  Other threads keep theirs.
class inside_network {
public:
    explicit inside_network(const sandbox& box);
    ~inside_network();
    inside_network(const inside_network&) = delete;
    inside_network& operator=(const inside_network&) = delete;

private:
    int own_ = -1;  // the network the thread had
};

// True when this process may create sandboxes (root with namespace support).
bool sandboxes_available();

}  // namespace tally::testing
