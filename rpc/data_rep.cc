/*
 * Implements the conversions declared in rpc/data_rep.h: the two character tables, conversion of
 * single characters and of strings between ASCII and EBCDIC, and conversion of floating-point
 * values from IEEE, VAX and Cray senders into this host's IEEE values. Private helpers read a
 * label's byte order, put VAX 16-bit words back together and rebuild IEEE bit patterns. The public
 * cvt_* functions choose among these helpers by the label's float byte. The only mutable state is
 * the label this process sends with. It starts as the local label and changes only through
 * rpc::play_drep.
 */
#include "rpc/data_rep.h"

#include <bit>
#include <cstring>

#include "base/byteorder.h"
#include "base/faults.h"
#include "rpc/debug.h"

namespace tally {

// Indexed by an ASCII code below 0x80; rpc_char_to_ebcdic checks the range before it indexes the
// table.
const std::uint8_t rpc::ascii_to_ebcdic[128] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xAD, 0xE0, 0xBD, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1, 0x07,
};

// Covers all 256 byte values, so rpc_char_to_ascii needs no range check, though it still handles
// zero itself.
const std::uint8_t rpc::ebcdic_to_ascii[256] = {
    0x20, 0x01, 0x02, 0x03, 0x3F, 0x09, 0x3F, 0x10, 0x3F, 0x3F, 0x3F, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3F, 0x3F, 0x08, 0x3F, 0x18, 0x19, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x1C, 0x3F, 0x3F, 0x3F, 0x17, 0x1B, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x05, 0x06, 0x07,
    0x00, 0x00, 0x16, 0x00, 0x3F, 0x1E, 0x3F, 0x04, 0x3F, 0x3F, 0x3F, 0x3F, 0x14, 0x15, 0x00, 0x1A,
    0x20, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x3F, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x3F, 0x3F, 0x3F, 0x5B, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x5D, 0x3F, 0x3F,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x5C, 0x3F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x7C, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
};

namespace {

// Returned for any ASCII byte at or above 0x80, because such a byte would index past the end of
// ascii_to_ebcdic.
constexpr std::uint8_t ebcdic_question_mark = 0x6F;

// Reads the bits of an IEEE value as one integer in the byte order the label declares; any n other
// than 4 is read as 8 bytes, and the callers pass only 4 or 8.
std::uint64_t load_in_order(const rpc_drep_t& label, const std::uint8_t* p, std::size_t n)
{
    return n == 4 ? wire_load<std::uint32_t>(p, rpc_drep_is_little(label))
                  : wire_load<std::uint64_t>(p, rpc_drep_is_little(label));
}

// VAX numbers travel as 16-bit words, each little-endian; a sender that does not store its
// integers little-endian (nibble 1) has the bytes of each word the other way round.
std::uint16_t vax_word(const rpc_drep_t& label, const std::uint8_t* p, std::size_t word)
{
    const std::uint8_t* w = p + 2 * word;
    // Only a nibble of exactly 1 puts each word's low byte first; every other nibble, including
    // other little-endian values, reads the word high byte first.
    if (rpc_drep_int_order(label) == 1) return std::uint16_t(w[0] | w[1] << 8);
    return std::uint16_t(w[1] | w[0] << 8);
}

// VAX F keeps its sign and an 8-bit exponent in the first word, with 7 fraction bits below them
// and 16 more in the second word, so the 23 fraction bits line up with IEEE's.
std::uint32_t vax_f_to_ieee(const rpc_drep_t& label, const std::uint8_t p[4])
{
    const std::uint32_t w0 = vax_word(label, p, 0), w1 = vax_word(label, p, 1);
    const std::uint32_t sign = w0 >> 15, exponent = (w0 >> 7) & 0xFF;
    const std::uint32_t fraction = (w0 & 0x7F) << 16 | w1;
    // A set sign with a zero exponent is the VAX reserved operand; it comes back as a fixed
    // pattern with an all-ones exponent and a nonzero fraction, which IEEE reads as a NaN.
    if (exponent == 0) return sign ? 0xFFBFFFFFu : 0u;  // zero, or the reserved operand
    // Exponents 1 and 2 are below the smallest normal IEEE number: a signed zero.
    if (exponent <= 2) return sign << 31;
    // Only the exponent moves, down by 2: little-endian bytes 80 40 00 00 give w0 0x4080, exponent
    // 129 and fraction 0, hence IEEE exponent 127, which is 1.0.
    return sign << 31 | (exponent - 2) << 23 | fraction;
}

// The same rebuild at 64 bits: an 11-bit exponent in bits 4..14 of the first word, and a 52-bit
// fraction made of that word's low nibble and the next three words; bytes 10 40 then zeros give w0
// 0x4010, exponent 1025, IEEE exponent 1023, which is 1.0.
std::uint64_t vax_g_to_ieee(const rpc_drep_t& label, const std::uint8_t p[8])
{
    const std::uint64_t w0 = vax_word(label, p, 0);
    const std::uint64_t sign = w0 >> 15, exponent = (w0 >> 4) & 0x7FF;
    const std::uint64_t fraction = (w0 & 0xF) << 48 | std::uint64_t(vax_word(label, p, 1)) << 32 |
                                   std::uint64_t(vax_word(label, p, 2)) << 16 |
                                   vax_word(label, p, 3);
    if (exponent == 0) return sign ? 0xFFF7FFFFFFF7FFFFull : 0ull;
    if (exponent <= 2) return sign << 63;
    return sign << 63 | (exponent - 2) << 52 | fraction;
}

// A Cray value is 0.m times 2 to the power e - 16384, with an explicit leading mantissa bit.
// Dropping that bit (the mask keeps 47 bits), shifting the rest up 5 to fill 52 bits, and taking e
// - 16384 - 1 + 1023 = e - 15362 as the IEEE exponent gives the same number. Example: 0x4001 with
// mantissa 0x800000000000 gives 1023, which is 1.0.
std::uint64_t cray_to_ieee(const rpc_drep_t& label, const std::uint8_t p[8])
{
    const std::uint64_t bits = load_in_order(label, p, 8);
    const std::uint64_t sign = bits >> 63, exponent = (bits >> 48) & 0x7FFF;
    const std::uint64_t mantissa = bits & 0xFFFFFFFFFFFFull;
    // An exponent equal to the bias with an empty mantissa becomes an IEEE zero of the same sign.
    if (exponent == 16384 && mantissa == 0) return sign << 63;
    const std::int64_t unbiased = std::int64_t(exponent) - 16384;
    // A value too large for IEEE's exponent range becomes a signed infinity and one too small
    // becomes a signed zero. Exponent 0x4BD0 is 3024 above the bias, so it becomes infinity;
    // all-zero bytes are 16384 below it, so they become zero.
    if (unbiased - 1 > 1023) return sign << 63 | 0x7FF0000000000000ull;
    if (unbiased - 1 < -1023) return sign << 63;
    const std::uint64_t ieee_exponent = std::uint64_t(std::int64_t(exponent) - 15362);
    return sign << 63 | ieee_exponent << 52 | (mantissa & 0x7FFFFFFFFFFFull) << 5;
}

// Every conversion here produces IEEE bits, so a target label whose float byte names any other
// format is passed to rpc::die with this file and line.
void require_ieee_target(const rpc_drep_t& target_label)
{
    if (target_label.flt != rpc_drep_flt_ieee)
        rpc::die("float target not IEEE", __FILE__, __LINE__);
}

}  // namespace

namespace {
// Starts as this system's label; only play_drep replaces it.
rpc_drep_t played_drep = rpc::local_drep;
}

const rpc_drep_t& rpc::send_drep() { return played_drep; }

void rpc::play_drep(const rpc_drep_t& drep)
{
    // The float byte is checked before the label is stored, so a non-IEEE label goes to rpc::die
    // ahead of the assignment.
    require_ieee_target(drep);
    played_drep = drep;
}

// Byte 0 carries both nibbles and byte 1 the float format; bytes 2 and 3 are kept as they arrive,
// with no check that they are zero.
rpc_drep_t rpc_drep_from_bytes(const std::uint8_t bytes[4])
{
    rpc_drep_t d;
    d.int_char = bytes[0];
    d.flt = bytes[1];
    d.reserved[0] = bytes[2];
    d.reserved[1] = bytes[3];
    return d;
}

// The inverse of rpc_drep_from_bytes, writing the same four positions.
void rpc_drep_to_bytes(const rpc_drep_t& d, std::uint8_t bytes[4])
{
    bytes[0] = d.int_char;
    bytes[1] = d.flt;
    bytes[2] = d.reserved[0];
    bytes[3] = d.reserved[1];
}

std::uint8_t rpc_char_to_ebcdic(std::uint8_t ascii)
{
    return ascii < 0x80 ? rpc::ascii_to_ebcdic[ascii] : ebcdic_question_mark;
}

std::uint8_t rpc_char_to_ascii(std::uint8_t ebcdic)
{
    // Zero is handled apart from the table so that a string terminator stays zero after
    // conversion.
    return ebcdic == 0 ? 0 : rpc::ebcdic_to_ascii[ebcdic];
}

void rpc_cvt_chars(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                   const std::uint8_t* source, std::uint8_t* target, std::size_t count)
{
    // Only the character-set nibbles matter here; integer order and float format are ignored.
    const bool from_ebcdic = rpc_drep_is_ebcdic(source_label);
    if (from_ebcdic == rpc_drep_is_ebcdic(target_label)) {
        // memmove allows the buffers to overlap, and the count test skips the call when there is
        // nothing to copy.
        if (count) std::memmove(target, source, count);
        return;
    }
    // Each byte is read before its own slot is written, so a conversion in place, with target
    // equal to source, works.
    for (std::size_t i = 0; i < count; ++i)
        target[i] = from_ebcdic ? rpc_char_to_ascii(source[i]) : rpc_char_to_ebcdic(source[i]);
}

void rpc::cvt_string(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                     const char* source, char* target, std::size_t target_size)
{
    // With no room even for a terminator, nothing is written at all.
    if (target_size == 0) return;
    // One byte is kept back for the terminator: "license" with target_size 4 gives length 3, and
    // the target holds "lic" followed by a zero byte.
    const std::size_t length = strnlen(source, target_size - 1);
    rpc_cvt_chars(source_label, target_label, reinterpret_cast<const std::uint8_t*>(source),
                  reinterpret_cast<std::uint8_t*>(target), length);
    target[length] = '\0';
}

void rpc::cvt_short_float(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                          const std::uint8_t source[4], float& target)
{
    require_ieee_target(target_label);
    std::uint32_t bits;
    // The source label alone selects the decoding: IEEE needs only its byte order applied, while
    // VAX needs its bit pattern rebuilt.
    switch (source_label.flt) {
        case rpc_drep_flt_ieee:
            bits = std::uint32_t(load_in_order(source_label, source, 4));
            break;
        case rpc_drep_flt_vax:
            bits = vax_f_to_ieee(source_label, source);
            break;
        case rpc_drep_flt_cray:
            bits = wire_load<std::uint32_t>(source, false);
            break;  // as it stands
        default:
            // IBM and any unknown format number raise rpc_bad_pkt, so the call carrying such a
            // packet fails with that status.
            pfm::signal(rpc_bad_pkt);
    }
    // bit_cast reinterprets the assembled pattern as this host's float, with no numeric
    // conversion.
    target = std::bit_cast<float>(bits);
}

void rpc::cvt_long_float(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                         const std::uint8_t source[8], double& target)
{
    require_ieee_target(target_label);
    std::uint64_t bits;
    switch (source_label.flt) {
        case rpc_drep_flt_ieee:
            bits = load_in_order(source_label, source, 8);
            break;
        case rpc_drep_flt_vax:
            bits = vax_g_to_ieee(source_label, source);
            break;
        case rpc_drep_flt_cray:
            // Unlike the short case, Cray long values are rebuilt into IEEE form through
            // cray_to_ieee.
            bits = cray_to_ieee(source_label, source);
            break;
        default:
            pfm::signal(rpc_bad_pkt);
    }
    target = std::bit_cast<double>(bits);
}

void rpc::block_copy(const void* source, void* target, std::size_t length)
{
    // A zero length skips memmove; overlapping ranges are allowed.
    if (length) std::memmove(target, source, length);
}

}  // namespace tally
