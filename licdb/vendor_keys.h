// The vendors' public keys, kept beside the license database in "vendor_keys".
//
// A vendor added with a public key takes products only from license keys that the key's
// secret half signed.  The database itself has no room for a 32-byte key, so the keys live
// in a companion file, and the vendor record carries the key's mark (its first four bytes,
// never 0) in its opaque field, written in the same transaction as the vendor: a key counts
// only for the vendor record that carries its mark.
//
// Adding a keyed vendor writes the key first, durably, and then commits the vendor: a crash
// in between leaves a key without a vendor, which the next start-up drops.  The file has a
// backup, "vendor_keys.bak", a second whole copy; each is replaced at once (written under
// ".tmp", synced, renamed, the directory synced), the live file first.  Start-up reads the
// live file, or the backup when the live one is missing or damaged (a damaged file is kept
// aside), and keeps only the keys of vendors that the database holds with a mark.
//
// Layout, big-endian: a 16-byte header (mark "TLYVKEY1", entry count u32, FNV-1a checksum
// u32 of the entries), then 48-byte entries (vendor id 16, public key 32).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "base/uuid.h"
#include "licdb/records.h"

namespace tally {

using stored_public_key = std::array<std::uint8_t, 32>;

constexpr char vendor_keys_mark[8] = {'T', 'L', 'Y', 'V', 'K', 'E', 'Y', '1'};
constexpr std::size_t vendor_keys_header_size = 16;
constexpr std::size_t vendor_key_entry_size = 48;
// A file claiming more entries than this is damaged: no database holds that many vendors.
constexpr std::size_t vendor_keys_max = 65536;

// The file's name: "vendor_keys" in the database's directory.
std::string vendor_keys_name();

// Reads the keys at start-up, once the database is open, and drops those of vendors the
// database does not mark as keyed.
void init_vendor_keys();

// The vendor's key, or nullptr.
const stored_public_key* vendor_key(const uuid_t& vendor);

// Adds the vendor (its opaque field holding the key's mark) with its key: "Duplicate vendor
// id" and nothing written when the id is taken; otherwise the key is on disk before the
// vendor is added.
void add_keyed_vendor(const v_hdr_t& vendor, const stored_public_key& key, status_t& status);

// Forgets the key of a vendor that was deleted.
void forget_vendor_key(const uuid_t& vendor);

namespace vendor_keys {
// Test hook: forgets the keys in memory.
void reset();
}  // namespace vendor_keys

}  // namespace tally
