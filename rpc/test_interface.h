// A small interface for the runtime's tests and benchmark, declared like every real one:
// an operation that returns a body of a requested size and counts its executions per call
// id, once as an ordinary and once as an idempotent call, and one without a manager.
#pragma once

#include <cstdint>
#include <map>

#include "rpc/conversation.h"
#include "rpc/idl.h"
#include "rpc/registry.h"

namespace tally::testing_if {

inline constexpr rpc_if_spec_t echo_if_spec{
    2, {}, 4, {0x5e1f0001, 0x0002, 0, 0x0d, {0x00, 0x00, 0x11, 0x22, 0x00, 0x00, 0x00}}};

constexpr std::size_t max_blob = 0xFFFF;

struct echo_args {
    std::uint32_t id = 0;
    std::uint32_t reply_len = 0;
    rpc_varying<std::uint8_t, max_blob> in;
    rpc_varying<std::uint8_t, max_blob> out;
    status_t status = 0;
};
using echo_items =
    rpc_items<rpc_in<&echo_args::id>, rpc_in<&echo_args::reply_len>, rpc_in<&echo_args::in>,
              rpc_out<&echo_args::out>, rpc_out_status<&echo_args::status>>;

struct echo_op {
    static constexpr std::uint16_t opnum = 0;
    static constexpr unsigned options = 0;
    using args = echo_args;
    using items = echo_items;
};
struct echo_idem_op {
    static constexpr std::uint16_t opnum = 1;
    static constexpr unsigned options = rpc_call_idempotent;
    using args = echo_args;
    using items = echo_items;
};
// Declared, but no manager serves it.
struct unserved_op {
    static constexpr std::uint16_t opnum = 2;
    static constexpr unsigned options = rpc_call_idempotent;
    struct args {
        status_t status = 0;
    };
    using items = rpc_items<rpc_out_status<&args::status>>;
};

using echo_if = rpc_interface<echo_if_spec, echo_op, echo_idem_op, unserved_op>;

// Executions per call id, and what runs inside the manager (tests set it) with the handle of
// the call being served.
inline std::map<std::uint32_t, int> executions;
inline void (*inside_manager)(handle_t h) = nullptr;

// The body of the result: reply_len bytes, byte i being (id + i) mod 251.
inline void echo(handle_t h, echo_args& a)
{
    ++executions[a.id];
    if (inside_manager) inside_manager(h);
    a.out.max = max_blob;
    if (a.reply_len > max_blob) {  // more than the result can hold
        a.status = kva_invalid_bound;
        return;
    }
    a.out.elems.resize(a.reply_len);
    for (std::uint32_t i = 0; i < a.reply_len; ++i) a.out.elems[i] = std::uint8_t((a.id + i) % 251);
    a.status = a.in.elems.size() == a.in.max ? status_ok : rpc_bad_pkt;  // the whole body arrived
}

inline const rpc_mgr_epv_t& echo_managers()
{
    return echo_if::managers<rpc_mgr<echo_op, &echo>, rpc_mgr<echo_idem_op, &echo>>();
}

inline void register_echo(status_t& status)
{
    rpc::register_mgr(uuid::nil, echo_if::spec, echo_if::server_epv(), echo_managers(), status);
}

// A call of `op` from `h` with an in body of in_len bytes; the reply checked.
template <class Op>
status_t call_echo(handle_t h, std::uint32_t id, std::size_t in_len, std::uint32_t reply_len)
{
    typename Op::args a;
    a.id = id;
    a.reply_len = reply_len;
    a.in.max = std::uint16_t(in_len);
    a.in.elems.assign(in_len, 0x5A);
    echo_if::call<Op>(h, a);
    if (a.status != status_ok) return a.status;
    if (a.out.elems.size() != reply_len) return rpc_bad_pkt;
    for (std::uint32_t i = 0; i < reply_len; ++i)
        if (a.out.elems[i] != std::uint8_t((id + i) % 251)) return rpc_bad_pkt;
    return status_ok;
}

// The answer a calling client gives to the server's who-are-you call-back: its current
// sequence, or a status saying why it has none.  Its header carries the client's own boot
// time, which the server must not take for its own.
inline rpc_pkt_t who_are_you_answer(const rpc_pkt_t& callback, std::uint32_t seq, status_t status)
{
    conv_who_are_you_op::args a;
    a.seq = seq;
    a.status = status;
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    rpc_marshal_reply<conv_who_are_you_op>(w, a);
    w.finish();
    const std::uint16_t len = pkt.hdr.len;
    pkt.hdr = callback.hdr;
    pkt.hdr.ptype = rpc_response;
    pkt.hdr.len = len;
    pkt.hdr.server_boot = 4242;
    return pkt;
}

}  // namespace tally::testing_if
