// Declaring an interface once: the wire forms of argument types, and the ordered item list
// of an operation from which both its server stub and its client stub are derived.
//
// An operation is a struct with its number, its call options, a record `args` holding every
// argument, and `items`: the arguments in their order on the wire, each marked in, out or
// in_out.  Request bodies carry the in and in_out items in that order, replies the in_out
// and out items.  For example (one operation of a license interface):
//
//     struct ls_Release_op {
//         static constexpr std::uint16_t opnum = 9;
//         static constexpr unsigned options = 0;        // or rpc_call_idempotent, ...
//         struct args {
//             uuid_t vendor;
//             std::uint32_t product;
//             char version[12];
//             double client_time;
//             std::uint64_t trans_id;
//             status_t status;
//         };
//         using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>,
//                                 rpc_in<&args::version>, rpc_in_out<&args::client_time>,
//                                 rpc_in<&args::trans_id>, rpc_out<&args::status>>;
//     };
//
// The form of an item comes from its member's type (rpc_wire<T>): integers, float, double,
// bool (one byte, 0 or 255), char and char[N] (characters, converted), uint8_t[N] (a
// byte block), rpc_varying<T, Cap> (a varying array), and any record given a wire form with
// rpc_record.  A char[N] member that travels as a string is marked rpc_as_string:
// rpc_in<&args::user_name, rpc_as_string> (at most N - 1 characters).
//
// The manager of an operation takes the handle of the call and the operation's record, whose
// in and in_out members the stub has read; it fills the out and in_out members:
//
//     void ls_Release(handle_t h, ls_Release_op::args& a);
//
// A server stub is then
//     typename Op::args a{};
//     rpc_reader in(request);    rpc_unmarshal_request<Op>(in, a);
//     manager(handle, a);
//     rpc_writer out(reply);     rpc_marshal_reply<Op>(out, a);  out.finish();
// and a client stub marshals the request, sends it, and unmarshals the reply the same way.
// rpc_interface (at the end) derives both from the operations of an interface:
//
//     inline constexpr rpc_if_spec_t ls_v1_if_spec{1, {}, 18, {0x3bd624ea, 0x7000, 0, 0x0d,
//                                                         {0, 0, 0x80, 0x9c, 0, 0, 0}}};
//     using ls_v1 = rpc_interface<ls_v1_if_spec, ls_Release_op, ...>;
//
//     ls_v1::server_epv()                       the server stubs, by operation number
//     ls_v1::managers<rpc_mgr<ls_Release_op, &ls_Release>, ...>()
//                                               a manager vector for rpc::register_mgr
//     ls_v1::call<ls_Release_op>(handle, args)  the client stub
//
// An operation whose status result is marked rpc_out_status gets the status of a failed
// call there (except a termination fault, which passes on); without one, the fault passes
// on to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/faults.h"
#include "base/uuid.h"
#include "rpc/client.h"
#include "rpc/interface.h"
#include "rpc/marshal.h"

namespace tally {

// The wire form of a type: static put(rpc_writer&, const T&) and get(rpc_reader&, T&).
template <class T>
struct rpc_wire;

template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)struct rpc_wire<T> {
    static void put(rpc_writer& w, T v)
    {
        using U = std::make_unsigned_t<T>;
        if constexpr (sizeof(T) == 1)
            w.put_u8(U(v));
        else if constexpr (sizeof(T) == 2)
            w.put_u16(U(v));
        else if constexpr (sizeof(T) == 4)
            w.put_u32(U(v));
        else
            w.put_u64(U(v));
    }
    static void get(rpc_reader& r, T& v)
    {
        if constexpr (sizeof(T) == 1)
            v = T(r.get_u8());
        else if constexpr (sizeof(T) == 2)
            v = T(r.get_u16());
        else if constexpr (sizeof(T) == 4)
            v = T(r.get_u32());
        else
            v = T(r.get_u64());
    }
};

template <>
struct rpc_wire<bool> {
    static void put(rpc_writer& w, bool v) { w.put_u8(v ? 0xFF : 0); }
    static void get(rpc_reader& r, bool& v) { v = r.get_u8() != 0; }
};

// One character, converted like those of a character array.
template <>
struct rpc_wire<char> {
    static void put(rpc_writer& w, char v) { w.put_chars(&v, 1); }
    static void get(rpc_reader& r, char& v) { r.get_chars(&v, 1); }
};

template <>
struct rpc_wire<float> {
    static void put(rpc_writer& w, float v) { w.put_float(v); }
    static void get(rpc_reader& r, float& v) { v = r.get_float(); }
};

template <>
struct rpc_wire<double> {
    static void put(rpc_writer& w, double v) { w.put_double(v); }
    static void get(rpc_reader& r, double& v) { v = r.get_double(); }
};

template <>
struct rpc_wire<uuid_t> {
    static void put(rpc_writer& w, const uuid_t& v) { w.put_uuid(v); }
    static void get(rpc_reader& r, uuid_t& v) { v = r.get_uuid(); }
};

// char[N]: a character array, N bytes as they stand (NUL-padded), converted one by one.
template <std::size_t N>
struct rpc_wire<char[N]> {
    static void put(rpc_writer& w, const char (&v)[N]) { w.put_chars(v, N); }
    static void get(rpc_reader& r, char (&v)[N]) { r.get_chars(v, N); }
};

// uint8_t[N]: a block of bytes, copied.
template <std::size_t N>
struct rpc_wire<std::uint8_t[N]> {
    static void put(rpc_writer& w, const std::uint8_t (&v)[N]) { w.put_bytes(v, N); }
    static void get(rpc_reader& r, std::uint8_t (&v)[N]) { r.get_bytes(v, N); }
};

// A varying array: the declared maximum and the elements present.  Cap bounds what a
// receiver accepts; elements beyond it raise kva_invalid_bound.
template <class T, std::size_t Cap>
struct rpc_varying {
    static_assert(Cap <= 0xFFFF);
    std::uint16_t max = 0;
    std::vector<T> elems;
};

template <class T, std::size_t Cap>
struct rpc_wire<rpc_varying<T, Cap>> {
    // Bytes travel as a block.
    static constexpr bool bytes = std::is_same_v<T, std::uint8_t>;
    static void put(rpc_writer& w, const rpc_varying<T, Cap>& v)
    {
        if (v.elems.size() > 0xFFFF) pfm::signal(kva_invalid_bound);
        w.put_varying_header(v.max, std::uint16_t(v.elems.size()));
        if constexpr (bytes)
            w.put_bytes(v.elems.data(), v.elems.size());
        else
            for (const T& e : v.elems) rpc_wire<T>::put(w, e);
    }
    static void get(rpc_reader& r, rpc_varying<T, Cap>& v)
    {
        const std::uint16_t count = r.get_varying_header(v.max, Cap);
        v.elems.resize(count);
        if constexpr (bytes)
            r.get_bytes(v.elems.data(), count);
        else
            for (T& e : v.elems) rpc_wire<T>::get(r, e);
    }
};

// The form marker of a char[N] member that travels as a string.
struct rpc_as_string {
    template <std::size_t N>
    static void put(rpc_writer& w, const char (&v)[N])
    {
        w.put_string(std::string_view(v, strnlen(v, N)), N - 1);
    }
    template <std::size_t N>
    static void get(rpc_reader& r, char (&v)[N])
    {
        r.get_string(v, N);
    }
};

// --- items ---------------------------------------------------------------------------------

enum class rpc_dir { in, out, in_out };

template <class M>
struct rpc_member_traits;
template <class C, class T>
struct rpc_member_traits<T C::*> {
    using record = C;
    using type = T;
};

// One argument (or record field): a member, its direction, and its form (void: the member
// type's rpc_wire).
template <rpc_dir Dir, auto Member, class Form = void>
struct rpc_item {
    using record = typename rpc_member_traits<decltype(Member)>::record;
    using type = typename rpc_member_traits<decltype(Member)>::type;
    using form = Form;
    static constexpr rpc_dir dir = Dir;
    static constexpr bool in_request = Dir != rpc_dir::out;
    static constexpr bool in_reply = Dir != rpc_dir::in;

    static void put(rpc_writer& w, const record& a)
    {
        if constexpr (std::is_void_v<Form>)
            rpc_wire<type>::put(w, a.*Member);
        else
            Form::put(w, a.*Member);
    }
    static void get(rpc_reader& r, record& a)
    {
        if constexpr (std::is_void_v<Form>)
            rpc_wire<type>::get(r, a.*Member);
        else
            Form::get(r, a.*Member);
    }
    static auto& ref(record& a) { return a.*Member; }
};

// The form of an operation's status result: a u32 on the wire, and where the client stub
// puts the status of a call that failed.
struct rpc_status_form {
    static void put(rpc_writer& w, const status_t& v) { w.put_u32(v); }
    static void get(rpc_reader& r, status_t& v) { v = r.get_u32(); }
};

template <auto Member, class Form = void>
using rpc_in = rpc_item<rpc_dir::in, Member, Form>;
template <auto Member>
using rpc_out_status = rpc_item<rpc_dir::out, Member, rpc_status_form>;
template <auto Member, class Form = void>
using rpc_out = rpc_item<rpc_dir::out, Member, Form>;
template <auto Member, class Form = void>
using rpc_in_out = rpc_item<rpc_dir::in_out, Member, Form>;
// A field of a record's wire form (direction plays no part).
template <auto Member, class Form = void>
using rpc_field = rpc_item<rpc_dir::in_out, Member, Form>;

template <class... Items>
struct rpc_items {
    static constexpr bool has_status =
        (std::is_same_v<typename Items::form, rpc_status_form> || ...);
    template <class Record>
    static void set_status(Record& a, status_t st)
    {
        (set_if_status<Items>(a, st), ...);
    }
    template <class Item, class Record>
    static void set_if_status(Record& a, status_t st)
    {
        if constexpr (std::is_same_v<typename Item::form, rpc_status_form>) Item::ref(a) = st;
    }

    template <class Record>
    static void put_request(rpc_writer& w, const Record& a)
    {
        ((Items::in_request ? Items::put(w, a) : void()), ...);
    }
    template <class Record>
    static void get_request(rpc_reader& r, Record& a)
    {
        ((Items::in_request ? Items::get(r, a) : void()), ...);
    }
    template <class Record>
    static void put_reply(rpc_writer& w, const Record& a)
    {
        ((Items::in_reply ? Items::put(w, a) : void()), ...);
    }
    template <class Record>
    static void get_reply(rpc_reader& r, Record& a)
    {
        ((Items::in_reply ? Items::get(r, a) : void()), ...);
    }
};

// The wire form of a record: its fields in order.
//     template <> struct rpc_wire<cur_user_t>
//         : rpc_record<rpc_field<&cur_user_t::user_name, rpc_as_string>, ...> {};
template <class... Fields>
struct rpc_record {
    template <class Record>
    static void put(rpc_writer& w, const Record& v)
    {
        (Fields::put(w, v), ...);
    }
    template <class Record>
    static void get(rpc_reader& r, Record& v)
    {
        (Fields::get(r, v), ...);
    }
};

template <class Op>
void rpc_marshal_request(rpc_writer& w, const typename Op::args& a)
{
    Op::items::put_request(w, a);
}
template <class Op>
void rpc_unmarshal_request(rpc_reader& r, typename Op::args& a)
{
    Op::items::get_request(r, a);
}
template <class Op>
void rpc_marshal_reply(rpc_writer& w, const typename Op::args& a)
{
    Op::items::put_reply(w, a);
}
template <class Op>
void rpc_unmarshal_reply(rpc_reader& r, typename Op::args& a)
{
    Op::items::get_reply(r, a);
}

// --- stubs and entry-point vectors ---------------------------------------------------------

// The server stub of an operation: arguments in, the manager of mepv called, results out.
// An operation without a manager is answered like one beyond the interface's operations.
template <class Op>
void rpc_server_stub(handle_t h, rpc_reader& in, rpc_writer& out, const rpc_mgr_epv_t& mepv)
{
    if (Op::opnum >= mepv.entries.size() || !mepv.entries[Op::opnum]) pfm::signal(rpc_op_rng_error);
    typename Op::args a{};
    rpc_unmarshal_request<Op>(in, a);
    mepv.entries[Op::opnum](h, &a);
    rpc_marshal_reply<Op>(out, a);
}

// A manager of an operation: Manager is called as Manager(handle, args), with the record of
// the operation's arguments.
template <class Op, auto Manager>
struct rpc_mgr {
    static_assert(std::is_invocable_v<decltype(Manager), handle_t, typename Op::args&>,
                  "a manager takes (handle_t, Op::args&)");
    using op = Op;
    static void thunk(handle_t h, void* args)
    {
        Manager(h, *static_cast<typename Op::args*>(args));
    }
};

template <const rpc_if_spec_t& Spec, class... Ops>
struct rpc_interface {
    static constexpr const rpc_if_spec_t& spec = Spec;
    static_assert(((Ops::opnum < Spec.opcnt) && ...), "operation number beyond the interface");
    template <class Op>
    static constexpr bool declares = (std::is_same_v<Op, Ops> || ...);

    static const rpc_server_epv_t& server_epv()
    {
        static const rpc_server_epv_t epv = [] {
            rpc_server_epv_t e;
            e.stubs.assign(Spec.opcnt, nullptr);
            ((e.stubs[Ops::opnum] = &rpc_server_stub<Ops>), ...);
            return e;
        }();
        return epv;
    }

    // A manager vector: one rpc_mgr<Op, &manager> per operation served; the others have
    // none (a call to them gets rpc_op_rng_error).
    template <class... Mgrs>
    static const rpc_mgr_epv_t& managers()
    {
        static_assert((declares<typename Mgrs::op> && ...),
                      "a manager for an operation of another interface");
        static const rpc_mgr_epv_t epv = [] {
            rpc_mgr_epv_t e;
            e.entries.assign(Spec.opcnt, nullptr);
            ((e.entries[Mgrs::op::opnum] = &Mgrs::thunk), ...);
            return e;
        }();
        return epv;
    }

    // The client stub: marshal, send and await the reply, unmarshal.
    template <class Op>
    static void call(handle_t h, typename Op::args& a)
    {
        auto body = [&] {
            rpc_pkt_t request;
            rpc_writer w(request, rpc::send_drep(), rpc_in_args_too_big);
            rpc_marshal_request<Op>(w, a);
            w.finish();
            rpc_pkt_t reply;
            rpc::sar(h, Op::options, Spec, Op::opnum, request, reply);
            rpc_reader r(reply);
            rpc_unmarshal_reply<Op>(r, a);
        };
        if constexpr (Op::items::has_status) {
            const status_t st = pfm::catch_faults(body);
            if (st == status_ok) return;
            Op::items::set_status(a, st);
        } else {
            body();
        }
    }
};

}  // namespace tally
