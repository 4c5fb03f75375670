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
#include <string>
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

// Reads the whole file at path, but never more than the largest sound file of the format and
// one byte more (so that a longer file is seen as damage without reading all of it).  False,
// with `error` set as open_regular_file and read_full_at set it, when it cannot be read.
inline bool read_record_file(const std::string& path, const record_file_format& f,
                             std::vector<std::uint8_t>& bytes, int& error)
{
    bytes.clear();
    unique_fd fd = open_regular_file(path, O_RDONLY, 0, error);
    if (!fd.valid()) return false;
    const std::size_t bound = f.header_size + f.max_records * f.record_size + 1;
    struct stat st;
    const std::size_t size = fstat(fd.get(), &st) == 0 ? std::size_t(st.st_size) : bound;
    bytes.resize(std::min(size + 1, bound));  // one more: a file that grew shows as damage
    bytes.resize(read_full_at(fd.get(), 0, bytes.data(), bytes.size(), error));
    return error == 0;
}

// The bytes of record i of a sound file.
inline std::span<const std::uint8_t> record_file_record(const record_file_format& f,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::size_t i)
{
    return bytes.subspan(f.header_size + i * f.record_size, f.record_size);
}

}  // namespace tally
