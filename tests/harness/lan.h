// A local network of hosts, for tests of what crosses one: a switch (a sandbox holding a
// bridge) and hosts, each a sandbox of its own inside it with one interface on the bridge
// (10.77.0.N/24, N from 1), a default route, and the hosts file a Debian installation has.
// No host can resolve another's name.  The first host's broker is the network's: every
// host's site file names its address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/sandbox.h"
#include "tests/harness/tallyd.h"

namespace tally::testing {

class lan {
public:
    explicit lan(const std::vector<std::string>& host_names);
    ~lan();
    lan(const lan&) = delete;
    lan& operator=(const lan&) = delete;

    sandbox& host(std::size_t i) { return *hosts_.at(i); }
    const std::string& name(std::size_t i) const { return names_.at(i); }
    // The host's address on the network, "10.77.0.N".
    std::string address(std::size_t i) const;

    // Starts the host's tally-broker, which serves before this returns.
    void start_broker(std::size_t i);
    // Starts the host's tallyd (-v); the port is 0 when it did not come to listen.
    served_tallyd start_tallyd(std::size_t i);

    // Takes the host's cable out (false) or puts it back (true): while it is out, nothing
    // the host sends arrives and nothing reaches it.
    void link(std::size_t i, bool up);

private:
    std::unique_ptr<sandbox> switch_;
    std::vector<std::unique_ptr<sandbox>> hosts_;
    std::vector<std::string> names_;
};

}  // namespace tally::testing
