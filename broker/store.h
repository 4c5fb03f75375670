// The file that keeps the broker's table across restarts.
//
// Layout, every integer big-endian:
//   header (24 bytes)
//     0  8  mark "TLYLBT01"
//     8  4  entry count (at most broker_max_entries)
//    12  4  checksum of the entry records
//    16  8  zero
//   then `count` entry records of 140 bytes
//     0 16  object     16 16  type     32 16  interface
//    48  4  flags      52 64  annotation (bytes as given)
//   116  4  address length
//   120  2  address family    122 14  address data
//   136  4  brokers that hold it (role bits of table.h, not 0)
// The file is exactly header plus records long; anything else is damage.
//
// A save writes a temporary file beside it, syncs it, renames it over the file and syncs
// the directory, so a crash leaves either the old table or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "broker/table.h"

namespace tally {

constexpr char broker_file_mark[8] = {'T', 'L', 'Y', 'L', 'B', 'T', '0', '1'};
constexpr std::size_t broker_header_size = 24;
constexpr std::size_t broker_record_size = 140;

// Where the table is kept; tests point it elsewhere.
std::string& broker_table_path();

// The checksum of the entry records kept in the header.
std::uint32_t table_checksum(std::span<const std::uint8_t> records);

// The bytes of the file for these entries (also for tests that damage them).
std::vector<std::uint8_t> encode_table(const std::vector<held_entry>& entries);

// The entries of a file's bytes; false when they are not a sound table.
bool decode_table(const std::vector<std::uint8_t>& bytes, std::vector<held_entry>& entries);

// Writes the table crash-safely to `path`; false (with a console line) on failure, the old
// file then untouched.
bool save_table(const broker_table& table, const std::string& path);

// Fills the table from `path`.  A missing file leaves it empty; a damaged one is renamed
// aside to "<path>.damaged" (".damaged-2", ... when that is taken) with a console line, and
// the table is left empty.
void load_table(broker_table& table, const std::string& path);

}  // namespace tally
