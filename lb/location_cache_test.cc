/*
 * Tests the location cache against a fake broker whose table, failure status and host address each
 * test sets. The clock is frozen so that latency steps and shuffles are repeatable. The fixture
 * builds caches keyed on ls_id with nil object and type, and ports_in walks a cache and lists the
 * ports of its entries, which most tests compare. The cases cover growth, creation status, refresh
 * latency, enlarging on full results, local-first ordering, stale handles, key and valid-flag
 * walks, adding entries and fault handling.
 */
#include "lb/location_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/faults.h"

namespace tally {
namespace {

// Only this_host is an address the fake reports for this host; entries at other_host end the local
// run.
constexpr std::uint32_t this_host = 0x0A000001, other_host = 0x0A000002;
// The second the frozen clock starts at in each test.
constexpr std::int64_t start = 1700000000;

// Two interfaces that differ in one field, so key matching can tell them apart.
const uuid_t ls_id{0x5d04a2f3, 0x1000, 0, 0x0d, {0, 0, 0x87, 0x84}};
const uuid_t other_id{0x5d04a2f3, 0x2000, 0, 0x0d, {0, 0, 0x87, 0x84}};

// The family can be set apart from the IP address, which makes entries of a family this host has
// no address in.
lb_entry_t server(std::uint32_t ip, std::uint16_t port, const uuid_t& interface = ls_id,
                  std::uint16_t family = socket_family_ip)
{
    lb_entry_t e;
    e.interface = interface;
    e.address = socket_inet_addr(ip, port);
    e.address.family = family;
    e.address_length = socket_addr_size;
    const std::string note = "server " + std::to_string(port);
    // The annotation names the port and leaves out the last byte of the array.
    note.copy(e.annotation, sizeof e.annotation - 1);
    return e;
}

std::uint16_t port_of(const lb_entry_t& e)
{
    status_t st;
    return socket::inq_port(e.address, e.address_length, st);
}

// The network's broker as the cache sees it: one table, answered whole or cut at the
// maximum, with every maximum asked for noted.
struct fake_broker {
    std::vector<lb_entry_t> table;
    status_t failure = status_ok;
    bool host_has_address = true;
    std::vector<std::uint32_t> asked;

    // Both seams capture this, so the fake must outlive the caches made with them.
    lbcm_broker seams()
    {
        return {[this](const uuid_t&, const uuid_t&, const uuid_t&, const server_address* location,
                       std::uint32_t& lookup_handle, std::uint32_t max, std::uint32_t& count,
                       lb_entry_t entries[], status_t& status) {
                    // The cache always looks up at the network's broker, from a fresh handle.
                    EXPECT_EQ(location, nullptr);
                    EXPECT_EQ(lookup_handle, 0u);
                    asked.push_back(max);
                    // Answers whole when the table fits and is cut at max otherwise, which is what
                    // makes the cache grow.
                    count = std::min<std::uint32_t>(max, std::uint32_t(table.size()));
                    std::copy_n(table.begin(), count, entries);
                    status = failure != status_ok ? failure
                             : count == 0         ? lb_not_registered
                                                  : status_ok;
                    // A failure reports no entries, even though some were copied.
                    if (failure != status_ok) count = 0;
                },
                [this](std::uint32_t family, socket_netaddr_t& netaddr, std::uint32_t& length,
                       status_t& status) {
                    // Only the IP family has an address here; turning host_has_address off leaves
                    // this host with none.
                    if (!host_has_address || family != socket_family_ip) {
                        status = socket_cant_find_name;
                        return;
                    }
                    socket::inq_netaddr(socket_inet_addr(this_host, 0), socket_addr_size, netaddr,
                                        length, status);
                }};
    }
};

std::vector<std::uint16_t> ports_in(lbcm_cache* cache, bool valid_only = true)
{
    std::vector<std::uint16_t> ports;
    lbcm_entry_handle h;
    status_t st;
    // Both kinds of walk share the loop through function pointers.
    auto first = valid_only ? lbcm_get_first_valid_entry : lbcm_get_first_entry;
    auto next = valid_only ? lbcm_get_next_valid_entry : lbcm_get_next_entry;
    for (first(cache, uuid::nil, uuid::nil, uuid::nil, h, st); st == status_ok;
         next(cache, uuid::nil, uuid::nil, uuid::nil, h, st)) {
        lb_entry_t data;
        lbcm_get_lb_entry_data(h, data, st);
        EXPECT_EQ(st, status_ok);
        ports.push_back(port_of(data));
    }
    // Every walk must end with lbcm_entry_not_found and no other status.
    EXPECT_EQ(st, lbcm_entry_not_found);
    return ports;
}

class Cache : public ::testing::Test {
protected:
    // Frozen so that latency steps and the clock-drawn shuffle are under the test's control.
    void SetUp() override { clock::freeze({start, 0}); }
    void TearDown() override { clock::reset(); }

    std::unique_ptr<lbcm_cache> create(status_t& st, std::uint32_t max = 128,
                                       std::uint32_t latency = 60)
    {
        // The file name goes unused by the cache.
        return lbcm_create_cache(ls_id, "/tmp/tlycache", uuid::nil, uuid::nil, ls_id,
                                 {max, latency}, st, broker.seams());
    }
    void fill_table(std::uint16_t first_port, std::size_t n)
    {
        // All at other_host, so these entries land in the shuffled group of others.
        for (std::size_t i = 0; i < n; ++i)
            broker.table.push_back(server(other_host, std::uint16_t(first_port + i)));
    }

    fake_broker broker;
};

TEST(CacheSize, EnlargingGrowsByAThird)
{
    // 0 and 1 show the at-least-one-more floor; 3 gives 3.99 before truncation.
    const struct {
        std::uint32_t from, to;
    } cases[] = {{128, 170}, {170, 226}, {100, 133}, {3, 4}, {1, 2}, {0, 1}};
    for (const auto& c : cases) EXPECT_EQ(lbcm_enlarged(c.from), c.to) << c.from;
}

TEST_F(Cache, CreationStatusFollowsTheBroker)
{
    const struct {
        std::size_t entries;
        status_t failure;
        bool host_has_address;
        status_t status;
        std::uint32_t count;
    } cases[] = {
        {3, status_ok, true, status_ok, 3},
        {0, status_ok, true, lbcm_no_servers, 0},
        {3, rpc_comm_failure, true, rpc_comm_failure, 0},
        {3, lb_server_unavailable, true, lbcm_no_servers, 0},
        {3, status_ok, false, lbcm_no_servers, 0},  // no family to tell this host's servers by
    };
    // lb_server_unavailable is folded into lbcm_no_servers while rpc_comm_failure is kept. In the
    // last case the fill fails for lack of families, but creation still says lbcm_no_servers.
    for (const auto& c : cases) {
        // Reset per case so that the table and the noted asks start empty.
        broker = {};
        fill_table(2000, c.entries);
        broker.failure = c.failure;
        broker.host_has_address = c.host_has_address;
        status_t st;
        auto cache = create(st);
        // Creation returns a cache even when nothing was found.
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(st, c.status) << c.entries << " " << c.failure;
        EXPECT_EQ(cache->count, c.count);
        if (!c.host_has_address) {
            lbcm_refresh_cache(cache.get(), st);  // at once: the latency has not passed
            EXPECT_EQ(st, lbcm_latency_not_expired);
            clock::advance(60);
            lbcm_refresh_cache(cache.get(), st);
            // The empty host address list was kept from creation, so this fill now reports it.
            EXPECT_EQ(st, lbcm_no_families);
        }
    }
}

TEST_F(Cache, RefreshWaitsForTheLatency)
{
    fill_table(2000, 3);
    status_t st;
    auto cache = create(st);
    ASSERT_EQ(st, status_ok);
    // The broker gains two entries that the cache sees only after a refresh.
    fill_table(3000, 2);
    const struct {
        std::int64_t advance;
        bool empty_broker;
        status_t status;
        std::uint32_t count;
    } steps[] = {
        {0, false, lbcm_latency_not_expired, 3},
        {59, false, lbcm_latency_not_expired, 3},
        {1, false, status_ok, 5},
        {30, false, lbcm_latency_not_expired, 5},  // the period runs from the last refill
        {30, true, lbcm_no_servers, 0},
    };
    // The steps advance cumulatively to 0, 59, 60, 90 and 120 seconds after creation. The refill
    // at 60 restarts the period, so 90 is still blocked, and 120 empties the cache.
    for (const auto& s : steps) {
        clock::advance(s.advance);
        if (s.empty_broker) broker.table.clear();
        lbcm_refresh_cache(cache.get(), st);
        EXPECT_EQ(st, s.status) << clock::seconds() - start;
        EXPECT_EQ(ports_in(cache.get()).size(), s.count) << clock::seconds() - start;
    }
}

TEST_F(Cache, AResultThatFillsTheCacheEnlargesItAndAsksAgain)
{
    const struct {
        std::size_t entries;
        std::uint32_t max;
        std::vector<std::uint32_t> asked;
    } cases[] = {
        {127, 128, {128}},
        {128, 128, {128, 170}},
        {200, 128, {128, 170, 226}},
        {4, 3, {3, 4, 5}},
    };
    // With 4 entries at a maximum of 3 the asks go 3, 4, 5, because each of the first two answers
    // exactly fills the room.
    for (const auto& c : cases) {
        broker = {};
        fill_table(2000, c.entries);
        status_t st;
        auto cache = create(st, c.max);
        EXPECT_EQ(st, status_ok);
        EXPECT_EQ(broker.asked, c.asked) << c.entries;
        lbcm_attributes attributes;
        lbcm_get_attributes(cache.get(), attributes, st);
        // The enlarged maximum stays in the attributes after creation.
        EXPECT_EQ(attributes.max_entries, c.asked.back());
        EXPECT_EQ(attributes.latency, 60u);
        std::vector<std::uint16_t> ports = ports_in(cache.get());
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports.size(), c.entries);
        // No duplicates: each retry replaces the earlier answer instead of appending to it.
        EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
    }
}

TEST_F(Cache, ThisHostsServersComeFirstWhateverTheShuffle)
{
    // Leading entries of this host (a family without an address here does not end the run
    // and is dropped); one of this host after another host's entry is just one of the others.
    broker.table = {server(this_host, 1), server(this_host, 9, ls_id, socket_family_ipx),
                    server(this_host, 2), server(other_host, 3),
                    server(this_host, 4), server(other_host, 5)};
    const std::set<std::uint16_t> local{1, 2}, others{3, 4, 5};
    std::set<std::vector<std::uint16_t>> orders;
    // Each second gives another transaction id and so another shuffle; the split between local
    // servers and others must hold in every one.
    for (std::int64_t second = 0; second < 12; ++second) {
        clock::freeze({start + second, 0});
        status_t st;
        auto cache = create(st);
        ASSERT_EQ(st, status_ok);
        const std::vector<std::uint16_t> ports = ports_in(cache.get());
        ASSERT_EQ(ports.size(), 5u);
        EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.begin() + 2), local);
        EXPECT_EQ(std::set<std::uint16_t>(ports.begin() + 2, ports.end()), others);
        orders.insert(ports);
    }
    EXPECT_GT(orders.size(), 4u);  // the clock does shuffle
}

TEST_F(Cache, AHandleFromBeforeARefillIsStale)
{
    fill_table(2000, 3);
    status_t st;
    auto cache = create(st);
    lbcm_entry_handle old;
    // The handle carries the first fill's stamp.
    lbcm_get_first_valid_entry(cache.get(), uuid::nil, uuid::nil, ls_id, old, st);
    ASSERT_EQ(st, status_ok);
    clock::advance(60);
    // The same three entries under a new stamp: the old handle is stale though its index is still
    // in range.
    lbcm_refresh_cache(cache.get(), st);
    ASSERT_EQ(st, status_ok);

    lb_entry_t data;
    socket_addr_t addr;
    std::uint32_t length;
    const std::function<void(status_t&)> uses[] = {
        [&](status_t& s) { lbcm_get_lb_entry_data(old, data, s); },
        [&](status_t& s) { lbcm_get_entry_addr(old, addr, length, s); },
        [&](status_t& s) { lbcm_set_binding(nullptr, old, s); },
        [&](status_t& s) { lbcm_validate_entry(old, s); },
        [&](status_t& s) { lbcm_invalidate_entry(old, s); },
        [&](status_t& s) { lbcm_is_valid_entry(old, s); },
    };
    // Every use checks the handle before acting, so even the null binding is never touched.
    for (const auto& use : uses) {
        use(st);
        EXPECT_EQ(st, lbcm_invalid_handle);
    }
    // A next-walk starts again and renews the handle; the walk then goes on from there.
    const std::vector<std::uint16_t> all = ports_in(cache.get());
    lbcm_entry_handle h = old;
    for (std::size_t i = 0; i < all.size(); ++i) {
        lbcm_get_next_valid_entry(cache.get(), uuid::nil, uuid::nil, ls_id, h, st);
        // Only the first step reports the restart; later steps start from a current handle.
        EXPECT_EQ(st, i == 0 ? lbcm_invalid_handle : status_ok);
        lbcm_get_lb_entry_data(h, data, st);
        EXPECT_EQ(port_of(data), all[i]);
    }
    // A refill that stores fewer entries leaves a handle past them stale too.
    broker.table.resize(1);
    clock::advance(60);
    lbcm_refresh_cache(cache.get(), st);
    lbcm_get_lb_entry_data(h, data, st);
    EXPECT_EQ(st, lbcm_invalid_handle);
}

TEST_F(Cache, WalksMatchTheKeyAndTheValidFlag)
{
    broker.table = {server(other_host, 1), server(other_host, 2, other_id), server(other_host, 3)};
    status_t st;
    auto cache = create(st);
    std::vector<std::uint16_t> order = ports_in(cache.get());
    lbcm_entry_handle h;
    lbcm_get_first_entry(cache.get(), uuid::nil, uuid::nil, uuid::nil, h, st);
    // The first entry in walk order is invalidated.
    lbcm_invalidate_entry(h, st);
    EXPECT_FALSE(lbcm_is_valid_entry(h, st));
    EXPECT_EQ(st, status_ok);

    std::vector<std::uint16_t> without_first(order.begin() + 1, order.end());
    // The unfiltered walk still lists the invalidated entry; the valid walk skips it.
    EXPECT_EQ(ports_in(cache.get(), false), order);
    EXPECT_EQ(ports_in(cache.get(), true), without_first);
    lbcm_validate_entry(h, st);
    EXPECT_TRUE(lbcm_is_valid_entry(h, st));

    // A key narrows every walk; nil ids match any.
    for (lbcm_get_first_valid_entry(cache.get(), uuid::nil, uuid::nil, other_id, h, st);
         st == status_ok;
         lbcm_get_next_valid_entry(cache.get(), uuid::nil, uuid::nil, other_id, h, st)) {
        socket_addr_t addr;
        std::uint32_t length;
        lbcm_get_entry_addr(h, addr, length, st);
        EXPECT_EQ(socket_inet_ip(addr), other_host);
        // Only the entry made with other_id matches, at port 2.
        EXPECT_EQ(socket::inq_port(addr, length, st), 2);
    }
    EXPECT_EQ(st, lbcm_entry_not_found);

    lbcm_get_first_entry(nullptr, uuid::nil, uuid::nil, uuid::nil, h, st);
    EXPECT_EQ(st, lbcm_cant_open);
    // A default handle names no cache, so it fails like a null cache before any data is written.
    lbcm_get_lb_entry_data(lbcm_entry_handle{}, broker.table[0], st);
    EXPECT_EQ(st, lbcm_cant_open);
}

TEST_F(Cache, AddingEntries)
{
    status_t st;
    // Created at start with nothing found, so last_fill is start and the latency also blocks
    // adding.
    auto cache = create(st, 3);  // empty broker: nothing yet
    ASSERT_EQ(st, lbcm_no_servers);

    // An empty cache takes the broker's entries only after the latency.
    fill_table(2000, 1);
    lbcm_add_entries(cache.get(), uuid::nil, uuid::nil, ls_id, st);
    EXPECT_EQ(st, lbcm_latency_not_expired);
    clock::advance(60);
    // Empty and past the latency: the broker's single entry is stored and the latency restarts.
    lbcm_add_entries(cache.get(), uuid::nil, uuid::nil, ls_id, st);
    EXPECT_EQ(st, status_ok);
    lbcm_refresh_cache(cache.get(), st);  // the add counted as a fill
    EXPECT_EQ(st, lbcm_latency_not_expired);

    // One by one up to the maximum.
    const char note[] = "by hand";
    for (std::uint16_t port : {7, 8, 9}) {
        // 7 and 8 fill the three slots; 9 finds the cache full, since add_entry does not grow it.
        lbcm_add_entry(cache.get(), uuid::nil, uuid::nil, ls_id, socket_inet_addr(other_host, port),
                       socket_addr_size, note, sizeof note, st);
        EXPECT_EQ(st, port == 9 ? lbcm_cache_full : status_ok) << port;
    }
    EXPECT_EQ(ports_in(cache.get()), (std::vector<std::uint16_t>{2000, 7, 8}));
    lbcm_entry_handle h;
    lbcm_get_first_entry(cache.get(), uuid::nil, uuid::nil, ls_id, h, st);
    lbcm_get_next_entry(cache.get(), uuid::nil, uuid::nil, ls_id, h, st);
    lb_entry_t data;
    lbcm_get_lb_entry_data(h, data, st);
    // The second entry in walk order is the one added by hand at port 7; its annotation was copied
    // with its terminator, and flags stay zero.
    EXPECT_STREQ(data.annotation, note);
    EXPECT_EQ(data.flags, 0u);

    // A full cache grows for the broker's entries, behind those it has.
    fill_table(3000, 2);
    // Full at 3, the cache grows to 4, 5, 6 and 7 while each answer fills the room, then appends
    // all three broker entries after the existing three.
    lbcm_add_entries(cache.get(), uuid::nil, uuid::nil, ls_id, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(ports_in(cache.get()).size(), 6u);
    // The third slot still holds port 8: the existing entries keep their places.
    EXPECT_EQ(ports_in(cache.get())[2], 8);
}

TEST_F(Cache, FaultsBecomeTheStatusExceptTheCallersOwn)
{
    const struct {
        status_t raised;
        bool passed_on;
    } cases[] = {{rpc_comm_failure, false}, {0x00120005, true}, {0x80120005, true}};
    for (const auto& c : cases) {
        // A lookup that raises a fault instead of answering; the host-address seam is the fake's.
        lbcm_broker raising{
            [&](const uuid_t&, const uuid_t&, const uuid_t&, const server_address*, std::uint32_t&,
                std::uint32_t, std::uint32_t&, lb_entry_t[], status_t&) { pfm::signal(c.raised); },
            broker.seams().my_netaddr};
        status_t st = status_ok;
        std::unique_ptr<lbcm_cache> cache;
        // The outer scope sees only faults of module 0x0012, which the cache raises again.
        const status_t outer = pfm::catch_faults([&] {
            cache = lbcm_create_cache(ls_id, "", uuid::nil, uuid::nil, ls_id, {4, 60}, st, raising);
        });
        // In every case a fault unwinds creation before the cache is handed out.
        EXPECT_EQ(cache, nullptr);
        EXPECT_EQ(outer, c.passed_on ? c.raised : status_ok);
        if (!c.passed_on) {
            EXPECT_EQ(st, c.raised);
        }
    }
}

}  // namespace
}  // namespace tally
