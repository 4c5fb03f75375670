/*
 * Tests the data-representation conversions with gtest. Strings are converted between ASCII and
 * EBCDIC and checked for their bounds and terminators. Floating-point values arriving in IEEE, VAX
 * and Cray formats, in either byte order, are checked against known numbers. Labels are built with
 * label(), and converted() copies the wire bytes into a buffer and runs the matching cvt_*_float
 * into this system's IEEE form.
 */
#include "rpc/data_rep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/faults.h"

namespace tally {
namespace {

// Two labels that differ only in the character-set nibble.
constexpr rpc_drep_t ascii{};
constexpr rpc_drep_t ebcdic{rpc_drep_char_ebcdic, 0, {0, 0}};

rpc_drep_t label(std::uint8_t int_char, std::uint8_t flt) { return {int_char, flt, {0, 0}}; }

TEST(CharacterSets, PrintableAsciiSurvivesTheRoundTripThroughEbcdic)
{
    std::string all;
    // Every printable character from space up to tilde, so index c - 0x20 holds character c.
    for (int c = 0x20; c < 0x7F; ++c) all += char(c);
    char there[128], back[128];
    rpc::cvt_string(ascii, ebcdic, all.c_str(), there, sizeof there);
    EXPECT_EQ(std::uint8_t(there['A' - 0x20]), 0xC1);
    EXPECT_EQ(std::uint8_t(there['a' - 0x20]), 0x81);
    EXPECT_EQ(std::uint8_t(there['0' - 0x20]), 0xF0);
    EXPECT_EQ(std::strlen(there), all.size());
    rpc::cvt_string(ebcdic, ascii, there, back, sizeof back);
    // The spot checks confirm that letters and digits land on their EBCDIC codes and that the
    // length is kept; converting back must restore the string exactly.
    EXPECT_EQ(back, all);
}

TEST(CharacterSets, BytesAbove0x7FBecomeAQuestionMarkInsteadOfReadingPastTheTable)
{
    // Every byte from 0x80 upward maps to 0x6F, and in a string the ordinary 't' between two such
    // bytes still converts normally, to 0xA3.
    for (int c = 0x80; c < 0x100; ++c) EXPECT_EQ(rpc_char_to_ebcdic(std::uint8_t(c)), 0x6F) << c;
    const char text[] = "\xE9t\xFF";
    char out[8];
    rpc::cvt_string(ascii, ebcdic, text, out, sizeof out);
    EXPECT_EQ(std::string(out), "\x6F\xA3\x6F");
}

TEST(CharacterSets, StringCopiesAreBoundedAndTerminated)
{
    char out[4];
    // A 4-byte target keeps three characters plus the terminator, and an empty source yields just
    // the terminator.
    rpc::cvt_string(ascii, ascii, "license", out, sizeof out);
    EXPECT_STREQ(out, "lic");
    rpc::cvt_string(ascii, ascii, "", out, sizeof out);
    EXPECT_STREQ(out, "");
    // EBCDIC codes without an ASCII counterpart read as '?'; zero stays the terminator.
    const std::uint8_t in[] = {0x04, 0xC1, 0x00};
    std::uint8_t converted[3];
    rpc_cvt_chars(ebcdic, ascii, in, converted, 3);
    EXPECT_EQ(converted[0], '?');
    EXPECT_EQ(converted[1], 'A');
    EXPECT_EQ(converted[2], 0);
}

// A floating-point value as it arrives, converted here.
template <class T>
T converted(rpc_drep_t from, std::initializer_list<std::uint8_t> bytes)
{
    // The list must hold exactly sizeof(T) bytes; the local label names IEEE, so the target check
    // passes.
    std::uint8_t b[sizeof(T)];
    std::copy(bytes.begin(), bytes.end(), b);
    T v;
    if constexpr (sizeof(T) == 8)
        rpc::cvt_long_float(from, rpc::local_drep, b, v);
    else
        rpc::cvt_short_float(from, rpc::local_drep, b, v);
    return v;
}
constexpr auto long_float = converted<double>;
constexpr auto short_float = converted<float>;

TEST(FloatingPoint, IeeeInEitherByteOrder)
{
    // 1.5 is 0x3FF8 followed by zeros; label 0x10 reads the same eight bytes in reverse order.
    EXPECT_EQ(long_float(label(0, 0), {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), 1.5);
    EXPECT_EQ(long_float(label(0x10, 0), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), 1.5);
    EXPECT_EQ(short_float(label(0, 0), {0xC0, 0x20, 0, 0}), -2.5f);
    EXPECT_EQ(short_float(label(0x10, 0), {0, 0, 0x20, 0xC0}), -2.5f);
}

TEST(FloatingPoint, VaxSingleAndDouble)
{
    // Nibble 1: 16-bit words stored little-endian, as a VAX does; otherwise each word is
    // the other way round.
    EXPECT_EQ(short_float(label(0x10, 1), {0x80, 0x40, 0, 0}), 1.0f);
    // Nibble 0 swaps the bytes within each word, so 40 80 also gives w0 0x4080: exponent 129,
    // which is 1.0.
    EXPECT_EQ(short_float(label(0x00, 1), {0x40, 0x80, 0, 0}), 1.0f);
    // w0 0xC120 has sign 1, exponent 130 and fraction 0x200000, so the value is -1.25 times 2.
    EXPECT_EQ(short_float(label(0x10, 1), {0x20, 0xC1, 0, 0}), -2.5f);
    EXPECT_EQ(short_float(label(0x10, 1), {0, 0, 0, 0}), 0.0f);
    // The reserved operand is compared bit for bit, because it comes back as a NaN, and a NaN
    // never compares equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(short_float(label(0x10, 1), {0, 0x80, 0, 0})),
              0xFFBFFFFFu);

    EXPECT_EQ(long_float(label(0x10, 1), {0x10, 0x40, 0, 0, 0, 0, 0, 0}), 1.0);
    EXPECT_EQ(long_float(label(0x10, 1), {0x24, 0xC0, 0, 0, 0, 0, 0, 0}), -2.5);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(long_float(label(0x10, 1), {0, 0x80, 0, 0, 0, 0, 0, 0})),
              0xFFF7FFFFFFF7FFFFull);
}

TEST(FloatingPoint, Cray)
{
    EXPECT_EQ(long_float(label(0, 2), {0x40, 0x01, 0x80, 0, 0, 0, 0, 0}), 1.0);
    // Sign set, exponent 0x4002 and mantissa 0xC000... (0.75) give -0.75 times 4, and label 0x10
    // reads the same bytes reversed.
    EXPECT_EQ(long_float(label(0, 2), {0xC0, 0x02, 0xC0, 0, 0, 0, 0, 0}), -3.0);
    EXPECT_EQ(long_float(label(0x10, 2), {0, 0, 0, 0, 0, 0xC0, 0x02, 0xC0}), -3.0);
    EXPECT_EQ(long_float(label(0, 2), {0, 0, 0, 0, 0, 0, 0, 0}), 0.0);
    // Exponent 0x4BD0 overflows into infinity and 0x3400 underflows to zero.
    EXPECT_TRUE(std::isinf(long_float(label(0, 2), {0x4B, 0xD0, 0x80, 0, 0, 0, 0, 0})));
    EXPECT_EQ(long_float(label(0, 2), {0x34, 0x00, 0x80, 0, 0, 0, 0, 0}), 0.0);
}

TEST(FloatingPoint, AFormatThatCannotBeConvertedFaultsTheCallInsteadOfEndingTheProcess)
{
    // Format 3 is IBM and 9 is unknown; in both cases the fault must be caught by catch_faults and
    // returned as rpc_bad_pkt.
    for (std::uint8_t format : {std::uint8_t(3), std::uint8_t(9)}) {
        status_t st = pfm::catch_faults([&] {
            long_float(label(0, format), {1, 2, 3, 4, 5, 6, 7, 8});
        });
        EXPECT_EQ(st, rpc_bad_pkt);
        st = pfm::catch_faults([&] { short_float(label(0, format), {1, 2, 3, 4}); });
        EXPECT_EQ(st, rpc_bad_pkt);
    }
}

}  // namespace
}  // namespace tally
