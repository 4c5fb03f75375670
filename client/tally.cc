// The client library: the C interface of tally.h on the client stubs of the ls interface,
// and of ls_cmds for administration.
//
// Every entry point takes the one library mutex (the runtime beneath keeps process-wide
// state and serves one call at a time), checks its arguments before anything goes on the
// wire, and runs its work under a cleanup handler of its own: a fault the runtime raises
// ends the call with its status and never reaches the application, nor does an allocation
// failure.
#include "client/tally.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/host.h"
#include "base/u_pfm.h"
#include "base/uuid.h"
#include "client/log_entries.h"
#include "client/server_name.h"
#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"
#include "idl/product_attributes.h"
#include "lb/glb_settings.h"
#include "lb/lb_client.h"
#include "rpc/handle.h"
#include "rpc/rpc_client.h"
#include "rpc/rrpc.h"
#include "rpc/socket.h"
#include "timeutil/timeutil.h"

using namespace tally;

// A request granted through a binding, kept so that the same can be asked for again when the
// grant is lost with its server.  The request's texts are kept here and lent to it.
struct saved_request {
    std::uint64_t id = 0;
    std::uint32_t binding = 0;  // the binding it was granted under (tally_server::bindings)
    tally_request fields{};     // without its texts
    std::string version, user, host, display, text;
};

struct tally_server {
    handle_t handle = nullptr;
    client_detail::endpoint at;  // where calls go now
    std::string name;            // the host's name as given, for messages ("" when found)
    // Found through the port file: the server of this host may have moved to another port
    // since (it takes a new one at each start), and the file says where it is now.
    bool port_from_file = false;
    // Where else a call may go when the server stops answering or does not hold the vendor:
    // the servers the application named, in turn, or with none named this host's server and
    // those the brokers know.
    std::vector<client_detail::server_name> named;
    bool through_brokers = false;
    // Counts the times the handle was pointed at a server, or at a server's next run: a grant
    // made under an earlier count was made by another server, or by this one before it
    // restarted.
    std::uint32_t bindings = 0;
    std::uint32_t timeout_ms = client_detail::default_timeout_ms;
    std::deque<saved_request> granted;
};

namespace {

std::mutex library_mutex;

// Asks to be queued when a request cannot be granted now.
constexpr std::uint32_t queue_me = 0xFFFFFFFF;
// The server lists at most this many holders in one reply.
constexpr std::size_t users_per_reply = 296;
// A listing of records asks for at most this many at once (what its array declares).
constexpr std::size_t products_per_reply = ls_prod_records_max;
// The caller's fields hold what the wire carries.
static_assert(TALLY_ANNOTATION_MAX == ls_annotation_size);
static_assert(TALLY_GRANT_MOVED == tlib_grant_moved);
static_assert(TALLY_USER_FILE_MESSAGE_MAX == ls_parse_message_chars);
static_assert(TALLY_LOG_TEXT_MAX == ls_message_chars && TALLY_LOG_TEXT_MAX == ls_log_text_chars);
// A listing of vendors asks for this many at once: the array could carry 512 headers, but a
// reply of 64 (4.6 KB) stays a few fragments, and a long list comes in a few more calls.
constexpr std::size_t vendors_per_reply = 64;
// A queued request that is not polled for 120 seconds loses its place.
constexpr unsigned longest_poll = 60;
constexpr unsigned default_poll = 10;

// Runs body under the library's boundary: the mutex held, a fault's status returned.
template <class Body>
tally_status guarded(Body&& body)
{
    try {
        const std::lock_guard<std::mutex> lock(library_mutex);
        status_t result = status_ok;
        const status_t fault = pfm__catch_all([&] { result = body(); });
        return fault != status_ok ? fault : result;
    } catch (const std::bad_alloc&) {
        return rpc_cant_malloc;
    } catch (const std::system_error&) {  // the mutex
        return ls_fatal_error;
    }
}

// --- ids and texts ---------------------------------------------------------------------------

// Ids travel as the 8 bytes of a double; the library keeps them as those bytes.
double id_as_double(std::uint64_t id) { return std::bit_cast<double>(id); }
std::uint64_t id_from_double(double id) { return std::bit_cast<std::uint64_t>(id); }

uuid_t to_uuid(const tally_uuid& id) { return uuid__from_bytes(id.bytes); }

using client_detail::from_uuid;

double client_clock() { return double(tly_time_stamp()); }

// A text into a fixed field that holds at most N - 1 characters; false when it is longer.
template <std::size_t N>
bool put_text(char (&field)[N], const char* text)
{
    const std::size_t n = text ? strnlen(text, N) : 0;
    if (n == N) return false;
    std::memset(field, 0, N);
    if (n) std::memcpy(field, text, n);
    return true;
}

// A field of a reply (from the server: not trusted to be terminated) into a caller's text.
template <std::size_t To, std::size_t From>
void take_text(char (&to)[To], const char (&from)[From])
{
    const std::size_t n = std::min(strnlen(from, From), To - 1);
    std::memcpy(to, from, n);
    std::memset(to + n, 0, To - n);
}

// A field of a call's arguments, whether or not it is terminated.
template <std::size_t N>
std::string text_of(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A version as the caller gave it: terminated, at most TALLY_VERSION_MAX characters.
template <std::size_t N>
bool put_version(char (&field)[N], const char* version)
{
    static_assert(N == TALLY_VERSION_MAX + 1);
    return version && put_text(field, version);
}

// A vendor or product name as a caller gave it: not empty, at most TALLY_NAME_MAX
// characters (what the records hold), into a field of the call.
template <std::size_t N>
bool put_name(char (&field)[N], const char* name)
{
    static_assert(N > TALLY_NAME_MAX);
    return name && *name && strnlen(name, TALLY_NAME_MAX + 1) <= TALLY_NAME_MAX &&
           put_text(field, name);
}

std::string login_name()
{
    char buffer[1024];
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "unknown";
}

std::string host_name()
{
    char name[256];
    okra_hostname(name, sizeof name);
    return name;
}

// --- the location brokers ----------------------------------------------------------------------

// The license servers the network's broker knows (or with `at`, the broker of that host), of
// the vendor (type) or all of them.  Lookups wait briefly: the brokers answer at once or not
// at all.
std::vector<lb_entry_t> known_servers(const uuid_t& type, std::size_t max, status_t& status,
                                      const server_address* at = nullptr)
{
    lb__reach_brokers(true);
    lb__use_short_timeouts(1);
    std::vector<lb_entry_t> found(std::min<std::size_t>(max, lb_lookup_max));
    std::uint32_t handle = 0, n = 0;
    lb__lookup_range(uuid__nil, type, ls_v1_if_spec.id, at, handle, std::uint32_t(found.size()), n,
                     found.data(), status);
    if (status == lb_not_registered) status = status_ok;
    found.resize(status == status_ok ? n : 0);
    return found;
}

// --- binding ---------------------------------------------------------------------------------

using client_detail::endpoint;

// A server a call may go to, and how it was found.
struct candidate {
    endpoint at;
    std::string name;
    bool from_port_file = false;
};

// The IPv4 address of a host name (host order).
status_t resolve(const std::string& host, std::uint32_t& ip)
{
    if (host == "localhost") {
        ip = INADDR_LOOPBACK;
        return status_ok;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return socket_cant_find_name;
    ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return status_ok;
}

// The address other hosts reach this one by (host order).
std::optional<std::uint32_t> own_address()
{
    std::uint8_t own[4];
    status_t st;
    host__inet_address(own, st);
    if (st != status_ok) return std::nullopt;
    std::uint32_t ip;
    std::memcpy(&ip, own, 4);
    return ntohl(ip);
}

// Whether ip is this host: loopback, or the address other hosts reach it by.
bool is_this_host(std::uint32_t ip) { return is_loopback_ip(ip) || own_address() == ip; }

std::optional<std::uint16_t> own_port()
{
    return client_detail::read_port_file(client_detail::port_file_path());
}

// This host's server as other hosts reach it, when it has one.
std::optional<endpoint> own_server()
{
    const std::optional<std::uint16_t> port = own_port();
    const std::optional<std::uint32_t> ip = port ? own_address() : std::nullopt;
    if (!ip) return std::nullopt;
    return endpoint{*ip, *port};
}

// The servers of one host (`name` at ip) or of the network (no name) that the brokers list,
// of the vendor when type names one.
void add_listed(const uuid_t& type, const std::string& name, const std::uint32_t* ip,
                std::vector<candidate>& out)
{
    server_address at;
    if (ip) {
        at.addr = socket_inet_addr(*ip, 0);
        at.length = socket_addr_size;
    } else if (!glb_sites_listed()) {
        return;  // the library never broadcasts on its own
    }
    status_t st;
    std::vector<endpoint> listed;
    for (const lb_entry_t& e : known_servers(type, lb_lookup_max, st, ip ? &at : nullptr)) {
        if (e.address.family != socket_family_ip) continue;
        status_t ignored;
        std::uint32_t at_ip = socket_inet_ip(e.address);
        // A host's own broker may list its server by a loopback address: it is on that host.
        if (ip && is_loopback_ip(at_ip)) at_ip = *ip;
        listed.push_back({at_ip, socket__inq_port(e.address, e.address_length, ignored)});
    }
    // Another host's loopback entries in the network's list are never this host's.
    for (const endpoint& e :
         client_detail::usable_entries(listed, ip ? std::nullopt : own_server()))
        out.push_back({e, name, false});
}

// The servers the name stands for: the one it names with its port; this host's through its
// port file; another host's through that host's broker (unless brokers are not to be asked).
status_t add_named(const client_detail::server_name& n, const uuid_t& type, bool ask_brokers,
                   std::vector<candidate>& out)
{
    std::uint32_t ip;
    if (const status_t st = resolve(n.host, ip); st != status_ok) return st;
    if (n.port) {
        out.push_back({{ip, *n.port}, n.host, false});
    } else if (is_this_host(ip)) {
        if (const std::optional<std::uint16_t> port = own_port())
            out.push_back({{ip, *port}, n.host, true});
    } else if (ask_brokers) {
        add_listed(type, n.host, &ip, out);
    }
    return status_ok;
}

// The servers a binding may use, in the order they are tried, once each; the search stops
// once `enough` are found.  type is the vendor a call is about (nil: any server).  Without
// ask_brokers only what costs no call is taken: the names with ports and the port file.
std::vector<candidate> candidates(const tally_server& s, const uuid_t& type, std::size_t enough,
                                  bool ask_brokers, status_t& status)
{
    status = status_ok;
    std::vector<candidate> found;
    const uuid_t wanted = uuid__equal(type, uuid__nil) ? ls_v1_if_spec.id : type;
    if (s.through_brokers) {
        if (const std::optional<std::uint16_t> port = own_port())
            found.push_back({{INADDR_LOOPBACK, *port}, "localhost", true});
        if (ask_brokers && found.size() < enough) add_listed(wanted, "", nullptr, found);
    }
    for (const client_detail::server_name& n : s.named) {
        if (found.size() >= enough) break;
        const status_t st = add_named(n, wanted, ask_brokers, found);
        if (status == status_ok) status = st;  // a name that does not resolve, said if no other
    }
    std::vector<candidate> unique;
    for (candidate& c : found)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const candidate& u) { return u.at == c.at; }))
            unique.push_back(std::move(c));
    return unique;
}

// Points the handle at the server's address and port, with the binding's time limit; a new
// binding also forgets the boot time of the server it knew.
status_t bind_to(tally_server& s)
{
    status_t st;
    const socket_addr_t addr = socket_inet_addr(s.at.ip, s.at.port);
    if (!s.handle)
        s.handle = rpc__bind(uuid__nil, addr, socket_addr_size, st);
    else
        rpc__set_binding(s.handle, addr, socket_addr_size, st);
    if (st == status_ok) rpc__set_call_limit(s.handle, s.timeout_ms, st);
    ++s.bindings;
    return st;
}

status_t move_to(tally_server& s, const candidate& c)
{
    s.at = c.at;
    s.name = c.name;
    s.port_from_file = c.from_port_file;
    return bind_to(s);
}

// Follows the server of this host to the port it now names.  An unreadable file leaves
// the binding as it is: the call then tells whether the server is still there.
void follow_port_file(tally_server& s)
{
    if (!s.port_from_file) return;
    const std::optional<std::uint16_t> port = own_port();
    if (!port || *port == s.at.port) return;
    s.at.port = *port;
    bind_to(s);
}

status_t status_of(const auto& args)
{
    if constexpr (requires { args.status; })
        return args.status;
    else
        return status_ok;
}

// The vendor a call is about, nil for none.
uuid_t vendor_of(const auto& args)
{
    if constexpr (requires {
                      {
                          args.vendor
                          } -> std::convertible_to<uuid_t>;
                  })
        return args.vendor;
    else
        return uuid__nil;
}

// A call tries at most this many servers before it gives up.
constexpr std::size_t servers_per_call = 4;

// Administration changes a server's records: it is made with the server the binding is with or
// not at all, never with another that happens to answer.
template <class Op>
constexpr bool changes_records =
    std::is_same_v<Op, ls_add_vendor_safely_op> || std::is_same_v<Op, ls_rename_vendor_op> ||
    std::is_same_v<Op, ls_delete_vendor_op> || std::is_same_v<Op, ls_add_product_safely_op> ||
    std::is_same_v<Op, ls_rename_product_op> || std::is_same_v<Op, ls_delete_product_op> ||
    std::is_same_v<Op, ls_copy_vendor_op> || std::is_same_v<Op, ls_Cleanup_Log_op>;

// One remote call of an operation of Interface, made within the binding's time limit.  A server
// that was restarted refuses a request that carries the boot time of its previous run, before
// doing anything with it; the call is then made once more, bound afresh.  When the server does
// not answer, or does not hold the vendor the call is about, and the binding may go elsewhere,
// the call goes to the next server that may serve it, and the binding stays there; but not a
// call that changes records.  A release asks no broker for the next: it is the last call of
// a holder on its way out, quick whatever the servers do, and the grant is where the binding
// is (check-ins moved it there).
template <class Op, class Interface = ls_v1>
void remote(tally_server& s, typename Op::args& a)
{
    follow_port_file(s);
    const typename Op::args sent = a;
    std::vector<endpoint> tried;
    std::optional<std::vector<candidate>> others;
    // The first server that did not answer: when none of those that did holds the vendor,
    // it may be the one that does, and the caller learns that it could not be reached
    // rather than that the vendor does not exist.
    std::optional<candidate> silent;
    for (bool rebound = false;;) {
        const status_t fault = pfm__catch([&] { Interface::template call<Op>(s.handle, a); });
        const status_t st = fault != status_ok ? fault : status_of(a);
        if (st == rpc_wrong_boot_time && !rebound) {
            rebound = true;
            bind_to(s);
            a = sent;
            continue;
        }
        if (!changes_records<Op> && (st == rpc_comm_failure || st == ls_no_such_vendor)) {
            tried.push_back(s.at);
            if (st == rpc_comm_failure && !silent)
                silent = candidate{s.at, s.name, s.port_from_file};
            if (!others) {
                status_t ignored;
                others = candidates(s, vendor_of(sent), servers_per_call + 1,
                                    !std::is_same_v<Op, ls_Release_op>, ignored);
            }
            const auto next = std::find_if(others->begin(), others->end(), [&](const candidate& c) {
                return std::find(tried.begin(), tried.end(), c.at) == tried.end();
            });
            if (next != others->end() && tried.size() < servers_per_call &&
                move_to(s, *next) == status_ok) {
                rebound = false;
                a = sent;
                continue;
            }
            if (st == ls_no_such_vendor && silent) {
                move_to(s, *silent);
                pfm__signal(rpc_comm_failure);
            }
        }
        if (fault != status_ok) pfm__signal(fault);
        return;
    }
}

// --- requests --------------------------------------------------------------------------------

status_t fill_request(const tally_request& rq, ls_Request_License_op::args& a)
{
    if (rq.tokens < 1 || (rq.type != TALLY_CONCURRENT && rq.type != TALLY_USE_ONCE))
        return tlib_bad_parameter;
    if (uuid__equal(to_uuid(rq.vendor), uuid__nil)) return tlib_bad_vendor_id;
    a.type = rq.type;
    a.vendor = to_uuid(rq.vendor);
    a.product = rq.product;
    a.nlics = rq.tokens;
    a.check_interval = rq.check_interval ? rq.check_interval : TALLY_DEFAULT_CHECK_INTERVAL;
    a.client_uuid = to_uuid(rq.job);
    a.client_time = client_clock();
    const std::string user = rq.user_name ? rq.user_name : login_name();
    const std::string host = rq.host_name ? rq.host_name : host_name();
    if (!put_version(a.version, rq.version) || !put_text(a.user_name, user.c_str()) ||
        !put_text(a.client_info1, host.c_str()) || !put_text(a.client_info2, rq.display) ||
        !put_text(a.client_text, rq.text))
        return tlib_bad_parameter;
    return status_ok;
}

void remember(tally_server& s, const tally_request& rq, const ls_Request_License_op::args& a);

status_t request(tally_server* s, const tally_request* rq, tally_grant* grant, bool queue)
{
    if (!s) return tlib_not_bound;
    if (!rq || !grant) return tlib_bad_parameter;
    ls_Request_License_op::args a;
    if (const status_t st = fill_request(*rq, a); st != status_ok) return st;
    a.wait_pos = queue ? queue_me : 0;
    remote<ls_Request_License_op>(*s, a);

    const bool queued = queue && a.wait_pos != 0 && a.wait_pos != queue_me &&
                        (a.status == ls_no_licenses_available || a.status == ls_others_waiting);
    if (a.status != status_ok && !queued) return a.status;
    tally_grant g{};
    g.vendor = rq->vendor;
    g.product = rq->product;
    std::memcpy(g.version, a.version, sizeof g.version);
    g.id = a.id;
    g.queued = queued;
    g.wait_pos = queued ? a.wait_pos : 0;
    g.check_interval = a.check_interval;
    g.date_info = a.date_info;
    g.server_time = a.check_value;
    take_text(g.annotation, a.annotation);
    *grant = g;
    if (!queued) remember(*s, *rq, a);
    return status_ok;
}

// Keeps what a grant was asked for, as sent, until it is released; the oldest is forgotten
// first by a process that never releases.
constexpr std::size_t requests_kept = 256;

void remember(tally_server& s, const tally_request& rq, const ls_Request_License_op::args& a)
{
    saved_request r;
    r.id = a.id;
    r.binding = s.bindings;
    r.fields = rq;
    r.fields.version = r.fields.user_name = r.fields.host_name = r.fields.display = r.fields.text =
        nullptr;  // the caller's, not to be kept
    r.fields.check_interval = a.check_interval;
    r.version = text_of(a.version);
    r.user = text_of(a.user_name);
    r.host = text_of(a.client_info1);
    r.display = text_of(a.client_info2);
    r.text = text_of(a.client_text);
    if (s.granted.size() == requests_kept) s.granted.pop_front();
    s.granted.push_back(std::move(r));
}

std::deque<saved_request>::iterator find_saved(tally_server& s, std::uint64_t id)
{
    return std::find_if(s.granted.begin(), s.granted.end(),
                        [&](const saved_request& r) { return r.id == id; });
}

// The request again, its texts lent from r.
tally_request as_request(const saved_request& r)
{
    tally_request rq = r.fields;
    rq.version = r.version.c_str();
    rq.user_name = r.user.c_str();
    rq.host_name = r.host.c_str();
    rq.display = r.display.c_str();
    rq.text = r.text.c_str();
    return rq;
}

// A grant the server that now answers does not know, though it was made by another server or
// by this one's previous run: it was lost with that server, so the same is asked for again
// here.  tlib_grant_moved with the new grant, or why it could not be had; a grant this run of
// this server made and dropped is not asked for again.
status_t ask_again(tally_server& s, tally_grant& g)
{
    const auto it = find_saved(s, g.id);
    if (it == s.granted.end() || it->binding == s.bindings) return ls_no_longer_granted;
    const saved_request old = *it;
    s.granted.erase(it);
    const tally_request rq = as_request(old);
    tally_grant fresh{};
    const status_t st = request(&s, &rq, &fresh, false);
    if (st != status_ok) return st;
    g = fresh;
    return tlib_grant_moved;
}

// The grant a caller hands back must name a version the library could have filled in.
bool valid_grant(const tally_grant* g)
{
    return g && strnlen(g->version, sizeof g->version) < sizeof g->version;
}

template <class Args>
void name_grant(Args& a, const tally_grant& g)
{
    a.vendor = to_uuid(g.vendor);
    a.product = g.product;
    std::memcpy(a.version, g.version, sizeof a.version);
    a.client_time = client_clock();
}

// Why a call about a place in the queue cannot be made, or 0.
status_t not_a_place(const tally_server* s, const tally_grant* g)
{
    if (!s) return tlib_not_bound;
    if (!valid_grant(g)) return tlib_bad_parameter;
    return g->queued ? status_ok : tlib_not_waiting;
}

// A place that is gone leaves nothing to poll or to leave.
void forget_place(tally_grant& g)
{
    g.queued = 0;
    g.wait_pos = 0;
    g.id = 0;
}

status_t wait_status(tally_server* s, tally_grant* g)
{
    if (const status_t st = not_a_place(s, g); st != status_ok) return st;
    ls_Wait_Status_op::args a;
    name_grant(a, *g);
    a.wait_id = id_as_double(g->id);
    a.pos = g->wait_pos;
    remote<ls_Wait_Status_op>(*s, a);
    g->server_time = a.client_time;
    switch (a.status) {
        case status_ok:
            g->queued = 0;
            g->wait_pos = 0;
            g->id = id_from_double(a.wait_id);
            take_text(g->annotation, a.annotation);
            break;
        case ls_still_waiting:
            g->wait_pos = a.pos;
            break;
        case ls_wait_entry_deleted:
            forget_place(*g);
            break;
    }
    return a.status;
}

// A record of a reply as the caller sees it.
tally_product take_product(const ls_prod_record& from)
{
    tally_product to{};
    to.product = from.prod_id;
    take_text(to.name, from.prod_name);
    take_text(to.version, from.version);
    to.type = from.lic_type;
    to.licenses = std::int32_t(from.num_lics);
    to.start_date = from.start_date;
    to.expiry_date = from.exp_date;
    to.time_stamp = from.time_stamp;
    // A block of bytes on the wire: the text is what comes before the first NUL, within the
    // length the record gives.
    static_assert(sizeof to.annotation > sizeof from.annotation);
    const std::size_t length = std::min<std::size_t>(
        std::size_t(std::max<std::int16_t>(from.annot_len, 0)), sizeof from.annotation);
    std::memcpy(to.annotation, from.annotation,
                strnlen(reinterpret_cast<const char*>(from.annotation), length));
    return to;
}

status_t wait_remove(tally_server* s, const tally_grant* g)
{
    if (const status_t st = not_a_place(s, g); st != status_ok) return st;
    ls_Wait_Remove_op::args a;
    name_grant(a, *g);
    a.wait_id = g->id;
    remote<ls_Wait_Remove_op>(*s, a);
    return a.status;
}

}  // namespace

// --- the C interface -------------------------------------------------------------------------

tally_status tally_uuid_parse(const char* text, tally_uuid* out)
{
    if (!text || !out || std::strlen(text) != TALLY_UUID_TEXT - 1) return tlib_bad_parameter;
    // The scan alone would take shorter fields and signs; the text must be the one form.
    for (std::size_t i = 0; i < TALLY_UUID_TEXT - 1; ++i) {
        const bool dot = i >= 12 && (i - 12) % 3 == 0;
        const char c = text[i];
        if (dot ? c != '.' : !std::isxdigit(static_cast<unsigned char>(c)))
            return tlib_bad_parameter;
    }
    uuid_t id;
    status_t st;
    uuid__decode(text, id, st);
    if (st != status_ok) return tlib_bad_parameter;
    *out = from_uuid(id);
    return status_ok;
}

void tally_uuid_format(const tally_uuid* id, char out[TALLY_UUID_TEXT])
{
    if (!out) return;
    if (!id) {
        out[0] = '\0';
        return;
    }
    uuid__encode(to_uuid(*id), out);
}

const char* tally_status_text(tally_status status, char* buffer, size_t size)
{
    if (!buffer || size == 0) return buffer;
    const status_t st = status;
    return error__c_text(st, buffer, size);
}

tally_status tally_open(const char* server, tally_server** out)
{
    if (!out) return tlib_bad_parameter;
    *out = nullptr;
    return guarded([&]() -> status_t {
        const char* text = server && *server ? server : std::getenv("TALLY_SERVER");
        auto s = std::make_unique<tally_server>();
        s->timeout_ms = client_detail::timeout_from_text(std::getenv("TALLY_TIMEOUT"));
        if (text && *text) {
            auto list = client_detail::split_server_list(text);
            if (!list) return tlib_bad_parameter;
            s->named = std::move(*list);
        } else {
            s->through_brokers = true;
        }
        status_t st;
        const std::vector<candidate> first = candidates(*s, uuid__nil, 1, true, st);
        if (first.empty()) return st != status_ok ? st : ls_server_not_found;
        if (const status_t bound = move_to(*s, first.front()); bound != status_ok) return bound;
        // The library runs no event loop between calls: replies are acknowledged at once.
        rpc__set_async_ack(true);
        *out = s.release();
        return status_ok;
    });
}

tally_status tally_set_timeout(tally_server* server, uint32_t ms)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        server->timeout_ms = ms ? ms : client_detail::default_timeout_ms;
        status_t st;
        rpc__set_call_limit(server->handle, server->timeout_ms, st);
        return st;
    });
}

const char* tally_server_address(tally_server* server, char* buffer, size_t size)
{
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    guarded([&] {
        if (!server) return status_ok;
        const std::uint32_t ip = server->at.ip;
        char numeric[16];
        std::snprintf(numeric, sizeof numeric, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF,
                      (ip >> 8) & 0xFF, ip & 0xFF);
        // A server named by its address is not named twice.
        const bool named = !server->name.empty() && server->name != numeric;
        std::snprintf(buffer, size, "%s%s%s:%u", named ? server->name.c_str() : "",
                      named ? " " : "", numeric, server->at.port);
        return status_ok;
    });
    return buffer;
}

void tally_close(tally_server* server)
{
    if (!server) return;
    guarded([&] {
        status_t ignored;
        if (server->handle) rpc__free_handle(server->handle, ignored);
        delete server;
        return status_ok;
    });
}

tally_status tally_request_license(tally_server* server, const tally_request* request,
                                   tally_grant* grant)
{
    return guarded([&] { return ::request(server, request, grant, false); });
}

tally_status tally_request_or_queue(tally_server* server, const tally_request* request,
                                    tally_grant* grant)
{
    return guarded([&] { return ::request(server, request, grant, true); });
}

tally_status tally_wait_status(tally_server* server, tally_grant* grant)
{
    return guarded([&] { return wait_status(server, grant); });
}

tally_status tally_wait_remove(tally_server* server, const tally_grant* grant)
{
    return guarded([&] { return wait_remove(server, grant); });
}

tally_status tally_request_and_wait(tally_server* server, const tally_request* request,
                                    tally_grant* grant, unsigned poll_seconds,
                                    unsigned timeout_seconds,
                                    void (*progress)(const tally_grant* grant, void* context),
                                    void* context)
{
    // The mutex is held for each call, never across a sleep or the progress call-back (which
    // may well call the library itself).
    tally_status st = tally_request_or_queue(server, request, grant);
    if (st != status_ok || !grant->queued) return st;
    const unsigned poll = std::min(poll_seconds ? poll_seconds : default_poll, longest_poll);
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = timeout_seconds
                                           ? clock::now() + std::chrono::seconds(timeout_seconds)
                                           : clock::time_point::max();
    for (;;) {
        const clock::time_point now = clock::now();
        if (now >= deadline) {
            tally_wait_remove(server, grant);
            forget_place(*grant);
            return ls_still_waiting;
        }
        std::this_thread::sleep_until(std::min(deadline, now + std::chrono::seconds(poll)));
        st = tally_wait_status(server, grant);
        if (st != ls_still_waiting) return st;
        if (progress) progress(grant, context);
    }
}

tally_status tally_release(tally_server* server, const tally_grant* grant)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!valid_grant(grant) || grant->queued) return tlib_bad_parameter;
        ls_Release_op::args a;
        name_grant(a, *grant);
        a.trans_id = grant->id;
        remote<ls_Release_op>(*server, a);
        if (const auto it = find_saved(*server, grant->id); it != server->granted.end())
            server->granted.erase(it);
        return a.status;
    });
}

tally_status tally_check_in(tally_server* server, tally_grant* grant, uint32_t new_interval)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!valid_grant(grant) || grant->queued || new_interval > INT32_MAX)
            return tlib_bad_parameter;
        ls_Check_op::args a;
        name_grant(a, *grant);
        a.trans_id = grant->id;
        a.new_interval = std::int32_t(new_interval);
        remote<ls_Check_op>(*server, a);
        if (a.status == ls_no_longer_granted) return ask_again(*server, *grant);
        if (a.status == status_ok) {
            grant->server_time = a.client_time;
            if (new_interval) grant->check_interval = new_interval;
        }
        return a.status;
    });
}

tally_status tally_wait_queue_size(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                   const char* version, uint32_t* count)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_get_wait_q_sz_op::args a;
        if (!vendor || !count || !put_version(a.version, version)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        remote<ls_get_wait_q_sz_op>(*server, a);
        *count = a.count;
        return status_ok;
    });
}

tally_status tally_current_users(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                 const char* version, tally_user* users, size_t capacity,
                                 size_t* count, int* more, uint32_t* total)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_Get_Cur_Users_op::args a;
        if (!vendor || (!users && capacity) || !count || !more || !total ||
            !put_version(a.version, version))
            return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        *count = 0;
        *more = 0;
        *total = 0;
        // Pages of at most what the server sends at once; with the caller's array full, one
        // more element is asked for, only to tell whether there are more.
        for (;;) {
            const bool probing = *count == capacity;
            const std::size_t room = probing ? 1 : std::min(capacity - *count, users_per_reply);
            a.users.max = std::uint16_t(room);
            a.users.elems.clear();
            a.max_index = std::int32_t(room) - 1;
            a.last = -1;
            const std::uint32_t cursor = a.cursor;
            remote<ls_Get_Cur_Users_op>(*server, a);
            if (a.status != status_ok) return a.status;
            // The reply fills elements 0..last of the array it returns, and no more than room.
            if (a.last < -1 || std::size_t(a.last + 1) > room ||
                std::size_t(a.last + 1) > a.users.elems.size())
                return rpc_proto_error;
            *total = a.total;
            const std::size_t got = std::size_t(a.last + 1);
            if (probing) {
                *more = got > 0;
                return status_ok;
            }
            for (std::size_t i = 0; i < got; ++i) {
                const cur_user_t& from = a.users.elems[i];
                tally_user& to = users[*count + i];
                take_text(to.user_name, from.user_name);
                take_text(to.host_name, from.client_info1);
                take_text(to.display, from.client_info2);
                to.grant_time = from.grant_time;
                to.tokens = from.num_granted;
            }
            *count += got;
            if (a.cursor == 0) return status_ok;
            // A cursor that does not move on would page for ever.
            if (a.cursor <= cursor) return rpc_proto_error;
        }
    });
}

tally_status tally_get_server_info(tally_server* server, tally_server_info* info)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!info) return tlib_bad_parameter;
        ls_Get_Svr_Info_op::args a;
        remote<ls_Get_Svr_Info_op>(*server, a);
        if (a.status != status_ok) return a.status;
        take_text(info->host_name, a.host_name);
        take_text(info->os_name, a.os_name);
        take_text(info->version, a.version_text);
        return status_ok;
    });
}

tally_status tally_rpc_statistics(tally_server* server, tally_rpc_stats* stats)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!stats) return tlib_bad_parameter;
        rrpc_inq_stats_op::args a;
        a.max_stats = rrpc_stat_count;
        remote<rrpc_inq_stats_op, rrpc_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        const std::vector<std::uint32_t>& got = a.stats.elems;
        if (got.size() != rrpc_stat_count || a.last_index + 1 != got.size()) return rpc_proto_error;
        *stats = tally_rpc_stats{got[rrpc_sv_calls_in],     got[rrpc_sv_rcvd],
                                 got[rrpc_sv_sent],         got[rrpc_sv_calls_out],
                                 got[rrpc_sv_frag_resends], got[rrpc_sv_dup_frags]};
        return status_ok;
    });
}

tally_status tally_products(tally_server* server, const tally_uuid* vendor, tally_product* products,
                            size_t capacity, size_t* count, int* more)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor || (!products && capacity) || !count || !more) return tlib_bad_parameter;
        ls_get_all_products2_op::args a;
        a.vendor = to_uuid(*vendor);
        *count = 0;
        *more = 0;
        while (*count < capacity) {
            const std::size_t room = std::min(capacity - *count, products_per_reply);
            a.products.max = std::uint16_t(room);
            a.products.elems.clear();
            a.last = std::int32_t(room) - 1;
            a.start = std::uint32_t(*count);
            remote<ls_get_all_products2_op>(*server, a);
            if (a.status != status_ok) return a.status;
            const std::size_t got = a.products.elems.size();
            // No more than asked for; and a reply of none with more to come would page for
            // ever.
            if (got > room || a.count != got || (got == 0 && a.remaining != 0))
                return rpc_proto_error;
            for (std::size_t i = 0; i < got; ++i)
                products[*count + i] = take_product(a.products.elems[i]);
            *count += got;
            if (a.remaining == 0) return status_ok;
        }
        *more = 1;
        return status_ok;
    });
}

tally_status tally_vendor_by_name(tally_server* server, const char* name, tally_uuid* vendor)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_get_vendor_by_name_op::args a;
        if (!vendor || !put_name(a.name, name)) return tlib_bad_parameter;
        remote<ls_get_vendor_by_name_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *vendor = from_uuid(a.vendor.vendor_id);
        return status_ok;
    });
}

// --- administration --------------------------------------------------------------------------

tally_status tally_vendors(tally_server* server, tally_vendor* vendors, size_t capacity,
                           size_t* count, int* more)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if ((!vendors && capacity) || !count || !more) return tlib_bad_parameter;
        *count = 0;
        *more = 0;
        ls_get_vendors_safely_op::args a;
        while (*count < capacity) {
            const std::size_t room = std::min(capacity - *count, vendors_per_reply);
            a.vendors.max = std::uint16_t(room);
            a.vendors.elems.clear();
            a.last = std::uint32_t(room - 1);
            a.start = std::uint32_t(*count);
            remote<ls_get_vendors_safely_op, ls_cmds_v0>(*server, a);
            if (a.status != status_ok) return a.status;
            const std::size_t got = a.count;
            // The reply carries last + 1 headers of which the first `count` are filled; a
            // reply of none with more to come would page for ever.
            if (got > room || got > a.vendors.elems.size() || (got == 0 && a.remaining != 0))
                return rpc_proto_error;
            for (std::size_t i = 0; i < got; ++i) {
                const ls_vendor_record& from = a.vendors.elems[i];
                tally_vendor& to = vendors[*count + i];
                to = tally_vendor{};
                to.id = from_uuid(from.vendor_id);
                take_text(to.name, from.vendor_name);
                to.records = from.num_products;
            }
            *count += got;
            if (a.remaining == 0) return status_ok;
        }
        *more = 1;
        return status_ok;
    });
}

tally_status tally_add_vendor(tally_server* server, const tally_uuid* vendor, const char* name)
{
    return tally_add_keyed_vendor(server, vendor, name, nullptr);
}

tally_status tally_add_keyed_vendor(tally_server* server, const tally_uuid* vendor,
                                    const char* name, const char* public_key)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_add_vendor_safely_op::args a;
        // The server judges the key's text; the library passes it on when it fits.
        if (!vendor || !put_name(a.name, name) || !put_text(a.opaque, public_key))
            return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        if (uuid__equal(a.vendor, uuid__nil)) return tlib_bad_vendor_id;
        remote<ls_add_vendor_safely_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_rename_vendor(tally_server* server, const tally_uuid* vendor,
                                 const char* new_name)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_rename_vendor_op::args a;
        if (!vendor || !put_name(a.name, new_name)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_rename_vendor_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_delete_vendor(tally_server* server, const tally_uuid* vendor)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor) return tlib_bad_parameter;
        ls_delete_vendor_op::args a;
        a.vendor = to_uuid(*vendor);
        remote<ls_delete_vendor_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

namespace {

// A field of a caller's record: terminated within it.
template <std::size_t N>
bool terminated(const char (&field)[N])
{
    return strnlen(field, N) < N;
}

// The attributes text of a record the caller asks to add, or false when the record cannot
// be one.
bool product_attributes_text(const tally_product& r, std::string& text)
{
    if (r.type != TALLY_CONCURRENT && r.type != TALLY_USE_ONCE && r.type != TALLY_COMPOUND)
        return false;
    if (r.licenses < 0 || !terminated(r.annotation)) return false;
    ls_product_attributes attributes;
    attributes.prod_id = r.product;
    attributes.num_lics = r.licenses;
    attributes.lic_type = r.type;
    attributes.start_date = r.start_date;
    attributes.exp_date = r.expiry_date;
    attributes.time_stamp = r.time_stamp;
    attributes.annotation = r.annotation;
    text = format_product_attributes(attributes);
    return true;
}

}  // namespace

tally_status tally_add_product(tally_server* server, const tally_uuid* vendor,
                               const tally_product* record, tally_product* stored)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor || !record || !stored || !terminated(record->name) ||
            !terminated(record->version))
            return tlib_bad_parameter;
        ls_add_product_safely_op::args a;
        std::string attributes;
        if (!put_name(a.name, record->name) || !put_text(a.version, record->version) ||
            !product_attributes_text(*record, attributes) ||
            !put_text(a.attributes, attributes.c_str()))
            return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_add_product_safely_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *stored = take_product(a.product);
        return status_ok;
    });
}

tally_status tally_install_license_key(tally_server* server, const char* key,
                                       tally_product* installed)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_add_product_safely_op::args a;
        // A key travels alone: the server takes everything else from it.
        if (!key || !*key || !installed || !put_text(a.signature, key)) return tlib_bad_parameter;
        a.vendor = uuid__nil;
        remote<ls_add_product_safely_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *installed = take_product(a.product);
        return status_ok;
    });
}

tally_status tally_rename_product(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                  const char* new_name)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_rename_product_op::args a;
        if (!vendor || !put_name(a.name, new_name)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        remote<ls_rename_product_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_delete_product(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                  uint32_t time_stamp)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!vendor) return tlib_bad_parameter;
        ls_delete_product_op::args a;
        a.vendor = to_uuid(*vendor);
        a.product = product;
        a.time_stamp = time_stamp;
        remote<ls_delete_product_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_product_by_name(tally_server* server, const tally_uuid* vendor, const char* name,
                                   tally_product* record)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_get_product_by_name2_op::args a;
        if (!vendor || !record || !put_name(a.name, name)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_get_product_by_name2_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        *record = take_product(a.product);
        return status_ok;
    });
}

tally_status tally_copy_vendor(tally_server* server, const char* vendor_name, const char* host)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_copy_vendor_op::args a;
        if (!put_name(a.vendor_name, vendor_name) || !host || !*host || !put_text(a.host, host))
            return tlib_bad_parameter;
        remote<ls_copy_vendor_op, ls_cmds_v0>(*server, a);
        return a.status;
    });
}

tally_status tally_server_locking_id(tally_server* server, tally_locking_id* id)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!id) return tlib_bad_parameter;
        ls_get_server_locking_op::args a;
        remote<ls_get_server_locking_op, ls_cmds_v0>(*server, a);
        if (a.status != status_ok) return a.status;
        id->kind = a.id_kind;
        std::memcpy(id->bytes, a.locking, sizeof id->bytes);
        return status_ok;
    });
}

tally_status tally_check_user_file(tally_server* server, int* valid, char* message, size_t size)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!valid || (!message && size)) return tlib_bad_parameter;
        ls_parse_user_file_op::args a;
        remote<ls_parse_user_file_op, ls_cmds_v0>(*server, a);
        constexpr std::uint32_t file_valid = 255, file_invalid = 0;
        if (a.result != file_valid && a.result != file_invalid) return rpc_proto_error;
        *valid = a.result == file_valid;
        if (size) {
            const std::size_t n = std::min(a.message.size(), size - 1);
            std::memcpy(message, a.message.data(), n);
            message[n] = '\0';
        }
        return status_ok;
    });
}

// --- the log ---------------------------------------------------------------------------------

namespace {

void put_names(const log_name_filter& filter, std::uint32_t& on, ls_log_names& list,
               std::uint32_t& last)
{
    on = filter.on;
    list.names = filter.names;
    last = filter.on ? std::uint32_t(filter.names.size() - 1) : 0;
}

void put_selection(const log_selection& s, ls_Log_Rpt_op::args& a)
{
    a.all = s.all;
    a.actions = s.actions;
    a.errors = s.errors;
    a.start_stop = s.start_stop;
    a.messages = s.messages;
    a.fatal = s.fatal;
    a.changes = s.changes;
    a.from = s.from;
    a.to = s.to;
    put_names(s.vendors, a.vendor_filter, a.vendors, a.vendor_last);
    put_names(s.products, a.product_filter, a.products, a.product_last);
    put_names(s.users, a.user_filter, a.users, a.user_last);
}

}  // namespace

tally_status tally_log_report(tally_server* server, const tally_log_query* query, uint32_t* cursor,
                              tally_log_entry* entries, size_t capacity, size_t* count)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!query || !cursor || !entries || capacity < TALLY_LOG_PAGE || !count)
            return tlib_bad_parameter;
        *count = 0;
        log_selection selection;
        if (const status_t st = client_detail::log_selection_of(*query, selection); st != status_ok)
            return st;
        ls_Log_Rpt_op::args a;
        put_selection(selection, a);
        a.cursor = *cursor;
        remote<ls_Log_Rpt_op, ls_log20_v1>(*server, a);
        if (a.status != status_ok) return a.status;
        // A page that read nothing and is not at the end would be asked for again for ever.
        if (a.entries.entries.empty() && a.cursor != 0 && a.cursor == *cursor)
            return rpc_proto_error;
        for (const ls_log_entry& from : a.entries.entries) {
            if (!client_detail::log_kind_wanted(*query, from.kind)) continue;
            client_detail::take_log_entry(from.kind, from.body, entries[(*count)++]);
        }
        *cursor = a.cursor;
        return status_ok;
    });
}

tally_status tally_log_message(tally_server* server, const tally_uuid* vendor, const char* text)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_Log_Msg_op::args a;
        if (!vendor || !text || !put_text(a.message, text)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_Log_Msg_op>(*server, a);
        return a.status;
    });
}

tally_status tally_log_cleanup(tally_server* server, uint32_t cut_off)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_Cleanup_Log_op::args a;
        a.cut_off = cut_off;
        remote<ls_Cleanup_Log_op, ls_log20_v1>(*server, a);
        return a.status;
    });
}

// --- the location brokers ----------------------------------------------------------------------

tally_status tally_find_servers(const tally_uuid* vendor, tally_server_entry* servers,
                                size_t capacity, size_t* count)
{
    return guarded([&]() -> status_t {
        if ((!servers && capacity) || !count) return tlib_bad_parameter;
        *count = 0;
        status_t st;
        const std::vector<lb_entry_t> found =
            known_servers(vendor ? to_uuid(*vendor) : ls_v1_if_spec.id, capacity, st);
        if (st != status_ok) return st;
        for (const lb_entry_t& e : found) {
            tally_server_entry& to = servers[(*count)++];
            to = tally_server_entry{};
            char host[48];
            std::size_t host_length = sizeof host;
            std::uint16_t port = 0;
            socket__to_numeric_name(e.address, e.address_length, host, host_length, port, st);
            // "ip:#a.b.c.d" is the runtime's form; tally_open takes "a.b.c.d:port".
            const char* bare = std::strchr(host, '#');
            std::snprintf(to.name, sizeof to.name, "%s:%u", bare ? bare + 1 : host, port);
            std::memcpy(to.annotation, e.annotation, sizeof e.annotation);
            to.vendor = vendor ? *vendor : tally_uuid{};
        }
        return status_ok;
    });
}
