// The live grants of every product, owned here: read from the current-usage file once at
// start-up, recorded as they are granted, and kept in step with every entry the granting
// module writes, so that no license operation reads an entry back from the file.
//
// The start-up reconciliation is here too: it frees the grants whose holders had stopped
// checking in before the server went down, gives those that went stale only while it was
// down one interval from the restart, and brings each product version's in_use counts to what
// the surviving grants hold.
#pragma once

#include <cstdint>
#include <optional>

#include "base/status.h"
#include "base/uuid.h"
#include "grant/live_grants.h"
#include "grant/request.h"
#include "grant/tables.h"
#include "licdb/records.h"
#include "timeutil/timeutil.h"

namespace tally {

// Forgets every grant and reads them all from the current-usage file, in one walk.  A walk
// that meets damage keeps the grants before it; get_cur_info fails from then on.  The product
// records that point at the grants must be gone first: init_vnd_info calls it.
void load_cur_info();

// The product's live grants (all versions), newest first.  cur_read_failed when the file
// could not be read to its end at start-up (the grants read are there all the same).
product_grants& get_cur_info(const uuid_t& vendor_id, std::uint32_t prod_id, status_t& status);

// The live entries of one product version with entry numbers from cursor on, at most max of
// them, in entry order.  When max are returned, cursor is the number after the last one;
// otherwise (the chain's end) cursor is 0.  A cursor beyond the chain returns 0 entries and
// cursor 0.  cur_read_failed, with cursor 0, when the file could not be read to its end.
int get_lic_entries(const uuid_t& vendor_id, std::uint32_t prod_id, const char* version,
                    lic_entry_t* entries, int max, std::uint32_t& cursor, status_t& status);

// The entry mask of a grant made from a record with this share_mask: the byte sign-extended.
constexpr std::int32_t entry_mask(std::uint8_t share_mask) { return std::int8_t(share_mask); }

// Stores the identity fields under the masking rule: mask 0 keeps all; otherwise bit 0
// keeps user_name, bit 1 client_info1, bit 2 client_info2, bit 3 client_uuid, and a field
// whose bit is clear is stored as "****" (the UUID as nil).  Null texts are empty.
void set_entry_identity(lic_entry_t& entry, std::int32_t mask, const char* user_name,
                        const char* client_info1, const char* client_info2,
                        const uuid_t& client_uuid);

// What a grant records beside its request: when it was made, the text it carries (the
// annotation of the record that decided it) and that record's identity mask.
struct grant_terms {
    time_stamp_t grant_time;
    const char* text;
    std::int32_t mask;
};

// Records one grant of the request's tokens: a new entry (entry_state 1, check_time =
// grant_time, identity masked) in the current-usage file and at the front of the product's
// live grants; trans_id is the grant's new id.  A slot that cannot be had is logged as an
// error record and returned as the status; nothing is added then.  Null texts are empty.
void write_cur_info(const license_request& rq, prod_grant_t& prod_grant, const grant_terms& terms,
                    double& trans_id, status_t& status);

// When the server's previous run ended, as far as its files tell (none: not known).  Start-up
// notes it after init_vnd_info, for sync_cur_vs_prod.
void note_previous_run_end(std::optional<time_stamp_t> ended);

// Start-up reconciliation of one vendor.  A grant whose holder has not checked in within its
// interval was either abandoned before the previous run ended, and is freed with a time-out
// record in the log; or it went stale only while the server was down, when its holder could
// not check in, and its interval starts again now (also when the end is not known, lies
// after now or before the grant's last check-in: a holder is not dropped on a guess).  Then the
// in_use counts of the vendor's type-0 records are raised or lowered to what the surviving grants
// hold, per product version.  "No such vendor" when the database does not hold it; cur_read_failed,
// with nothing changed, when the file could not be read to its end.
void sync_cur_vs_prod(const uuid_t& vendor_id, status_t& status);

namespace cur_info {
// Test hook: forgets every grant, as at process start.
void reset();
}  // namespace cur_info

}  // namespace tally
