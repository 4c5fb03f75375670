// Every operation of the administration interfaces ls_cmds and ls_cmds_10 through the real
// tallyd: a client in another process of the sandbox adds, lists, renames and deletes vendors
// and products, and a client that writes little-endian integers is read by its label.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/harness/tallyd.h"

namespace tally::testing {
namespace {

class TallydAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
        tallyd_ = start_tallyd(*box_);
        port_ = tallyd_.port;
        ASSERT_NE(port_, 0);
    }

    std::string probe(const std::string& mode)
    {
        process p = box_->start({ADMIN_PROBE_PATH, std::to_string(port_), mode});
        p.wait(std::chrono::seconds(60));
        EXPECT_EQ(p.err(), "") << mode;
        return p.out();
    }

    std::unique_ptr<sandbox> box_;
    served_tallyd tallyd_;
    int port_ = 0;
};

// One line per call: "<interface> <op> <status> <results>".
TEST_F(TallydAdmin, EveryOperationOfBothInterfacesAnswers)
{
    const std::string expected =
        "cmds 0 00000000 kind 2 tail efghij\n"
        // Vendors: a duplicate id and a name of 33 characters are refused, and so is an
        // opaque text that means nothing to the server.
        "cmds 1 00000000\n"
        "cmds 1 1d010016\n"
        "cmds 1 1d020008\n"
        "cmds 13 1d020008\n"
        "cmds 13 00000000\n"
        // Listings carry last + 1 records whatever the caller's array declared.
        "cmds 4 00000000 count 3 remaining 0 records 10"
        " Marwick-Dunmore Tally Test/32/0 Probe One/32/0 Probe Two/32/0\n"
        "cmds 4 00000000 count 1 remaining 1 records 1 Probe One/32/0\n"
        "cmds 14 00000000 count 0 remaining 0 records 5\n"
        "cmds 14 1c000007 count 0 remaining 0 records 0\n"
        "cmds10 4 00000000 count 3 remaining 0 records 3"
        " Marwick-Dunmore Tally Test/32/0 Probe One/32/0 Probe Two/32/0\n"
        "cmds 15 00000000 found\n"
        // Products in each form; an 82-byte annotation is stored and read back whole.
        "cmds 5 00000000\n"
        "cmds10 5 00000000\n"
        "cmds 16 00000000 type 0\n"
        "cmds 16 1d020008 type 5\n"
        "cmds 16 1d01001b type 5\n"  // an unknown vendor, whatever the attributes
        "cmds 17 00000000 annotation 82 whole\n"
        "cmds 17 1d010018 type 5\n"
        "cmds 9 00000000 id 21 stamp 1000\n"
        "cmds10 9 00000000 id 22 licenses 3\n"
        "cmds 7 00000000\n"
        "cmds 6 00000000\n"
        "cmds10 6 1d010018\n"
        "cmds 2 1d010019\n"
        "cmds10 3 00000000\n"
        "cmds10 2 00000000\n"
        // The server: no user file; the test product's 10000 licenses and the probe's 3 + 5.
        "cmds 10 00000000 user file not found: /var/tally/user_file\n"
        "cmds10 11 00000000 10008 10008 0 10008 10008 0\n"
        "cmds 12 1d010021\n";  // no broker knows a server on "elsewhere"
    EXPECT_EQ(probe("all"), expected);
}

TEST_F(TallydAdmin, AClientOfTheOtherByteOrderIsReadByItsLabel)
{
    EXPECT_EQ(probe("little"), "cmds 1 00000000\ncmds 2 00000000\ncmds 8 1d01001b\n");
}

// The log interfaces: the longest client messages come back whole in pages of 50 in both
// entry forms; name lists that do not hold what they say are refused before anything is
// read; the report of release 1.0 is obsolete; a cleanup leaves what comes after it.
TEST_F(TallydAdmin, TheLogIsReportedInPagesAndCleanedUp)
{
    EXPECT_EQ(probe("log"),
              "log20 0 00000000 50/49 0/-1 texts 50\n"
              "log 0 00000000 50/49 0/-1 texts 50\n"
              "log20 0 00000000 1/0 texts 0\n"
              "log20 0 1c000007\n"
              "log20 0 1c000007\n"
              "ls10 10 1d01ffff\n"
              "log20 1 00000000 0/-1 texts 0\n");
}

}  // namespace
}  // namespace tally::testing
