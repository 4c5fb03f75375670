/*
 * Checks change_verdict against a table of callers and entries, one line per case, and checks that
 * is_own_host accepts loopback addresses only at full length.
 */
#include "broker/managers.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

// Documentation addresses: only compared here, never sent to.
constexpr std::uint32_t host_a = 0xc0000201, host_b = 0xc0000202;

lb_entry entry_at(std::uint32_t ip, std::uint16_t family = socket_family_ip)
{
    lb_entry e;
    e.address = socket_inet_addr(ip, 4000);
    // The family is overwritten after the address is built, so the other-family case keeps the
    // same bytes and differs only in family.
    e.address.family = family;
    e.address_length = socket_addr_size;
    return e;
}

TEST(BrokerSafety, RemoteCallersChangeOnlyEntriesOfTheirOwnHost)
{
    struct {
        const char* name;
        lb_entry entry;
        std::uint32_t caller;
        bool caller_on_this_host;
        status_t verdict;
    } cases[] = {
        {"this host, an entry of another", entry_at(host_b), 0x7f000001, true, status_ok},
        {"this host, a loopback entry", entry_at(0x7f000101), host_a, true, status_ok},
        {"remote, its own entry on another port", entry_at(host_a), host_a, false, status_ok},
        {"remote, an entry of another host", entry_at(host_b), host_a, false, lb_update_failed},
        {"remote, an entry on loopback", entry_at(0x7f000001), host_a, false, lb_bad_entry},
        {"remote, an entry on the name's loopback", entry_at(0x7f000101), host_a, false,
         lb_bad_entry},
        {"remote, an entry of another family", entry_at(host_a, socket_family_zox), host_a, false,
         lb_update_failed},
    };
    for (const auto& c : cases) {
        // Callers use port 5000 and entries port 4000, so an allowed remote case shows that the
        // verdict depends on the host, not the port.
        const socket_addr_t caller = socket_inet_addr(c.caller, 5000);
        EXPECT_EQ(change_verdict(c.entry, caller, socket_addr_size, c.caller_on_this_host),
                  c.verdict)
            << c.name;
    }
}

TEST(BrokerSafety, LoopbackIsThisHost)
{
    EXPECT_TRUE(is_own_host(socket_inet_addr(0x7f000001, 1), socket_addr_size));
    EXPECT_TRUE(is_own_host(socket_inet_addr(0x7f050505, 1), socket_addr_size));
    EXPECT_FALSE(is_own_host(socket_inet_addr(host_a, 1), socket_addr_size));
    // The same address as the first check is expected to be refused with a length of 8, which only
    // the length test of is_own_host can do.
    EXPECT_FALSE(is_own_host(socket_inet_addr(0x7f000001, 1), 8));
}

}  // namespace
}  // namespace tally
