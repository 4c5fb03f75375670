// Data representation: the 4-byte label that tells how a packet's sender stores integers,
// characters and floating-point numbers, and the conversions a receiver applies.
//
//   byte 0  high nibble: integer byte order (0 big-endian, any other value little-endian)
//           low nibble:  character set (0 ASCII, any other value EBCDIC)
//   byte 1  floating-point format (0 IEEE, 1 VAX, 2 Cray, 3 IBM)
//   bytes 2, 3  zero
//
// This system stores big-endian integers, ASCII and IEEE floating point: four zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace tally {

struct rpc_drep_t {
    std::uint8_t int_char = 0;
    std::uint8_t flt = 0;
    std::uint8_t reserved[2] = {};

    friend bool operator==(const rpc_drep_t&, const rpc_drep_t&) = default;
};

constexpr std::uint8_t rpc_drep_int_little = 0x10;  // the nibble a little-endian sender sets
constexpr std::uint8_t rpc_drep_char_ebcdic = 0x01;
constexpr std::uint8_t rpc_drep_flt_ieee = 0;
constexpr std::uint8_t rpc_drep_flt_vax = 1;
constexpr std::uint8_t rpc_drep_flt_cray = 2;
constexpr std::uint8_t rpc_drep_flt_ibm = 3;

namespace rpc {
inline constexpr rpc_drep_t local_drep{};
// The label as it travels in bytes 4..7 of a header.
inline constexpr std::uint8_t local_drep_packed[4] = {0, 0, 0, 0};

// The label this process writes bodies in and stamps on every packet it sends: this system's,
// except in a program that plays a client of another representation (rpc::play_drep) to
// show that a server reads what the label declares.  Floating point stays IEEE.
const rpc_drep_t& send_drep();
void play_drep(const rpc_drep_t& drep);
}  // namespace rpc

constexpr unsigned rpc_drep_int_order(const rpc_drep_t& d) { return d.int_char >> 4; }
constexpr bool rpc_drep_is_little(const rpc_drep_t& d) { return rpc_drep_int_order(d) != 0; }
constexpr bool rpc_drep_is_ebcdic(const rpc_drep_t& d) { return (d.int_char & 0x0F) != 0; }
// True when integers of this label must be byte-reversed to read them here.
constexpr bool rpc_drep_swaps(const rpc_drep_t& d)
{
    return rpc_drep_int_order(d) != rpc_drep_int_order(rpc::local_drep);
}

rpc_drep_t rpc_drep_from_bytes(const std::uint8_t bytes[4]);
void rpc_drep_to_bytes(const rpc_drep_t& drep, std::uint8_t bytes[4]);

namespace rpc {
// The character tables.  ASCII to EBCDIC covers 0x00..0x7F only.
extern const std::uint8_t ascii_to_ebcdic[128];
extern const std::uint8_t ebcdic_to_ascii[256];
}  // namespace rpc

// One character between the two sets.  A byte at or above 0x80 has no EBCDIC counterpart in
// the table and becomes the EBCDIC question mark.  A zero byte stays zero either way.
std::uint8_t rpc_char_to_ebcdic(std::uint8_t ascii);
std::uint8_t rpc_char_to_ascii(std::uint8_t ebcdic);

// Converts `count` characters from the set of `source_label` to that of `target_label`
// (a plain copy when the sets agree).
void rpc_cvt_chars(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                   const std::uint8_t* source, std::uint8_t* target, std::size_t count);

namespace rpc {
// Copies a terminated string, converting its characters when the labels' character sets
// differ.  At most target_size bytes are written, and the target is always terminated.
void cvt_string(const rpc_drep_t& source_label, const rpc_drep_t& target_label, const char* source,
                char* target, std::size_t target_size);

// Floating-point values as they arrive (4 or 8 bytes in the sender's format and byte
// order) converted to this host's IEEE numbers.  The target label must name IEEE; a source
// format that cannot be converted (IBM, or an unknown number) is a malformed packet and
// raises rpc_bad_pkt.
void cvt_short_float(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                     const std::uint8_t source[4], float& target);
void cvt_long_float(const rpc_drep_t& source_label, const rpc_drep_t& target_label,
                    const std::uint8_t source[8], double& target);

// Byte copy used for arrays of bytes.
void block_copy(const void* source, void* target, std::size_t length);
}  // namespace rpc

}  // namespace tally
