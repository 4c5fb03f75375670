// The wait queue: insertion by priority, staleness at 120 and 121 seconds, precedence per
// version, promotion with max_stat_cnt, and the polls that grant, join or remove a waiter.
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

// One queue entry reduced to the three fields the tests compare, so a whole queue can be checked
// with one EXPECT_EQ against a literal vector.
struct queued {
    std::string user;
    std::int32_t priority;
    std::int32_t pos;
};

// Copies user, priority and pos of every entry in queue order. pos is read as stored, not
// recomputed, so a test also sees whether the queue renumbered itself after an insertion or
// removal.
std::vector<queued> queue_of(const wait_queue& q)
{
    std::vector<queued> all;
    for (const wait_entry_t& e : q.entries) all.push_back({e.user_name, e.priority, e.pos});
    return all;
}

// Field-by-field equality, which gtest needs to compare two vectors of queued.
bool operator==(const queued& a, const queued& b)
{
    return a.user == b.user && a.priority == b.priority && a.pos == b.pos;
}

// Lets gtest print a mismatching element as, for example, "c p2 @1" instead of raw bytes.
void PrintTo(const queued& q, std::ostream* os)
{
    *os << q.user << " p" << q.priority << " @" << q.pos;
}

class WaitQueue : public GrantTest {
public:
    // Adds straight to the fixture's own queue q_, with no request in between. tick() runs before
    // every insertion, and the position and id that wait_add reports are dropped; the first test
    // calls wait_add itself when it needs them.
    wait_ref add(const char* user, std::int32_t priority, const char* version)
    {
        tick();
        std::int32_t pos;
        double id;
        return wait_add(q_, 1, user, priority, "", "", version, pos, id, 60, "", uuid::nil);
    }

    // A request of `user` that finds nothing free and waits; its wait id.
    double queue_up(const char* user, const char* version = "1.0")
    {
        // Only the user name differs from a default client, so each waiter has its own identity.
        client c;
        c.user = user;
        // Every caller grants the product's only token first, so this request finds nothing free
        // and queues instead of being granted.
        return request(1, version, c, wait_for_license).id;
    }

    // Used only by the direct-insertion test; the server-side tests read widget_grants()->wait_q
    // instead.
    wait_queue q_;
};

TEST_F(WaitQueue, EntriesStandBehindEveryEntryOfLowerOrEqualPriority)
{
    add("a", 3, "1.0");
    add("b", 3, "2.0");
    std::int32_t pos;
    double id;
    tick();
    // c has priority 2, so it goes before a and b of priority 3 and takes pos 1: a lower value
    // stands further forward.
    wait_add(q_, 1, "c", 2, "", "", "2.0", pos, id, 60, "", uuid::nil);
    EXPECT_EQ(pos, 1);
    add("d", 3, "2.0");
    // d, of priority 3, lands behind a and b, so equal priority queues after the entries already
    // there. pos is renumbered 1 to 4 across all four entries.
    EXPECT_EQ(queue_of(q_),
              (std::vector<queued>{{"c", 2, 1}, {"a", 3, 2}, {"b", 3, 3}, {"d", 3, 4}}));
    // For version 2.0 at priority 3, c (version 2.0, priority 2) stands ahead.
    EXPECT_TRUE(any_waiting_ahead(q_, "2.0", 3));
    // For 1.0 at priority 2 nothing counts as ahead: a is version 1.0 but has priority 3, and c
    // has priority 2 but is version 2.0.
    EXPECT_FALSE(any_waiting_ahead(q_, "1.0", 2));
    // c's priority 2 does not count as ahead of priority 1.
    EXPECT_FALSE(any_waiting_ahead(q_, "2.0", 1));
    // b, c and d are of 2.0; a, of 1.0, is not counted.
    EXPECT_EQ(count_waiting(q_, "2.0"), 3);
    // The id that wait_add returned is the wait_id of c's entry, which now stands first.
    EXPECT_EQ(id, std::next(q_.entries.begin(), 0)->wait_id);

    // 120 seconds of silence are allowed; at 121 the entries in front of a new one go.
    advance(120);
    add("e", 3, "1.0");
    // At exactly 120 seconds no entry is dropped: e simply joins the four.
    EXPECT_EQ(q_.entries.size(), 5u);
    // e is taken out again, so only the four older entries are left to go stale.
    wait_delete_id(q_, q_.entries.back().wait_id);
    advance(1);
    add("f", 1, "1.0");  // at the front: nobody in front of it
    add("g", 3, "1.0");
    // g's arrival at 121 seconds removed c, a, b and d, which stood in front of it. f survives,
    // and the positions close up to 1 and 2.
    EXPECT_EQ(queue_of(q_), (std::vector<queued>{{"f", 1, 1}, {"g", 3, 2}}));
    EXPECT_EQ(count_waiting(q_, "2.0"), 0);
    EXPECT_FALSE(any_waiting(q_, "2.0"));
}

TEST_F(WaitQueue, APollingWaiterIsPromotedAtThePaceOfMaxStatCnt)
{
    // One record with a single token. grant(1) below takes it, so w and x must wait.
    add_record("1.0", 1);
    const struct {
        const char* file;
        std::vector<std::int32_t> priorities;  // after each poll
    } cases[] = {
        {"crawl 2\n", {3, 2, 2, 1, 1, 1}},
        {"crawl 0\n", {3, 3, 3, 3, 3, 3}},
        {"", {3, 3, 3, 3, 3, 3}},  // no crawl: -1
    };
    // With crawl 2, x's priority drops one step every two polls (3, 2, 2, 1, 1, 1) and stops at 1.
    // crawl 0, or no crawl line at all, leaves it at 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The user file gives w priority 1; x starts at 3, as the cases without promotion show.
        write_user_file(std::string(c.file) + "vendor Acme Widget allow alice w -p 1 x\n");
        const double held = grant(1);
        const double w_id = queue_up("w");
        const double x_id = queue_up("x");
        std::vector<std::int32_t> seen;
        for (std::size_t i = 0; i < c.priorities.size(); ++i) {
            const poll_result p = poll(x_id);
            EXPECT_EQ(p.status, ls_still_waiting);
            EXPECT_EQ(p.pos, 2u);  // w, of priority 1, stays in front
            // x stays the last entry throughout, since its priority never falls below w's 1.
            seen.push_back(widget_grants()->wait_q.entries.back().priority);
        }
        EXPECT_EQ(seen, c.priorities);
        // Releasing the token and removing both waiters lets the next case start with an empty
        // queue and a free token.
        ASSERT_EQ(release(held), status_ok);
        EXPECT_EQ(wait_remove(w_id), status_ok);
        EXPECT_EQ(wait_remove(x_id), status_ok);
    }
}

TEST_F(WaitQueue, APromotedWaiterPassesThoseOfGreaterPriority)
{
    add_record("1.0", 1);
    // crawl 1 moves a waiter one step per poll, so a single poll takes w from 3 to 2.
    write_user_file("crawl 1\n");
    const double held = grant(1);
    const double v_id = queue_up("v");
    const double w_id = queue_up("w");
    const poll_result p = poll(w_id);
    EXPECT_EQ(p.status, ls_still_waiting);  // first of its version now, but nothing is free
    EXPECT_EQ(p.pos, 1u);
    // w, now at 2, stands before v at 3, and the positions are renumbered.
    EXPECT_EQ(queue_of(widget_grants()->wait_q), (std::vector<queued>{{"w", 2, 1}, {"v", 3, 2}}));
    EXPECT_EQ(poll(v_id).pos, 2u);  // promoted too, but not past w's equal priority

    // Freed: the first of the version gets it, and its wait id becomes the grant's id.
    ASSERT_EQ(release(held), status_ok);
    const poll_result granted = poll(w_id);
    EXPECT_EQ(granted.status, status_ok);
    ASSERT_EQ(entries().size(), 1u);
    // The id the granting poll returns equals the trans_id of the new grant.
    EXPECT_EQ(granted.id, entries()[0].trans_id);
    EXPECT_STREQ(entries()[0].user_name, "w");
    // v keeps the priority 2 it earned from its poll and moves up to pos 1.
    EXPECT_EQ(queue_of(widget_grants()->wait_q), (std::vector<queued>{{"v", 2, 1}}));
    const auto codes = action_codes();
    // The last two logged actions are the poll and the grant it produced, in that order.
    EXPECT_EQ(std::vector<std::uint32_t>(codes.end() - 2, codes.end()),
              (std::vector<std::uint32_t>{action_wait_status, action_grant}));
}

TEST_F(WaitQueue, PrecedenceIsPerVersion)
{
    add_record("1.0", 1);
    add_record("2.0", 1);
    // Each version has one token, and both are held, so both requests below must wait.
    const double held = grant(1, "1.0");
    const double one = request(1, "1.0", {}, wait_for_license).id;
    grant(1, "2.0");
    const request_result two = request(1, "2.0", {}, wait_for_license);
    // The queue is shared across versions: 2.0's waiter is second, behind 1.0's.
    EXPECT_EQ(two.wait_pos, 2u);

    // Behind a 1.0 waiter only: answered as first, and granted once a token is free.
    EXPECT_EQ(poll(two.id, "2.0").pos, 1u);
    // Frees the 2.0 token through the grant listed for 2.0; 1.0 stays held, so one keeps waiting.
    ASSERT_EQ(release(entries("2.0")[0].trans_id, "2.0"), status_ok);
    EXPECT_EQ(poll(two.id, "2.0").status, status_ok);
    EXPECT_EQ(poll(one).status, ls_still_waiting);
    ASSERT_EQ(release(held), status_ok);
}

TEST_F(WaitQueue, SilentWaitersLoseTheirPlaceAfter120Seconds)
{
    add_record("1.0", 1);
    client alice;
    // alice, with a check interval of 10000, holds the only token through the whole test, so both
    // of her later requests find it taken.
    alice.interval = 10000;
    grant(1, "1.0", alice);
    client bob;
    bob.user = "bob";
    const double waiting = request(1, "1.0", bob, wait_for_license).id;
    advance(120);
    // At 120 seconds bob's entry still counts, so alice's second request is refused because
    // someone is waiting.
    EXPECT_EQ(request(1, "1.0", alice).status, ls_others_waiting);
    advance(1);
    EXPECT_EQ(request(1, "1.0", alice).status, ls_no_licenses_available);  // bob went first
    const poll_result p = poll(waiting);
    // Bob's poll after he lost his place reports the deletion, and the server also records it as
    // its latest error status.
    EXPECT_EQ(p.status, ls_wait_entry_deleted);
    EXPECT_EQ(error_statuses().back(), ls_wait_entry_deleted);
}

TEST_F(WaitQueue, AWaiterWhoseIdentityHoldsASharedGrantJoinsIt)
{
    add_record("1.0", 1, 0x1);
    const double held = grant(1);
    // Same default client as the grant, and nothing is free, so the request queues.
    const request_result r = request(1, "1.0", {}, wait_for_license);
    ASSERT_EQ(r.status, ls_no_licenses_available);
    const poll_result p = poll(r.id);
    // The poll joins the held grant: it returns that grant's id, and the wait entry is gone.
    EXPECT_EQ(p.status, status_ok);
    EXPECT_EQ(p.id, held);
    EXPECT_TRUE(widget_grants()->wait_q.entries.empty());
    EXPECT_EQ(entries()[0].entry_state, 2);
    // Logged order: the first grant, the queued request, the poll, and the join.
    EXPECT_EQ(action_codes(), (std::vector<std::uint32_t>{action_grant, action_queued,
                                                          action_wait_status, action_joined}));
}

TEST_F(WaitQueue, RemovalAndQueueSizes)
{
    add_record("1.0", 1);
    EXPECT_EQ(wait_q_sz(), 0u);  // nobody asked for the product yet
    // The product's args with another vendor id and a nonzero count, to show the count comes back
    // as 0.
    auto other_vendor = widget_args<ls_get_wait_q_sz_op::args>();
    other_vendor.vendor = vendor_uuid(9);
    other_vendor.count = 7;
    ls_get_wait_q_sz(nullptr, other_vendor);
    EXPECT_EQ(other_vendor.count, 0u);

    grant(1);
    const double waiting = request(1, "1.0", {}, wait_for_license).id;
    auto size10 = widget_args<ls_get_wait_q_sz10_op::args>();
    ls_get_wait_q_sz10(nullptr, size10);
    // The ls10 size call sees the same queue: one waiter.
    EXPECT_EQ(size10.count, 1u);
    auto remove10 = widget_args<ls_Wait_Remove10_op::args>();
    // The double wait id is converted to its 64-bit wire form, which is the form wait_id takes in
    // the remove operations.
    remove10.wait_id = id_to_wire(waiting);
    ls_Wait_Remove10(nullptr, remove10);
    EXPECT_EQ(remove10.status, status_ok);
    EXPECT_EQ(action_codes().back(), action_wait_removed);
    // Removing the same id a second time reports ls_wait_entry_deleted rather than success.
    EXPECT_EQ(wait_remove(waiting), ls_wait_entry_deleted);
    EXPECT_EQ(wait_q_sz(), 0u);
}

}  // namespace
}  // namespace tally::testing
