// Arbitrary datagrams through the receive side of the runtime: the receive checks and
// header codec, forwarding prefixes, body status, fragment insertion and reassembly, the
// blast rule, and the reader of the marshalling engine over every body that gets through.
//
// Input: datagrams as fuzz/datagrams.h reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/faults.h"
#include "fuzz/datagrams.h"
#include "rpc/fragments.h"
#include "rpc/idl.h"
#include "rpc/marshal.h"
#include "rpc/packet.h"
#include "rpc/transmit.h"

namespace tally {
namespace {

struct user_t {
    char name[32];
    std::uint32_t grant_time;
    std::int32_t count;
};

}  // namespace

template <>
struct rpc_wire<user_t> : rpc_record<rpc_field<&user_t::name, rpc_as_string>,
                                     rpc_field<&user_t::grant_time>, rpc_field<&user_t::count>> {
};

namespace {

// The forms the interfaces use, in one request.
struct every_form_op {
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        char user_name[128] = {};
        double client_time = 0;
        float ratio = 0;
        std::uint64_t id = 0;
        std::uint8_t opaque[8] = {};
        rpc_varying<user_t, 16> users;
        std::uint16_t small = 0;
        bool flag = false;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in<&args::user_name, rpc_as_string>, rpc_in<&args::client_time>,
                            rpc_in<&args::ratio>, rpc_in<&args::id>, rpc_in<&args::opaque>,
                            rpc_in<&args::users>, rpc_in<&args::small>, rpc_in<&args::flag>>;
};

void read_body(const rpc_pkt_t& pkt)
{
    every_form_op::args a;
    pfm::catch_faults([&] {
        rpc_reader r(pkt);
        rpc_unmarshal_request<every_form_op>(r, a);
    });
    status_t st;
    rpc::get_pkt_body_st(pkt, st);
}

// What was accepted packs and reads back to the same header.
void check_round_trip(const rpc_pkt_t& pkt)
{
    std::uint8_t bytes[rpc_max_pkt_size + rpc_fwd_prefix_size];
    const std::size_t n = rpc::pack_pkt(pkt, bytes, sizeof bytes);
    if (n == 0) std::abort();
    rpc_pkt_t again;
    if (!rpc::unpack_pkt(bytes, n, again) || !(again.hdr == pkt.hdr) || again.body != pkt.body)
        std::abort();
}

}  // namespace
}  // namespace tally

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tally;
    rpc_frag_list_t list;
    rpc_blast_t blast;
    for_each_datagram(data, size, [&](std::vector<std::uint8_t>& datagram) {
        rpc_pkt_t pkt;
        if (rpc::check_datagram(datagram.data(), datagram.size(), pkt) != rpc_rcv::ok) return;
        check_round_trip(pkt);
        rpc::act_seq_string(pkt.hdr);
        if (pkt.hdr.ptype == rpc_fack)
            rpc::process_fack(blast, pkt.hdr.fragnum, pkt.hdr.seq & 0xFFFF);
        if (!(pkt.hdr.flags & rpc_f_frag)) {
            read_body(pkt);
            return;
        }
        rpc_linked_pkt_t* linked = rpc::alloc_linked_pkt(&pkt, pkt.hdr.len);
        bool complete, duplicate;
        rpc::insert_in_frag_list(list, linked, complete, duplicate);
        rpc::free_linked_pkt(linked);
        if (complete) {
            rpc_pkt_t whole;
            rpc::reassemble_frag_list(list, whole);
            if (whole.hdr.len > rpc_max_call_body) std::abort();
            read_body(whole);
        }
    });
    return 0;
}
