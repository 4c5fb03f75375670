/*
 * Manages binding handles for both sides of the runtime. Client handles are allocated with an
 * object and a family, then bound to a server address, and the bound port, boot time and hints can
 * later be cleared. Every client operation first checks the handle's magic and reports
 * rpc_invalid_handle otherwise. It accepts a server-side handle too, which allows call-backs.
 * Operations on the call being served accept only the server magic. Through them a manager gets
 * the caller's address, binds a client handle back to the caller, and advances the call's proxy
 * sequence.
 */
#include "rpc/handle.h"

#include <netinet/in.h>

#include <algorithm>

#include "base/host.h"
#include "rpc/transmit.h"

namespace tally {

namespace {

// Every call may be made through a handle of the call being served (a call-back).
bool valid_client_handle(handle_t h, status_t& status)
{
    status = status_ok;
    // The magic also separates a live handle from one that free_handle has already marked freed.
    if (h && (h->magic == rpc_handle_magic || h->magic == rpc_server_handle_magic)) return true;
    status = rpc_invalid_handle;
    return false;
}

bool served_call(handle_t h, status_t& status)
{
    status = status_ok;
    if (h && h->magic == rpc_server_handle_magic) return true;
    status = rpc_invalid_handle;
    return false;
}

}  // namespace

handle_t rpc::alloc_handle(const uuid_t& object, std::uint32_t family, status_t& status)
{
    status = status_ok;
    // A family the socket layer rejects returns null with that status, and nothing is allocated.
    if (!socket::valid_family(family, status)) return nullptr;
    auto* h = new rpc_handle_t;
    h->hdr.object = object;
    h->family = family;
    h->flags = rpc_h_has_family;
    return h;
}

handle_t rpc::bind(const uuid_t& object, const socket_addr_t& addr, std::uint32_t addr_len,
                   status_t& status)
{
    handle_t h = rpc::alloc_handle(object, addr.family, status);
    if (!h) return nullptr;
    rpc::set_binding(h, addr, addr_len, status);
    // A binding that fails frees the new handle, so bind returns either a bound handle or null,
    // never a half-bound one.
    if (status != status_ok) {
        status_t ignored;
        rpc::free_handle(h, ignored);
        return nullptr;
    }
    return h;
}

void rpc::set_binding(handle_t h, const socket_addr_t& addr, std::uint32_t addr_len,
                      status_t& status)
{
    if (!valid_client_handle(h, status)) return;
    // The old binding goes first. A new address whose family is rejected therefore leaves the
    // handle unbound rather than still bound to the old server.
    rpc::clear_binding(h, status);
    if (!socket::valid_family(addr.family, status)) return;
    h->server_addr = addr;
    h->server_len = addr_len;
    // A server of this host is reached through loopback: the address it registered is the
    // one other hosts use, and a call to it from here never needs to leave the host.
    status_t st;
    // Only an IP address of full size that is not already loopback and belongs to this host is
    // rewritten. The port is kept, and the caller's address is replaced.
    if (addr.family == socket_family_ip && addr_len >= socket_addr_size &&
        !is_loopback_ip(socket_inet_ip(addr)) && socket_inet_is_own(socket_inet_ip(addr)))
        h->server_addr = socket_inet_addr(INADDR_LOOPBACK, socket::inq_port(addr, addr_len, st));
    h->family = addr.family;
    h->flags |= rpc_h_bound | rpc_h_has_family;
    // A port of 0 leaves rpc_h_has_port clear, so a call still has to find the server's port.
    if (socket::inq_port(addr, addr_len, st) != 0) h->flags |= rpc_h_has_port;
}

void rpc::clear_server_binding(handle_t h, status_t& status)
{
    if (!valid_client_handle(h, status)) return;
    status_t st;
    // The port inside the stored address is zeroed as well as the flag. A later rpc::inq_binding
    // then shows the address with no port.
    if (h->flags & rpc_h_bound) socket::set_port(h->server_addr, h->server_len, 0, st);
    h->flags &= std::uint16_t(~rpc_h_has_port);
    h->hdr.server_boot = 0;
    h->hdr.ihint = h->hdr.ahint = rpc_no_hint;
}

void rpc::clear_binding(handle_t h, status_t& status)
{
    rpc::clear_server_binding(h, status);
    // An invalid handle leaves the bound flag untouched, since status carries rpc_invalid_handle
    // from the step above.
    if (status == status_ok) h->flags &= std::uint16_t(~rpc_h_bound);
}

void rpc::inq_binding(handle_t h, socket_addr_t& addr, std::uint32_t& addr_len, status_t& status)
{
    if (!valid_client_handle(h, status)) return;
    if (!(h->flags & rpc_h_bound)) {
        status = rpc_unbound_handle;
        return;
    }
    addr = h->server_addr;
    addr_len = h->server_len;
}

bool rpc::set_short_timeout(handle_t h, bool on, status_t& status)
{
    if (!valid_client_handle(h, status)) return false;
    const bool was = h->flags & rpc_h_short_timeout;
    if (on)
        h->flags |= rpc_h_short_timeout;
    else
        h->flags &= std::uint16_t(~rpc_h_short_timeout);
    return was;
}

std::uint32_t rpc::set_call_limit(handle_t h, std::uint32_t ms, status_t& status)
{
    if (!valid_client_handle(h, status)) return 0;
    const std::uint32_t was = h->call_limit_ms;
    h->call_limit_ms = ms;
    return was;
}

void rpc::free_handle(handle_t h, status_t& status)
{
    // A call being served owns its handle.
    if (!valid_client_handle(h, status) || h->magic == rpc_server_handle_magic) return;
    // A handle shared by several holders is deleted only when the last of them frees it.
    if (--h->refcnt > 0) return;
    if (h->encr) {
        const rpc_encr_ops_t* ops = rpc::encrtype_ops(h->encr->type);
        if (ops && ops->release) ops->release(*h->encr);
    }
    // The freed magic makes valid_client_handle reject the pointer if anything still holds it.
    h->magic = rpc_freed_handle_magic;
    delete h;
}

// --- the call being served -----------------------------------------------------------------

void rpc::get_callers_addr(handle_t h, socket_addr_t& addr, std::uint32_t& addr_len,
                           status_t& status)
{
    if (!served_call(h, status)) return;
    // On a server-side handle, server_addr holds the caller's address.
    addr = h->server_addr;
    addr_len = h->server_len;
}

handle_t rpc::server_to_client_handle(handle_t h, uuid_t& actuid, std::uint32_t& seq,
                                      status_t& status)
{
    if (!served_call(h, status)) return nullptr;
    // The new client handle is bound to the caller's address for the same object. rpc::bind's
    // loopback rule applies to it as well.
    handle_t ch = rpc::bind(h->hdr.object, h->server_addr, h->server_len, status);
    if (!ch) return nullptr;
    actuid = h->hdr.actuid;
    // Each call-back gets the next number, 1 above the last one handed out or raised by
    // rpc::set_proxy_seq.
    seq = ++h->proxy_seq;
    return ch;
}

void rpc::set_proxy_seq(handle_t h, std::uint32_t seq)
{
    status_t st;
    // Taking the maximum keeps the sequence from moving backwards. A handle that is not a served
    // call is ignored silently, with its status discarded.
    if (served_call(h, st)) h->proxy_seq = std::max(h->proxy_seq, seq);
}

}  // namespace tally
