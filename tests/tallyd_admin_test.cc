// Every operation of the administration interfaces ls_cmds and ls_cmds_10 through the real
// tallyd: a client in another process of the sandbox adds, lists, renames and deletes vendors
// and products, and a client that writes little-endian integers is read by its label.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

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

namespace entries {

// Stored body lengths of the kinds of fixed layout; 0 for the message and fatal-error kinds.
constexpr std::size_t length[15] = {0, 204, 248, 208, 4, 4, 0, 0, 44, 44, 76, 108, 108, 112, 108};

// A body whose every byte is printable and different from its neighbours': no text ends
// early and no double is out of the ordinary, so each byte must come back where it was.
std::string patterned(std::uint16_t kind)
{
    std::string b(length[kind], '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = char(0x21 + (kind * 7 + i) % 94);
    return b;
}

std::string record(std::uint16_t kind, const std::string& body)
{
    return std::string{char(kind >> 8), char(kind), char(body.size() >> 8), char(body.size())} +
           body;
}

// One record of every kind 1 to 14, as another writer may have left them: the bytes no field
// names are not zero.
std::string log_tail()
{
    std::string out;
    for (std::uint16_t kind = 1; kind <= 14; ++kind) {
        if (kind == 6)
            out += record(6, std::string("\x5f\x00\x00\x06\x00\x06", 6) + "Corvid" + "abc");
        else if (kind == 7)
            out += record(7, std::string("\x5f\x00\x00\x07", 4) + "disk on fire");
        else
            out += record(kind, patterned(kind));
    }
    return out;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", unsigned(std::uint8_t(c)));
        out += two;
    }
    return out;
}

// What the walk prints for the appended records: the stored bodies whole, or in the forms of
// release 1.1 (an error's status followed by a 0 and " " in place of its client; an action
// cut after the first word of its client; a time-out without its client).
std::string expected(bool release11)
{
    std::string out;
    for (std::uint16_t kind = 1; kind <= 14; ++kind) {
        std::string body = patterned(kind);
        if (kind == 6) {
            out += "6 5f000006 abc Corvid\n";
            continue;
        }
        if (kind == 7) {
            out += "7 5f000007 disk on fire\n";
            continue;
        }
        if (release11 && kind == 1)
            body = body.substr(0, 188) + std::string(4, '\0') + " " + std::string(63, '\0');
        if (release11 && kind == 2) body.resize(232);
        if (release11 && kind == 3) body.resize(192);
        out += std::to_string(kind) + " " + hex(body) + "\n";
    }
    return out;
}

}  // namespace entries

// A client that reads each entry's fields in their stored order, in either entry form, ends
// exactly at the page's last index and status: no byte of a body is left out (the unnamed
// bytes of vendor and product-name changes, the action's last word) and none is added.  The
// client stubs read the same reply into entries that write it again byte for byte.
TEST_F(TallydAdmin, EveryBodyByteOfEveryKindIsReportedInStoredOrder)
{
    std::string octal;
    char escape[6];
    for (const char c : entries::log_tail()) {
        std::snprintf(escape, sizeof escape, "\\%03o", unsigned(std::uint8_t(c)));
        octal += escape;
    }
    ASSERT_EQ(box_->shell("printf '" + octal + "' >> /var/tally/log_file"), 0);

    const std::string out = probe("entries");
    for (const bool release11 : {false, true}) {
        const std::string head =
            release11 ? "log 00000000\ncursor 0 count 15\n" : "log20 00000000\ncursor 0 count 15\n";
        const std::size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        // The server's own start record comes first.
        const std::size_t first = at + head.size();
        ASSERT_EQ(out.compare(first, 2, "5 "), 0) << out;
        const std::size_t rest = out.find('\n', first) + 1;
        const std::string tail =
            entries::expected(release11) + "last 14 status 0 over 0\nstubs same\n";
        EXPECT_EQ(out.substr(rest, tail.size()), tail) << (release11 ? "release 1.1" : "current");
    }
}

}  // namespace
}  // namespace tally::testing
