// What the server keeps in memory of a product's live grants, beside the product's cur_list:
// for each license entry its list node, its place in the list, its version, tokens,
// check-in time and interval, and the identity a sharer must match.  It answers, without
// walking cur_list or the current-usage file, the questions whose cost would otherwise grow
// with the number of grants:
//   - which grants of a version are stale now (in list order, as a walk of the list meets
//     them);
//   - which shareable grant of a version an identity may join (the first by entry number,
//     as a walk of the file's entries meets them).
// The list stays the authority for order: reports page through it by node count.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "grant/manager.h"
#include "licdb/grant_list.h"
#include "licdb/records.h"
#include "timeutil/timeutil.h"

namespace tally {

// A grant is stale when its holder has not checked in within its interval: now - check_time,
// taken as an unsigned 32-bit difference, exceeds the interval (a difference equal to it is
// still fresh).  A check_time after now (the server's clock was set back) is stale too.
constexpr bool grant_stale(std::uint32_t check_time, std::uint32_t check_interval, time_stamp_t now)
{
    return std::uint32_t(now - check_time) > check_interval;
}

class grant_index {
public:
    struct grant {
        grant_node* node = nullptr;
        std::int64_t seq = 0;  // place in cur_list: larger is nearer the front
        version_text version{};
        std::int32_t num_granted = 0;
        std::uint32_t check_time = 0;
        std::uint32_t check_interval = 0;
        std::string share_key;  // empty for a grant that cannot be shared (mask 0)
        // Its place among the version's grants by deadline: the deadline it had when placed,
        // which check-ins that move it later leave alone.
        std::set<std::pair<std::uint64_t, std::uint32_t>>::iterator by_deadline;
    };

    // A node just put at the front of the list, and its entry.
    void add_front(grant_node* node, const lic_entry_t& entry);
    // A node behind every indexed one (indexing an existing list from front to back).
    void add_back(grant_node* node, const lic_entry_t& entry);
    void remove(std::uint32_t entry_num);
    // The grant of an entry, or null.
    const grant* find(std::uint32_t entry_num) const;
    // The entry was checked in (or joined): its new time and interval.
    void checked_in(std::uint32_t entry_num, std::uint32_t check_time,
                    std::uint32_t check_interval);

    // The stale grants of a version, in list order.
    std::vector<grant_node*> stale(const version_text& version, time_stamp_t now);

    // The entry number of the first shareable grant of the version, holding at least nlics
    // tokens, whose mask selects identity fields that all equal those of `identity` (an entry
    // whose identity fields hold the request's, cut to their stored widths).
    std::optional<std::uint32_t> first_shareable(const version_text& version, std::int32_t nlics,
                                                 const lic_entry_t& identity) const;

    std::size_t size() const { return grants_.size(); }

private:
    // Grants that a mask of the same identity bits could share, by tokens held, by entry.
    using by_tokens = std::map<std::int32_t, std::set<std::uint32_t>>;
    // 16 sets of identity fields that a mask can select (its low four bits).
    static constexpr std::size_t share_classes = 16;

    struct version_grants {
        // (check_time + check_interval, entry): every grant of the version, by the time up to
        // which it was fresh when placed.  A check-in only moves a grant here when it makes
        // its deadline earlier; one that moved it later is put right when a reclaim passes
        // the old deadline, so that a check-in costs no reordering.
        std::set<std::pair<std::uint64_t, std::uint32_t>> by_deadline;
        // No grant of the version was checked in later than this.  Only a server clock set
        // back puts it after now; the rare reclaim that finds it so looks at every grant.
        std::uint32_t latest_check_time = 0;
        std::unordered_map<std::string, by_tokens> shared;
        std::array<std::uint32_t, share_classes> class_count{};
    };

    void add(grant_node* node, const lic_entry_t& entry, std::int64_t seq);
    void index_time(version_grants& v, grant& g, std::uint32_t entry_num);

    std::unordered_map<std::uint32_t, grant> grants_;  // by entry number
    std::map<version_text, version_grants> versions_;
    std::int64_t front_seq_ = 0;
    std::int64_t back_seq_ = 1;
};

}  // namespace tally
