/*
 * Tests cleanup_servers against a fake_network that plays both brokers, the servers' answers and
 * this host's address, and tests test_lb_entry against real sockets on loopback. broker_table
 * hands out its rows page by page through a lookup handle, so a cleanup that withdraws entries
 * between lookups still walks every row. fake_network sends a lookup that has a location to the
 * local table and one without a location to the global table, and it counts each probe by port.
 * The cleanup tests check the returned count, the ports left live at each table and the probe
 * counts; the Probe fixture resets the runtime around each test and runs on virtual time.
 */
#include "lb/cleanup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rpc/client.h"
#include "rpc/internal.h"
#include "rpc/loop.h"
#include "rpc/server.h"
#include "rpc/transmit.h"

namespace tally {
namespace {

// Two distinct host addresses: my_netaddr reports this_host as this host's, so only entries at
// this_host are this host's, and other_host's entry must survive every case.
constexpr std::uint32_t this_host = 0x0A000001, other_host = 0x0A000002;

// Three fixed ids: ls_id is the interface every cleanup asks for, other_id an interface no query
// matches, and vendor the object of every entry.
const uuid_t ls_id{0x5d04a2f3, 0x1000, 0, 0x0d, {0, 0, 0x87, 0x84}};
const uuid_t other_id{0x5d04a2f3, 0x2000, 0, 0x0d, {0, 0, 0x87, 0x84}};
const uuid_t vendor{0x4a1b0c2d, 0x3000, 0, 0x02, {10, 0, 0, 1}};

// Builds an entry at ip:port whose annotation reads "server <port>", so the verbose report shows
// which entry it withdrew; copy writes at most sizeof annotation - 1 characters.
lb_entry_t server(std::uint32_t ip, std::uint16_t port, const uuid_t& interface = ls_id)
{
    lb_entry_t e;
    e.object = vendor;
    e.interface = interface;
    e.address = socket_inet_addr(ip, port);
    e.address_length = socket_addr_size;
    const std::string note = "server " + std::to_string(port);
    note.copy(e.annotation, sizeof e.annotation - 1);
    return e;
}

// The entry's port serves as its name in every expectation; the status is ignored.
std::uint16_t port_of(const lb_entry_t& e)
{
    status_t st;
    return socket::inq_port(e.address, e.address_length, st);
}

// A nil id in a query matches any id, as the brokers' lookups do.
bool matches(const uuid_t& wanted, const uuid_t& id) { return wanted == uuid::nil || wanted == id; }

// One broker's table.  Withdrawn entries keep their place, so that a search's lookup handle
// (the place to go on from) stays good while entries are withdrawn between lookups.
struct broker_table {
    // A withdrawn row stays in place with live false, so row indexes, and thus handles, never
    // shift.
    struct row {
        lb_entry_t entry;
        bool live = true;
    };
    std::vector<row> rows;
    // Counts calls, so a test can check how many pages a cleanup asked for.
    int lookups = 0;

    void add(const lb_entry_t& e) { rows.push_back({e}); }
    // Scans from row `handle` and collects at most max live matching entries; the handle it
    // returns is the row after the last one scanned, or 0 once the scan reached the end, which
    // ends the caller's search. Example: 150 matching rows with max 64 give handles 64, 128, then
    // 0 with 22 entries. A page with no match reports lb_not_registered.
    void lookup(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                std::uint32_t& handle, std::uint32_t max, std::uint32_t& count,
                lb_entry_t entries[], status_t& status)
    {
        ++lookups;
        count = 0;
        std::size_t i = handle;
        for (; i < rows.size() && count < max; ++i) {
            const lb_entry_t& e = rows[i].entry;
            if (rows[i].live && matches(object, e.object) && matches(type, e.type) &&
                matches(interface, e.interface))
                entries[count++] = e;
        }
        handle = i < rows.size() ? std::uint32_t(i) : 0;
        status = count > 0 ? status_ok : lb_not_registered;
    }
    // Marks every live row equal to e, so duplicates go at once; withdrawing an entry that is
    // already gone changes nothing.
    void withdraw(const lb_entry_t& e)
    {
        for (row& r : rows)
            if (r.live && r.entry == e) r.live = false;
    }
    // Ports of the live rows in insertion order, the order the expectations list them.
    std::vector<std::uint16_t> live_ports() const
    {
        std::vector<std::uint16_t> ports;
        for (const row& r : rows)
            if (r.live) ports.push_back(port_of(r.entry));
        return ports;
    }
};

// This host's broker, the network's, and servers that answer or not.
struct fake_network {
    broker_table local, global;
    std::vector<std::uint16_t> answering;  // ports of this host's live servers
    // Probe count per port, so a test can see an entry probed twice, once or never.
    std::map<std::uint16_t, int> probes;

    cleanup_services services()
    {
        cleanup_services s;
        s.lookup = [this](const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                          const server_address* location, std::uint32_t& handle, std::uint32_t max,
                          std::uint32_t& count, lb_entry_t entries[], status_t& status) {
            // A lookup with a location goes to this host's broker, and that location must be this
            // host's address.
            if (location) {
                EXPECT_EQ(socket_inet_ip(location->addr), this_host);
                local.lookup(object, type, interface, handle, max, count, entries, status);
            } else {
                global.lookup(object, type, interface, handle, max, count, entries, status);
            }
        };
        s.unregister = [this](const lb_entry_t& e, status_t& status) {
            // An entry without lb_local_only is also withdrawn at the network's broker, so
            // withdrawing a dead local server also removes its twin before the global pass reaches
            // it.
            if (!(e.flags & lb_local_only)) global.withdraw(e);
            local.withdraw(e);
            status = status_ok;
        };
        s.probe = [this](const lb_entry_t& e) {
            ++probes[port_of(e)];
            // Only a port listed in answering and at this_host answers; other_host's entries never
            // do.
            return socket_inet_ip(e.address) == this_host &&
                   std::count(answering.begin(), answering.end(), port_of(e)) > 0;
        };
        s.my_netaddr = [](std::uint32_t family, socket_netaddr_t& netaddr, std::uint32_t& length,
                          status_t& status) {
            // Only the IP family yields an address, so this host has one address.
            if (family != socket_family_ip) {
                status = socket_cant_find_name;
                return;
            }
            socket::inq_netaddr(socket_inet_addr(this_host, 0), socket_addr_size, netaddr, length,
                                status);
        };
        return s;
    }
};

using ports = std::vector<std::uint16_t>;

TEST(Cleanup, KeepsLiveLocalServersInTestModeAndWithdrawsTheRest)
{
    // good is the expected return; local_left and global_left are the ports still live afterwards;
    // probes is the expected probe count per port.
    const struct {
        bool test;
        ports answering;
        int good;
        ports local_left, global_left;
        std::map<std::uint16_t, int> probes;
    } cases[] = {
        // The live server is counted and kept at both brokers (probed at each); the dead one,
        // and this host's entry found only at the network's broker, go.
        {true, {1000}, 1, {1000, 3000}, {1000, 2000, 3000}, {{1000, 2}, {1001, 1}, {1002, 1}}},
        // Without a live local server the network's entries of this host go unprobed.
        {true, {}, 0, {3000}, {2000, 3000}, {{1000, 1}, {1001, 1}}},
        // Plain mode withdraws every matching entry of this host, asking no server.
        {false, {1000}, 0, {3000}, {2000, 3000}, {}},
    };
    // Trace of the first case: the local pass probes 1000 (answers, good becomes 1) and 1001
    // (silent, withdrawn at both tables); the global pass probes 1000 again and keeps it, skips
    // 2000, no longer finds 1001, and probes and withdraws 1002. Port 3000 never matches ls_id.
    for (const auto& c : cases) {
        fake_network net;
        net.local.add(server(this_host, 1000));
        net.local.add(server(this_host, 1001));
        net.local.add(server(this_host, 3000, other_id));  // another interface: not matched
        net.global.add(server(this_host, 1000));
        net.global.add(server(other_host, 2000));  // another host's: never touched
        net.global.add(server(this_host, 1001));
        net.global.add(server(this_host, 3000, other_id));
        net.answering = c.answering;
        // Left behind at the network's broker only: the global pass withdraws it.
        net.global.add(server(this_host, 1002));
        // Streaming c.test names the failing case.
        EXPECT_EQ(cleanup_servers(uuid::nil, uuid::nil, ls_id, c.test, false, net.services()),
                  c.good)
            << c.test;
        EXPECT_EQ(net.local.live_ports(), c.local_left) << c.test;
        EXPECT_EQ(net.global.live_ports(), c.global_left) << c.test;
        EXPECT_EQ(net.probes, c.probes) << c.test;
    }
}

TEST(Cleanup, ManyEntriesAreTakenInSeveralLookups)
{
    // 150 entries exceed one page, so both modes must follow the handle across three lookups; in
    // test mode every port answers.
    for (const bool test : {false, true}) {
        fake_network net;
        for (std::uint16_t port = 1000; port < 1150; ++port) {
            net.local.add(server(this_host, port));
            net.global.add(server(this_host, port));
            net.answering.push_back(port);
        }
        EXPECT_EQ(cleanup_servers(uuid::nil, uuid::nil, ls_id, test, false, net.services()),
                  test ? 150 : 0);
        EXPECT_EQ(net.local.lookups, 3);  // 64, 64 and 22
        // Withdrawing at this host's broker withdrew at the network's too, which then has none.
        EXPECT_EQ(net.global.lookups, test ? 3 : 1);
        // In test mode all 150 answer and stay at both tables; in plain mode none are left.
        EXPECT_EQ(net.local.live_ports().size(), test ? 150u : 0u);
        EXPECT_EQ(net.global.live_ports().size(), test ? 150u : 0u);
        EXPECT_EQ(net.probes.size(), test ? 150u : 0u);
    }
}

// The real probe is used: an address of unspecified family cannot be bound, so the server counts
// as dead and its entry is withdrawn even in test mode.
TEST(Cleanup, AServerThatCannotBeBoundCountsAsDead)
{
    fake_network net;
    lb_entry_t unbindable = server(this_host, 1000);
    unbindable.address.family = socket_family_unspec;
    net.local.add(unbindable);
    cleanup_services services = net.services();
    services.probe = test_lb_entry;
    EXPECT_EQ(cleanup_servers(uuid::nil, uuid::nil, ls_id, true, false, services), 0);
    EXPECT_TRUE(net.local.live_ports().empty());
}

TEST(Cleanup, VerboseReport)
{
    fake_network net;
    net.local.add(server(this_host, 1000));
    lb_entry_t full = server(this_host, 1001);
    // The expected output prints exactly 64 x's, so the report stops at the annotation's end
    // instead of reading past it.
    std::fill(std::begin(full.annotation), std::end(full.annotation), 'x');  // no terminator
    net.global.add(full);
    testing::internal::CaptureStdout();
    // Plain verbose mode prints the query's ids (nil as "*"), each withdrawn entry, the count line
    // after the local pass, and then the global pass's withdrawals.
    cleanup_servers(vendor, uuid::nil, ls_id, false, true, net.services());
    const std::string x64(64, 'x');
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unregistering matching location broker entries:\n"
              "------------\n"
              "   object = 4a1b0c2d3000.02.0a.00.00.01.00.00.00\n"
              "     type = *\n"
              "interface = 5d04a2f31000.0d.00.00.87.84.00.00.00\n"
              "------------\n"
              "Unregistering the following location broker entry:\n"
              "------------\n"
              "   object = 4a1b0c2d3000.02.0a.00.00.01.00.00.00\n"
              "     type = *\n"
              "interface = 5d04a2f31000.0d.00.00.87.84.00.00.00\n"
              "server 1000\n"
              "------------\n"
              "number of good local servers = 0\n"
              "Unregistering the following location broker entry:\n"
              "------------\n"
              "   object = 4a1b0c2d3000.02.0a.00.00.01.00.00.00\n"
              "     type = *\n"
              "interface = 5d04a2f31000.0d.00.00.87.84.00.00.00\n" +
                  x64 +
                  "\n"
                  "------------\n");
    testing::internal::CaptureStdout();
    // With nothing registered, test mode prints only its header and the count.
    cleanup_servers(vendor, uuid::nil, ls_id, true, true, fake_network{}.services());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Testing matching location broker entries:\n"
              "------------\n"
              "   object = 4a1b0c2d3000.02.0a.00.00.01.00.00.00\n"
              "     type = *\n"
              "interface = 5d04a2f31000.0d.00.00.87.84.00.00.00\n"
              "------------\n"
              "number of good local servers = 0\n");

    // Quiet unless asked, also while withdrawing.
    fake_network quiet;
    quiet.local.add(server(this_host, 1000));
    testing::internal::CaptureStdout();
    cleanup_servers(vendor, uuid::nil, ls_id, false, false, quiet.services());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(quiet.local.live_ports().empty());
}

// The probe itself, against servers of this process on loopback; time is virtual.
class Probe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A uuid file path per process keeps concurrent test runs apart; it is removed in
        // TearDown.
        uuid::set_last_uuid_path(uuid_path_);
        reset_runtime();
        clock::freeze({1700000000, 0});
        rpc::set_virtual_time(true);
        // The serving case needs this process's own server to answer while the probe's call is
        // outstanding.
        rpc::set_serve_while_calling(true);
    }
    void TearDown() override
    {
        reset_runtime();
        clock::reset();
        std::remove(uuid_path_.c_str());
    }
    // Called in both SetUp and TearDown, so no runtime state passes from one test to the next.
    static void reset_runtime()
    {
        rpc::reset_client();
        rpc::reset_server();
        rpc::reset_loop();
        rpc::reset_xmit();
        rpc::detail::reset_mgmt();
    }
    std::string uuid_path_ = "/tmp/cleanup_test_uuid." + std::to_string(getpid());
};

TEST_F(Probe, OnlyAServerThatAnswersIsAlive)
{
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    // Gives this process a socket in the IP family; after register_rrpc, its port is the serving
    // one.
    rpc::use_family(socket_family_ip, addr, len, st);
    ASSERT_EQ(st, status_ok);
    rpc::detail::register_rrpc();
    const std::uint16_t serving = socket::inq_port(addr, len, st);

    // A bound socket that never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel pick a port; getsockname reads it back, so the silent case
    // probes a port that is bound but has no RPC server.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t size = sizeof in;
    getsockname(silent, reinterpret_cast<sockaddr*>(&in), &size);

    lb_entry_t unbindable = server(INADDR_LOOPBACK, serving);
    unbindable.address.family = socket_family_unspec;
    const struct {
        const char* what;
        lb_entry_t entry;
        bool alive;
    } cases[] = {
        {"serving", server(INADDR_LOOPBACK, serving), true},
        {"silent", server(INADDR_LOOPBACK, ntohs(in.sin_port)), false},
        {"unbindable", unbindable, false},
    };
    // Each case is labelled by name, so a failure shows which address misbehaved.
    for (const auto& c : cases) EXPECT_EQ(test_lb_entry(c.entry), c.alive) << c.what;
    close(silent);
}

}  // namespace
}  // namespace tally
