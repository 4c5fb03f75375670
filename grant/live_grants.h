// The live grants of one product (all its versions): one record per license entry of the
// current-usage file, holding the entry as its slot holds it.  The granting module makes the
// record when it writes a grant's entry, or at start-up when it reads the file, and never
// reads the entry again: every later change is made here and written to the slot.
//
// Beside the list (newest first) the records are indexed so that, whatever the number of
// grants, the license operations find what they need without walking the list:
//   - a grant by its transaction id: the first from the front with that id (ids have a grain
//     of 256 microseconds and can repeat);
//   - the stale grants of a version, in list order;
//   - the grant of a version that an identity may join: the first by entry number, as a walk
//     of the file's slots meets them;
//   - the grants of a version by entry number, from a cursor.
// The list keeps the order that current users page through by count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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

class product_grants;

class live_grant {
public:
    const lic_entry_t& entry() const { return entry_; }
    // The grant behind this one in list order (the next older), or null.
    live_grant* next() const { return next_; }

private:
    friend class product_grants;
    explicit live_grant(const lic_entry_t& entry) : entry_(entry) {}

    lic_entry_t entry_;
    live_grant* next_ = nullptr;
    live_grant* prev_ = nullptr;
    // The other grants of the same transaction id, in list order.
    live_grant* same_next_ = nullptr;
    live_grant* same_prev_ = nullptr;
    std::int64_t seq_ = 0;  // place in the list: larger is nearer the front
    // Its place among the version's grants by deadline: the deadline it had when placed,
    // which check-ins that move it later leave alone.
    std::multimap<std::uint64_t, live_grant*>::iterator by_deadline_;
    bool placed_ = false;
    bool shared_ = false;  // filed among the grants an identity may join
};

class product_grants {
public:
    product_grants() = default;
    ~product_grants();
    product_grants(const product_grants&) = delete;
    product_grants& operator=(const product_grants&) = delete;

    // A grant at the front of the list: its entry as just written (or, at start-up, as read,
    // in entry order).  Running out of memory leaves the grants as they were.
    live_grant& add_front(const lic_entry_t& entry);
    // The grant's entry was rewritten: a new check-in time or interval, or a new number of
    // holders.  Its slot, version, mask, identity and tokens are those it had.
    void rewrite(live_grant& grant, const lic_entry_t& entry);
    // Unlinks and frees a grant whose entry was deleted.
    void remove(live_grant& grant);

    // The first grant from the front with that transaction id, or null.
    live_grant* find(double trans_id) const;
    live_grant* front() const { return head_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The stale grants of a version, in list order.
    std::vector<live_grant*> stale(const version_text& version, time_stamp_t now);
    // The first grant of the version by entry number that holds at least nlics tokens, can be
    // shared (mask not 0), and whose mask selects identity fields that all equal those of
    // `identity` (an entry whose identity fields hold the request's, cut to their widths).
    live_grant* first_shareable(const version_text& version, std::int32_t nlics,
                                const lic_entry_t& identity) const;
    // At most max grants of the version with entry numbers from `from` on, in entry order.
    std::vector<const live_grant*> of_version(const version_text& version, std::uint32_t from,
                                              std::size_t max) const;

    // Iteration in list order.  To remove grants while walking, keep next() before remove().
    class iterator {
    public:
        explicit iterator(live_grant* grant) : grant_(grant) {}
        live_grant& operator*() const { return *grant_; }
        live_grant* operator->() const { return grant_; }
        iterator& operator++()
        {
            grant_ = grant_->next();
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        live_grant* grant_;
    };
    iterator begin() const { return iterator(head_); }
    iterator end() const { return iterator(nullptr); }

private:
    // Grants that masks of the same identity bits could share, by tokens held, by entry.
    using by_tokens = std::map<std::int32_t, std::map<std::uint32_t, live_grant*>>;
    // 16 sets of identity fields that a mask can select (its low four bits).
    static constexpr std::size_t share_classes = 16;

    struct version_grants {
        std::map<std::uint32_t, live_grant*> by_entry;
        // Every grant of the version by the time up to which it was fresh when placed.  A
        // check-in only moves a grant here when it makes its deadline earlier; one that moved
        // it later is put right when a reclaim passes the old deadline, so that a check-in
        // costs no reordering.
        std::multimap<std::uint64_t, live_grant*> by_deadline;
        // No grant of the version was checked in later than this.  Only a server clock set
        // back puts it after now; the rare reclaim that finds it so looks at every grant.
        std::uint32_t latest_check_time = 0;
        std::unordered_map<std::string, by_tokens> shared;
        std::array<std::uint32_t, share_classes> class_count{};
    };

    void link_front(live_grant& grant);
    void unlink(live_grant& grant);
    void index(live_grant& grant);
    void unindex(live_grant& grant);
    static void place(version_grants& v, live_grant& grant, std::uint64_t when);

    live_grant* head_ = nullptr;
    std::size_t size_ = 0;
    std::int64_t front_seq_ = 0;
    // Transaction id (as its bits, +0.0 for either zero) -> the front-most grant with it.
    std::unordered_map<std::uint64_t, live_grant*> by_id_;
    std::map<version_text, version_grants> versions_;
};

}  // namespace tally
