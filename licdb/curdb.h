// The current-usage file: one license entry (lic_entry_t) per grant, in the slots of a chain
// of segments (layout in records.h).  It lets a restarted server know who holds which
// tokens.  The database's start-up opens it (init_db2); db_fsync flushes it and close_db
// closes it.
//
// Entry numbers address slots: entry n is slot n mod 2048 of segment n / 2048.  A new
// entry takes the lowest free slot of the first segment with room; a full chain grows by
// one segment.  Segments are never removed; a freed slot keeps its bytes until reused.
//
// The server keeps the file's segment headers and bitmaps in memory, and an index of the
// live entries by product and by product version, built when the file is opened and kept in
// step with every slot change.  Lookups are answered from the index in the order, and with
// the cursors, that a walk of the file's used slots gives: segment by segment, slot by slot.
//
// A damaged file is not repaired.  The chain is trusted only as far as every segment is
// sound: its first_entry is 2048 times its position, its num_used equals the clear bits of
// its bitmap, every used slot can be read, and its next_seg is 0 or the next segment's
// offset.  An operation that needs a slot or a walk beyond that point fails with status
// cur_read_failed.
//
// Statuses: 0, or cur_read_failed (1) for a failed read or an entry number without a
// segment; lookups of vendors and products use the database's statuses.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "licdb/grant_list.h"
#include "licdb/records.h"
#include "timeutil/timeutil.h"

namespace tally {

constexpr status_t cur_read_failed = 1;

// --- the file ----------------------------------------------------------------------------

// Opens the file and builds its index, or recreates it (one empty segment) when create is
// set or its first segment header is not one of ours.  When create is set it also resets
// the in-memory database header for a new database.  A file that cannot be created is fatal.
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

// The live entries of one product version with entry numbers from cursor on, at most max of
// them, in entry order.  When max are returned, cursor is the number after the last one;
// otherwise (the chain's end) cursor is 0.  A cursor beyond the chain returns 0 entries and
// cursor 0.  On a failed read, cursor 0 and status cur_read_failed.
int get_lic_entries(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                    lic_entry_t* entries, int max, std::uint32_t& cursor, status_t& status);

// --- grants --------------------------------------------------------------------------------

// Puts one node per live entry of the product (all versions) at the front of list, in entry
// order, so that the list ends newest-first like one built by write_cur_info.  Returns the
// number of nodes added; on a failed read, the nodes found so far and cur_read_failed.
int get_cur_info(const uuid_t& vendor_id, std::uint32_t prod_id, grant_list& list,
                 status_t& status);

// The entry mask of a grant made from a record with this share_mask: the byte sign-extended.
constexpr std::int32_t entry_mask(std::uint8_t share_mask) { return std::int8_t(share_mask); }

// Records one grant: a new entry (entry_state 1, check_time = grant_time, identity masked)
// and its node at the front of the product's list; trans_id is the grant's new id.  A slot
// that cannot be had is logged as an error record and returned as the status; nothing is
// added to the list then.  Null texts are empty.
void write_cur_info(const uuid_t& vendor_id, std::uint32_t prod_id, std::int32_t num_lics,
                    grant_list& cur_list, double& trans_id, const char* user_name,
                    const char* client_info2, const char* client_info1, const char* version,
                    time_stamp_t grant_time, std::uint32_t check_interval,
                    const uuid_t& client_uuid, const char* text, std::int32_t mask,
                    status_t& status);

// Stores the identity fields under the masking rule: mask 0 keeps all; otherwise bit 0
// keeps user_name, bit 1 client_info1, bit 2 client_info2, bit 3 client_uuid, and a field
// whose bit is clear is stored as "****" (the UUID as nil).
void set_entry_identity(lic_entry_t& entry, std::int32_t mask, const char* user_name,
                        const char* client_info1, const char* client_info2,
                        const uuid_t& client_uuid);

// Start-up reconciliation of one vendor: entries whose holder has not checked in within its
// interval are freed, then the in_use counts of the vendor's type-0 records are raised or
// lowered to what the surviving entries hold, per product version.  "No such vendor" from
// the lookup; cur_read_failed, with nothing changed, when the file cannot be walked.
void sync_cur_vs_prod(const uuid_t& vendor_id, status_t& status);

// --- use-once and compound records (type 2 and 3 records of the database) ----------------

// Takes count uses from the product version's type-2 records: from the first record that
// holds them all, else from the records in turn when together they hold enough.  Refused
// with "Not enough licenses" (some record exists) or "License not found in database";
// nothing changes when refused.  A negative count is refused with "Bad parameter".
// annotation gets the annotation of the record that gave the last use, prod_name the name of
// the first matching record.
void get_useonce_license(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                         std::int32_t count, char (&annotation)[82], char (&prod_name)[32],
                         status_t& status);

// The next type-3 record of the product version after position records of the vendor, with
// position := its rec_index, or "No licenses available".  Starting at 0 and repeating with
// the returned position visits each once, in file order.
void get_compound_license_info(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                               std::int32_t& position, prod_info_t& record, status_t& status);

}  // namespace tally
