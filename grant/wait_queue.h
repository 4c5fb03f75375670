// The wait queue of a product: clients that found no free tokens and asked to wait.  Waiting
// is not a blocked call: a request returns at once with a wait id and a position, and the
// client polls (ls_Wait_Status) until it is granted, leaves (ls_Wait_Remove) or stops
// polling.  All versions of a product share one queue, ordered by priority (lower first) and
// then by arrival; precedence is judged per version.  A waiter silent for more than 120
// seconds loses its place when a later request, insertion or poll meets it; one that keeps
// polling behind others slowly gains priority (max_stat_cnt of the user file).
//
// Entries live in memory only: a restart empties every queue.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "base/status.h"
#include "base/uuid.h"
#include "licdb/records.h"
#include "timeutil/timeutil.h"

namespace tally {

struct wait_entry_t {
    std::int32_t pos = 0;  // 1-based, all versions counted
    std::int32_t nlics = 0;
    double wait_id = 0;         // get_trans_id() when made; names the entry to its client
    std::int32_t priority = 3;  // from the user file; lower is served first
    std::int32_t age_cnt = 0;   // polls left before the next promotion
    uuid_t client_uuid;
    time_stamp_t refresh_time = 0;     // the request or the latest poll
    std::uint32_t check_interval = 0;  // of the grant, once granted
    std::string user_name, client_info2, client_info1;
    char version[12] = {};
    std::string client_text;
};

// A product's queue.  Entries are sorted by ascending priority, equal priorities by arrival;
// pos runs 1, 2, 3 ... from the front.  `waiting` counts the entries of each version, so that
// asking whether anybody waits for a version does not walk the queue.
struct wait_queue {
    std::list<wait_entry_t> entries;
    std::map<version_text, std::int32_t> waiting;
};
using wait_ref = std::list<wait_entry_t>::iterator;

// A waiter is stale once its last request or poll is more than this many seconds old (taken
// as an unsigned 32-bit difference, as for grants).
constexpr std::uint32_t wait_stale_after = 120;
constexpr bool waiter_stale(const wait_entry_t& e, time_stamp_t now)
{
    return std::uint32_t(now - e.refresh_time) > wait_stale_after;
}

// Makes and inserts an entry behind every entry of lower or equal priority, removes the
// stale entries just in front of it, and returns it with its pos and wait_id.
wait_ref wait_add(wait_queue& wait_q, std::int32_t nlics, const char* user_name,
                  std::int32_t priority, const char* client_info2, const char* client_info1,
                  const char* version, std::int32_t& pos, double& wait_id,
                  std::uint32_t check_interval, const char* client_text, const uuid_t& client_uuid);
// Unlinks and frees an entry; every entry behind it moves up one position.
void wait_delete(wait_queue& wait_q, wait_ref entry);
// Deletes the entry with that id, if any.
void wait_delete_id(wait_queue& wait_q, double wait_id);
// The entry with that id, or wait_q.entries.end().
wait_ref find_waiter(wait_queue& wait_q, double wait_id);

// Whether any entry wants the version.
bool any_waiting(const wait_queue& wait_q, const char* version);
// Whether an entry with a smaller position wants the version.
bool any_waiting_ahead(const wait_queue& wait_q, const char* version, std::int32_t pos);
// The number of entries that want the version.
std::int32_t count_waiting(const wait_queue& wait_q, const char* version);

// Deletes stale entries from the head of the queue, up to the first fresh one.
void purge_stale_head(wait_queue& wait_q, time_stamp_t now);
// Deletes stale entries just in front of entry, up to the first fresh one.
void purge_stale_before(wait_queue& wait_q, wait_ref entry, time_stamp_t now);
// One priority step for a waiter held back: it moves forward to stand behind every entry of
// lower or equal priority; the entries it passes move back one position.
void promote(wait_queue& wait_q, wait_ref entry, std::int32_t max_stat_cnt);

// --- the services of the queue operations --------------------------------------------------

// A waiter's poll (wait_id names it): still waiting (ls_still_waiting, with its position),
// joined to a shared grant its identity holds, or granted; wait_id then becomes the grant's
// trans_id and annotation the annotation of the record that decided it.
void poll_waiter(const uuid_t& vendor, std::uint32_t product, const char* version,
                 double client_time, double& wait_id, std::uint32_t& pos, annotation_t& annotation,
                 status_t& status);
// A waiter leaves the queue.
void remove_waiter(const uuid_t& vendor, std::uint32_t product, const char* version,
                   double client_time, double wait_id, status_t& status);
// The number of waiters for the version; 0 for a product not named since the server started.
void get_wait_q_sz(const uuid_t& vendor, std::uint32_t product, const char* version,
                   std::uint32_t& count);

}  // namespace tally
