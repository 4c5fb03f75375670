// Writes the seeds of rpc_server_fuzzer that carry well-formed calls of the license
// interfaces, so that the fuzzer starts inside their stubs and managers:
//   rpc_server_seeds DIRECTORY
// Each seed is a few request datagrams of one activity (fuzz/datagrams.h form), marked
// idempotent so that the server runs them without a call-back.  The calls name the test
// vendor and product that the fuzzer's new database holds, with the fuzzer's frozen clock
// (which moves a second per datagram), so that they are granted, found and released there.
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "idl/ls.h"
#include "licdb/licdb.h"
#include "rpc/pkt.h"

using namespace tally;

namespace {

// The fuzzer's clock at its first datagram.
constexpr double start_time = 1700000000;
// A grant's id made at the first datagram: seconds modulo 2^24, no microseconds.
constexpr double first_trans_id = double(1700000000 % 16777216);

class seed {
public:
    explicit seed(const rpc_drep_t& drep = rpc__local_drep) : drep_(drep)
    {
        actuid_.time_high = 0x5EED0000;
        actuid_.family = 2;
        actuid_.host[0] = 0x7F;
    }

    template <class If, class Op>
    seed& call(const typename Op::args& a)
    {
        rpc_pkt_t pkt;
        rpc_writer w(pkt, drep_, rpc_in_args_too_big);
        rpc_marshal_request<Op>(w, a);
        w.finish();
        pkt.hdr.ptype = rpc_request;
        pkt.hdr.flags = rpc_f_idempotent;
        pkt.hdr.drep = drep_;
        pkt.hdr.if_id = If::spec.id;
        pkt.hdr.if_vers = If::spec.vers;
        pkt.hdr.actuid = actuid_;
        pkt.hdr.seq = ++seq_;
        pkt.hdr.opnum = Op::opnum;
        std::uint8_t datagram[rpc_max_pkt_size];
        const std::size_t n = rpc__pack_pkt(pkt, datagram, sizeof datagram);
        if (n == 0) throw std::runtime_error("a seed's request does not fit one packet");
        bytes_.push_back(std::uint8_t(n));
        bytes_.push_back(std::uint8_t(n >> 8));
        bytes_.insert(bytes_.end(), datagram, datagram + n);
        return *this;
    }

    void write(const std::string& path) const
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), std::streamsize(bytes_.size()));
    }

private:
    rpc_drep_t drep_;
    uuid_t actuid_;
    std::uint32_t seq_ = 0;
    std::vector<std::uint8_t> bytes_;
};

template <class Args>
Args on_test_product(const char* version = "1.0")
{
    Args a;
    a.vendor = test_vendor_id();
    if constexpr (requires { a.product; }) a.product = 4;
    if constexpr (requires { a.version; }) std::strncpy(a.version, version, sizeof a.version - 1);
    if constexpr (requires { a.client_time; }) a.client_time = start_time;
    return a;
}

template <class Args>
Args request_of(const char* user, std::int32_t nlics)
{
    Args a = on_test_product<Args>();
    a.nlics = nlics;
    std::strcpy(a.user_name, user);
    std::strcpy(a.client_info2, "host");
    std::strcpy(a.client_info1, "node");
    std::strcpy(a.client_text, "seed");
    if constexpr (requires { a.check_interval; }) a.check_interval = 60;
    return a;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: rpc_server_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];

    // A grant, the current users, a check-in and the release of the grant.
    auto release = on_test_product<ls_Release_op::args>();
    release.trans_id = std::bit_cast<std::uint64_t>(first_trans_id);
    auto users = on_test_product<ls_Get_Cur_Users_op::args>();
    users.max_index = 15;
    users.last = -1;
    auto check = on_test_product<ls_Check_op::args>();
    check.trans_id = release.trans_id;
    seed()
        .call<ls_v1, ls_Request_License_op>(request_of<ls_Request_License_op::args>("user", 1))
        .call<ls_v1, ls_Get_Cur_Users_op>(users)
        .call<ls_v1, ls_Check_op>(check)
        .call<ls_v1, ls_Release_op>(release)
        .write(dir + "/ls_grant_users_release");

    // More than there are, asked to wait: queued, polled and withdrawn.
    auto waiting = request_of<ls_Request_And_Wait_11_op::args>("waiter", 20000);
    waiting.wait_pos = 0xFFFFFFFF;
    auto poll = on_test_product<ls_Wait_Status_op::args>();
    poll.wait_id = first_trans_id;
    auto withdraw = on_test_product<ls_Wait_Remove_op::args>();
    withdraw.wait_id = release.trans_id;
    seed()
        .call<ls_v1, ls_Request_And_Wait_11_op>(waiting)
        .call<ls_v1, ls_get_wait_q_sz_op>(on_test_product<ls_get_wait_q_sz_op::args>())
        .call<ls_v1, ls_Wait_Status_op>(poll)
        .call<ls_v1, ls_Wait_Remove_op>(withdraw)
        .write(dir + "/ls_wait_poll_remove");

    // The listings of the vendor's records.
    auto all_short = on_test_product<ls_get_all_products_op::args>();
    all_short.last = 3;
    auto all_full = on_test_product<ls_get_all_products2_op::args>();
    all_full.last = 3;
    auto product_10 = on_test_product<ls_get_products_10_op::args>();
    product_10.last = 3;
    seed()
        .call<ls_v1, ls_get_all_products_op>(all_short)
        .call<ls_v1, ls_get_all_products2_op>(all_full)
        .call<ls10_v6, ls_get_products_10_op>(product_10)
        .write(dir + "/ls_listings");

    // A message for the log in both forms.
    auto message = on_test_product<ls_Log_Msg_op::args>();
    std::strcpy(message.message, "seed message");
    auto message_10 = on_test_product<ls_Log_Msg10_op::args>();
    std::strcpy(message_10.message, "seed message 1.0");
    seed()
        .call<ls_v1, ls_Log_Msg_op>(message)
        .call<ls10_v6, ls_Log_Msg10_op>(message_10)
        .write(dir + "/ls_log_msg");

    // The release-1.0 forms: a request, its users numbered from 1, a release.
    auto users_10 = on_test_product<ls_Get_Cur_Users10_op::args>();
    users_10.max_index = 15;
    auto release_10 = on_test_product<ls_Release10_op::args>();
    release_10.trans_id = release.trans_id;
    seed()
        .call<ls10_v6, ls_Request_op>(request_of<ls_Request_op::args>("user-10", 2))
        .call<ls10_v6, ls_Get_Cur_Users10_op>(users_10)
        .call<ls10_v6, ls_Release10_op>(release_10)
        .write(dir + "/ls10_grant_users_release");

    // A shared-grant check and a request from a little-endian EBCDIC client.
    const rpc_drep_t foreign{rpc_drep_int_little | rpc_drep_char_ebcdic, 0, {0, 0}};
    seed(foreign)
        .call<ls_v1, ls_Already_Granted_op>(request_of<ls_Already_Granted_op::args>("user", 1))
        .call<ls_v1, ls_Request_License_op>(request_of<ls_Request_License_op::args>("user", 1))
        .write(dir + "/ls_foreign_request");
    return 0;
}
