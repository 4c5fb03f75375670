// The client library: the C interface of tally.h on the client stubs of the ls interface,
// and of ls_cmds for administration, in files by concern.  This header, internal and not
// installed, holds what they share: a binding (tally_server), the library's boundary, the
// texts of calls, and the remote call that follows a server or moves to the next.
//
// Every entry point takes the one library mutex (the runtime beneath keeps process-wide
// state and serves one call at a time), checks its arguments before anything goes on the
// wire, and runs its work under a cleanup handler of its own: a fault the runtime raises
// ends the call with its status and never reaches the application, nor does an allocation
// failure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/faults.h"
#include "base/uuid.h"
#include "client/log_entries.h"
#include "client/server_name.h"
#include "client/tally.h"
#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"
#include "lb/broker_client.h"
#include "rpc/client.h"
#include "rpc/handle.h"

// A request granted through a binding, kept so that the same can be asked for again when the
// grant is lost with its server.  The request's texts are kept here and lent to it.
struct saved_request {
    std::uint64_t id = 0;
    std::uint32_t binding = 0;  // the binding it was granted under (tally_server::bindings)
    tally_request fields{};     // without its texts
    std::string version, user, host, display, text;
};

struct tally_server {
    tally::handle_t handle = nullptr;
    tally::client_detail::endpoint at;  // where calls go now
    std::string name;                   // the host's name as given, for messages ("" when found)
    // Found through the port file: the server of this host may have moved to another port
    // since (it takes a new one at each start), and the file says where it is now.
    bool port_from_file = false;
    // Where else a call may go when the server stops answering or does not hold the vendor:
    // the servers the application named, in turn, or with none named this host's server and
    // those the brokers know.
    std::vector<tally::client_detail::server_name> named;
    bool through_brokers = false;
    // Counts the times the handle was pointed at a server, or at a server's next run: a grant
    // made under an earlier count was made by another server, or by this one before it
    // restarted.
    std::uint32_t bindings = 0;
    std::uint32_t timeout_ms = tally::client_detail::default_timeout_ms;
    std::deque<saved_request> granted;
    // The dates of the versions looked at lately (key: vendor, product, version, type), so that
    // a grant's check of its dates, and a caller that shows them, ask for the vendor's records
    // at most once a minute per version and binding, not at every grant.
    struct known_dates {
        std::uint32_t start = 0, expiry = 0, bindings = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<std::string, known_dates> dates;
};

namespace tally::client_detail {

extern std::mutex library_mutex;

// The caller's fields hold what the wire carries.
static_assert(TALLY_ANNOTATION_MAX == ls_annotation_size);
static_assert(TALLY_GRANT_MOVED == tlib_grant_moved);
static_assert(TALLY_LICENSE_NOT_STARTED == tlib_license_not_started);
static_assert(TALLY_LICENSE_EXPIRED == tlib_license_expired);
static_assert(TALLY_USER_FILE_MESSAGE_MAX == ls_parse_message_chars);
static_assert(TALLY_LOG_TEXT_MAX == ls_message_chars && TALLY_LOG_TEXT_MAX == ls_log_text_chars);

// Runs body under the library's boundary: the mutex held, a fault's status returned.
template <class Body>
tally_status guarded(Body&& body)
{
    try {
        const std::lock_guard<std::mutex> lock(library_mutex);
        status_t result = status_ok;
        const status_t fault = pfm::catch_all([&] { result = body(); });
        return fault != status_ok ? fault : result;
    } catch (const std::bad_alloc&) {
        return rpc_cant_malloc;
    } catch (const std::system_error&) {  // the mutex
        return ls_fatal_error;
    }
}

// --- ids and texts ---------------------------------------------------------------------------

inline uuid_t to_uuid(const tally_uuid& id) { return uuid::from_bytes(id.bytes); }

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

// The license servers the network's broker knows (or with `at`, the broker of that host).
std::vector<lb_entry_t> known_servers(const uuid_t& type, std::size_t max, status_t& status,
                                      const server_address* at = nullptr);

// --- binding ---------------------------------------------------------------------------------

// A server a call may go to, and how it was found.
struct candidate {
    endpoint at;
    std::string name;
    bool from_port_file = false;
};

// The servers a binding may use, in the order they are tried.
std::vector<candidate> candidates(const tally_server& s, const uuid_t& type, std::size_t enough,
                                  bool ask_brokers, status_t& status);
status_t bind_to(tally_server& s);
status_t move_to(tally_server& s, const candidate& c);
void follow_port_file(tally_server& s);

// A record of a reply as the caller sees it.
tally_product take_product(const ls_prod_record& from);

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
        return uuid::nil;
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
        const status_t fault =
            pfm::catch_faults([&] { Interface::template call<Op>(s.handle, a); });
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
                pfm::signal(rpc_comm_failure);
            }
        }
        if (fault != status_ok) pfm::signal(fault);
        return;
    }
}

}  // namespace tally::client_detail
