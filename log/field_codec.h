// Big-endian fixed fields of on-disk records.  A record's codec writes and reads its fields
// one by one at the offsets of its layout with these; no struct is ever copied as bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "rpc/uuid.h"

namespace tally {

inline void put_u16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

inline void put_u32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

inline void put_u64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}

inline void put_i32(std::uint8_t* p, std::int32_t v)
{
    put_u32(p, std::uint32_t(v));
}

// IEEE-754 bits, most significant byte first.
inline void put_f64(std::uint8_t* p, double v)
{
    put_u64(p, std::bit_cast<std::uint64_t>(v));
}

inline void put_uuid(std::uint8_t* p, const uuid_t& id)
{
    const auto bytes = uuid__bytes(id);
    std::memcpy(p, bytes.data(), bytes.size());
}

// A text in a field of `width` bytes: NUL-padded when shorter, cut at the width when longer
// (a text of exactly the width then has no terminating NUL, so readers stop at the width).
inline void put_text(std::uint8_t* p, std::size_t width, std::string_view text)
{
    const std::size_t n = text.size() < width ? text.size() : width;
    std::memcpy(p, text.data(), n);
    std::memset(p + n, 0, width - n);
}

inline std::uint16_t get_u16(const std::uint8_t* p)
{
    return std::uint16_t((p[0] << 8) | p[1]);
}

inline std::uint32_t get_u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

inline std::uint64_t get_u64(const std::uint8_t* p)
{
    return std::uint64_t(get_u32(p)) << 32 | get_u32(p + 4);
}

inline std::int32_t get_i32(const std::uint8_t* p)
{
    return std::int32_t(get_u32(p));
}

inline double get_f64(const std::uint8_t* p)
{
    return std::bit_cast<double>(get_u64(p));
}

inline uuid_t get_uuid(const std::uint8_t* p)
{
    return uuid__from_bytes(p);
}

// The text of a field: up to its first NUL, never past its width.
inline std::string get_text(const std::uint8_t* p, std::size_t width)
{
    const void* nul = std::memchr(p, 0, width);
    const std::size_t n = nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - p) : width;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace tally
