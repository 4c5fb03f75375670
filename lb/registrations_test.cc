// The server's table of registrations against brokers played by the test: what a broker that
// cannot be reached, one that lost the server's entries and one that refuses an entry leave
// for the steady check to do.
#include "lb/registrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tally {
namespace {

constexpr uuid_t server_type{0x5e, 1, 1, 1, {1, 1, 1, 1, 1, 1, 1}};
constexpr uuid_t vendor_a{0xa, 2, 2, 2, {2, 2, 2, 2, 2, 2, 2}};
constexpr uuid_t vendor_b{0xb, 3, 3, 3, {3, 3, 3, 3, 3, 3, 3}};

// The brokers: the annotations they list, whether they answer, and the calls they got.
struct fake_brokers {
    std::vector<std::string> listed;
    bool reachable = true;
    std::string refused;  // an annotation they refuse
    int inserts = 0, lookups = 0;

    registration_services services()
    {
        registration_services s;
        s.insert = [this](const lb_entry_t& e, status_t& st) {
            ++inserts;
            st = !reachable                ? rpc_comm_failure
                 : e.annotation == refused ? lb_update_failed
                                           : status_ok;
            if (st == status_ok && !is_listed(e)) listed.push_back(e.annotation);
        };
        s.inq_listed = [this](const lb_entry_t& e, status_t& st) {
            ++lookups;
            st = !reachable ? lb_server_unavailable : is_listed(e) ? status_ok : lb_not_registered;
        };
        s.unregister = [this](const lb_entry_t& e, status_t& st) {
            st = status_ok;
            std::erase(listed, std::string(e.annotation));
        };
        return s;
    }
    bool is_listed(const lb_entry_t& e) const
    {
        return std::find(listed.begin(), listed.end(), e.annotation) != listed.end();
    }
};

class Registrations : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_registrations();
        use_registration_services(brokers_.services());
    }
    void TearDown() override { reset_registrations(); }

    // The server's entry, then one per vendor: the first registration's status.
    status_t register_all()
    {
        status_t first = status_ok, st;
        register_entry(uuid::nil, server_type, server_type, "server", address_, first);
        register_entry(uuid::nil, vendor_a, vendor_a, "vendor a", address_, st);
        register_entry(uuid::nil, vendor_b, vendor_b, "vendor b", address_, st);
        return first;
    }

    fake_brokers brokers_;
    server_address address_{socket_addr_size, socket_inet_addr(0x7f000001, 4000)};
};

TEST_F(Registrations, UnreachableBrokersAreCalledOnceAPassUntilTheyAreBack)
{
    brokers_.reachable = false;
    EXPECT_EQ(register_all(), rpc_comm_failure);
    EXPECT_EQ(brokers_.inserts, 1);  // the others wait for the next check
    EXPECT_EQ(refresh_registrations(), 0);
    EXPECT_EQ(brokers_.inserts, 2);

    brokers_.reachable = true;
    EXPECT_EQ(refresh_registrations(), 3);
    EXPECT_EQ(brokers_.listed, (std::vector<std::string>{"server", "vendor a", "vendor b"}));
    // All listed: the check is one lookup.
    brokers_.inserts = brokers_.lookups = 0;
    EXPECT_EQ(refresh_registrations(), 0);
    EXPECT_EQ(brokers_.lookups, 1);
    EXPECT_EQ(brokers_.inserts, 0);
}

TEST_F(Registrations, EntriesTheBrokersLostComeBackButNotWithdrawnOnes)
{
    ASSERT_EQ(register_all(), status_ok);
    unregister_vendor(vendor_a);
    EXPECT_EQ(brokers_.listed, (std::vector<std::string>{"server", "vendor b"}));

    brokers_.listed.clear();  // a sweep, or a broker with an empty table
    EXPECT_EQ(refresh_registrations(), 2);
    EXPECT_EQ(brokers_.listed, (std::vector<std::string>{"server", "vendor b"}));

    // A broker that cannot be asked is no sign of a loss.
    brokers_.reachable = false;
    brokers_.inserts = 0;
    EXPECT_EQ(refresh_registrations(), 0);
    EXPECT_EQ(brokers_.inserts, 0);
}

TEST_F(Registrations, ARefusedEntryIsTriedAgainAndHoldsUpNoOther)
{
    brokers_.refused = "vendor a";
    EXPECT_EQ(register_all(), status_ok);
    EXPECT_EQ(brokers_.listed, (std::vector<std::string>{"server", "vendor b"}));
    brokers_.refused.clear();
    EXPECT_EQ(refresh_registrations(), 1);
    EXPECT_EQ(brokers_.listed, (std::vector<std::string>{"server", "vendor b", "vendor a"}));
}

TEST_F(Registrations, NothingWithdrawnIsRegisteredAgain)
{
    ASSERT_EQ(register_all(), status_ok);
    unregister_all();
    EXPECT_TRUE(brokers_.listed.empty());
    EXPECT_EQ(refresh_registrations(), 0);
    EXPECT_TRUE(brokers_.listed.empty());
}

}  // namespace
}  // namespace tally
