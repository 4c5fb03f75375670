// The location broker client against a broker of the test's own: a child process that
// serves both broker interfaces from one list of entries on a loopback port, answering each
// lookup with at most the entries asked for, and recording how many each call asked for.
#include "lb/broker_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "base/faults.h"
#include "lb/glb_settings.h"
#include "rpc/child_server.h"
#include "rpc/client.h"
#include "rpc/registry.h"
#include "rpc/server.h"

namespace tally {
namespace {

// The broker's entries, and the sizes asked for, which a lookup of this object reports in
// its first entry's annotation.
std::vector<lb_entry> table;
std::string asked;
constexpr uuid_t report_object{0x5e5e5e5e, 1, 1, 1, {1, 1, 1, 1, 1, 1, 1}};

// A nil UUID asked for matches any value; otherwise the two must be equal.
bool matches(const uuid_t& want, const uuid_t& have)
{
    return uuid::equal(want, uuid::nil) || uuid::equal(want, have);
}

// Appends even when an equal entry is listed already, and always answers status_ok.
void fake_insert(handle_t, lb_insert_op::args& a)
{
    table.push_back(a.entry);
    a.status = status_ok;
}

// std::erase drops every equal entry; the answer is lb_not_registered only when none was there.
void fake_delete(handle_t, lb_delete_op::args& a)
{
    const auto before = table.size();
    std::erase(table, a.entry);
    a.status = table.size() < before ? status_ok : lb_not_registered;
}

// lookup_handle is the table index the scan resumes at: 20 entries asked for 6 at a time give
// handles 6, 12 and 18, then 0 once the last 2 reach the end.
void fake_lookup(handle_t, lb_lookup_op::args& a)
{
    a.status = status_ok;
    a.entries.elems.clear();
    a.entries.max = std::uint16_t(std::min<std::uint32_t>(a.max, lb_lookup_max));
    // The report answers with one entry, ends the search and returns before any size is recorded,
    // so reading the record never adds to it.
    if (uuid::equal(a.object, report_object)) {
        lb_entry e;
        std::snprintf(e.annotation, sizeof e.annotation, "%s", asked.c_str());
        a.entries.elems.push_back(e);
        a.lookup_handle = 0;
        return;
    }
    // Each size ends with a space, hence the trailing space in the expected strings.
    asked += std::to_string(a.max) + " ";
    std::size_t at = a.lookup_handle;
    for (; at < table.size() && a.entries.elems.size() < a.max; ++at)
        if (matches(a.object, table[at].object) && matches(a.type, table[at].type) &&
            matches(a.interface, table[at].interface))
            a.entries.elems.push_back(table[at]);
    // Also 0 when a page filled exactly at the table's end, so no empty page follows.
    a.lookup_handle = at < table.size() ? std::uint32_t(at) : 0;
    // An empty page, an empty table included, answers lb_not_registered, which lookup_range keeps
    // as its status when no entry came back.
    if (a.entries.elems.empty()) a.status = lb_not_registered;
}

// Finding the broker needs nothing beyond the call returning.
void fake_find(handle_t, glb_find_server_op::args&) {}

// Entries differ by port (1000 + n) and annotation letter; the type glb_default_object is what
// lookup() asks for, with object and interface left open.
lb_entry entry_at(std::uint32_t ip, std::uint8_t n)
{
    lb_entry e;
    e.object = uuid::nil;
    e.type = glb_default_object;
    e.interface = llb_v4_if_spec.id;
    e.annotation[0] = char('a' + n % 26);
    e.address = socket_inet_addr(ip, std::uint16_t(1000 + n));
    e.address_length = socket_addr_size;
    return e;
}

// Each test starts its own broker process and a freshly reset client that reaches brokers;
// TearDown kills and reaps the process and forgets the client's state.
class LbClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Neither the machine's object file nor its site file: the default object id serves.
        glb_files().object = glb_files().site = scratch_ + ".absent";
        uuid::set_last_uuid_path(scratch_ + ".last_uuid");  // the calls' activity ids
    }
    // The broker, with `entries` in its list.
    void start_broker(std::vector<lb_entry> entries)
    {
        std::uint16_t port = 0;
        broker_ = serve_in_child(
            [&] {
                // This runs in the child: the list it serves is the child's copy, and the test
                // process's table stays empty.
                table = std::move(entries);
                status_t st;
                // Both interfaces use the same handlers over one table, so the host broker at at_
                // and a network broker bound to at_ share entries and one record of sizes.
                rpc::register_mgr(uuid::nil, llb_v4::spec, llb_v4::server_epv(),
                                  llb_v4::managers<rpc_mgr<lb_insert_op, fake_insert>,
                                                   rpc_mgr<lb_delete_op, fake_delete>,
                                                   rpc_mgr<lb_lookup_op, fake_lookup>>(),
                                  st);
                rpc::register_mgr(uuid::nil, glb_v4::spec, glb_v4::server_epv(),
                                  glb_v4::managers<rpc_mgr<lb_insert_op, fake_insert>,
                                                   rpc_mgr<lb_delete_op, fake_delete>,
                                                   rpc_mgr<lb_lookup_op, fake_lookup>,
                                                   rpc_mgr<glb_find_server_op, fake_find>>(),
                                  st);
            },
            port);
        ASSERT_GT(broker_, 0);
        at_.addr = socket_inet_addr(0x7F000001, port);
        at_.length = socket_addr_size;
        // reset clears reach_brokers along with everything else, so it must come before
        // reach_brokers(true).
        lb::reset();
        lb::reach_brokers(true);
    }
    void TearDown() override
    {
        lb::reset();
        reset_glb_files();
        uuid::reset();
        std::remove((scratch_ + ".last_uuid").c_str());
        rpc::reset_client();
        // Killing and waiting leaves no broker process behind its test.
        if (broker_ > 0) {
            kill(broker_, SIGKILL);
            waitpid(broker_, nullptr, 0);
        }
    }

    // Finds entries of type glb_default_object at the host broker at where, or at the network's
    // when where is null; the buffer holds max and is cut to the count returned.
    std::vector<lb_entry> lookup(const server_address* where, std::uint32_t max,
                                 std::uint32_t& handle, status_t& st)
    {
        std::vector<lb_entry> out(max);
        std::uint32_t count = 0;
        lb::lookup_range(uuid::nil, glb_default_object, uuid::nil, where, handle, max, count,
                         out.data(), st);
        out.resize(count);
        return out;
    }
    // Asks the host broker at at_ directly, so reading the record needs no network broker; empty
    // when nothing came back.
    std::string asked_sizes()
    {
        std::vector<lb_entry> out(1);
        std::uint32_t handle = 0, count = 0;
        status_t st;
        lb::lookup_range(report_object, uuid::nil, uuid::nil, &at_, handle, 1, count, out.data(),
                         st);
        return count ? out[0].annotation : "";
    }

    pid_t broker_ = -1;
    // Names taken from the process id keep concurrent runs from sharing files.
    const std::string scratch_ = "/tmp/lb_client_test." + std::to_string(getpid());
    server_address at_;
};

TEST_F(LbClient, AHostBrokerIsAskedSixAtATime)
{
    std::vector<lb_entry> entries;
    for (std::uint8_t n = 0; n < 20; ++n) entries.push_back(entry_at(0x0A000001, n));
    start_broker(entries);
    std::uint32_t handle = 0;
    status_t st;
    EXPECT_EQ(lookup(&at_, 20, handle, st), entries);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(handle, 0u);
    // 18 found after three pages leaves 2 wanted, so the fourth call asks for 2, not 6.
    EXPECT_EQ(asked_sizes(), "6 6 6 2 ");
}

TEST_F(LbClient, TheNetworksBrokerIsAskedFourHundredAtATimeAndThisHostComesFirst)
{
    socket_netaddr_t own;
    std::uint32_t own_length;
    status_t st;
    socket::inq_my_netaddr(socket_family_ip, own, own_length, st);
    ASSERT_EQ(st, status_ok);
    std::uint32_t own_ip;
    // The address bytes are in network order; ntohl gives entry_at the same form as 0x0A000001.
    std::memcpy(&own_ip, own.bytes, 4);
    std::vector<lb_entry> entries;
    for (int n = 0; n < 1000; ++n)
        entries.push_back(entry_at(n % 3 == 2 ? ntohl(own_ip) : 0x0A000001, std::uint8_t(n)));
    start_broker(entries);
    // Binding directly means no search for the network's broker.
    lb::set_glb_address(at_, st);
    ASSERT_EQ(st, status_ok);
    std::uint32_t handle = 0;
    const std::vector<lb_entry> found = lookup(nullptr, 1000, handle, st);
    EXPECT_EQ(st, status_ok);
    ASSERT_EQ(found.size(), 1000u);
    // 1000 wanted at 400 a call: 400, 400, then the 200 left.
    EXPECT_EQ(asked_sizes(), "400 400 200 ");
    // This host's entries first, each group in the broker's order.
    std::vector<lb_entry> expected;
    for (int pass = 0; pass < 2; ++pass)
        for (int n = 0; n < 1000; ++n)
            if ((n % 3 == 2) == (pass == 0)) expected.push_back(entries[std::size_t(n)]);
    EXPECT_EQ(found, expected);
}

TEST_F(LbClient, NothingFoundAndNoBrokersAtAll)
{
    start_broker({});
    std::uint32_t handle = 0;
    status_t st;
    // An empty table: nothing comes back and the broker's lb_not_registered stays the status.
    EXPECT_TRUE(lookup(&at_, 5, handle, st).empty());
    EXPECT_EQ(st, lb_not_registered);

    // Brokers not reached: registering keeps the entry, lookups find nothing.
    lb::reach_brokers(false);
    lb_entry made;
    const char annotation[lb_annotation_size] = "TLY[2.0]: Acme";
    lb::register_entry(glb_default_object, uuid::nil, llb_v4_if_spec.id, 0, annotation, at_, made,
                       st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(std::string(made.annotation), annotation);
    EXPECT_EQ(made.address, at_.addr);
    char full[lb_annotation_size];
    std::memset(full, 'x', sizeof full);  // no terminator
    // make_entry copies one byte less than the field, and its zeroed entry supplies the
    // terminator.
    lb::register_entry(glb_default_object, uuid::nil, llb_v4_if_spec.id, 0, full, at_, made, st);
    EXPECT_EQ(std::string(made.annotation), std::string(lb_annotation_size - 1, 'x'));
    // With brokers off, lookup_range answers lb_not_registered before making any call.
    EXPECT_TRUE(lookup(&at_, 5, handle, st).empty());
    EXPECT_EQ(st, lb_not_registered);
}

}  // namespace
}  // namespace tally
