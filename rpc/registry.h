// The interface registry: the table of registered interfaces, each with its server stubs and
// its typed managers, and the table of objects and their types.  An incoming call looks its
// interface up once, when its request is handled, and carries the entry on to its execution.
#pragma once

#include <cstdint>
#include <vector>

#include "rpc/interface.h"

namespace tally {

constexpr int rpc_max_ifs = 32;
constexpr int rpc_max_objects = 64;

namespace rpc {
// Plain registration; the same interface again with the same vector only counts up.
void register_if(const rpc_if_spec_t& ifspec, const rpc_server_epv_t& sepv, status_t& status);
// Typed registration: the manager vector `mepv` serves objects of `type` (nil: objects
// without a registered type).  Vectors are held by reference: they must outlive the
// registration (they are static tables in practice).
void register_mgr(const uuid_t& type, const rpc_if_spec_t& ifspec, const rpc_server_epv_t& sepv,
                  const rpc_mgr_epv_t& mepv, status_t& status);
void register_object(const uuid_t& object, const uuid_t& type, status_t& status);
// Undoes one plain registration; the entry goes when its count reaches 0.
void unregister(const rpc_if_spec_t& ifspec, status_t& status);
// The registered interfaces in table order, at most `max` of them; `count` tells how many.
void inq_if_specs(rpc_if_spec_t specs[], std::uint32_t max, std::uint32_t& count, status_t& status);
}  // namespace rpc

// --- for the runtime -----------------------------------------------------------------------
struct rpc_if_entry_t {
    bool in_use = false;
    bool typed = false;
    rpc_if_spec_t spec;
    const rpc_server_epv_t* sepv = nullptr;
    int count = 0;  // plain registrations
    struct typed_mgr {
        uuid_t type;
        const rpc_mgr_epv_t* mepv;
    };
    std::vector<typed_mgr> mgrs;  // newest first
};

namespace rpc::detail {
// The entry a packet addresses: by its interface hint when that is valid, else by UUID and
// version.  Null when none; `index` is the entry's slot.
const rpc_if_entry_t* find_if(const rpc_pkt_hdr_t& hdr, std::uint16_t& index);
// Whether an entry found before still holds the interface the header names: registrations
// may change while a call waits (a who-are-you call-back turns the loop).
bool if_holds(const rpc_if_entry_t& entry, const rpc_pkt_hdr_t& hdr);
// The manager vector for a call on `object`: its type's, or the nil type's; null when the
// type has none.
const rpc_mgr_epv_t* choose_mgr(const rpc_if_entry_t& entry, const uuid_t& object);

// Test hook: both tables empty.
void reset_registry();
}  // namespace rpc::detail

}  // namespace tally
