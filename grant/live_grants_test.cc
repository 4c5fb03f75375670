// A product's live grants answer as walks of their list and of the file's entries would:
// list order and repeated ids, then a random run of grants, removals and rewrites, each
// answer held against a plain walk.
#include "grant/live_grants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "grant/cur_info.h"
#include "log/log.h"

namespace tally {
namespace {

// One fixed clock for grant_stale and grants.stale, so the model and the grants judge staleness at
// the same instant.
constexpr time_stamp_t now = 1'000'000;

using pairs = std::vector<std::pair<double, std::uint32_t>>;

// Only id, number and version are set; every other field keeps what lic_entry_t's default
// construction gives.
lic_entry_t entry(double trans_id, std::uint32_t entry_num, const char* version = "1.0")
{
    lic_entry_t e;
    e.trans_id = trans_id;
    e.entry_num = entry_num;
    set_text(e.version, version);
    return e;
}

// Walks the grants front first and records each (id, number) pair, so a whole list is checked with
// one comparison.
pairs contents(const product_grants& grants)
{
    pairs out;
    for (const live_grant& g : grants) out.emplace_back(g.entry().trans_id, g.entry().entry_num);
    return out;
}

// Entries 1 and 3 share id 2.5; because add_front puts each new grant first, find returns entry 3,
// then entry 1 once 3 is removed.
TEST(LiveGrants, NewGrantsGoToTheFrontAndRepeatedIdsFindTheFrontMost)
{
    product_grants grants;
    grants.add_front(entry(1.25, 0));
    live_grant& older = grants.add_front(entry(2.5, 1));
    grants.add_front(entry(3.0, 2));
    live_grant& newer = grants.add_front(entry(2.5, 3));
    EXPECT_EQ(contents(grants), (pairs{{2.5, 3}, {3.0, 2}, {2.5, 1}, {1.25, 0}}));
    EXPECT_EQ(grants.size(), 4u);

    EXPECT_EQ(grants.find(2.5), &newer);
    grants.remove(newer);
    EXPECT_EQ(grants.find(2.5), &older);
    grants.remove(older);
    EXPECT_EQ(grants.find(2.5), nullptr);
    EXPECT_EQ(contents(grants), (pairs{{3.0, 2}, {1.25, 0}}));
    EXPECT_EQ(grants.find(4.0), nullptr);

    // Ids compare as numbers: 0.0 == -0.0, and NaN equals nothing.
    live_grant& zero = grants.add_front(entry(-0.0, 7));
    // The NaN grant is added last, so it is the front one removed below, leaving entries 7, 2 and
    // 0.
    grants.add_front(entry(std::nan(""), 8));
    EXPECT_EQ(grants.find(0.0), &zero);
    EXPECT_EQ(grants.find(std::nan("")), nullptr);
    grants.remove(*grants.front());
    EXPECT_EQ(grants.size(), 3u);
}

// The shared-grant rule, field by field.
bool may_share(const lic_entry_t& e, std::int32_t nlics, const lic_entry_t& who)
{
    // Example: an entry with num_granted 2 can share for nlics 0 to 2 but not 3, and a mask of 0
    // never shares.
    if (e.num_granted < nlics || e.mask == 0) return false;
    if ((e.mask & mask_user_name) && std::strcmp(e.user_name, who.user_name) != 0) return false;
    if ((e.mask & mask_client_info1) && std::strcmp(e.client_info1, who.client_info1) != 0)
        return false;
    if ((e.mask & mask_client_info2) && std::strcmp(e.client_info2, who.client_info2) != 0)
        return false;
    if ((e.mask & mask_client_uuid) && !(e.client_uuid == who.client_uuid)) return false;
    // Only the four named bits are checked; any other bit of the mask asks for nothing.
    return true;
}

TEST(LiveGrants, AnswerAsWalksOfTheListAndOfTheEntriesWould)
{
    // A fixed seed makes the run repeatable, so the step number in a failure names the same state
    // each time.
    std::mt19937 rng(20240611);
    auto pick = [&](auto const& options) { return options[rng() % std::size(options)]; };
    const char* versions[] = {"1.0", "2.0"};
    const char* names[] = {"a", "b"};
    // The list includes 0, which may_share always refuses, and values with bits beyond the four it
    // checks.
    const std::int32_t masks[] = {0, 1, 2, 4, 8, 5, 0xF, 0x10, -128};
    // 0 and 0xFFFFFFFF test the ends of grant_stale's interval range.
    const std::uint32_t intervals[] = {0, 10, 60, 0xFFFFFFFF};
    const double ids[] = {0.25, 0.5, 0.75};  // few ids: they repeat
    // Two uuids that differ in time_high, so a client uuid can match or not.
    uuid_t jobs[2];
    jobs[1].time_high = 1;

    product_grants grants;
    std::vector<lic_entry_t> list;  // the model: newest first
    // Numbers freed by removals are reused smallest first, which keeps entry numbers within
    // 0..next_number for the of_version query.
    std::set<std::uint32_t> free_numbers;
    std::uint32_t next_number = 0;
    auto random_identity = [&](lic_entry_t& e) {
        set_entry_identity(e, e.mask, pick(names), pick(names), pick(names), pick(jobs));
    };
    // A plain walk that keeps the last match; live entry numbers are unique, so at most one grant
    // matches.
    auto grant_of = [&](std::uint32_t n) {
        live_grant* found = nullptr;
        for (live_grant& g : grants)
            if (g.entry().entry_num == n) found = &g;
        return found;
    };

    for (int step = 0; step < 4000; ++step) {
        // Ops 0 and 1 add, 2 removes, 3 rewrites and 4 changes nothing; an empty list always adds,
        // so a removal or rewrite always has a target.
        const unsigned op = rng() % 5;
        if (op <= 1 || list.empty()) {
            lic_entry_t e;
            if (free_numbers.empty()) {
                e.entry_num = next_number++;
            } else {
                e.entry_num = *free_numbers.begin();
                free_numbers.erase(free_numbers.begin());
            }
            e.trans_id = pick(ids);
            set_text(e.version, pick(versions));
            e.num_granted = std::int32_t(rng() % 4);
            e.mask = pick(masks);
            random_identity(e);
            // rng() % 120 gives 0..119, so check times run from now - 100 to now + 19.
            e.check_time = now - 100 + rng() % 120;  // some after now
            e.check_interval = pick(intervals);
            grants.add_front(e);
            list.insert(list.begin(), e);
        } else if (op == 2) {
            const std::size_t k = rng() % list.size();
            grants.remove(*grant_of(list[k].entry_num));
            free_numbers.insert(list[k].entry_num);
            list.erase(list.begin() + std::ptrdiff_t(k));
        } else if (op == 3) {
            lic_entry_t& e = list[rng() % list.size()];
            e.check_time = now - 100 + rng() % 120;
            e.check_interval = pick(intervals);
            e.entry_state += 1;
            // The model entry is changed in place first and that same value is rewritten, so list
            // and grants stay equal.
            grants.rewrite(*grant_of(e.entry_num), e);
        }
        ASSERT_EQ(grants.size(), list.size());

        const double id = pick(ids);
        const auto first_with_id = std::find_if(
            list.begin(), list.end(), [&](const lic_entry_t& e) { return e.trans_id == id; });
        live_grant* found = grants.find(id);
        // ~0u stands for no match on both sides.
        ASSERT_EQ(found ? found->entry().entry_num : ~0u,
                  first_with_id == list.end() ? ~0u : first_with_id->entry_num);

        const version_text v = version_key(pick(versions));
        std::vector<std::uint32_t> stale, got;
        for (const lic_entry_t& e : list)
            if (version_key(e.version) == v && grant_stale(e.check_time, e.check_interval, now))
                stale.push_back(e.entry_num);
        for (const live_grant* g : grants.stale(v, now)) got.push_back(g->entry().entry_num);
        ASSERT_EQ(got, stale) << "step " << step;

        // By entry number: the file's order.
        std::map<std::uint32_t, lic_entry_t> by_number;
        // Entry-number order is the file's order, which first_shareable and of_version follow
        // instead of list order.
        for (const lic_entry_t& e : list)
            if (version_key(e.version) == v) by_number[e.entry_num] = e;
        lic_entry_t who;
        set_entry_identity(who, 0, pick(names), pick(names), pick(names), pick(jobs));
        const std::int32_t nlics = std::int32_t(rng() % 4);
        std::uint32_t first = ~0u;
        for (const auto& [n, e] : by_number)
            if (may_share(e, nlics, who)) {
                first = n;
                break;
            }
        const live_grant* shareable = grants.first_shareable(v, nlics, who);
        ASSERT_EQ(shareable ? shareable->entry().entry_num : ~0u, first) << "step " << step;

        // from can reach next_number, past every live number, so an empty answer is tested as
        // well.
        const std::uint32_t from = rng() % (next_number + 1);
        const std::size_t max = 1 + rng() % 4;
        std::vector<std::uint32_t> expected;
        for (auto it = by_number.lower_bound(from); it != by_number.end() && expected.size() < max;
             ++it)
            expected.push_back(it->first);
        got.clear();
        for (const live_grant* g : grants.of_version(v, from, max)) {
            got.push_back(g->entry().entry_num);
            // Byte-equal records show that rewrites reached the grant itself.
            ASSERT_EQ(encode_record(g->entry()), encode_record(by_number.at(g->entry().entry_num)));
        }
        ASSERT_EQ(got, expected) << "step " << step;
    }
    // After all steps a plain walk still finds as many grants as the model holds.
    EXPECT_EQ(contents(grants).size(), list.size());
}

}  // namespace
}  // namespace tally
