// Granting and releasing licenses: whether a client may have the tokens it asks for, taking
// them from the product's license records, recording the grant in the current-usage file,
// and giving them back.  A product version's tokens are the sum of its type-0 records; each
// record counts its tokens in use (in_use, kept in the loaded records and written to the
// database at its flushes; start-up rebuilds it from the current-usage file).
//
// A client identity that already holds a shareable grant (its license record has a sharing
// mask) may join it instead of taking new tokens; the grant's entry_state counts its holders
// and its tokens return when the last one releases it.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "grant/request.h"
#include "grant/tables.h"
#include "licdb/records.h"

namespace tally {

// wait_pos on input: queue the request when it cannot be granted.
constexpr std::uint32_t wait_for_license = 0xFFFFFFFF;

// --- the token counts of a product version ---------------------------------------------------

// Takes nlics tokens from the records of prod_grant (the version looked up last), first
// counting whether the type-0 records hold enough, then taking from the first records
// first, and hands the changed records to the database (put_product_count), the last one
// first.  annotation and mask come from the record that decided the count.  False with status
// 0 when there are not enough free tokens; false with the status of a refused record (records
// handed over before it keep their counts).
bool request_lics(const uuid_t& vendor, std::int32_t nlics, prod_grant_t& prod_grant,
                  annotation_t& annotation, std::int32_t& mask, status_t& status);
// Gives nlics tokens back to the earliest records first, whichever record they came from.
void release_lics(const uuid_t& vendor, std::int32_t nlics, prod_grant_t& prod_grant,
                  status_t& status);

// --- the grants of a product -------------------------------------------------------------

// The shared-grant check: joins the first shareable grant of the version, holding at least
// nlics tokens, whose mask-selected identity fields all equal the request's (entry_state + 1,
// checked in now).  A grant that fits but is overdue is not joined: the version's stale
// grants are reclaimed and the search starts again.  True with the grant's trans_id, text
// (annotation) and mask.
bool is_using_license(vnd_info_t& vendor, const char* version, std::int32_t nlics,
                      const char* user_name, const char* client_info2, const char* client_info1,
                      const uuid_t& client_uuid, double& trans_id, annotation_t& annotation,
                      std::int32_t& mask, prod_grant_t& prod_grant, status_t& status);

// The grant a release or a check-in names by its trans_id, after the clock check and the
// lookups; `who` gets the entry's identity.  grant is null when any step failed (logged and
// in status), a grant that is not there failing with `missing`.
struct named_grant {
    product_ref ref;
    live_grant* grant = nullptr;
};
named_grant find_named_grant(const uuid_t& vendor, std::uint32_t product, const char* version,
                             double client_time, double trans_id, status_t missing,
                             request_ident& who, status_t& status);

// --- the services of the request operations ---------------------------------------------------

// What a request answers: the grant's id (or the queue entry's), the position in the queue,
// and the annotation of the record that decided the grant.  wait_pos is wait_for_license on
// input when the request may be queued.
struct license_reply {
    double& id;
    std::uint32_t& wait_pos;
    annotation_t& annotation;
};

// A request for tokens: refused, granted (recorded as a grant), used up for good (use-once
// types) or queued.  Every outcome is logged.
void request_license(const license_request& rq, const license_reply& out, status_t& status);
// A compound license: the first compound record of the version whose count covers nlics; its
// position and annotation come back.  Nothing is held.
void request_compound(const license_request& rq, std::uint32_t& position, annotation_t& annotation,
                      status_t& status);
// Gives back (or leaves, when others share it) the grant trans_id names.
void release_license(const uuid_t& vendor, std::uint32_t product, const char* version,
                     double client_time, double trans_id, status_t& status);
// Whether the request's identity joins a shared grant it already holds: true with the grant's
// trans_id and annotation.
bool already_granted(const license_request& rq, double& trans_id, annotation_t& annotation,
                     status_t& status);

}  // namespace tally
