#include "tests/harness/lan.h"

#include <stdexcept>

namespace tally::testing {

namespace {

// The switch's end of host i's cable.
std::string port_of(std::size_t i) { return "lan" + std::to_string(i); }

void must(sandbox& box, const std::string& command)
{
    std::string out;
    if (box.shell("exec 2>&1; " + command, &out) != 0)
        throw std::runtime_error("lan: " + command + ": " + out);
}

}  // namespace

lan::lan(const std::vector<std::string>& host_names) : names_(host_names)
{
    switch_ = std::make_unique<sandbox>("tally-lan", false);
    must(*switch_, "ip link add br0 type bridge && ip link set br0 up");
    for (std::size_t i = 0; i < names_.size(); ++i) {
        hosts_.push_back(std::make_unique<sandbox>(*switch_, names_[i]));
        const std::string pid = std::to_string(hosts_.back()->holder());
        must(*switch_, "ip link add " + port_of(i) + " type veth peer name eth0 netns " + pid +
                           " && ip link set " + port_of(i) + " master br0 up");
        // A gateway that is never there: the host routes as one on a real network does,
        // while nothing leaves the switch.
        must(*hosts_.back(), "ip addr add " + address(i) +
                                 "/24 dev eth0 && ip link set eth0 up && "
                                 "ip route add default via 10.77.0.254");
    }
}

lan::~lan()
{
    hosts_.clear();  // every host before the switch they live in
    switch_.reset();
}

std::string lan::address(std::size_t i) const { return "10.77.0." + std::to_string(i + 1); }

void lan::start_broker(std::size_t i) { host(i).start_broker(address(0)); }

served_tallyd lan::start_tallyd(std::size_t i) { return tally::testing::start_tallyd(host(i)); }

void lan::link(std::size_t i, bool up)
{
    must(*switch_, "ip link set " + port_of(i) + (up ? " up" : " down"));
}

}  // namespace tally::testing
