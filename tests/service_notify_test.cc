// The daemons tell a service manager when they serve and when they stop, on the socket that
// NOTIFY_SOCKET names; the test stands in for the manager.  The socket lives outside the
// sandboxes' private directories, so that the daemons inside can reach it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

class ServiceManager {
public:
    ServiceManager()
    {
        char pattern[] = "/var/tmp/tally-notify.XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~ServiceManager()
    {
        close(fd_);
        std::filesystem::remove_all(dir_);
    }

    bool bound() const { return bound_; }
    run_options environment() const
    {
        run_options o;
        o.env = {"NOTIFY_SOCKET=" + path_};
        o.unset_env = {"TALLYD$ARGS"};
        return o;
    }
    // The next message, or "" when none comes in time.
    std::string next(int seconds = 30)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) != 1) return "";
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, std::size_t(n)) : "";
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceNotify, EachDaemonSaysWhenItServesAndWhenItStops)
{
    if (!sandboxes_available()) GTEST_SKIP() << "sandboxes need root and namespaces";
    // tally-broker in a host of its own; tallyd in a host whose broker already serves.
    sandbox broker_host("notify-broker", false);
    sandbox server_host("notify-server");
    const struct {
        const char* name;
        sandbox& box;
        std::vector<std::string> argv;
    } daemons[] = {
        {"tally-broker", broker_host, {TALLY_BROKER_PATH}},
        {"tallyd", server_host, {TALLYD_PATH}},
    };
    for (const auto& d : daemons) {
        SCOPED_TRACE(d.name);
        ServiceManager manager;
        ASSERT_TRUE(manager.bound());
        process daemon = d.box.start(d.argv, manager.environment());
        EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving");
        if (std::string(d.name) == "tallyd") {
            EXPECT_NE(d.box.tallyd_port(), 0);  // it listens
        }
        daemon.signal(SIGTERM);
        EXPECT_EQ(manager.next(), "STOPPING=1");
        daemon.wait();
    }
}

}  // namespace
}  // namespace tally::testing
