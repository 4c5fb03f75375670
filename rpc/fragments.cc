/*
 * Builds the runtime's fragment layer. Received fragments go into a reference-counted linked list
 * kept in descending fragment number. After each insert the list recomputes how many low fragments
 * are contiguous, so completion is known at once. When the list is complete, reassembly copies
 * each body into its place. The sending side cuts a body into fragments with fill_frag and sends
 * them in blasts with send_blast. process_fack shrinks the blast after losses. fack_wanted decides
 * when the receiver acknowledges.
 */
#include "rpc/fragments.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/faults.h"
#include "rpc/debug.h"
#include "rpc/transmit.h"

namespace tally {

namespace {

std::int32_t frag_number(const rpc_linked_pkt_t* p) { return p->pkt.hdr.fragnum; }

// Fragments 0..H are all present when the list, read from the top down, ends in a run of
// consecutive numbers reaching 0; H is the top of that run.
void recompute_high_contig(rpc_frag_list_t& list)
{
    // Until fragment 0 is held (it is always the tail, since the list descends), no run can reach
    // 0, and high_contig stays as it was.
    if (frag_number(list.last_pkt) != 0) return;
    const rpc_linked_pkt_t* run_top = list.first;
    // Each gap moves run_top below the gap. For the list 5,3,2,1,0 the gap after 5 sets run_top to
    // 3, and no later gap follows, so high_contig becomes 3.
    for (const rpc_linked_pkt_t* p = list.first; p->next; p = p->next)
        if (frag_number(p->next) != frag_number(p) - 1) run_top = p->next;
    list.high_contig = std::max(list.high_contig, frag_number(run_top));
}

bool admissible(const rpc_frag_list_t& list, const rpc_pkt_hdr_t& hdr)
{
    const std::int32_t n = hdr.fragnum;
    // The unsigned cast turns any negative number into a huge value, so a single compare bounds
    // both ends.
    if (std::uint32_t(n) >= rpc_max_frags) return false;
    if (list.last_frag >= 0 && n > list.last_frag) return false;
    if (hdr.flags & rpc_f_last_frag) {
        if (list.last_frag >= 0 && n != list.last_frag) return false;
        // The first entry holds the highest number, so a last fragment below it would leave a held
        // fragment beyond the end.
        if (list.first && frag_number(list.first) > n) return false;
    }
    return true;
}

}  // namespace

rpc_linked_pkt_t* rpc::alloc_linked_pkt(const rpc_pkt_t* pkt, std::size_t body_size)
{
    try {
        auto* linked = new rpc_linked_pkt_t;
        linked->pkt.body.resize(body_size);
        // With no packet given, the body is only sized (zero-filled by resize) and the header
        // keeps its defaults.
        if (pkt) {
            linked->pkt.hdr = pkt->hdr;
            linked->pkt.fwd = pkt->fwd;
            rpc::block_copy(pkt->body.data(), linked->pkt.body.data(),
                            std::min(body_size, pkt->body.size()));
        }
        return linked;
    } catch (const std::bad_alloc&) {
        pfm::signal(rpc_cant_malloc);
    }
}

void rpc::free_linked_pkt(rpc_linked_pkt_t* linked)
{
    // A count of 0 means the packet was already freed, or was never counted, so this is treated as
    // a broken invariant rather than freed twice.
    if (linked->refcnt == 0) rpc::die("pkt->refcnt > 0", __FILE__, __LINE__);
    if (--linked->refcnt == 0) delete linked;
}

rpc_frag_list_t::~rpc_frag_list_t() { rpc::free_frag_list(*this); }

void rpc::free_frag_list(rpc_frag_list_t& list)
{
    for (rpc_linked_pkt_t* p = list.first; p;) {
        rpc_linked_pkt_t* next = p->next;
        // Detaching before freeing keeps the next pointer from outliving the packet when another
        // reference still keeps it alive.
        p->next = nullptr;
        rpc::free_linked_pkt(p);
        p = next;
    }
    list.first = list.last_pkt = nullptr;
    list.total_len = 0;
    list.high_contig = -1;
    list.last_frag = -1;
}

bool rpc::insert_in_frag_list(rpc_frag_list_t& list, rpc_linked_pkt_t* linked, bool& complete,
                              bool& duplicate)
{
    complete = duplicate = false;
    const rpc_pkt_hdr_t& hdr = linked->pkt.hdr;
    const std::int32_t n = hdr.fragnum;

    // Walks a pointer to the link itself, so insertion at the head and in the middle are handled
    // by the same store.
    rpc_linked_pkt_t** link = &list.first;
    while (*link && frag_number(*link) > n) link = &(*link)->next;
    if (*link && frag_number(*link) == n) {
        ++rpc::stats.dup_frags_rcvd;
        duplicate = true;
        // A duplicate changes nothing but still reports completion, so a caller that gets a repeat
        // of the final fragment sees the same answer again.
        complete = list.high_contig >= 0 && list.high_contig == list.last_frag;
        return true;
    }
    // The size bound counts held bytes plus this fragment, so a drop leaves total_len and every
    // field unchanged.
    if (!admissible(list, hdr) || list.total_len + hdr.len > rpc_max_call_body) {
        if (rpc::debug)
            rpc::printf("(rpc::insert_in_frag_list) Dropping fragment %u [%s]\n", unsigned(n),
                        rpc::act_seq_string(hdr));
        return false;
    }

    linked->next = *link;
    *link = linked;
    if (!linked->next) list.last_pkt = linked;
    // The list's own reference; the caller still releases the one it holds.
    ++linked->refcnt;
    list.total_len += hdr.len;
    if (hdr.flags & rpc_f_last_frag) list.last_frag = n;
    recompute_high_contig(list);
    complete = list.high_contig >= 0 && list.high_contig == list.last_frag;
    return true;
}

void rpc::reassemble_frag_list(rpc_frag_list_t& list, rpc_pkt_t& target)
{
    if (!list.first) return;
    target.hdr = list.first->pkt.hdr;
    target.hdr.len = std::uint16_t(list.total_len);
    if (target.body.size() < list.total_len) target.body.resize(list.total_len);
    // Entries run from the highest number down, so each body is placed just below the previous
    // one. With three 3-byte fragments (total 9), fragment 2 lands at 6, fragment 1 at 3 and
    // fragment 0 at 0.
    std::size_t end = list.total_len;
    for (const rpc_linked_pkt_t* p = list.first; p; p = p->next) {
        const std::size_t n = std::min<std::size_t>(p->pkt.hdr.len, p->pkt.body.size());
        end -= n;
        rpc::block_copy(p->pkt.body.data(), target.body.data() + end, n);
    }
    rpc::free_frag_list(list);
}

bool rpc::fill_frag(const rpc_pkt_t& pkt, std::size_t body_length, std::uint16_t fragnum,
                    std::size_t frag_size, rpc_pkt_t& target)
{
    // Dies when frag_size is 0, when the offset is past the body, or when body_length exceeds the
    // packet's buffer, so the slice below stays inside the body.
    const std::size_t offset = std::size_t(fragnum) * frag_size;
    if (frag_size == 0 || offset > body_length || body_length > pkt.body.size())
        rpc::die("fragment outside its body", __FILE__, __LINE__);
    const std::size_t rest = body_length - offset;
    // The fragment whose remainder fits is the last. For 2000 bytes in 944-byte fragments,
    // fragment 2 starts at 1888 and has 112 bytes. An empty body gives one empty last fragment.
    const bool last = rest <= frag_size;
    const std::size_t length = last ? rest : frag_size;
    target.hdr = pkt.hdr;
    target.hdr.flags |= rpc_f_frag | (last ? rpc_f_last_frag : 0);
    target.hdr.fragnum = fragnum;
    target.hdr.len = std::uint16_t(length);
    target.body.assign(pkt.body.begin() + std::ptrdiff_t(offset),
                       pkt.body.begin() + std::ptrdiff_t(offset + length));
    return last;
}

bool rpc::process_fack(rpc_blast_t& blast, std::uint16_t acked, std::uint16_t first_of_blast)
{
    const std::int32_t a = acked, f = first_of_blast;
    // An empty "fack" while a blast starting above 0 is in flight makes the sender wait.
    if (acked == rpc_no_frag && f != 0) return true;
    // A "fack" for a fragment more than one below this blast's first refers to an earlier blast,
    // so the sender waits.
    if (acked != rpc_no_frag && a + 1 < f) return true;
    // The whole blast is acknowledged only when `acked` reaches its last fragment, first + size -
    // 1. With blast 0..7, a "fack" for 3 is a loss and one for 7 is not.
    const bool loss = acked == rpc_no_frag || a < f + blast.size - 1;
    blast.history = std::uint16_t(blast.history << 1 | (loss ? 1 : 0));
    blast.losses = std::uint16_t(std::popcount(blast.history));
    // The 16-bit history keeps only the last 16 answers, so losses further apart than that never
    // add up.
    if (blast.losses < 2) return false;
    blast.history = 0;
    blast.losses = 0;
    // After halving, history and losses restart, so the next halving needs two fresh losses.
    blast.size = std::max<std::uint16_t>(1, blast.size / 2);
    if (rpc::debug)
        rpc::printf("(rpc__process_fack) Pkts/blast reduced to %u, frag=%u\n", unsigned(blast.size),
                    unsigned(acked));
    return false;
}

std::uint16_t rpc::send_blast(int socket, const rpc_pkt_t& pkt, std::size_t body_length,
                              std::size_t frag_size, std::uint16_t from, std::uint16_t count,
                              std::int32_t& high_sent, const socket_addr_t& to,
                              std::uint32_t to_length, bool& final_sent, rpc_encr_ctx_t* encr)
{
    final_sent = false;
    const std::size_t total = rpc::frag_count(body_length, frag_size);
    rpc_pkt_t frag;
    std::uint16_t n = from;
    // Stops at `count` fragments or at the body's end, whichever comes first. The return value
    // then names where the next blast begins.
    for (std::uint16_t sent = 0; sent < count && n < total; ++sent, ++n) {
        const bool last = rpc::fill_frag(pkt, body_length, n, frag_size, frag);
        // Only the blast's last fragment and the body's last fragment ask for a "fack", one
        // acknowledgement per blast.
        if (!last && sent + 1 < count) frag.hdr.flags |= rpc_f_no_fack;
        // Fragments at or below high_sent are resends; high_sent starts at -1 on a fresh transfer.
        if (std::int32_t(n) <= high_sent) ++rpc::stats.frag_resends;
        high_sent = std::max(high_sent, std::int32_t(n));
        rpc::sendto(socket, frag, to, to_length, encr);
        if (last) final_sent = true;
    }
    return n;
}

bool rpc::fack_wanted(rpc_fack_state_t& state, const rpc_pkt_hdr_t& frag, bool duplicate,
                      std::int32_t high_contig, const char* who)
{
    // A fragment without the no-fack flag, or the final fragment, always gets an answer.
    bool wanted = !(frag.flags & rpc_f_no_fack) || (frag.flags & rpc_f_last_frag);
    if (!wanted && duplicate && state.sent) {
        // Below the reported fragment, duplicates only show that the sender resends what was
        // already acknowledged, so ten are needed. Above it, two suggest the "fack" was lost.
        if (std::int32_t(frag.fragnum) <= state.last_acked)
            wanted = ++state.acked_dups >= 10;
        else
            wanted = ++state.unacked_dups >= 2;
        if (wanted && rpc::debug)
            rpc::printf("(%s) sending premature FACK, frag=%u unacked_dups=%u acked_dups=%u\n", who,
                        unsigned(frag.fragnum), unsigned(state.unacked_dups),
                        unsigned(state.acked_dups));
    }
    if (!wanted) return false;
    state.sent = true;
    // The recorded point and the cleared counters make later duplicates be judged against this new
    // "fack".
    state.last_acked = high_contig;
    state.acked_dups = state.unacked_dups = 0;
    return true;
}

}  // namespace tally
