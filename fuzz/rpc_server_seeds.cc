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
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"
#include "licdb/licdb.h"
#include "rpc/packet.h"

using namespace tally;

namespace {

// The fuzzer's clock at its first datagram.
constexpr double start_time = 1700000000;
// A grant's id made at the first datagram: seconds modulo 2^24, no microseconds.
constexpr double first_trans_id = double(1700000000 % 16777216);

class seed {
public:
    explicit seed(const rpc_drep_t& drep = rpc::local_drep) : drep_(drep)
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
        const std::size_t n = rpc::pack_pkt(pkt, datagram, sizeof datagram);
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

// The arguments of a call on the test product; `fill` sets the rest.
template <class Args, class Fill>
Args on_test_product(Fill fill)
{
    Args a;
    a.vendor = test_vendor_id();
    if constexpr (requires { a.product; }) a.product = 4;
    if constexpr (requires { a.version; }) std::strcpy(a.version, "1.0");
    if constexpr (requires { a.client_time; }) a.client_time = start_time;
    fill(a);
    return a;
}

template <class Args>
Args request_of(const char* user, std::int32_t nlics)
{
    return on_test_product<Args>([&](Args& a) {
        a.nlics = nlics;
        std::strcpy(a.user_name, user);
        std::strcpy(a.client_info2, "host");
        std::strcpy(a.client_info1, "node");
        std::strcpy(a.client_text, "seed");
        if constexpr (requires { a.check_interval; }) a.check_interval = 60;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: rpc_server_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];

    const std::uint64_t first_id = std::bit_cast<std::uint64_t>(first_trans_id);
    const auto with_id = [&](auto& a) { a.trans_id = first_id; };
    const auto first_sixteen = [](auto& a) { a.max_index = 15; };
    const auto four = [](auto& a) { a.last = 3; };

    // A grant, the current users, a check-in and the release of the grant.
    seed()
        .call<ls_v1, ls_Request_License_op>(request_of<ls_Request_License_op::args>("user", 1))
        .call<ls_v1, ls_Get_Cur_Users_op>(on_test_product<ls_Get_Cur_Users_op::args>([](auto& a) {
            a.max_index = 15;
            a.last = -1;
        }))
        .call<ls_v1, ls_Check_op>(on_test_product<ls_Check_op::args>(with_id))
        .call<ls_v1, ls_Release_op>(on_test_product<ls_Release_op::args>(with_id))
        .write(dir + "/ls_grant_users_release");

    // More than there are, asked to wait: queued, polled and withdrawn.
    auto waiting = request_of<ls_Request_And_Wait_11_op::args>("waiter", 20000);
    waiting.wait_pos = 0xFFFFFFFF;
    seed()
        .call<ls_v1, ls_Request_And_Wait_11_op>(waiting)
        .call<ls_v1, ls_get_wait_q_sz_op>(on_test_product<ls_get_wait_q_sz_op::args>([](auto&) {}))
        .call<ls_v1, ls_Wait_Status_op>(
            on_test_product<ls_Wait_Status_op::args>([](auto& a) { a.wait_id = first_trans_id; }))
        .call<ls_v1, ls_Wait_Remove_op>(
            on_test_product<ls_Wait_Remove_op::args>([&](auto& a) { a.wait_id = first_id; }))
        .write(dir + "/ls_wait_poll_remove");

    // The listings of the vendor's records.
    seed()
        .call<ls_v1, ls_get_all_products_op>(on_test_product<ls_get_all_products_op::args>(four))
        .call<ls_v1, ls_get_all_products2_op>(on_test_product<ls_get_all_products2_op::args>(four))
        .call<ls10_v6, ls_get_products_10_op>(on_test_product<ls_get_products_10_op::args>(four))
        .write(dir + "/ls_listings");

    // A message for the log in both forms.
    const auto text = [](auto& a) { std::strcpy(a.message, "seed message"); };
    seed()
        .call<ls_v1, ls_Log_Msg_op>(on_test_product<ls_Log_Msg_op::args>(text))
        .call<ls10_v6, ls_Log_Msg10_op>(on_test_product<ls_Log_Msg10_op::args>(text))
        .write(dir + "/ls_log_msg");

    // The release-1.0 forms: a request, its users numbered from 1, a release.
    seed()
        .call<ls10_v6, ls_Request_op>(request_of<ls_Request_op::args>("user-10", 2))
        .call<ls10_v6, ls_Get_Cur_Users10_op>(
            on_test_product<ls_Get_Cur_Users10_op::args>(first_sixteen))
        .call<ls10_v6, ls_Release10_op>(on_test_product<ls_Release10_op::args>(with_id))
        .write(dir + "/ls10_grant_users_release");

    // A shared-grant check and a request from a little-endian EBCDIC client.
    const rpc_drep_t foreign{rpc_drep_int_little | rpc_drep_char_ebcdic, 0, {0, 0}};
    seed(foreign)
        .call<ls_v1, ls_Already_Granted_op>(request_of<ls_Already_Granted_op::args>("user", 1))
        .call<ls_v1, ls_Request_License_op>(request_of<ls_Request_License_op::args>("user", 1))
        .write(dir + "/ls_foreign_request");

    // Administration: a vendor added, listed, given a product, renamed and deleted.
    ls_add_vendor_safely_op::args vendor;
    vendor.vendor = test_vendor_id();
    vendor.vendor.time_high += 1;
    std::strcpy(vendor.name, "Seed Vendor");
    ls_get_vendors_op::args vendors;
    vendors.last = 3;
    ls_add_product_safely_op::args product;
    product.vendor = vendor.vendor;
    std::strcpy(product.name, "Seed Product");
    std::strcpy(product.version, "1.0");
    std::strcpy(product.attributes, "id=5 licenses=2 stamp=7 annotation=seed");
    ls_rename_vendor_op::args rename;
    rename.vendor = vendor.vendor;
    std::strcpy(rename.name, "Seed Renamed");
    ls_delete_product_op::args remove;
    remove.vendor = vendor.vendor;
    remove.product = 5;
    remove.time_stamp = 7;
    ls_delete_vendor_op::args gone;
    gone.vendor = vendor.vendor;
    seed()
        .call<ls_cmds_v0, ls_add_vendor_safely_op>(vendor)
        .call<ls_cmds_v0, ls_get_vendors_op>(vendors)
        .call<ls_cmds_v0, ls_add_product_safely_op>(product)
        .call<ls_cmds_v0, ls_rename_vendor_op>(rename)
        .call<ls_cmds_v0, ls_delete_product_op>(remove)
        .call<ls_cmds_v0, ls_delete_vendor_op>(gone)
        .write(dir + "/ls_cmds_vendor_product");

    // Log reports: every class from the start, filtered by names, in both entry forms.
    ls_Log_Rpt_op::args every;
    every.all = 1;
    ls_Log_Rpt_op::args filtered;
    filtered.actions = filtered.errors = filtered.messages = 1;
    filtered.vendor_filter = filtered.user_filter = 1;
    filtered.vendors.names = {"Marwick-Dunmore Tally Test"};
    filtered.users.names = {"user", "seed"};
    filtered.user_last = 1;
    ls_Log_Rpt_11_op::args older;
    older.all = 1;
    older.from = 1;
    seed()
        .call<ls_v1, ls_Log_Msg_op>(on_test_product<ls_Log_Msg_op::args>(text))
        .call<ls_log20_v1, ls_Log_Rpt_op>(every)
        .call<ls_log20_v1, ls_Log_Rpt_op>(filtered)
        .call<ls_log_v1, ls_Log_Rpt_11_op>(older)
        .write(dir + "/ls_log_reports");
    return 0;
}
