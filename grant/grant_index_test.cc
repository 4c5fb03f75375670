// The index beside a product's grant list answers as walks of the list and of the file's
// entries would: a random run of grants, removals and check-ins, each answer held against a
// plain walk.
#include "grant/grant_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "licdb/curdb.h"
#include "log/log.h"

namespace tally {
namespace {

constexpr time_stamp_t now = 1'000'000;

// The shared-grant rule, field by field.
bool may_share(const lic_entry_t& e, std::int32_t nlics, const lic_entry_t& who)
{
    // Mirrors first_shareable: enough tokens, a mask other than 0, and every field the mask
    // selects equal, compared as stored in each entry.
    if (e.num_granted < nlics || e.mask == 0) return false;
    if ((e.mask & mask_user_name) && std::strcmp(e.user_name, who.user_name) != 0) return false;
    if ((e.mask & mask_client_info1) && std::strcmp(e.client_info1, who.client_info1) != 0)
        return false;
    if ((e.mask & mask_client_info2) && std::strcmp(e.client_info2, who.client_info2) != 0)
        return false;
    if ((e.mask & mask_client_uuid) && !(e.client_uuid == who.client_uuid)) return false;
    return true;
}

TEST(GrantIndex, AnswersAsWalksOfTheListAndOfTheEntriesWould)
{
    std::mt19937 rng(20240611);
    auto pick = [&](auto const& options) { return options[rng() % std::size(options)]; };
    const char* versions[] = {"1.0", "2.0"};
    const char* names[] = {"a", "b"};
    // 0x10 and -128 select no identity field yet are shareable, which exercises class 0; 0xF
    // selects all four fields.
    const std::int32_t masks[] = {0, 1, 2, 4, 8, 5, 0xF, 0x10, -128};
    // 0 and 0xFFFFFFFF probe both ends of the unsigned staleness test.
    const std::uint32_t intervals[] = {0, 10, 60, 0xFFFFFFFF};
    uuid_t jobs[2];
    // Makes the two job UUIDs differ, so mask 8 can both match and miss.
    jobs[1].time_high = 1;

    grant_list list;
    grant_index index;
    std::map<std::uint32_t, lic_entry_t> live;  // by entry number
    std::set<std::uint32_t> free_numbers;
    std::uint32_t next_number = 0;
    auto random_identity = [&](lic_entry_t& e) {
        set_entry_identity(e, e.mask, pick(names), pick(names), pick(names), pick(jobs));
    };

    for (int step = 0; step < 4000; ++step) {
        // Ops 0 and 1 add, 2 removes, 3 checks in, and 4 only queries; an empty index always adds.
        const unsigned op = rng() % 5;
        if (op <= 1 || live.empty()) {
            lic_entry_t e;
            if (free_numbers.empty()) {
                e.entry_num = next_number++;
            } else {
                // The lowest freed number is reused first, so the index sees entry numbers come
                // back after removal.
                e.entry_num = *free_numbers.begin();
                free_numbers.erase(free_numbers.begin());
            }
            e.trans_id = step;
            set_text(e.version, pick(versions));
            e.num_granted = std::int32_t(rng() % 4);
            e.mask = pick(masks);
            random_identity(e);
            // Check times run from now-100 to now+19, so some versions take stale's slow path.
            e.check_time = now - 100 + rng() % 120;  // some after now
            e.check_interval = pick(intervals);
            index.add_front(list.push_front(e.trans_id, e.entry_num), e);
            live[e.entry_num] = e;
        } else if (op == 2) {
            auto it = std::next(live.begin(), std::ptrdiff_t(rng() % live.size()));
            grant_node* node = nullptr;
            // The node is found by walking the list, since the removal needs it and nothing else
            // maps entry numbers to nodes here.
            for (grant_node& n : list)
                if (n.entry_num == it->first) node = &n;
            index.remove(it->first);
            list.erase(node);
            free_numbers.insert(it->first);
            live.erase(it);
        } else if (op == 3) {
            auto it = std::next(live.begin(), std::ptrdiff_t(rng() % live.size()));
            it->second.check_time = now - 100 + rng() % 120;
            it->second.check_interval = pick(intervals);
            index.checked_in(it->first, it->second.check_time, it->second.check_interval);
        }
        ASSERT_EQ(index.size(), live.size());

        const char* version = pick(versions);
        const version_text v = version_key(version);
        std::vector<grant_node*> stale;
        // The expected stale set is a front-to-back walk of the list, filtered by version and
        // grant_stale.
        for (grant_node& n : list) {
            const lic_entry_t& e = live.at(n.entry_num);
            if (version_key(e.version) == v && grant_stale(e.check_time, e.check_interval, now))
                stale.push_back(&n);
        }
        ASSERT_EQ(index.stale(v, now), stale) << "step " << step;

        lic_entry_t who;
        set_entry_identity(who, 0, pick(names), pick(names), pick(names), pick(jobs));
        const std::int32_t nlics = std::int32_t(rng() % 4);
        std::optional<std::uint32_t> first;
        // live is ordered by entry number, so the first match is the smallest, which is what
        // first_shareable returns.
        for (const auto& [n, e] : live)
            if (version_key(e.version) == v && may_share(e, nlics, who)) {
                first = n;
                break;
            }
        ASSERT_EQ(index.first_shareable(v, nlics, who), first) << "step " << step;
    }
}

}  // namespace
}  // namespace tally
