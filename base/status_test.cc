/*
 * Tests that status values turn into text in the expected forms. Most cases go through
 * errors::c_text, via text_of, and compare whole lines, including how a line is cut to a small
 * buffer. c_get_text is checked for filling and cutting its three buffers and for clearing bit 31
 * of the caller's variable. find_text is checked for reusing one static area. Lines printed by
 * status_print and error are caught from standard output.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tally {
namespace {

// The stack buffer holds 256 bytes, so size must not exceed 256; a smaller size exercises cutting.
std::string text_of(status_t st, std::size_t size = 256)
{
    char buffer[256];
    return errors::c_text(st, buffer, size);
}

// The forms depend on which texts exist: full text, module and hex when the code has a text;
// "status X (subsystem/module)" without one; "status X (subsystem)" for an unknown module; bare
// "status X" otherwise. Bit 31 shows in the hex but does not change the lookup.
TEST(StatusText, FourFormsByWhichTextsExist)
{
    const struct {
        status_t status;
        const char* text;
    } cases[] = {
        {0x1D010009, "Not enough licenses (tally/server) [1d010009]"},
        {0x9D010009, "Not enough licenses (tally/server) [9d010009]"},  // flag bit shown
        {0x1C01001C, "status 1c01001c (kvr/RPC runtime)"},
        {0x1D01FFFF, "status 1d01ffff (tally/server)"},
        {0x05000001, "status 5000001"},
        {0x00000000, "status 0 (OS)"},
        {0x1D030001, "status 1d030001 (tally)"},
        {0x1E010001, "status 1e010001"},  // subsystem 30
        {0x7F010009, "status 7f010009"},
        {0x1C020003, "no matching entry available (kvr/locating broker) [1c020003]"},
        {kvr_withdrawal_ignored_17, "status 1c030011 (kvr)"},
        {0x1C09000A,
         "Cache ID doesn't match existing cache (kvr/Location Broker Cache Manager) "
         "[1c09000a]"},
        {0x1002000B, "invalid name format (socket manager/address manipulation) [1002000b]"},
        {0x03040003,
         "cleanup handler established successfully (process manager/process fault "
         "manager) [3040003]"},
        {0x03040009, "status 3040009 (process manager/process fault manager)"},
        {0x00120041, "Floating Point Exception (OS/fault handler) [120041]"},
        {0x0012001F, "process interrupt (OS/fault handler) [12001f]"},
        {0x1C000007, "invalid array bound (kvr/KVA) [1c000007]"},
        {0x1D01001E, "Vendor \"Corvid\" can not be deleted (tally/server) [1d01001e]"},
        {0x1D02000C,
         "No valid server handle exists, cannot log message (tally/library) "
         "[1d02000c]"},
        {0x1D01002A,
         "Attempting to install an existing product under a different name "
         "(tally/server) [1d01002a]"},
        {0x1D010033, "License key is locked to another server (tally/server) [1d010033]"},
    };
    // A failing case is tagged with its status in hex.
    for (const auto& c : cases) EXPECT_EQ(text_of(c.status), c.text) << std::hex << c.status;

    // Every subsystem without texts gives the shortest form.
    for (unsigned sub : {1u, 2u, 4u, 15u, 17u, 27u})
        EXPECT_EQ(text_of(make_status(sub, 1, 1)).rfind("status ", 0), 0u) << sub;
}

TEST(StatusText, CutToTheBuffer)
{
    // A size of 20 keeps 19 characters plus the terminator.
    EXPECT_EQ(text_of(0x1D010009, 20), "Not enough licenses");
    EXPECT_EQ(text_of(0x1D010009, 20).size(), 19u);
    EXPECT_EQ(text_of(0x1D010009, 1), "");
}

TEST(StatusText, GetTextClearsTheFlagBitOfTheCallersVariable)
{
    status_t st = 0x9D010009;
    char sub[100], mod[100], code[4];
    errors::c_get_text(st, sub, sizeof sub, mod, sizeof mod, code, sizeof code);
    EXPECT_EQ(st, 0x1D010009u);
    EXPECT_STREQ(sub, "tally");
    EXPECT_STREQ(mod, "server");
    // A 4-byte code buffer keeps "Not", the first 3 characters of "Not enough licenses".
    EXPECT_STREQ(code, "Not");  // size - 1 characters

    char one[1];
    errors::c_get_text(st, one, 1, mod, sizeof mod, code, sizeof code);
    EXPECT_STREQ(one, "");

    st = 0x1E000000;
    // Subsystem 30 has no text, so both its subsystem and module buffers come back empty.
    errors::c_get_text(st, sub, sizeof sub, mod, sizeof mod, code, sizeof code);
    EXPECT_STREQ(sub, "");
    EXPECT_STREQ(mod, "");
}

TEST(StatusText, FindTextSharesOneStaticArea)
{
    const char *s, *m, *c;
    std::uint16_t sl, ml, cl;
    errors::find_text(0x1C010001, &s, &sl, &m, &ml, &c, &cl);
    EXPECT_STREQ(c, "communications failure");
    EXPECT_EQ(cl, std::strlen("communications failure"));
    EXPECT_EQ(sl, 3);
    // The second lookup writes into the same area, so this pointer then reads the second code's
    // text.
    const char* first = c;
    errors::find_text(0x1D010001, &s, &sl, &m, &ml, &c, &cl);
    EXPECT_EQ(c, first);
    EXPECT_STREQ(first, "License not found in database");
}

TEST(StatusText, PrintedLines)
{
    testing::internal::CaptureStdout();
    // status_print writes the prefix unchanged, including its trailing space, then the text.
    status_print("(rpc__sar) ", 0x1C010001);
    error("Unable to register ls rpc interface", 0x1C010007);
    // With status 0, error prints the message alone, with no status text.
    error("Could not find any supported address families", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(rpc__sar) communications failure (kvr/RPC runtime) [1c010001]\n"
              "?(tallyd) Unable to register ls rpc interface too many interfaces defined "
              "(kvr/RPC runtime) [1c010007]\n"
              "?(tallyd) Could not find any supported address families\n");
}

}  // namespace
}  // namespace tally
