/*
 * Serves the llb and glb insert, delete and lookup calls over the one process-wide broker table.
 * Each is a template on its role, so both interfaces share one body. Insert and delete first ask
 * caller_may_change, which turns the caller's address into a verdict through change_verdict. They
 * then run the change through change_and_save, which keeps the table and its file in step. Lookup
 * only reads and caps the count. register_broker_interfaces builds both manager vectors and
 * registers llb before glb.
 */
#include "broker/managers.h"

#include <algorithm>
#include <string>

#include "base/host.h"
#include "broker/console.h"
#include "broker/store.h"
#include "rpc/handle.h"
#include "rpc/server.h"

namespace tally {

namespace {

std::string address_text(const socket_addr_t& addr, std::uint32_t length)
{
    char name[128];
    std::size_t size = sizeof name;
    std::uint16_t port = 0;
    status_t st;
    // The length is clamped to socket_addr_size; size goes in as the buffer size and comes back as
    // the text length, giving text such as "name[4000]".
    socket::to_numeric_name(addr, std::min(length, socket_addr_size), name, size, port, st);
    if (st != status_ok) return "(unknown address)";
    return std::string(name, size) + "[" + std::to_string(port) + "]";
}

bool same_netaddr(const socket_addr_t& addr, std::uint32_t length, const socket_netaddr_t& net,
                  std::uint32_t net_length)
{
    socket_netaddr_t mine;
    std::uint32_t mine_length = 0;
    status_t st;
    socket::inq_netaddr(addr, length, mine, mine_length, st);
    // Equal only when the query succeeded and both network addresses have the same length and
    // bytes.
    return st == status_ok && mine_length == net_length &&
           std::equal(mine.bytes, mine.bytes + mine_length, net.bytes);
}

// Runs a change of the table and keeps it only when the file took it: the file and the
// table never disagree after a call.
template <class Change>
status_t change_and_save(Change change)
{
    // A full copy of the table per change, so that a failed save can put the table back exactly.
    broker_table before = broker_entries();
    const status_t st = change(broker_entries());
    // A refused change returns its own status and nothing is written.
    if (st != status_ok) return st;
    if (save_table(broker_entries(), broker_table_path())) return status_ok;
    broker_entries() = std::move(before);
    return lb_update_failed;
}

// The safety rule of insert and delete: status_ok, or the refusal's status with a console
// line.
status_t caller_may_change(handle_t h, const lb_entry& entry, const char* what)
{
    socket_addr_t caller;
    std::uint32_t caller_length = 0;
    status_t st;
    rpc::get_callers_addr(h, caller, caller_length, st);
    // When the caller's address cannot be had, the change is refused as lb_update_failed.
    const status_t verdict = st == status_ok ? change_verdict(entry, caller, caller_length,
                                                              is_own_host(caller, caller_length))
                                             : lb_update_failed;
    if (verdict == status_ok) return verdict;
    // Only lb_bad_entry gets the loopback wording; every other refusal is worded as a foreign
    // host.
    broker_error(std::string("Refused ") + what + " from " + address_text(caller, caller_length) +
                 " of an entry at " + address_text(entry.address, entry.address_length) +
                 (verdict == lb_bad_entry ? ", a loopback address no other host can reach"
                                          : ", which is not the caller's host"));
    return verdict;
}

template <broker_roles Role>
void lb_insert(handle_t h, lb_insert_op::args& a)
{
    a.status = caller_may_change(h, a.entry, "insert");
    if (a.status != status_ok) return;
    a.status = change_and_save([&](broker_table& t) { return t.insert(a.entry, Role); });
    if (a.status == status_ok)
        broker_trace("inserted an entry at " +
                     address_text(a.entry.address, a.entry.address_length));
}

template <broker_roles Role>
void lb_delete(handle_t h, lb_delete_op::args& a)
{
    a.status = caller_may_change(h, a.entry, "delete");
    if (a.status != status_ok) return;
    a.status = change_and_save([&](broker_table& t) { return t.remove(a.entry, Role); });
    if (a.status == status_ok)
        broker_trace("deleted an entry at " +
                     address_text(a.entry.address, a.entry.address_length));
}

template <broker_roles Role>
void lb_lookup(handle_t, lb_lookup_op::args& a)
{
    // A caller asking for more than lb_lookup_max gets at most lb_lookup_max. entries.max reports
    // the cap actually used, and the returned lookup handle lets the caller continue where this
    // batch stopped.
    const std::uint32_t max = std::min<std::uint32_t>(a.max, lb_lookup_max);
    lb_lookup_result r = broker_entries().lookup(Role, a.object, a.type, a.interface,
                                                 a.lookup_handle, max, a.status);
    a.entries.max = std::uint16_t(max);
    a.entries.elems = std::move(r.entries);
    a.lookup_handle = r.next_handle;
}

// The answer itself is what the caller looks for: the broker that answers is found.
void glb_find_server(handle_t, glb_find_server_op::args&) {}

}  // namespace

broker_table& broker_entries()
{
    // Built on first use and shared by every manager, the forwarder and the probe.
    static broker_table table;
    return table;
}

bool is_own_host(const socket_addr_t& addr, std::uint32_t length)
{
    // An address counts only when it is of the Internet family and at least socket_addr_size long.
    return addr.family == socket_family_ip && length >= socket_addr_size &&
           socket_inet_is_own(socket_inet_ip(addr));
}

status_t change_verdict(const lb_entry& entry, const socket_addr_t& caller,
                        std::uint32_t caller_length, bool caller_is_own_host)
{
    // The checks run in order: a local caller may change anything, then the families must match,
    // then a loopback entry is refused, and only then are the network addresses compared.
    if (caller_is_own_host) return status_ok;
    if (entry.address.family != caller.family) return lb_update_failed;
    if (entry.address.family == socket_family_ip && entry.address_length >= socket_addr_size &&
        is_loopback_ip(socket_inet_ip(entry.address)))
        return lb_bad_entry;
    socket_netaddr_t net;
    std::uint32_t net_length = 0;
    status_t st;
    socket::inq_netaddr(caller, caller_length, net, net_length, st);
    // For example, a caller at host A and an entry at host B give different network addresses and
    // lb_update_failed; the entry's port plays no part.
    return st == status_ok &&
                   same_netaddr(entry.address, std::min(entry.address_length, socket_addr_size),
                                net, net_length)
               ? status_ok
               : lb_update_failed;
}

bool register_broker_interfaces()
{
    // Built once; llb serves insert, delete and lookup, and glb serves those three plus
    // find_server.
    static const rpc_mgr_epv_t& llb =
        llb_v4::managers<rpc_mgr<lb_insert_op, &lb_insert<role_llb>>,
                         rpc_mgr<lb_delete_op, &lb_delete<role_llb>>,
                         rpc_mgr<lb_lookup_op, &lb_lookup<role_llb>>>();
    static const rpc_mgr_epv_t& glb =
        glb_v4::managers<rpc_mgr<lb_insert_op, &lb_insert<role_glb>>,
                         rpc_mgr<lb_delete_op, &lb_delete<role_glb>>,
                         rpc_mgr<lb_lookup_op, &lb_lookup<role_glb>>,
                         rpc_mgr<glb_find_server_op, &glb_find_server>>();
    status_t st;
    rpc::register_mgr(uuid::nil, llb_v4::spec, llb_v4::server_epv(), llb, st);
    // glb is registered only when llb was, so a failure leaves st holding the first error.
    if (st == status_ok) rpc::register_mgr(uuid::nil, glb_v4::spec, glb_v4::server_epv(), glb, st);
    if (st != status_ok) broker_error("Unable to register the broker interfaces", st);
    return st == status_ok;
}

}  // namespace tally
