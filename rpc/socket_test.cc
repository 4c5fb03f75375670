/*
 * Checks the socket layer through its public functions: reading and writing address texts, family
 * names, ports, network addresses and host ids, the equality tests, and choosing broadcast
 * addresses. The helpers ip and from_name build expected addresses from dotted text and wrap
 * socket::from_name. The tests for this host's own name, the empty host and the interface list
 * depend on the machine they run on; the empty-host test is skipped when the host name does not
 * resolve.
 */
#include "rpc/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace tally {
namespace {

socket_addr_t ip(const char* dotted, std::uint16_t port = 0)
{
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return socket_inet_addr(a << 24 | b << 16 | c << 8 | d, port);
}

struct parsed {
    status_t status;
    socket_addr_t addr;
};

// Returns the status and the address together so each case reads as one expression; the length is
// checked only on success, since a failed parse is not expected to set it.
parsed from_name(std::uint32_t family, const std::string& text, std::uint16_t port = 0)
{
    parsed p{};
    std::uint32_t length = 0;
    socket::from_name(family, text.data(), text.size(), port, p.addr, length, p.status);
    if (p.status == status_ok) {
        EXPECT_EQ(length, 16u);
    }
    return p;
}

TEST(AddressText, ReadingTexts)
{
    // Family 0 means the text must name the family itself; with family 2 the text may leave out
    // "ip:", and the port argument 99 is used because the text has no bracket.
    parsed p = from_name(0, "ip:#127.0.0.1[1234]");
    ASSERT_EQ(p.status, status_ok);
    EXPECT_EQ(p.addr, ip("127.0.0.1", 1234));
    EXPECT_EQ(from_name(2, "#10.1.2.3", 99).addr, ip("10.1.2.3", 99));

    // One row per failure: a bare address with no family given, an octet above 255, an unclosed
    // bracket, a non-numeric port, a port over 16 bits, an unknown family name, "ipx" which has no
    // handler, 276 characters (the text must be shorter than socket_name_max), and a 101-character
    // host (socket_inet_host_max).
    const struct {
        std::uint32_t family;
        std::string text;
        status_t status;
    } errors[] = {
        {0, "127.0.0.1", socket_invalid_name_format},
        {0, "ip:#300.1.1.1", socket_bad_numeric_name},
        {0, "ip:#1.2.3.4[12", socket_invalid_name_format},
        {0, "ip:#1.2.3.4[x]", socket_invalid_name_format},
        {0, "ip:#1.2.3.4[70000]", socket_invalid_name_format},
        {0, "foo:#1.2.3.4", socket_family_not_valid},
        {0, "ipx:#1.2.3.4", socket_family_not_valid},
        {2, std::string(276, 'a'), socket_buff_too_large},
        {2, "#" + std::string(100, '1'), socket_buff_too_large},
    };
    for (const auto& e : errors) EXPECT_EQ(from_name(e.family, e.text).status, e.status) << e.text;
}

TEST(AddressText, EmptyHostIsThisHostWithThePortArgument)
{
    socket_netaddr_t mine;
    std::uint32_t length;
    status_t st;
    // The expected status comes from inq_my_netaddr, so the parse must fail the same way when the
    // host name does not resolve.
    socket::inq_my_netaddr(socket_family_ip, mine, length, st);
    parsed p = from_name(0, "ip:", 777);
    ASSERT_EQ(p.status, st);
    if (st != status_ok) GTEST_SKIP() << "this host's name does not resolve";
    // Skips the two port bytes; bytes 2 to 5 of data hold the IPv4 address.
    EXPECT_EQ(std::memcmp(p.addr.data + 2, mine.bytes, 4), 0);
    EXPECT_EQ(socket::inq_port(p.addr, 16, st), 777);
}

TEST(AddressText, WritingTexts)
{
    char text[64];
    std::size_t length = sizeof text;
    std::uint16_t port = 0;
    status_t st;
    socket::to_numeric_name(ip("192.9.200.1", 135), 16, text, length, port, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_STREQ(text, "ip:#192.9.200.1");
    EXPECT_EQ(length, std::strlen(text));
    EXPECT_EQ(port, 135);

    length = 8;
    socket::to_numeric_name(ip("192.9.200.1"), 16, text, length, port, st);
    EXPECT_EQ(st, socket_buff_too_small);

    // This host's own addresses, loopback among them, are named by the host's name.
    char host[64];
    okra_hostname(host, sizeof host);
    // The test expects all three addresses to count as this host's own, so to_name writes the host
    // name instead of looking the address up.
    for (const char* own : {"0.0.0.0", "127.0.0.1", "127.0.1.1"}) {
        length = sizeof text;
        socket::to_name(ip(own, 5), 16, text, length, port, st);
        ASSERT_EQ(st, status_ok);
        EXPECT_EQ(std::string(text), std::string("ip:") + host) << own;
    }

    // Fifteen is not the Internet length of 16; the status expected is all ones.
    socket::to_name(ip("1.2.3.4"), 15, text, length, port, st);
    EXPECT_EQ(st, 0xFFFFFFFFu);
}

TEST(AddressText, FamilyNames)
{
    status_t st;
    // "ns" and "ipx" both read as 6, but family_to_name gives 6 back as "ipx".
    EXPECT_EQ(socket::family_from_name("ns", 2, st), 6u);
    EXPECT_EQ(socket::family_from_name("ipx", 3, st), 6u);
    EXPECT_EQ(socket::family_from_name("dn", 2, st), 12u);
    EXPECT_EQ(st, status_ok);
    socket::family_from_name("ipv6", 4, st);
    EXPECT_EQ(st, socket_family_not_valid);
    char name[8];
    std::size_t length = sizeof name;
    socket::family_to_name(6, name, length, st);
    EXPECT_STREQ(name, "ipx");
    EXPECT_EQ(length, 3u);
    length = sizeof name;
    socket::family_to_name(7, name, length, st);
    EXPECT_EQ(st, socket_family_not_valid);

    EXPECT_TRUE(socket::valid_family(2, st));
    EXPECT_FALSE(socket::valid_family(6, st));
    EXPECT_EQ(st, socket_family_not_valid);
    std::uint32_t families[4];
    std::uint32_t count = 0;
    // With count 0 the list is full before any number is examined; with room for 4, only family 2
    // has a handler.
    socket::valid_families(count, families, st);
    EXPECT_EQ(st, socket_buff_too_small);
    count = 4;
    socket::valid_families(count, families, st);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(families[0], 2u);
    EXPECT_EQ(socket::max_pkt_size(2, st), 1024u);
}

TEST(Addresses, PortsNetworkAddressesAndHostIds)
{
    socket_addr_t a = ip("10.1.2.3", 1);
    std::uint32_t length = 16;
    status_t st;
    // Well-known index 0 is the location broker's forwarding port, 135 on the Internet.
    socket::set_wk_port(a, length, 0, st);
    EXPECT_EQ(socket::inq_port(a, length, st), 135);
    socket::set_port(a, length, 4000, st);
    EXPECT_EQ(socket::inq_port(a, length, st), 4000);

    socket_netaddr_t net;
    std::uint32_t net_length;
    socket::inq_netaddr(a, length, net, net_length, st);
    EXPECT_EQ(net_length, 4u);
    // The first byte is 10, so the network address is kept in network order.
    EXPECT_EQ(net.bytes[0], 10);
    socket_addr_t b = ip("0.0.0.0", 9);
    // Only the address part is replaced; b keeps its port 9.
    socket::set_netaddr(b, length, net, net_length, st);
    EXPECT_EQ(b, ip("10.1.2.3", 9));

    socket_host_id_t id;
    std::uint32_t id_length;
    socket::inq_hostid(a, length, id, id_length, st);
    // The host id is 6 bytes long, and host[3] holds the address's last octet, 3.
    EXPECT_EQ(id_length, 6u);
    EXPECT_EQ(id.family, 2);
    EXPECT_EQ(id.host[3], 3);

    socket_addr_t bad = a;
    bad.family = 6;
    socket::inq_port(bad, 16, st);
    EXPECT_EQ(st, socket_family_not_valid);

    sockaddr_in local;
    socket::to_local_rep(a, local);
    EXPECT_EQ(ntohs(local.sin_port), 4000);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), 0x0A010203u);
    socket_addr_t again;
    socket::from_local_rep(local, again);
    EXPECT_EQ(again, a);
}

TEST(Addresses, SameNetworkAndEquality)
{
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"10.1.2.3", "10.9.9.9", true},         {"11.1.2.3", "10.1.2.3", false},
        {"172.16.1.1", "172.17.1.1", false},    {"172.16.1.1", "172.16.200.1", true},
        {"192.168.1.5", "192.168.1.200", true}, {"192.168.1.5", "192.168.2.5", false},
        {"224.0.0.1", "224.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(socket::equal(ip(c.a), 16, ip(c.b), 16, socket_eq_network), c.same)
            << c.a << " " << c.b;

    EXPECT_TRUE(socket::equal(ip("1.2.3.4", 5), 16, ip("1.2.3.4", 6), 16, socket_eq_netaddr));
    EXPECT_FALSE(socket::equal(ip("1.2.3.4", 5), 16, ip("1.2.3.4", 6), 16,
                               socket_eq_netaddr | socket_eq_port));
    EXPECT_TRUE(socket::equal(ip("1.2.3.4", 5), 16, ip("1.2.3.4", 5), 16,
                              socket_eq_hostid | socket_eq_port));
    // Without a handler for the family the addresses are compared byte by byte.
    socket_addr_t x = ip("1.2.3.4", 5), y = x;
    // Family 6 has no handler, so the port test cannot be made and the comparison falls back to
    // bytes; changing a padding byte then makes them unequal even with no flags.
    x.family = y.family = 6;
    EXPECT_TRUE(socket::equal(x, 16, y, 16, socket_eq_port));
    y.data[13] = 1;
    EXPECT_FALSE(socket::equal(x, 16, y, 16, 0));
}

TEST(Broadcast, OneAddressPerUpBroadcastInterfaceWithThePort)
{
    // The loopback entry has no broadcast flag and eth1 is down, so only eth0 and eth2 qualify, in
    // list order; with max_count 1, the second one gives socket_buff_too_small.
    okra_ifreq_t list[4] = {};
    list[0] = {"lo", 2, okra_if_up, 0x7F000001, false, 0};
    list[1] = {"eth0", 2, okra_if_up | okra_if_broadcast, 0x0A000005, true, 0x0A0000FF};
    list[2] = {"eth1", 2, okra_if_broadcast, 0xC0A80101, true, 0xC0A801FF};  // down
    list[3] = {"eth2", 2, okra_if_up | okra_if_broadcast, 0xC0A80201, true, 0xC0A802FF};
    socket_addr_t addrs[2];
    std::uint32_t count;
    status_t st;
    socket_inet_select_broadcast(list, 4, 135, addrs, count, 2, st);
    EXPECT_EQ(st, status_ok);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(addrs[0], socket_inet_addr(0x0A0000FF, 135));
    EXPECT_EQ(addrs[1], socket_inet_addr(0xC0A802FF, 135));
    socket_inet_select_broadcast(list, 4, 135, addrs, count, 1, st);
    EXPECT_EQ(st, socket_buff_too_small);
    EXPECT_EQ(count, 1u);
}

TEST(Broadcast, TheHostsInterfaceListIsReadWithoutSendingAnything)
{
    okra_ifreq_t list[32];
    std::uint32_t n;
    status_t st;
    // Reads the machine's real interface list; loopback must appear in it and must not be marked
    // broadcast-capable.
    okra_ifconf(list, 32, n, st);
    ASSERT_EQ(st, status_ok);
    ASSERT_GE(n, 1u);
    bool loopback = false;
    for (std::uint32_t i = 0; i < n; ++i)
        if (list[i].addr == 0x7F000001) {
            loopback = true;
            EXPECT_FALSE(list[i].flags & okra_if_broadcast);
        }
    EXPECT_TRUE(loopback);

    socket_addr_t addrs[32];
    std::uint32_t count;
    socket::inq_broad_addrs(2, 4242, addrs, count, 32, st);
    EXPECT_EQ(st, status_ok);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(socket::inq_port(addrs[i], 16, st), 4242);
        // No broadcast address may come from the loopback interface.
        EXPECT_NE(socket_inet_ip(addrs[i]), 0x7F000001u);
    }
}

TEST(HostName, TruncatedAndTerminated)
{
    char full[256], cut[3];
    okra_hostname(full, sizeof full);
    // A 3-byte buffer holds two characters and the terminator.
    okra_hostname(cut, sizeof cut);
    EXPECT_EQ(std::string(cut), std::string(full).substr(0, 2));
}

}  // namespace
}  // namespace tally
