// Files of fixed-size records behind one header: an 8-byte mark that names the format, the
// count of records (u32 at offset 8) and an FNV-1a checksum of their bytes (u32 at 12),
// big-endian; a longer header keeps its other bytes zero.  A file is sound only whole: its
// mark, a count within the format's bound, a length that is exactly the header and count
// records, and the checksum must all agree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byteorder.h"
#include "base/files.h"

namespace tally {

struct record_file_format {
    const char (&mark)[8];
    std::size_t header_size;  // at least 16
    std::size_t record_size;
    std::size_t max_records;
};

// The bytes of a file of `count` records, each written by write(i, its zeroed bytes).
template <class Write>
std::vector<std::uint8_t> record_file_bytes(const record_file_format& f, std::size_t count,
                                            Write write)
{
    std::vector<std::uint8_t> bytes(f.header_size + count * f.record_size);
    const std::span<std::uint8_t> records(bytes.begin() + std::ptrdiff_t(f.header_size),
                                          bytes.end());
    for (std::size_t i = 0; i < count; ++i)
        write(i, records.subspan(i * f.record_size, f.record_size));
    std::copy(std::begin(f.mark), std::end(f.mark), bytes.begin());
    wire_store<std::uint32_t>(bytes.data() + 8, std::uint32_t(count), false);
    wire_store<std::uint32_t>(bytes.data() + 12, records_checksum(records.data(), records.size()),
                              false);
    return bytes;
}

// The count of records of a sound file; none when the bytes are not one.
inline std::optional<std::size_t> record_file_count(const record_file_format& f,
                                                    std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < f.header_size ||
        !std::equal(std::begin(f.mark), std::end(f.mark), bytes.begin()))
        return std::nullopt;
    const std::size_t count = wire_load<std::uint32_t>(bytes.data() + 8, false);
    if (count > f.max_records || bytes.size() != f.header_size + count * f.record_size)
        return std::nullopt;
    const std::span<const std::uint8_t> records = bytes.subspan(f.header_size);
    if (records_checksum(records.data(), records.size()) !=
        wire_load<std::uint32_t>(bytes.data() + 12, false))
        return std::nullopt;
    return count;
}

// The bytes of record i of a sound file.
inline std::span<const std::uint8_t> record_file_record(const record_file_format& f,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::size_t i)
{
    return bytes.subspan(f.header_size + i * f.record_size, f.record_size);
}

}  // namespace tally
