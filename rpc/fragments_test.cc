/*
 * Tests fragment lists, fragment building, reference counting and the blast rule. Fragments are
 * built directly or cut from a whole body with fill_frag. Each is inserted through a helper that
 * drops the caller's reference, so the list then holds the only one. Checks cover completion and
 * duplicates, rejection of fragments no call could send, exact and uneven cuts, reassembly in any
 * arrival order, the fatal report on a zero count, and blast halving.
 */
#include "rpc/fragments.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/faults.h"
#include "rpc/transmit.h"

namespace tally {
namespace {

// A received fragment holding `len` bytes of `fill`.
rpc_linked_pkt_t* fragment(std::uint16_t number, bool last, std::uint16_t len = 3,
                           std::uint8_t fill = 0)
{
    rpc_pkt_t pkt;
    pkt.hdr.fragnum = number;
    pkt.hdr.flags = rpc_f_frag | (last ? rpc_f_last_frag : 0);
    pkt.hdr.len = len;
    // The default fill is 'a' + number, so fragment 0 holds "aaa", 1 "bbb" and 2 "ccc", and the
    // reassembled text shows the order.
    pkt.body.assign(len, std::uint8_t(fill ? fill : 'a' + number));
    return rpc::alloc_linked_pkt(&pkt, len);
}

struct insert_result {
    bool accepted, complete, duplicate;
};

insert_result insert(rpc_frag_list_t& list, rpc_linked_pkt_t* frag)
{
    insert_result r{};
    r.accepted = rpc::insert_in_frag_list(list, frag, r.complete, r.duplicate);
    // Freed even when the fragment was rejected or duplicate, so those packets are deleted here.
    rpc::free_linked_pkt(frag);  // the caller's reference
    return r;
}

class Fragments : public ::testing::Test {
protected:
    // Resets the runtime's counters, so each test reads dup_frags_rcvd from zero.
    void SetUp() override { rpc::reset_xmit(); }
};

TEST_F(Fragments, ArrivingTwoZeroOneWithADuplicate)
{
    rpc_frag_list_t list;
    insert_result r = insert(list, fragment(2, true));
    EXPECT_TRUE(r.accepted && !r.complete && !r.duplicate);
    // The last fragment (2) arrived first, but with no fragment 0 nothing is contiguous yet.
    EXPECT_EQ(list.high_contig, -1);
    EXPECT_EQ(list.last_frag, 2);
    r = insert(list, fragment(0, false));
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(list.high_contig, 0);
    r = insert(list, fragment(0, false));
    EXPECT_TRUE(r.duplicate);
    EXPECT_EQ(rpc::stats.dup_frags_rcvd, 1u);
    // The duplicate was not added: only fragments 2 and 0, 3 bytes each.
    EXPECT_EQ(list.total_len, 6u);
    r = insert(list, fragment(1, false));
    // Fragment 1 closes the run 2,1,0, so high_contig reaches last_frag.
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(list.high_contig, 2);

    rpc_pkt_t joined;
    rpc::reassemble_frag_list(list, joined);
    EXPECT_EQ(joined.hdr.len, 9);
    EXPECT_EQ(std::string(joined.body.begin(), joined.body.begin() + 9), "aaabbbccc");
    EXPECT_EQ(list.first, nullptr);
}

TEST_F(Fragments, FragmentsNoRealCallSendsAreDropped)
{
    rpc_frag_list_t list;
    EXPECT_FALSE(insert(list, fragment(rpc_max_frags, false)).accepted);
    // The list is still empty, so only the bound on fragment numbers rejects 0xFFFE.
    EXPECT_FALSE(insert(list, fragment(0xFFFE, true)).accepted);
    EXPECT_TRUE(insert(list, fragment(3, true)).accepted);
    // Fragment 3 is now flagged last, so 4 lies beyond it and 2 flagged last contradicts it.
    EXPECT_FALSE(insert(list, fragment(4, false)).accepted);  // beyond the last
    EXPECT_FALSE(insert(list, fragment(2, true)).accepted);   // a second, different last
    EXPECT_EQ(list.total_len, 3u);

    // The body of a whole call is bounded.
    rpc_frag_list_t big;
    std::size_t total = 0;
    std::uint16_t n = 0;
    // Full fragments are added until one more would pass rpc_max_call_body. Their count stays
    // under rpc_max_frags, so only the size bound rejects the next one.
    while (total + rpc_max_body_size <= rpc_max_call_body) {
        ASSERT_TRUE(insert(big, fragment(n++, false, rpc_max_body_size)).accepted);
        total += rpc_max_body_size;
    }
    EXPECT_FALSE(insert(big, fragment(n, false, rpc_max_body_size)).accepted);
    EXPECT_EQ(big.total_len, total);
}

TEST_F(Fragments, ABodyOfExactlyTwoFragments)
{
    constexpr std::size_t S = 100;
    rpc_pkt_t whole;
    whole.hdr.seq = 7;
    whole.body.resize(2 * S);
    std::iota(whole.body.begin(), whole.body.end(), 0);
    rpc_pkt_t frag;
    EXPECT_FALSE(rpc::fill_frag(whole, 2 * S, 0, S, frag));
    EXPECT_EQ(frag.hdr.flags, rpc_f_frag);
    EXPECT_EQ(frag.hdr.len, S);
    // 200 bytes in fragments of 100: fragment 1's remainder is exactly 100, and that is enough to
    // make it the last.
    EXPECT_TRUE(rpc::fill_frag(whole, 2 * S, 1, S, frag));
    EXPECT_EQ(frag.hdr.flags, rpc_f_frag | rpc_f_last_frag);
    EXPECT_EQ(frag.hdr.fragnum, 1);
    EXPECT_EQ(frag.hdr.len, S);
    EXPECT_EQ(frag.hdr.seq, 7u);
    // The body was filled with 0, 1, 2, and so on, so fragment 1 starts with byte 100.
    EXPECT_EQ(frag.body[0], S);

    // 2000 bytes in packets of 944: 944, 944, 112.
    whole.body.resize(2000);
    std::size_t lengths[3];
    for (std::uint16_t k = 0; k < 3; ++k) {
        EXPECT_EQ(rpc::fill_frag(whole, 2000, k, rpc_max_body_size, frag), k == 2);
        lengths[k] = frag.hdr.len;
    }
    EXPECT_EQ(lengths[0], 944u);
    // 2000 - 2 * 944 = 112 for the final piece.
    EXPECT_EQ(lengths[2], 112u);
}

TEST_F(Fragments, FilledFragmentsReassembleInAnyOrder)
{
    rpc_pkt_t whole;
    whole.body.resize(2500);
    std::iota(whole.body.begin(), whole.body.end(), 0);
    rpc_frag_list_t list;
    bool complete = false;
    // Fragment 2 arrives first and carries the last flag. Only fragment 0, arriving at the end,
    // completes the run.
    for (std::uint16_t k : {2, 1, 0}) {
        rpc_pkt_t frag;
        rpc::fill_frag(whole, 2500, k, rpc_max_body_size, frag);
        insert_result r = insert(list, rpc::alloc_linked_pkt(&frag, frag.hdr.len));
        complete = r.complete;
    }
    ASSERT_TRUE(complete);
    rpc_pkt_t joined;
    rpc::reassemble_frag_list(list, joined);
    ASSERT_EQ(joined.hdr.len, 2500);
    EXPECT_TRUE(std::equal(whole.body.begin(), whole.body.end(), joined.body.begin()));
}

TEST(LinkedPackets, CountedReferences)
{
    rpc_linked_pkt_t* p = rpc::alloc_linked_pkt(nullptr, 10);
    EXPECT_EQ(p->refcnt, 1);
    EXPECT_EQ(p->pkt.body.size(), 10u);
    ++p->refcnt;
    rpc::free_linked_pkt(p);
    EXPECT_EQ(p->refcnt, 1);
    rpc::free_linked_pkt(p);
    // A stack packet with its count forced to 0 exercises the fatal path without deleting
    // anything.
    rpc_linked_pkt_t zero;
    zero.refcnt = 0;
    // The pattern matches die's report: the file name without its directory and a backslash before
    // the line number.
    EXPECT_DEATH(rpc::free_linked_pkt(&zero),
                 "\\(rpc\\) \\*\\*\\* FATAL ERROR \"pkt->refcnt > 0\" at fragments\\.cc\\\\[0-9]+ "
                 "\\*\\*\\*");
}

TEST(Blast, HalvedOnTheSecondLossAndNeverGrown)
{
    rpc_blast_t blast;
    // Blast of fragments 0..7 in flight: a "fack" for 3 shows a loss, 7 shows none.
    EXPECT_FALSE(rpc::process_fack(blast, 3, 0));
    EXPECT_EQ(blast.size, 8);
    EXPECT_EQ(blast.losses, 1);
    EXPECT_FALSE(rpc::process_fack(blast, 7, 0));
    EXPECT_EQ(blast.size, 8);
    // A "fack" for 9 against blast 8..15 is the second loss, so the size halves to 8 / 2 = 4.
    EXPECT_FALSE(rpc::process_fack(blast, 9, 8));
    EXPECT_EQ(blast.size, 4);
    EXPECT_EQ(blast.history, 0);
    // Every empty "fack" with the blast at 0 is a loss. Each second one halves the size, 4 to 2 to
    // 1, and the size then stays at 1.
    for (int i = 0; i < 10; ++i) rpc::process_fack(blast, rpc_no_frag, 0);
    EXPECT_EQ(blast.size, 1);

    // Old and empty acknowledgements of a later blast only make the sender wait.
    rpc_blast_t other;
    EXPECT_TRUE(rpc::process_fack(other, rpc_no_frag, 8));
    // A "fack" for 5 is more than one below 8, so it is an old answer and the sender waits.
    EXPECT_TRUE(rpc::process_fack(other, 5, 8));
    // A "fack" for 7 is just below the blast, so it is judged, and it is a loss because it is
    // short of 15.
    EXPECT_FALSE(rpc::process_fack(other, 7, 8));
    EXPECT_EQ(other.losses, 1);
}

}  // namespace
}  // namespace tally
