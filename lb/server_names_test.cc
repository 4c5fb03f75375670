/*
 * Checks host extraction from announcements and find_server_entry against a table of names over
 * four servers. Each server is told apart by its address, which the table's cases compare with the
 * entry returned.
 */
#include "lb/server_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace tally {
namespace {

lb_entry_t server(const char* host, std::uint32_t family, std::uint8_t n)
{
    lb_entry_t e;
    std::snprintf(e.annotation, sizeof e.annotation, "TLY[2.0] @ ip:%s", host);
    // Adding n to the address makes each server's address unique, so a match can be traced to its
    // server.
    e.address = socket_inet_addr(0x0A000000u + n, 1000);
    // The family is set after the address so that it replaces the one socket_inet_addr gave.
    e.address.family = std::uint16_t(family);
    e.address_length = socket_addr_size;
    return e;
}

TEST(ServerNames, TheAnnouncedHostIsAfterTheFamily)
{
    EXPECT_EQ(announced_host(server("alpha.example.org", socket_family_ip, 1)),
              "alpha.example.org");
    lb_entry_t bare;
    // No colon follows the prefix, so announced_host finds nothing and gives an empty host.
    std::strcpy(bare.annotation, "TLY[2.0] @ ");
    EXPECT_EQ(announced_host(bare), "");
}

TEST(ServerNames, FullNamesMatchExactlyAndShortNamesOnce)
{
    const std::vector<lb_entry_t> servers = {
        server("alpha.example.org", socket_family_ip, 1),
        server("alpha.example.net", socket_family_ip, 2),
        server("beta.example.org", socket_family_ip, 3),
        server("gamma", socket_family_ip, 4),
    };
    // The found field counts servers from 1, so "beta" with 3 is servers[2].
    const struct {
        const char* name;
        int found;  // the server's number, 0 for none
    } cases[] = {
        {"alpha.example.net", 2},
        {"alpha.example.org", 1},
        {"alpha.example.org.uk", 0},  // longer than any host announced
        {"alpha", 0},                 // two hosts of the family begin so
        {"beta", 3},
        {"gamma", 4},
        {"gamma.example.org", 4},  // a host announced by its first label
        {"ip:beta", 3},
        {"delta", 0},
        {"nofamily:beta", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        lb_entry_t found;
        const bool ok = find_server_entry(c.name, servers, found);
        EXPECT_EQ(ok, c.found != 0) << c.name;
        if (ok && c.found) {
            // Addresses are compared rather than annotations, as each address is unique.
            EXPECT_EQ(found.address, servers[std::size_t(c.found - 1)].address) << c.name;
        }
    }
}

}  // namespace
}  // namespace tally
