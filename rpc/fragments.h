// Linked packets, fragment lists and the blast rule: the machinery under both halves of the
// runtime that cuts large bodies into fragments, puts received fragments back together and
// paces fragment blasts from their acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/packet.h"
#include "rpc/transmit.h"

namespace tally {

// A received packet that can sit in a fragment list; reference counted, 1 when allocated.
struct rpc_linked_pkt_t {
    rpc_linked_pkt_t* next = nullptr;
    std::uint16_t refcnt = 1;
    rpc_pkt_t pkt;
};

namespace rpc {
// A linked packet with room for body_size bytes of body, holding a copy of `pkt` (header,
// prefix and up to body_size bytes of body) when one is given.  Exhausted memory raises
// rpc_cant_malloc.
rpc_linked_pkt_t* alloc_linked_pkt(const rpc_pkt_t* pkt, std::size_t body_size);
// Counts down and frees at 0; a count already 0 is a fatal program error.
void free_linked_pkt(rpc_linked_pkt_t* linked);
}  // namespace rpc

// Fragment numbers a request or reply may use: enough for rpc_max_call_body in fragments of
// a quarter of a packet's body.
constexpr std::uint32_t rpc_max_frags = 4 * (rpc_max_call_body / rpc_max_body_size + 1);

// The fragments of one request or response, highest fragment number first.
struct rpc_frag_list_t {
    rpc_linked_pkt_t* first = nullptr;
    rpc_linked_pkt_t* last_pkt = nullptr;
    std::size_t total_len = 0;      // body bytes of all fragments
    std::int32_t high_contig = -1;  // fragments 0..high_contig have all arrived
    std::int32_t last_frag = -1;    // number of the fragment flagged last, once it arrived

    rpc_frag_list_t() = default;
    rpc_frag_list_t(const rpc_frag_list_t&) = delete;
    rpc_frag_list_t& operator=(const rpc_frag_list_t&) = delete;
    ~rpc_frag_list_t();
};

namespace rpc {
void free_frag_list(rpc_frag_list_t& list);

// Inserts a received fragment (the list takes a reference of its own; the caller keeps its
// reference).  A copy of a fragment already held is a duplicate: counted, reported, nothing
// else changes.  A fragment that no real call can send (a number of rpc_max_frags or more,
// one beyond the fragment flagged last, a second different last fragment, a last fragment
// below one already held, or a body that would take the call past rpc_max_call_body) is
// dropped: the result is false and nothing changes.
bool insert_in_frag_list(rpc_frag_list_t& list, rpc_linked_pkt_t* linked, bool& complete,
                         bool& duplicate);
// Joins a complete list into `target`: the header of the list's first entry with the total
// body length, and every body in its place.  The list is emptied.
void reassemble_frag_list(rpc_frag_list_t& list, rpc_pkt_t& target);

// Builds fragment `fragnum` of a body of body_length bytes cut into fragments of frag_size:
// header copied, flagged as a fragment (and the last one when the rest fits), its share of
// the body.  Returns true for the last fragment.
bool fill_frag(const rpc_pkt_t& pkt, std::size_t body_length, std::uint16_t fragnum,
               std::size_t frag_size, rpc_pkt_t& target);
}  // namespace rpc

// The blast state of a sender of fragments.
constexpr std::uint16_t rpc_initial_blast = 8;
struct rpc_blast_t {
    std::uint16_t size = rpc_initial_blast;  // fragments sent before waiting for a "fack"
    std::uint16_t history = 0;               // the last 16 "fack"s, 1 for a loss
    std::uint16_t losses = 0;                // set bits of history
};
constexpr std::uint16_t rpc_no_frag = 0xFFFF;  // a "fack" that acknowledges nothing yet

namespace rpc {
// A "fack" for `acked` arrived while the blast starting at first_of_blast was in flight.
// True: wait for more; false: send the next blast.  The second loss within 16 "fack"s
// halves the blast size (never below 1); it never grows again.
bool process_fack(rpc_blast_t& blast, std::uint16_t acked, std::uint16_t first_of_blast);

// The number of fragments of a body cut into fragments of frag_size.
inline std::size_t frag_count(std::size_t body_length, std::size_t frag_size)
{
    return body_length == 0 ? 1 : (body_length + frag_size - 1) / frag_size;
}

// Sends a blast: fragments of pkt's body (body_length bytes; pkt's header is the template)
// from `from` on, at most `count` of them.  Every fragment but the last of the blast asks
// for no "fack".  Fragments at or below high_sent went out before and count as resends;
// high_sent moves up.  Returns the number of the fragment after the blast; final_sent tells
// whether the body's last fragment was in it.
std::uint16_t send_blast(int socket, const rpc_pkt_t& pkt, std::size_t body_length,
                         std::size_t frag_size, std::uint16_t from, std::uint16_t count,
                         std::int32_t& high_sent, const socket_addr_t& to, std::uint32_t to_length,
                         bool& final_sent, rpc_encr_ctx_t* encr = nullptr);
}  // namespace rpc

// The receiving side of fragment acknowledgement, the same for requests and responses.
struct rpc_fack_state_t {
    bool sent = false;               // a "fack" went out for this transfer
    std::int32_t last_acked = -1;    // the fragment it reported
    std::uint16_t acked_dups = 0;    // duplicates at or below it since
    std::uint16_t unacked_dups = 0;  // duplicates above it since
};

namespace rpc {
// Whether a fragment just inserted calls for a "fack": every fragment that wants one (no
// flag 0x08, or the last), and, once a "fack" went out, the tenth duplicate at or below the
// fragment it reported or the second above it.  When it does, the state records that the
// "fack" reports high_contig.  `who` names the caller in the debug line.
bool fack_wanted(rpc_fack_state_t& state, const rpc_pkt_hdr_t& frag, bool duplicate,
                 std::int32_t high_contig, const char* who);
}  // namespace rpc

}  // namespace tally
