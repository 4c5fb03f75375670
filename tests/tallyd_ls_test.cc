// Every operation of the license interfaces ls and ls10 through the real tallyd: a client in
// another process of the sandbox calls each through the client stubs, on the test product
// of a new database to which two versions are added before the server starts, one filling
// the version field of each interface.  Clients that write little-endian integers or EBCDIC
// characters are read by their packets' labels.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/harness/tallyd.h"

namespace tally::testing {
namespace {

class TallydLs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
        process seed = box_->start({LS_PROBE_PATH, "seed"});
        seed.wait(std::chrono::seconds(30));
        ASSERT_EQ(seed.out(), "seed 00000000\n") << seed.err();
        tallyd_ = start_tallyd(*box_);
        port_ = tallyd_.port;
        ASSERT_NE(port_, 0);
    }

    std::string probe(const std::string& mode)
    {
        process p = box_->start({LS_PROBE_PATH, std::to_string(port_), mode});
        p.wait(std::chrono::seconds(60));
        EXPECT_EQ(p.err(), "") << mode;
        return p.out();
    }

    // How many times the text stands in the server's log.
    int in_log(const std::string& text)
    {
        std::string out;
        box_->shell("grep -c -a '" + text + "' /var/tally/log_file", &out);
        return std::atoi(out.c_str());
    }

    std::unique_ptr<sandbox> box_;
    served_tallyd tallyd_;
    int port_ = 0;
};

// One line per call, in the order the probe makes them: "<interface> <op> <status> <results>".
TEST_F(TallydLs, EveryOperationOfBothInterfacesAnswers)
{
    const std::string expected =
        // The server's identity; a grant to an empty user name, checked in by both forms.
        "ls 16 00000000 tally-sbx texts of 4 and 23 characters\n"
        "ls 5 00000000 granted\n"
        "ls 10 00000000\n"
        "ls10 5 00000000\n"
        // The older request forms, then every grant listed newest first: the 1.0 form numbers
        // its elements from 1.
        "ls 0 00000000 granted\n"
        "ls10 0 00000000 granted\n"
        "ls 11 00000000 user-10/1,user-11/2,<empty>/3 last 2 cursor 0 total 10000\n"
        "ls10 6 00000000 user-10/1,user-11/2,<empty>/3 last 3 total 10000\n"
        // All 10000 asked for while 6 are held: queued at the front with "No licenses
        // available"; the queue's size (a reply of the count alone) in both forms; each poll
        // form answers "Still waiting"; removal in both forms.
        "ls 1 1d01000f pos 1\n"
        "ls 13 00000000 count 1 in 4 bytes\n"
        "ls10 9 00000000 count 1\n"
        "ls 7 1d010011 pos 1\n"
        "ls 2 1d010011 pos 1\n"
        "ls10 2 1d010011 pos 1\n"
        "ls 8 00000000\n"
        "ls10 1 1d01000f pos 1\n"
        "ls10 3 00000000\n"
        "ls 13 00000000 count 0\n"
        // The versions that fill char[12] and char[9] are found and granted; the shared grant is
        // joined by the same user name, and nobody else holds one.
        "ls 5 00000000 2.0.1-beta7 granted\n"
        "ls 17 00000000 true same grant\n"
        "ls 17 00000000 false trans_id 0\n"
        "ls10 0 00000000 8.8.8-rc granted\n"
        // Releases; the shared grant has two holders, and a third release finds none.
        "ls 9 00000000 1.0\n"
        "ls 9 00000000 1.0\n"
        "ls 9 00000000 2.0.1-beta7\n"
        "ls 9 00000000 2.0.1-beta7\n"
        "ls 9 1d010012 2.0.1-beta7\n"
        "ls10 4 00000000 1.0\n"
        "ls10 4 00000000 8.8.8-rc\n"
        // Log messages, the explicit reclaim, clean; the database has no compound records.
        "ls 12 00000000\n"
        "ls10 7 00000000\n"
        "ls10 11 00000000\n"
        "ls10 8 00000000\n"
        "ls 6 1d01000f\n"
        // Listings: the short forms carry 9 characters of a version, the full records all 11.
        "ls 3 00000000 1.0/10000,2.0.1-bet/2,8.8.8-rc/2 more 0\n"
        "ls 4 00000000 2.0.1-bet/2,8.8.8-rc/2 more 0\n"
        "ls 14 00000000 1.0/10000,2.0.1-beta7/2,8.8.8-rc/2 last 2 remaining 0\n"
        "ls 15 00000000 1.0/10000 more 2\n"
        "ls10 12 00000000 1.0/10000,2.0.1-bet/2,8.8.8-rc/2 more 0\n"
        "ls10 13 00000000 1.0/10000,2.0.1-bet/2,8.8.8-rc/2 more 0\n";
    EXPECT_EQ(probe("all"), expected);
    EXPECT_EQ(in_log("hello from the probe"), 1);
    EXPECT_EQ(in_log("hello from release 1.0"), 1);
}

// A body read in the server's own order would name another vendor, and one read without
// converting its characters another version; the listed user name shows the text arrived.
TEST_F(TallydLs, ClientsOfOtherRepresentationsAreReadByTheirLabels)
{
    EXPECT_EQ(probe("little"),
              "ls 5 00000000 granted\n"
              "ls 11 00000000 Little-Endian/1\n"
              "ls 9 00000000 1.0\n");
    EXPECT_EQ(probe("ebcdic"),
              "ls 5 00000000 granted\n"
              "ls 11 00000000 Ebcdic_User-1/1\n"
              "ls 9 00000000 1.0\n");
}

}  // namespace
}  // namespace tally::testing
