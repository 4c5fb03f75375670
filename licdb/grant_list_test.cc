// The grant list against a plain list walked from the front.
#include "licdb/grant_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <list>
#include <random>
#include <utility>
#include <vector>

namespace tally {
namespace {

using pairs = std::vector<std::pair<double, std::uint32_t>>;

// Goes through begin() and end(), so it checks the iterator and the order from the front as well.
pairs contents(const grant_list& list)
{
    pairs out;
    for (const grant_node& n : list) out.emplace_back(n.trans_id, n.entry_num);
    return out;
}

TEST(GrantList, NewNodesGoToTheFrontAndRepeatedIdsFindTheFrontMost)
{
    grant_list list;
    list.push_front(1.25, 0);
    grant_node* older = list.push_front(2.5, 1);
    list.push_front(3.0, 2);
    grant_node* newer = list.push_front(2.5, 3);
    // Each push goes in front of the last, so the order is the reverse of the pushes.
    EXPECT_EQ(contents(list), (pairs{{2.5, 3}, {3.0, 2}, {2.5, 1}, {1.25, 0}}));
    EXPECT_EQ(list.size(), 4u);

    EXPECT_EQ(list.find(2.5), newer);
    // Erasing the newer 2.5 leaves the older one at the head of that id's chain.
    list.erase(newer);
    EXPECT_EQ(list.find(2.5), older);
    list.erase(older);
    EXPECT_EQ(list.find(2.5), nullptr);
    EXPECT_EQ(contents(list), (pairs{{3.0, 2}, {1.25, 0}}));
    EXPECT_EQ(list.find(4.0), nullptr);
}

TEST(GrantList, IdsCompareAsNumbers)
{
    grant_list list;
    grant_node* zero = list.push_front(-0.0, 7);
    // This NaN node goes in front, so list.front() below is the node that find cannot reach.
    list.push_front(std::nan(""), 8);
    EXPECT_EQ(list.find(0.0), zero);              // 0.0 == -0.0
    EXPECT_EQ(list.find(std::nan("")), nullptr);  // NaN equals nothing
    // The NaN node is erased through its own key, leaving only the zero node.
    list.erase(list.front());
    EXPECT_EQ(contents(list).size(), 1u);
}

TEST(GrantList, MovingHandsOverTheNodes)
{
    grant_list a;
    a.push_front(1.0, 1);
    grant_list b = std::move(a);
    // The source has neither nodes nor index entries left after the move.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.find(1.0), nullptr);
    ASSERT_NE(b.find(1.0), nullptr);
    grant_list c;
    c.push_front(9.0, 9);
    // Move assignment frees c's own 9.0 node, so only b's node remains.
    c = std::move(b);
    EXPECT_EQ(contents(c), (pairs{{1.0, 1}}));
}

// Random insertions and removals (at the front, in the middle, by id, while walking) with
// few distinct ids; find must always give what a walk from the front meets first.
TEST(GrantList, AgreesWithAWalkFromTheFront)
{
    std::mt19937 rng(4);
    grant_list list;
    std::list<std::pair<double, std::uint32_t>> model;
    std::uint32_t next = 0;
    for (int step = 0; step < 4000; ++step) {
        const int op = int(rng() % 4);
        // Only six ids (0 to 1.25 in steps of 0.25), so repeats are frequent and the id chains
        // grow long.
        const double id = double(rng() % 6) / 4;
        // An empty model always takes an insert, so the other branches always have a node to act
        // on.
        if (op < 2 || model.empty()) {
            list.push_front(id, next);
            model.emplace_front(id, next++);
        } else if (op == 2) {
            auto walk = std::find_if(model.begin(), model.end(),
                                     [&](const auto& p) { return p.first == id; });
            grant_node* found = list.find(id);
            // With no node of that id, find must return null and nothing is removed.
            if (walk == model.end()) {
                ASSERT_EQ(found, nullptr);
                continue;
            }
            ASSERT_NE(found, nullptr);
            // Entry numbers are never reused, so matching them shows it is the very node the walk
            // met first.
            ASSERT_EQ(found->entry_num, walk->second);
            list.erase(found);
            model.erase(walk);
        } else {
            // Remove the k-th node while walking.
            const std::size_t k = rng() % model.size();
            grant_node* n = list.front();
            // Steps by next() from the front, to the same position that the model erases.
            for (std::size_t i = 0; i < k; ++i) n = n->next();
            list.erase(n);
            model.erase(std::next(model.begin(), std::ptrdiff_t(k)));
        }
        ASSERT_EQ(list.size(), model.size());
    }
    EXPECT_EQ(contents(list), pairs(model.begin(), model.end()));
}

}  // namespace
}  // namespace tally
