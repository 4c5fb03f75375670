// The location broker interfaces: llb, the broker of one host, reached at its well-known
// port, and glb, the broker of the whole network.  Both keep location entries: who (object,
// type and interface UUIDs), what the entry says of itself (an annotation) and where (a
// socket address).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/client.h"
#include "rpc/idl.h"
#include "rpc/socket.h"

namespace tally {

// The well-known ports of llb: 135 for the Internet family, 12 for family 13.
constexpr std::uint16_t llb_ip_port = 135;
constexpr std::uint16_t llb_zox_port = 12;

namespace detail {
constexpr rpc_if_spec_t llb_spec()
{
    rpc_if_spec_t spec{
        4, {}, 3, {0x333b33c3, 0x0000, 0, 0x0d, {0x00, 0x00, 0x87, 0x84, 0x00, 0x00, 0x00}}};
    spec.port[socket_family_ip] = llb_ip_port;
    spec.port[socket_family_zox] = llb_zox_port;
    return spec;
}
}  // namespace detail

inline constexpr rpc_if_spec_t glb_v4_if_spec{
    4, {}, 4, {0x333b2e69, 0x0000, 0, 0x0d, {0x00, 0x00, 0x87, 0x84, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t llb_v4_if_spec = detail::llb_spec();

// The object id of the network's broker unless told another.
inline constexpr uuid_t glb_default_object{
    0x333b91c5, 0x0000, 0, 0x0d, {0x00, 0x00, 0x87, 0x84, 0x00, 0x00, 0x00}};

// Bytes of an entry's annotation: a text of 64 characters or more fills it without terminator.
constexpr std::size_t lb_annotation_size = 64;
// Entry flag: registered with the host's broker only.
constexpr std::uint32_t lb_local_only = 0x1;
// The most entries one glb lookup returns (a host's broker: 6 per call by its clients).
constexpr std::size_t lb_lookup_max = 400;

// A location entry (136 bytes), the same fields in memory and on the wire.
struct lb_entry {
    uuid_t object, type, interface;
    std::uint32_t flags = 0;
    char annotation[lb_annotation_size] = {};
    std::uint32_t address_length = 0;  // meaningful bytes of the address
    socket_addr_t address;

    friend bool operator==(const lb_entry&, const lb_entry&) = default;
};

template <>
struct rpc_wire<socket_addr_t>
    : rpc_record<rpc_field<&socket_addr_t::family>, rpc_field<&socket_addr_t::data>> {
};

template <>
struct rpc_wire<lb_entry>
    : rpc_record<rpc_field<&lb_entry::object>, rpc_field<&lb_entry::type>,
                 rpc_field<&lb_entry::interface>, rpc_field<&lb_entry::flags>,
                 rpc_field<&lb_entry::annotation>, rpc_field<&lb_entry::address_length>,
                 rpc_field<&lb_entry::address>> {
};

using lb_entry_array = rpc_varying<lb_entry, lb_lookup_max>;

// Adds the entry to the broker's table, or takes it out.
template <std::uint16_t Opnum>
struct lb_change_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        lb_entry entry;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::entry>, rpc_out_status<&args::status>>;
};
using lb_insert_op = lb_change_form<0>;
using lb_delete_op = lb_change_form<1>;

// Up to `max` entries that match object, type and interface (a nil UUID matches any), from
// the search that `lookup_handle` continues (0: a new one); it comes back 0 when nothing
// follows.
struct lb_lookup_op {
    static constexpr std::uint16_t opnum = 2;
    static constexpr unsigned options = rpc_call_idempotent;
    struct args {
        uuid_t object, type, interface;
        std::uint32_t lookup_handle = 0;
        std::uint32_t max = 0;
        lb_entry_array entries;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::object>, rpc_in<&args::type>, rpc_in<&args::interface>,
                            rpc_in_out<&args::lookup_handle>, rpc_in<&args::max>,
                            rpc_out<&args::entries>, rpc_out_status<&args::status>>;
};

// Sent as a broadcast: the network's broker that answers is the one found.
struct glb_find_server_op {
    static constexpr std::uint16_t opnum = 3;
    static constexpr unsigned options = rpc_call_broadcast;
    struct args {};
    using items = rpc_items<>;
};

using glb_v4 =
    rpc_interface<glb_v4_if_spec, lb_insert_op, lb_delete_op, lb_lookup_op, glb_find_server_op>;
using llb_v4 = rpc_interface<llb_v4_if_spec, lb_insert_op, lb_delete_op, lb_lookup_op>;

}  // namespace tally
