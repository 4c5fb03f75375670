// What the runtime and the stubs share: interface specifications, binding handles and the
// entry-point vectors through which a server stub reaches its manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/uuid.h"
#include "rpc/fragments.h"
#include "rpc/packet.h"
#include "rpc/socket.h"
#include "rpc/transmit.h"

namespace tally {

class rpc_reader;
class rpc_writer;

// An interface as the stubs declare it: one constant record per interface.
constexpr std::size_t rpc_max_wk_ports = 32;  // one per address family
struct rpc_if_spec_t {
    std::uint32_t vers = 0;
    std::uint16_t port[rpc_max_wk_ports] = {};  // well-known port per family, 0 = none
    std::uint16_t opcnt = 0;
    uuid_t id;
};

// --- binding handles -----------------------------------------------------------------------
constexpr std::uint32_t rpc_handle_magic = 0x0EFFACED;         // a client's handle
constexpr std::uint32_t rpc_server_handle_magic = 0x000C0C0A;  // a call being served
constexpr std::uint32_t rpc_freed_handle_magic = 0xFFFFFFFF;

// Handle flags.
constexpr std::uint16_t rpc_h_bound = 0x01;     // holds a server address
constexpr std::uint16_t rpc_h_has_port = 0x02;  // ... with the server's own port
constexpr std::uint16_t rpc_h_has_family = 0x04;
constexpr std::uint16_t rpc_h_short_timeout = 0x08;

struct rpc_handle_t {
    std::uint32_t magic = rpc_handle_magic;
    // Header template: version 4, no hints, the object; it also keeps the server boot time,
    // the interface last called and the activity of the process.
    rpc_pkt_hdr_t hdr;
    std::uint32_t family = 0;
    socket_addr_t server_addr;
    std::uint32_t server_len = 0;
    std::uint16_t flags = 0;
    std::uint16_t refcnt = 1;
    void* auth = nullptr;            // authentication context (none registered here)
    rpc_encr_ctx_t* encr = nullptr;  // packet encryption context
    std::uint16_t blast_size = rpc_initial_blast;
    // Server-side handles: the sequence number of the last call-back to the caller, counted
    // up from the call's own.
    std::uint32_t proxy_seq = 0;
    // The longest a call through the handle may take, in milliseconds (0: only the protocol's
    // own attempts and pings bound it).
    std::uint32_t call_limit_ms = 0;
};
using handle_t = rpc_handle_t*;

// --- entry-point vectors -------------------------------------------------------------------
// A manager as the runtime holds it: a thunk that calls the real manager with the handle and
// the unmarshalled argument record of its operation (see rpc/idl.h, which builds both sides
// from one declaration, so the record type always matches).
using rpc_mgr_thunk_t = void (*)(handle_t h, void* args);

// Manager entry-point vector: one entry per operation number, null where no manager exists.
struct rpc_mgr_epv_t {
    std::vector<rpc_mgr_thunk_t> entries;
};

// A server stub: reads the request body, calls the manager of the operation from `mepv`,
// writes the reply body.  Faults raised on the way become the call's "fault" reply.
using rpc_server_stub_t = void (*)(handle_t h, rpc_reader& in, rpc_writer& out,
                                   const rpc_mgr_epv_t& mepv);

// Server entry-point vector: the stubs of an interface by operation number; null where the
// operation is not declared yet.
struct rpc_server_epv_t {
    std::vector<rpc_server_stub_t> stubs;
};

}  // namespace tally
