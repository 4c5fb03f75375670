/*
 * Checks choose_host_address's order of preference on hand-built choices, without touching the
 * network.
 */
#include "base/host.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

// Builds a host-order address from its four dotted parts: ip(10, 77, 0, 1) is 0x0A4D0001.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(HostAddress, OtherHostsCanUseIt)
{
    const std::uint32_t debian_name = ip(127, 0, 1, 1), lan = ip(10, 77, 0, 1),
                        other = ip(192, 168, 5, 9), lo = ip(127, 0, 0, 1);
    // Each case carries its own description, which gtest prints beside any mismatch.
    struct {
        const char* what;
        host_address_choice choice;
        std::uint32_t expected;
    } cases[] = {
        {"a name that resolves to the LAN wins", {lan, other, {lo, other}}, lan},
        {"a loopback name: the default route's source", {debian_name, other, {lo, lan}}, other},
        {"no route: the first interface beyond loopback", {debian_name, {}, {lo, lan, other}}, lan},
        {"no name at all: still the interface", {{}, {}, {lo, lan}}, lan},
        {"loopback only: the name's own address", {debian_name, {}, {lo}}, debian_name},
        {"nothing: plain loopback", {{}, {}, {}}, lo},
        {"a route through loopback does not count", {{}, lo, {lo, other}}, other},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_host_address(c.choice), c.expected) << c.what;
}

}  // namespace
}  // namespace tally
