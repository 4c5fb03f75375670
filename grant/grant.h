// Granting and releasing licenses: whether a client may have the tokens it asks for, taking
// them from the product's license records, recording the grant in the current-usage file,
// and giving them back.  A product version's tokens are the sum of its type-0 records; each
// record counts its tokens in use (in_use, kept in the database, so that usage survives a
// restart together with the current-usage file).
//
// A client identity that already holds a shareable grant (its license record has a sharing
// mask) may join it instead of taking new tokens; the grant's entry_state counts its holders
// and its tokens return when the last one releases it.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/uuid.h"
#include "grant/tables.h"
#include "licdb/records.h"
#include "rpc/rpc_if.h"

namespace tally {

// wait_pos on input: queue the request when it cannot be granted.
constexpr std::uint32_t wait_for_license = 0xFFFFFFFF;

// --- the token counts of a product version ---------------------------------------------------

// Takes nlics tokens from the records of prod_grant (the version looked up last), first
// counting whether the type-0 records hold enough, then taking from the first records
// first, and writes the changed records back, the last one first.  annotation and mask come
// from the record that decided the count.  False with status 0 when there are not enough
// free tokens; false with the status of a failed write (records written before it stay
// written).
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

// --- remote operations -------------------------------------------------------------------
//
// Ids that travel as 64-bit integers (id, trans_id, wait_id, and check_value of the older
// forms) carry the 8 bytes of the double.  Versions are NUL-terminated texts (at most 11
// characters are read); those of the ls10 forms are their 9-character fields.

void ls_Request_License(handle_t h, std::uint32_t type, const uuid_t& vendor, std::uint32_t product,
                        const char* version, std::int32_t nlics, const char* user_name,
                        const char* client_info2, const char* client_info1,
                        std::uint32_t check_interval, const char* client_text,
                        const uuid_t& client_uuid, double client_time, double& check_value,
                        double& id, std::uint32_t& wait_pos, std::uint32_t& date_info,
                        annotation_t& annotation, status_t& status);
// Type 0, the nil client UUID, never queued; the reply carries the annotation's first 8
// bytes.
void ls_Request_License_11(handle_t h, const uuid_t& vendor, std::uint32_t product,
                           const char* version, std::int32_t nlics, const char* user_name,
                           const char* client_info2, const char* client_info1, std::uint32_t unused,
                           std::uint32_t check_interval, const char* client_text,
                           double client_time, double& check_value, double& id,
                           std::uint32_t& date_info, char (&annotation)[8], status_t& status);
// The release-1.0 form: it carries no client clock, so the server's own stands in for it.
void ls_Request(handle_t h, const uuid_t& vendor, std::uint32_t product, const char (&version)[9],
                std::int32_t nlics, double& check_value, const char* user_name,
                const char* client_info2, const char* client_info1, std::uint32_t unused,
                std::uint32_t check_interval, const char* client_text, double& id,
                std::uint32_t& date_info, status_t& status);

// client_time carries the check_value back.
void ls_Release(handle_t h, const uuid_t& vendor, std::uint32_t product, const char* version,
                double& client_time, double trans_id, status_t& status);
void ls_Release10(handle_t h, const uuid_t& vendor, std::uint32_t product, const char (&version)[9],
                  double& client_time, double trans_id, status_t& status);

// True when the client now shares a grant its identity already holds; trans_id is 0.0 when
// none.
bool ls_Already_Granted(handle_t h, const uuid_t& vendor, std::uint32_t product,
                        const char* version, std::int32_t nlics, const char* user_name,
                        const char* client_info2, const char* client_info1, const char* client_text,
                        const uuid_t& client_uuid, double client_time, double& check_value,
                        double& trans_id, std::uint32_t& date_info, annotation_t& annotation,
                        status_t& status);

}  // namespace tally
