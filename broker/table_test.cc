/*
 * Tests the broker table: replacement in place, keys that count address bytes only up to the
 * length, removal, per-broker holdings, nil ids as wildcards, paging by handle and its stability
 * across changes, and the entry limit. entry() builds entries that differ by their three ids and
 * their port.
 */
#include "broker/table.h"

#include <gtest/gtest.h>

#include <set>

#include "base/record_codec.h"

namespace tally {
namespace {

// Gives a distinct id for each n, so the three id numbers passed to entry() choose the key.
uuid_t id(std::uint32_t n) { return uuid_t{n, 0, 0, 0x0d, {0, 0, 0, 0, 0, 0, 1}}; }

lb_entry entry(std::uint32_t object, std::uint32_t type, std::uint32_t interface,
               std::uint16_t port = 2000, const char* text = "")
{
    lb_entry e;
    e.object = id(object);
    e.type = id(type);
    e.interface = id(interface);
    set_text(e.annotation, text);
    e.address = socket_inet_addr(0x7f000001, port);
    e.address_length = socket_addr_size;
    return e;
}

// Keys are (1,2,3,2000), (4,2,3,2000), the first again, and (1,2,3,2001); the third insert
// overwrites the first entry in its place, so three entries remain and the first holds "again".
TEST(BrokerTable, InsertReplacesTheSameRegistrationInPlace)
{
    broker_table t;
    ASSERT_EQ(t.insert(entry(1, 2, 3, 2000, "first"), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(4, 2, 3), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(1, 2, 3, 2000, "again"), role_llb), status_ok);  // same key: replaced
    ASSERT_EQ(t.insert(entry(1, 2, 3, 2001), role_llb), status_ok);           // other port: its own
    const auto all = t.entries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_STREQ(all[0].entry.annotation, "again");
    EXPECT_EQ(all[1].entry.object, id(4));
    EXPECT_EQ(all[2].entry.address, socket_inet_addr(0x7f000001, 2001));
}

// With length 8 the meaningful bytes are the family and data[0..5]; data[10] lies past them, so
// the second insert replaces the first. A remove with length 16 is another key, length 17 is
// refused, and the last remove with length 8 matches.
TEST(BrokerTable, AnAddressCountsUpToItsLength)
{
    broker_table t;
    lb_entry e = entry(1, 2, 3);
    e.address_length = 8;
    ASSERT_EQ(t.insert(e, role_llb), status_ok);
    e.address.data[10] = 0x55;  // past the meaningful bytes
    ASSERT_EQ(t.insert(e, role_llb), status_ok);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.remove(entry(1, 2, 3), role_llb), lb_not_registered);  // length 16: another key
    e.address_length = socket_addr_size + 1;
    EXPECT_EQ(t.insert(e, role_llb), lb_bad_entry);
    e.address_length = 8;
    e.address.data[10] = 0;
    EXPECT_EQ(t.remove(e, role_llb), status_ok);
    EXPECT_EQ(t.size(), 0u);
}

// Port 2001 is another key, and a second remove of the same key finds nothing.
TEST(BrokerTable, DeleteTakesOutOnlyTheMatchingEntry)
{
    broker_table t;
    ASSERT_EQ(t.insert(entry(1, 2, 3), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(1, 2, 4), role_llb), status_ok);
    EXPECT_EQ(t.remove(entry(1, 2, 3, 2001), role_llb), lb_not_registered);
    EXPECT_EQ(t.remove(entry(1, 2, 3), role_llb), status_ok);
    EXPECT_EQ(t.remove(entry(1, 2, 3), role_llb), lb_not_registered);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.entries()[0].entry.interface, id(4));
}

// A server registers with both brokers and withdraws from each in turn; each broker sees
// only what it holds.
TEST(BrokerTable, EachBrokerHoldsItsOwnEntries)
{
    broker_table t;
    const auto found = [&](broker_roles role) {
        status_t st;
        return t.lookup(role, uuid::nil, uuid::nil, uuid::nil, 0, lb_lookup_max, st).entries.size();
    };
    ASSERT_EQ(t.insert(entry(1, 2, 3), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(1, 2, 3), role_glb), status_ok);
    // (1,2,3) is now held by both brokers and (4,2,3) by role_glb only, so role_llb sees 1,
    // role_glb sees 2, and the table holds 2.
    ASSERT_EQ(t.insert(entry(4, 2, 3), role_glb), status_ok);  // another host's, say
    EXPECT_EQ(found(role_llb), 1u);
    EXPECT_EQ(found(role_glb), 2u);
    EXPECT_EQ(t.size(), 2u);

    // role_llb never held (4,2,3), so this removal is refused.
    EXPECT_EQ(t.remove(entry(4, 2, 3), role_llb), lb_not_registered);
    EXPECT_EQ(t.remove(entry(1, 2, 3), role_glb), status_ok);
    EXPECT_EQ(t.remove(entry(1, 2, 3), role_glb), lb_not_registered);
    EXPECT_EQ(found(role_llb), 1u);
    EXPECT_EQ(found(role_glb), 1u);
    EXPECT_EQ(t.remove(entry(1, 2, 3), role_llb), status_ok);
    EXPECT_EQ(found(role_llb), 0u);
    // Removing with role_any succeeds because the role_glb bit is among the asked bits.
    EXPECT_EQ(t.remove(entry(4, 2, 3), role_any), status_ok);  // a dead server's, from both
    EXPECT_EQ(t.size(), 0u);
}

// Entries (1,2,3), (1,5,3), (6,2,7) and (6,5,3): interface 3 matches three of them, (6,5,3)
// matches one, (6,2,3) none. Every result fits in one page, so next_handle is 0.
TEST(BrokerTable, NilIdsMatchAny)
{
    broker_table t;
    for (const lb_entry& e : {entry(1, 2, 3), entry(1, 5, 3), entry(6, 2, 7), entry(6, 5, 3)})
        ASSERT_EQ(t.insert(e, role_llb), status_ok);
    struct {
        uuid_t object, type, interface;
        std::size_t found;
    } cases[] = {
        {uuid::nil, uuid::nil, uuid::nil, 4},
        {id(1), uuid::nil, uuid::nil, 2},
        {uuid::nil, id(2), uuid::nil, 2},
        {uuid::nil, uuid::nil, id(3), 3},
        {id(6), id(5), id(3), 1},
        {id(6), id(2), id(3), 0},
        {id(9), uuid::nil, uuid::nil, 0},
    };
    for (const auto& c : cases) {
        status_t st;
        const auto r = t.lookup(role_llb, c.object, c.type, c.interface, 0, lb_lookup_max, st);
        EXPECT_EQ(r.entries.size(), c.found) << uuid::string(c.object);
        EXPECT_EQ(st, c.found ? status_ok : lb_not_registered);
        EXPECT_EQ(r.next_handle, 0u);
    }
}

// The expected pages of 400, 400 and 200 follow from lb_lookup_max; after the last match the walk
// meets the object 9 entry, which does not match, so next_handle ends at 0.
TEST(BrokerTable, ThousandEntriesComeInPagesOf400And400And200)
{
    broker_table t;
    for (std::uint16_t i = 0; i < 1000; ++i)
        ASSERT_EQ(t.insert(entry(1, 2, 3, i), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(9, 2, 3), role_llb), status_ok);  // not asked for
    std::vector<std::size_t> pages;
    std::set<std::uint16_t> ports;
    std::uint32_t handle = 0;
    do {
        status_t st;
        const auto r = t.lookup(role_llb, id(1), uuid::nil, uuid::nil, handle, lb_lookup_max, st);
        ASSERT_EQ(st, status_ok);
        pages.push_back(r.entries.size());
        for (const lb_entry& e : r.entries) {
            status_t pst;
            ports.insert(socket::inq_port(e.address, e.address_length, pst));
        }
        handle = r.next_handle;
    } while (handle != 0 && pages.size() < 10);
    EXPECT_EQ(pages, (std::vector<std::size_t>{400, 400, 200}));
    // A thousand distinct ports show that no entry came twice and none was skipped.
    EXPECT_EQ(ports.size(), 1000u);
}

// Between two pages: entries already returned and entries still to come are deleted, new
// ones are inserted, one is replaced.  What stayed comes exactly once; what was added comes
// after.
TEST(BrokerTable, HandleStaysSoundAcrossChanges)
{
    // Ports 0 to 9 take sequence numbers 1 to 10; a first page of 4 returns ports 0 to 3, and
    // next_handle is 5, the number of port 4.
    broker_table t;
    for (std::uint16_t i = 0; i < 10; ++i)
        ASSERT_EQ(t.insert(entry(1, 2, 3, i), role_llb), status_ok);
    status_t st;
    auto first = t.lookup(role_llb, uuid::nil, uuid::nil, uuid::nil, 0, 4, st);
    ASSERT_EQ(first.entries.size(), 4u);
    ASSERT_NE(first.next_handle, 0u);

    ASSERT_EQ(t.remove(entry(1, 2, 3, 1), role_llb), status_ok);  // returned already
    // With port 4 gone, lower_bound(5) goes on at port 5; the replaced ports 2 and 5 keep their
    // numbers, and port 10 gets number 11, after all the others.
    ASSERT_EQ(t.remove(entry(1, 2, 3, 4), role_llb), status_ok);  // would have come next
    ASSERT_EQ(t.insert(entry(1, 2, 3, 2, "changed"), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(1, 2, 3, 5, "changed"), role_llb), status_ok);
    ASSERT_EQ(t.insert(entry(1, 2, 3, 10), role_llb), status_ok);

    std::vector<std::uint16_t> rest;
    for (std::uint32_t h = first.next_handle; h != 0;) {
        auto page = t.lookup(role_llb, uuid::nil, uuid::nil, uuid::nil, h, 4, st);
        for (const lb_entry& e : page.entries) {
            status_t pst;
            rest.push_back(socket::inq_port(e.address, e.address_length, pst));
        }
        h = page.next_handle;
    }
    EXPECT_EQ(rest, (std::vector<std::uint16_t>{5, 6, 7, 8, 9, 10}));
    // With port 1 removed, index 1 of entries() is port 2.
    EXPECT_STREQ(t.entries()[1].entry.annotation, "changed");  // port 2, replaced in place
}

// 8192 distinct objects fill the table, a new key is then refused, and object 0 with port 2000
// matches the first key, so it is replaced.
TEST(BrokerTable, RefusesMoreThanItsLimit)
{
    broker_table t;
    for (std::size_t i = 0; i < broker_max_entries; ++i)
        ASSERT_EQ(t.insert(entry(std::uint32_t(i), 2, 3), role_llb), status_ok);
    EXPECT_EQ(t.insert(entry(std::uint32_t(broker_max_entries), 2, 3), role_llb), lb_update_failed);
    EXPECT_EQ(t.insert(entry(0, 2, 3, 2000, "replaced"), role_llb),
              status_ok);  // a replacement fits
}

}  // namespace
}  // namespace tally
