// A client that keeps changing a server until it is killed, for the kill loop: each change it
// is about to ask for is printed first ("try <key> <value>"), and "ack" follows once the
// server answered it with success, so that whoever reads the lines knows what the server
// acknowledged and what was still in flight when it stopped.
//   kill_probe seed              before the server starts: adds to the test vendor a
//                                use-once record (product 77, version 1.0) with a large stock
//   kill_probe PORT admin TAG    vendors (ids made from TAG) added, renamed and deleted, their
//                                products added, renamed and deleted, and log cleanups
//   kill_probe PORT license TAG  grants of the test product requested, checked in and
//                                released, and uses taken from product 77
//   kill_probe PORT users        the users holding grants of the test product, one a line
// Keys: "v:<vendor>" (value: its name, "-" once deleted), "p:<vendor>:<product>" (its
// name, "-"), "h:<TAG>" ("held" while the client holds a grant, "-"), "u:<TAG>" (uses
// taken, value 1 each), "g" (check-ins and cleanups: no value).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "base/faults.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "rpc/client.h"
#include "timeutil/timeutil.h"

using namespace tally;

namespace {

constexpr std::uint32_t test_product = 4;
constexpr std::uint32_t use_once_product = 77;
constexpr std::int32_t use_once_stock = 1000000;

int seed()
{
    settings().log_name = "/tmp/kill_probe_seed_log";  // the server's log stays its own
    const status_t st = pfm::catch_faults([] {
        init_db();
        prod_info_t once = test_product_record();
        once.prod_id = use_once_product;
        once.lic_type = lic_use_once;
        once.num_lics = use_once_stock;
        once.time_stamp += 7;
        set_text(once.prod_name, "Kill Once");
        status_t added;
        add_product(test_vendor_id(), once, added);
        if (added != status_ok) pfm::signal(added);
        close_db();
    });
    std::printf("seed %08" PRIx32 "\n", st);
    return st == status_ok ? 0 : 1;
}

void say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Calls the operation; true when the server answered it with success.
template <class If, class Op>
bool call(handle_t h, typename Op::args& a)
{
    const status_t st = pfm::catch_faults([&] { If::template call<Op>(h, a); });
    return st == status_ok && a.status == status_ok;
}

// Announces the change, calls, and acknowledges it when it succeeded.
template <class If, class Op>
bool change(handle_t h, typename Op::args& a, const std::string& key, const std::string& value)
{
    say("try " + key + " " + value);
    const bool done = call<If, Op>(h, a);
    if (done) say("ack");
    return done;
}

template <class Args>
void set_name(Args& a, const std::string& name)
{
    std::strncpy(a.name, name.c_str(), sizeof a.name - 1);
}

// --- administration ----------------------------------------------------------------------

struct admin_state {
    explicit admin_state(int t) : random(std::uint32_t(t)), tag(t) {}
    std::mt19937 random;
    int tag;
    int next_vendor = 0, next_name = 0;
    // vendor number -> its products (id -> time stamp)
    std::map<int, std::map<std::uint32_t, std::uint32_t>> vendors;
};

uuid_t vendor_of(int tag, int n)
{
    uuid_t id;
    id.time_high = 0x6b100000u + std::uint32_t(tag) * 256 + std::uint32_t(n);
    id.family = 0x0d;
    id.host[5] = std::uint8_t(tag);
    id.host[6] = std::uint8_t(n);
    return id;
}

std::string vendor_key(const uuid_t& v) { return "v:" + uuid::string(v); }
std::string product_key(const uuid_t& v, std::uint32_t p)
{
    return "p:" + uuid::string(v) + ":" + std::to_string(p);
}

// An element of a non-empty map, chosen at random.
template <class Map>
auto any_of(Map& map, std::mt19937& random)
{
    auto it = map.begin();
    std::advance(it, random() % map.size());
    return it;
}

std::string fresh_name(admin_state& s, const char* kind)
{
    return std::string(kind) + " " + std::to_string(s.tag) + "." + std::to_string(s.next_name++);
}

// One administration change, chosen at random among those that the probe's vendors allow.
void admin_step(handle_t h, admin_state& s)
{
    const int pick = int(s.random() % 100);
    if (s.vendors.empty() || (pick < 15 && s.vendors.size() < 4)) {
        ls_add_vendor_op::args a;
        const int n = s.next_vendor++;
        a.vendor = vendor_of(s.tag, n);
        const std::string name = fresh_name(s, "Vendor");
        set_name(a, name);
        if (change<ls_cmds_v0, ls_add_vendor_op>(h, a, vendor_key(a.vendor), name)) s.vendors[n];
        return;
    }
    const auto it = any_of(s.vendors, s.random);
    const uuid_t vendor = vendor_of(s.tag, it->first);
    auto& products = it->second;
    if (pick < 35) {
        ls_rename_vendor_op::args a;
        a.vendor = vendor;
        const std::string name = fresh_name(s, "Vendor");
        set_name(a, name);
        change<ls_cmds_v0, ls_rename_vendor_op>(h, a, vendor_key(vendor), name);
    } else if (pick < 55 || products.empty()) {
        ls_add_product_op::args a;
        a.vendor = vendor;
        const std::uint32_t id = 1 + std::uint32_t(s.random() % 6);
        if (products.count(id)) return;
        const std::string name = fresh_name(s, "Product");
        a.product.prod_id = id;
        a.product.num_lics = 3;
        a.product.time_stamp = 1000 + id;
        std::strncpy(a.product.prod_name, name.c_str(), sizeof a.product.prod_name - 1);
        std::strncpy(a.product.version, "1.0", sizeof a.product.version - 1);
        if (change<ls_cmds_v0, ls_add_product_op>(h, a, product_key(vendor, id), name))
            products[id] = 1000 + id;
    } else if (pick < 80) {
        const auto p = any_of(products, s.random);
        ls_rename_product_op::args a;
        a.vendor = vendor;
        a.product = p->first;
        const std::string name = fresh_name(s, "Product");
        set_name(a, name);
        change<ls_cmds_v0, ls_rename_product_op>(h, a, product_key(vendor, p->first), name);
    } else if (pick < 90) {
        const auto p = any_of(products, s.random);
        ls_delete_product_op::args a;
        a.vendor = vendor;
        a.product = p->first;
        a.time_stamp = p->second;
        if (change<ls_cmds_v0, ls_delete_product_op>(h, a, product_key(vendor, p->first), "-"))
            products.erase(p);
    } else if (pick < 95) {
        ls_delete_vendor_op::args a;
        a.vendor = vendor;
        if (change<ls_cmds_v0, ls_delete_vendor_op>(h, a, vendor_key(vendor), "-"))
            s.vendors.erase(it);
    } else {
        ls_Cleanup_Log_op::args a;
        a.cut_off = 1;  // keeps every record
        change<ls_log20_v1, ls_Cleanup_Log_op>(h, a, "g", "cleanup");
    }
}

// --- licenses ------------------------------------------------------------------------------

template <class Args>
void identify(Args& a, std::uint32_t product, const std::string& user)
{
    a.vendor = test_vendor_id();
    a.product = product;
    std::strncpy(a.version, "1.0", sizeof a.version - 1);
    if constexpr (requires { a.client_time; }) a.client_time = double(tly_time_stamp());
    if constexpr (requires { a.user_name; }) {
        std::strncpy(a.user_name, user.c_str(), sizeof a.user_name - 1);
        std::strcpy(a.client_info2, "kill-host");
        std::strcpy(a.client_info1, "kill-node");
        std::strcpy(a.client_text, "kill probe");
    }
}

// A grant requested, checked in and released; then a use taken from the use-once record.
void license_step(handle_t h, int tag)
{
    const std::string user = "killer" + std::to_string(tag);
    ls_Request_License_op::args rq;
    identify(rq, test_product, user);
    rq.nlics = 1;
    rq.check_interval = 600;
    const std::string held = "h:" + std::to_string(tag);
    if (change<ls_v1, ls_Request_License_op>(h, rq, held, "held")) {
        ls_Check_op::args ck;
        identify(ck, test_product, user);
        ck.trans_id = rq.id;
        ck.new_interval = 600;
        change<ls_v1, ls_Check_op>(h, ck, "g", "check-in");
        ls_Release_op::args rl;
        identify(rl, test_product, user);
        rl.trans_id = rq.id;
        change<ls_v1, ls_Release_op>(h, rl, held, "-");
    }
    ls_Request_License_op::args once;
    identify(once, use_once_product, user);
    once.type = lic_use_once;
    once.nlics = 1;
    change<ls_v1, ls_Request_License_op>(h, once, "u:" + std::to_string(tag), "1");
}

// The user names of the test product's grants, page by page.
int users(handle_t h)
{
    std::uint32_t cursor = 0;
    do {
        ls_Get_Cur_Users_op::args a;
        identify(a, test_product, "");
        a.max_index = 1 << 20;
        a.last = -1;
        a.cursor = cursor;
        if (!call<ls_v1, ls_Get_Cur_Users_op>(h, a)) {
            std::fprintf(stderr, "users: %08" PRIx32 "\n", a.status);
            return 1;
        }
        for (const cur_user_t& u : a.users.elems) say(u.user_name);
        cursor = a.cursor;
    } while (cursor != 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "seed") return seed();
    const std::string_view mode = argc > 2 ? argv[2] : "";
    if ((argc != 4 || (mode != "admin" && mode != "license")) && (argc != 3 || mode != "users")) {
        std::fprintf(stderr,
                     "usage: kill_probe seed | kill_probe PORT admin|license TAG | "
                     "kill_probe PORT users\n");
        return 2;
    }
    pfm::init(pfm_init_signal_handlers);
    status_t st;
    const socket_addr_t server = socket_inet_addr(0x7F000001, std::uint16_t(std::atoi(argv[1])));
    handle_t h = rpc::bind(uuid::nil, server, socket_addr_size, st);
    if (st != status_ok) return 1;
    if (mode == "users") {
        const int rc = users(h);
        rpc::free_handle(h, st);
        return rc;
    }
    const int tag = std::atoi(argv[3]);
    admin_state s(tag);
    // Until killed.
    for (;;) {
        if (mode == "admin")
            admin_step(h, s);
        else
            license_step(h, tag);
    }
}
