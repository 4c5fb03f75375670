// A client of the license interfaces for the integration tests: calls a server on this host's
// loopback through the client stubs and prints one line per call, "<interface> <op>
// <status> <what came back>", keeping out what changes from run to run (ids, times).
//   ls_probe seed          before the server starts: adds to the test vendor two versions of
//                          the test product whose names fill the version fields of both
//                          interfaces (11 and 8 characters)
//   ls_probe PORT all      every operation of ls and ls10 on the test product
//   ls_probe PORT little   a request marshalled as a little-endian client writes it
//   ls_probe PORT ebcdic   a request marshalled as an EBCDIC client writes it
// The last two then look for the grant's user name among the current users, and release it.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/faults.h"
#include "base/record_codec.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "idl/ls.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "rpc/client.h"
#include "timeutil/timeutil.h"

using namespace tally;

namespace {

constexpr std::uint32_t test_product = 4;
// Versions that fill char[12] and char[9] with their terminators.
constexpr char long_version[] = "2.0.1-beta7";
constexpr char long_version_10[] = "8.8.8-rc";
static_assert(sizeof long_version == 12 && sizeof long_version_10 == 9);

int seed()
{
    settings().log_name = "/tmp/ls_probe_seed_log";  // the server's log stays its own
    status_t st = pfm::catch_faults([] {
        init_db();
        // The 11-character version is shared by user name, to be joined by a second request.
        prod_info_t shared = test_product_record();
        set_text(shared.version, long_version);
        shared.time_stamp += 1;
        shared.num_lics = 2;
        shared.share_mask = 0x1;
        status_t added;
        add_product(test_vendor_id(), shared, added);
        if (added != status_ok) pfm::signal(added);
        prod_info_t older = test_product_record();
        set_text(older.version, long_version_10);
        older.time_stamp += 2;
        older.num_lics = 2;
        add_product(test_vendor_id(), older, added);
        if (added != status_ok) pfm::signal(added);
        close_db();
    });
    std::printf("seed %08" PRIx32 "\n", st);
    return st == status_ok ? 0 : 1;
}

void line(const char* interface, int op, status_t st, const std::string& what = "")
{
    std::printf("%s %d %08" PRIx32 "%s%s\n", interface, op, st, what.empty() ? "" : " ",
                what.c_str());
    std::fflush(stdout);
}

std::string number(long long n) { return std::to_string(n); }

double now() { return double(tly_time_stamp()); }

template <class If, class Op>
void report(status_t st, const std::string& what = "")
{
    line(std::is_same_v<If, ls_v1> ? "ls" : "ls10", Op::opnum, st, what);
}

// The identity of a request; the caller sets what it needs beyond it.
template <class Args>
void identify(Args& a, const char* version, std::int32_t nlics, const char* user)
{
    a.vendor = test_vendor_id();
    a.product = test_product;
    std::strncpy(a.version, version, sizeof a.version - 1);
    a.nlics = nlics;
    std::strncpy(a.user_name, user, sizeof a.user_name - 1);
    std::strcpy(a.client_info2, "probe-host");
    std::strcpy(a.client_info1, "probe-node");
    std::strcpy(a.client_text, "ls probe");
}

template <class Args>
void name_version(Args& a, const char* version)
{
    a.vendor = test_vendor_id();
    a.product = test_product;
    std::strncpy(a.version, version, sizeof a.version - 1);
}

// Op of interface If on a version of the test product, with the client's clock where the
// operation carries one; `fill` sets the rest.
template <class If, class Op, class Fill>
typename Op::args on_version(handle_t h, const char* version, Fill fill)
{
    typename Op::args a;
    name_version(a, version);
    if constexpr (requires { a.client_time; }) a.client_time = now();
    fill(a);
    If::template call<Op>(h, a);
    return a;
}

// A request of the test product by `user`, checking in every 600 seconds; `fill` sets what
// else it needs.
template <class If, class Op, class Fill>
typename Op::args request(handle_t h, const char* version, std::int32_t nlics, const char* user,
                          Fill fill)
{
    typename Op::args a;
    identify(a, version, nlics, user);
    if constexpr (requires { a.check_interval; }) a.check_interval = 600;
    if constexpr (requires { a.client_time; }) a.client_time = now();
    fill(a);
    If::template call<Op>(h, a);
    return a;
}

template <class If, class Op>
typename Op::args request(handle_t h, const char* version, std::int32_t nlics, const char* user)
{
    return request<If, Op>(h, version, nlics, user, [](auto&) {});
}

// A request asked to wait when it cannot be granted.
template <class If, class Op>
typename Op::args request_and_wait(handle_t h, std::int32_t nlics, const char* user)
{
    const auto a = request<If, Op>(h, "1.0", nlics, user, [](auto& a) { a.wait_pos = 0xFFFFFFFF; });
    report<If, Op>(a.status, "pos " + number(a.wait_pos));
    return a;
}

template <class If, class Op>
void poll(handle_t h, double wait_id)
{
    const auto a = on_version<If, Op>(h, "1.0", [&](auto& a) { a.wait_id = wait_id; });
    report<If, Op>(a.status, "pos " + number(a.pos));
}

template <class If, class Op>
void remove_waiter(handle_t h, std::uint64_t wait_id)
{
    report<If, Op>(on_version<If, Op>(h, "1.0", [&](auto& a) { a.wait_id = wait_id; }).status);
}

template <class If, class Op>
void check_in(handle_t h, std::uint64_t trans_id, std::int32_t new_interval)
{
    report<If, Op>(on_version<If, Op>(h, "1.0", [&](auto& a) {
                       a.trans_id = trans_id;
                       a.new_interval = new_interval;
                   }).status);
}

template <class If, class Op>
void release(handle_t h, const char* version, std::uint64_t trans_id)
{
    const auto a = on_version<If, Op>(h, version, [&](auto& a) { a.trans_id = trans_id; });
    report<If, Op>(a.status, version);
}

// The names in a users array, comma-separated ("" shows as <empty>).
std::string users_of(const cur_user_array& users)
{
    std::string out;
    for (const cur_user_t& u : users.elems) {
        if (!out.empty()) out += ",";
        out += u.user_name[0] ? u.user_name : "<empty>";
        out += '/';
        out += number(u.num_granted);
    }
    return out;
}

template <class Array>
std::string versions_of(const Array& products, std::uint32_t count)
{
    std::string out;
    for (std::uint32_t i = 0; i < count && i < products.elems.size(); ++i) {
        const auto& p = products.elems[i];
        if (!out.empty()) out += ",";
        out +=
            std::string(p.version, strnlen(p.version, sizeof p.version)) + "/" + number(p.num_lics);
    }
    return out;
}

// A listing of last + 1 records at most, after the first `skip`: the versions and license
// counts of the records it holds, and what it says is left.
template <class If, class Op>
void listing(handle_t h, std::int32_t last, std::uint32_t skip = 0)
{
    typename Op::args a;
    a.vendor = test_vendor_id();
    if constexpr (requires { a.product; }) a.product = test_product;
    a.last = last;
    if constexpr (requires { a.start; })
        a.start = skip;
    else
        a.skip = skip;
    If::template call<Op>(h, a);
    std::string what = versions_of(a.products, a.count);
    if constexpr (requires { a.remaining; })
        what += " last " + number(a.last) + " remaining " + number(a.remaining);
    else
        what += " more " + number(a.more);
    report<If, Op>(a.status, what);
}

int all(handle_t h)
{
    const char* v1 = "1.0";

    // --- the server's identity and a first grant, to a user with an empty name ---------------
    {
        ls_Get_Svr_Info_op::args a;
        ls_v1::call<ls_Get_Svr_Info_op>(h, a);
        // The system and version texts by their lengths: each ends within its 32 bytes.
        line("ls", 16, a.status,
             std::string(a.host_name) + " texts of " + number(strnlen(a.os_name, 32)) + " and " +
                 number(strnlen(a.version_text, 32)) + " characters");
    }
    const auto grant = request<ls_v1, ls_Request_License_op>(h, v1, 3, "");
    line("ls", 5, grant.status, grant.id != 0 ? "granted" : "no id");
    check_in<ls_v1, ls_Check_op>(h, grant.id, 900);
    check_in<ls10_v6, ls_Check10_op>(h, grant.id, 0);

    // --- the older request forms; then the current users in both numberings ------------------
    const auto grant11 = request<ls_v1, ls_Request_License_11_op>(h, v1, 2, "user-11");
    line("ls", 0, grant11.status, grant11.id != 0 ? "granted" : "no id");
    const auto grant10 = request<ls10_v6, ls_Request_op>(h, v1, 1, "user-10");
    line("ls10", 0, grant10.status, grant10.id != 0 ? "granted" : "no id");
    {
        ls_Get_Cur_Users_op::args a;
        name_version(a, v1);
        a.max_index = 9;
        a.last = -1;
        ls_v1::call<ls_Get_Cur_Users_op>(h, a);
        line("ls", 11, a.status,
             users_of(a.users) + " last " + number(a.last) + " cursor " + number(a.cursor) +
                 " total " + number(a.total));
    }
    {
        ls_Get_Cur_Users10_op::args a;
        name_version(a, v1);
        a.max_index = 9;
        a.last = 0;
        ls10_v6::call<ls_Get_Cur_Users10_op>(h, a);
        line("ls10", 6, a.status,
             users_of(a.users) + " last " + number(a.last) + " total " + number(a.total));
    }

    // --- a waiter: more tokens than are free, asked to wait; each status form polls it -------
    const auto waiter = request_and_wait<ls_v1, ls_Request_And_Wait_11_op>(h, 10000, "waiter");
    const double wait_id = std::bit_cast<double>(waiter.id);
    {
        // Sent without the stub, to see that the reply holds the count and nothing more.
        ls_get_wait_q_sz_op::args a;
        name_version(a, v1);
        rpc_pkt_t request, reply;
        rpc_writer w(request, rpc::send_drep(), rpc_in_args_too_big);
        rpc_marshal_request<ls_get_wait_q_sz_op>(w, a);
        w.finish();
        rpc::sar(h, 0, ls_v1_if_spec, ls_get_wait_q_sz_op::opnum, request, reply);
        rpc_reader r(reply);
        rpc_unmarshal_reply<ls_get_wait_q_sz_op>(r, a);
        line("ls", 13, 0, "count " + number(a.count) + " in " + number(reply.hdr.len) + " bytes");
    }
    {
        ls_get_wait_q_sz10_op::args a;
        name_version(a, v1);
        ls10_v6::call<ls_get_wait_q_sz10_op>(h, a);
        line("ls10", 9, 0, "count " + number(a.count));
    }
    poll<ls_v1, ls_Wait_Status_op>(h, wait_id);
    poll<ls_v1, ls_Wait_Status_11_op>(h, wait_id);
    poll<ls10_v6, ls_Wait_Stat_op>(h, wait_id);
    remove_waiter<ls_v1, ls_Wait_Remove_op>(h, waiter.id);
    const auto waiter10 = request_and_wait<ls10_v6, ls_Req_And_Wait_op>(h, 10000, "waiter-10");
    remove_waiter<ls10_v6, ls_Wait_Remove10_op>(h, waiter10.id);
    {
        ls_get_wait_q_sz_op::args a;
        name_version(a, v1);
        ls_v1::call<ls_get_wait_q_sz_op>(h, a);
        line("ls", 13, 0, "count " + number(a.count));
    }

    // --- the versions that fill their fields; a shared grant joined --------------------------
    const auto shared = request<ls_v1, ls_Request_License_op>(h, long_version, 1, "sharer");
    line("ls", 5, shared.status, std::string(long_version) + (shared.id != 0 ? " granted" : ""));
    const auto joined = request<ls_v1, ls_Already_Granted_op>(h, long_version, 1, "sharer");
    line("ls", 17, joined.status,
         std::string(joined.result ? "true" : "false") +
             (joined.trans_id == shared.id ? " same grant" : " other grant"));
    const auto alone = request<ls_v1, ls_Already_Granted_op>(h, v1, 1, "nobody");
    line("ls", 17, alone.status,
         std::string(alone.result ? "true" : "false") + " trans_id " + number(alone.trans_id));
    const auto grant8 = request<ls10_v6, ls_Request_op>(h, long_version_10, 2, "user-8");
    line("ls10", 0, grant8.status,
         std::string(long_version_10) + (grant8.id != 0 ? " granted" : ""));

    // --- releases: the shared grant twice (its two holders), the others once -----------------
    release<ls_v1, ls_Release_op>(h, v1, grant.id);
    release<ls_v1, ls_Release_op>(h, v1, grant11.id);
    for (int i = 0; i < 3; ++i)  // the third finds no holder left
        release<ls_v1, ls_Release_op>(h, long_version, shared.id);
    release<ls10_v6, ls_Release10_op>(h, v1, grant10.id);
    release<ls10_v6, ls_Release10_op>(h, long_version_10, grant8.id);

    // --- the rest: messages, reclaim, clean, compound ----------------------------------------
    {
        ls_Log_Msg_op::args a;
        a.vendor = test_vendor_id();
        std::strcpy(a.message, "hello from the probe");
        ls_v1::call<ls_Log_Msg_op>(h, a);
        line("ls", 12, a.status);
    }
    {
        ls_Log_Msg10_op::args a;
        a.vendor = test_vendor_id();
        std::strcpy(a.message, "hello from release 1.0");
        ls10_v6::call<ls_Log_Msg10_op>(h, a);
        line("ls10", 7, a.status);
    }
    {
        ls_stale_lic_chk_op::args a;
        name_version(a, v1);
        ls10_v6::call<ls_stale_lic_chk_op>(h, a);
        line("ls10", 11, a.status);
    }
    {
        ls_Clean_op::args a;
        ls10_v6::call<ls_Clean_op>(h, a);
        line("ls10", 8, 0);
    }
    line("ls", 6, request<ls_v1, ls_Request_Compound_op>(h, v1, 1, "compound").status);

    // --- product listings: every record of the vendor, then those of the test product -------
    listing<ls_v1, ls_get_all_products_op>(h, 7);
    listing<ls_v1, ls_get_products_op>(h, 7, 1);
    listing<ls_v1, ls_get_all_products2_op>(h, 7);
    listing<ls_v1, ls_get_products2_op>(h, 0);
    listing<ls10_v6, ls_get_all_products_10_op>(h, 7);
    listing<ls10_v6, ls_get_products_10_op>(h, 7);
    return 0;
}

// A request written in a foreign representation and sent through the runtime, which labels
// every packet of this process with that representation; the reply comes labelled with the
// server's.
int foreign(handle_t h, const rpc_drep_t& drep, const char* user)
{
    rpc::play_drep(drep);
    ls_Request_License_op::args a;
    identify(a, "1.0", 1, user);
    a.check_interval = 600;
    a.client_time = now();
    rpc_pkt_t request, reply;
    rpc_writer w(request, drep, rpc_in_args_too_big);
    rpc_marshal_request<ls_Request_License_op>(w, a);
    w.finish();
    status_t st = pfm::catch_faults([&] {
        rpc::sar(h, 0, ls_v1_if_spec, ls_Request_License_op::opnum, request, reply);
        rpc_reader r(reply);
        rpc_unmarshal_reply<ls_Request_License_op>(r, a);
    });
    line("ls", 5, st == status_ok ? a.status : st, a.id != 0 ? "granted" : "no id");

    ls_Get_Cur_Users_op::args users;
    name_version(users, "1.0");
    users.max_index = 9;
    users.last = -1;
    ls_v1::call<ls_Get_Cur_Users_op>(h, users);
    line("ls", 11, users.status, users_of(users.users));

    release<ls_v1, ls_Release_op>(h, "1.0", a.id);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "seed") return seed();
    if (argc != 3) {
        std::fprintf(stderr, "usage: ls_probe seed | ls_probe PORT all|little|ebcdic\n");
        return 2;
    }
    pfm::init(pfm_init_signal_handlers);
    status_t st;
    const socket_addr_t server = socket_inet_addr(0x7F000001, std::uint16_t(std::atoi(argv[1])));
    handle_t h = rpc::bind(uuid::nil, server, socket_addr_size, st);
    if (st != status_ok) return 1;
    const std::string_view mode = argv[2];
    int rc = 2;
    if (mode == "all") rc = all(h);
    if (mode == "little")
        rc = foreign(h, rpc_drep_t{.int_char = rpc_drep_int_little}, "Little-Endian");
    if (mode == "ebcdic")
        rc = foreign(h, rpc_drep_t{.int_char = rpc_drep_char_ebcdic}, "Ebcdic_User-1");
    rpc::free_handle(h, st);
    return rc;
}
