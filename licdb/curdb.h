// The current-usage file: one license entry (lic_entry_t) per grant, in the slots of a chain
// of segments (layout in records.h).  It lets a restarted server know who holds which
// tokens.  The database's start-up opens it (init_db2); db_fsync flushes it and close_db
// closes it.
//
// Entry numbers address slots: entry n is slot n mod 2048 of segment n / 2048.  A new
// entry takes the lowest free slot of the first segment with room; a full chain grows by
// one segment.  Segments are never removed; a freed slot keeps its bytes until reused.
//
// The server keeps the file's segment headers and bitmaps in memory, so that a grant or a
// release costs the writes it makes and nothing else.  What the entries say is the granting
// module's business: it reads them all once, at start-up (read_lic_entries), and keeps them.
//
// A damaged file is not repaired.  The chain is trusted only as far as every segment is
// sound: its first_entry is 2048 times its position, its num_used equals the clear bits of
// its bitmap, every used slot lies within the file, and its next_seg is 0 or the next
// segment's offset.  An operation that needs a slot or a walk beyond that point fails with
// status cur_read_failed.
//
// Statuses: 0, or cur_read_failed for a failed read or an entry number without a segment;
// the database's half of the start-up reconciliation uses the database's statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/status.h"
#include "licdb/records.h"

namespace tally {

// --- the file ----------------------------------------------------------------------------

// Opens the file and loads its segment headers and bitmaps, or recreates it (one empty
// segment) when create is set or its first segment header is not one of ours.  When create
// is set it also resets the in-memory database header for a new database.  A file that
// cannot be created is fatal.
void init_db2(bool create);

// --- slots ---------------------------------------------------------------------------------

// The file offset of entry n's slot, or 0 when n has no (sound) segment.
std::uint64_t lic_entry_info(std::uint32_t n);

// Takes the lowest free slot, sets entry.entry_num and writes the entry there.
void get_license_entry(lic_entry_t& entry, status_t& status);
// Reads slot n (whether in use or not); entry_num is n.
void read_license_entry(std::uint32_t n, lic_entry_t& entry, status_t& status);
// Rewrites the slot of entry.entry_num.
void write_license_entry(const lic_entry_t& entry, status_t& status);
// Frees the slot of entry.entry_num.  Freeing a free slot changes nothing.
void delete_license_entry(const lic_entry_t& entry, status_t& status);
// Frees the slots of these entries (in ascending order), writing each changed segment's
// header and bitmap once.  Entries without a segment are left alone: cur_read_failed.
void delete_license_entries(std::span<const std::uint32_t> entries, status_t& status);

// The one walk of the file: every used slot's entry, in entry order (segment by segment,
// each segment's slots read in one go).  A walk that meets damage ends there with
// cur_read_failed, the entries before it visited.
void read_lic_entries(const std::function<void(const lic_entry_t&)>& visit, status_t& status);

// --- the database's half of the start-up reconciliation ----------------------------------

// The tokens that the surviving grants of one product version hold.
struct held_licenses {
    std::uint32_t prod_id = 0;
    version_text version{};
    std::int64_t num_granted = 0;
};

// Brings the in_use counts of the vendor's type-0 records to what the grants hold, per
// product version: raised from the version's first record on while records have free
// licenses (a remainder that finds none is dropped), or lowered from the first record on.
// The records are rewritten in place as one write when any count changed.  "No such vendor"
// when the database does not hold the vendor.
void reconcile_in_use(const uuid_t& vendor_id, std::span<const held_licenses> held,
                      status_t& status);

// --- use-once and compound records (type 2 and 3 records of the database) ----------------

// Takes count uses from the product version's type-2 records: from the first record that
// holds them all, else from the records in turn when together they hold enough.  Refused
// with "Not enough licenses" (some record exists) or "License not found in database";
// nothing changes when refused.  A negative count is refused with "Bad parameter".
// annotation gets the annotation of the record that gave the last use, prod_name the name of
// the first matching record.
void get_useonce_license(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                         std::int32_t count, annotation_t& annotation, char (&prod_name)[32],
                         status_t& status);

// The next type-3 record of the product version after position records of the vendor, with
// position := its rec_index, or "No licenses available".  Starting at 0 and repeating with
// the returned position visits each once, in file order.
void get_compound_license_info(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                               std::int32_t& position, prod_info_t& record, status_t& status);

}  // namespace tally
