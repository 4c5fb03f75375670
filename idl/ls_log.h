// The log interfaces: ls_log20 (report and cleanup) and the older ls_log (the report in the
// entry forms of release 1.1).
//
// A report entry is a log record: its kind and its body as log_records/log_body.h holds it.  On
// the wire an entry is its 16-bit kind, then every field of the body in its stored order, each
// on its own boundary (names and the version as their fixed-width blocks, UUIDs in their five
// parts, the transaction id as a double, unnamed and reserved bytes too, so that a reader that
// walks the stored layout stays in step); messages and fatal errors carry their time stamp,
// their text as a string of at most ls_log_text_chars characters and (messages) the vendor's
// name.  A kind this server does not know travels as its kind alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log_records/log_body.h"
#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t ls_log20_v1_if_spec{
    1, {}, 2, {0x40d343b9, 0x3000, 0, 0x0d, {0x00, 0x01, 0x4e, 0x4f, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t ls_log_v1_if_spec{
    1, {}, 1, {0x3b8e975e, 0x9000, 0, 0x0d, {0x00, 0x00, 0x80, 0x9c, 0x00, 0x00, 0x00}}};

// The most entries of one page, names of one list, and characters of an entry's text.
constexpr std::size_t ls_log_page = 50;
constexpr std::size_t ls_log_names_max = 10;
constexpr std::size_t ls_log_text_chars = 255;

struct ls_log_entry {
    std::uint16_t kind = 0;
    log_body body;
};

// Entries of a page, in the current form or (Release11) in the forms of release 1.1: an
// error without its client UUID (a 32-bit 0 and a 64-byte block holding " " in its place),
// an action with only the first word of its client UUID, a time-out without its UUID.
template <bool Release11>
struct ls_log_entries {
    std::vector<ls_log_entry> entries;
};
using ls_log_page_entries = ls_log_entries<false>;
using ls_log_page_entries_11 = ls_log_entries<true>;

// A list of names that select records (each at most 31 characters).
struct ls_log_names {
    std::vector<std::string> names;
};

namespace detail {

// The widest text field on the wire (a release-1.1 error's blank); the fields go through a
// buffer on the stack, as a page carries hundreds of them.
constexpr std::size_t log_wire_widest = 64;

// The stored fields of a body, visited in their order, put on the wire or read from it.
struct log_wire_writer {
    rpc_writer& w;
    void u32(std::size_t, std::uint32_t v) { w.put_u32(v); }
    void i32(std::size_t, std::int32_t v) { w.put_u32(std::uint32_t(v)); }
    void f64(std::size_t, double v) { w.put_double(v); }
    void uuid(std::size_t, const uuid_t& v) { w.put_uuid(v); }
    template <std::size_t N>
    void bytes(std::size_t, const std::uint8_t (&v)[N])
    {
        w.put_bytes(v, N);
    }
    void str(std::size_t, std::size_t width, const std::string& v)
    {
        if (width > log_wire_widest) pfm::signal(kva_invalid_bound);
        char block[log_wire_widest] = {};
        v.copy(block, std::min(v.size(), width));
        w.put_chars(block, width);
    }
};

struct log_wire_reader {
    rpc_reader& r;
    void u32(std::size_t, std::uint32_t& v) { v = r.get_u32(); }
    void i32(std::size_t, std::int32_t& v) { v = std::int32_t(r.get_u32()); }
    void f64(std::size_t, double& v) { v = r.get_double(); }
    void uuid(std::size_t, uuid_t& v) { v = r.get_uuid(); }
    template <std::size_t N>
    void bytes(std::size_t, std::uint8_t (&v)[N])
    {
        r.get_bytes(v, N);
    }
    void str(std::size_t, std::size_t width, std::string& v)
    {
        if (width > log_wire_widest) pfm::signal(kva_invalid_bound);
        char block[log_wire_widest];
        r.get_chars(block, width);
        v.assign(block, strnlen(block, width));
    }
};

// The text of a message or fatal error as a string the wire can carry: a longer one is cut.
inline std::string log_wire_text(const std::string& text)
{
    return text.substr(0, std::min(text.size(), ls_log_text_chars));
}

template <bool Release11>
void put_log_entry(rpc_writer& w, const ls_log_entry& e)
{
    w.put_u16(e.kind);
    log_wire_writer out{w};
    std::visit(
        [&](const auto& body) {
            using B = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<B, message_body>) {
                w.put_u32(body.time_stamp);
                w.put_string(log_wire_text(body.text), ls_log_text_chars);
                out.str(0, log_name_width, body.vendor_name);
            } else if constexpr (std::is_same_v<B, fatal_body>) {
                w.put_u32(body.time_stamp);
                w.put_string(log_wire_text(body.text), ls_log_text_chars);
            } else if constexpr (Release11 && std::is_same_v<B, error_body>) {
                license_fields::fields(out, body.lic);
                w.put_u32(body.status);
                w.put_u32(0);
                out.str(0, 64, " ");
            } else if constexpr (Release11 && std::is_same_v<B, action_body>) {
                license_fields::fields(out, body.lic);
                w.put_double(body.trans_id);
                out.str(0, log_name_width, body.client_text);
                w.put_u32(body.action);
                w.put_u32(body.client.time_high);
            } else if constexpr (Release11 && std::is_same_v<B, lic_to_body>) {
                license_fields::fields(out, body.lic);
                w.put_double(body.trans_id);
            } else if constexpr (!std::is_same_v<B, std::monostate>) {
                B::fields(out, body);
            }
        },
        e.body);
}

// The body a kind carries on the wire: as the log file's reader decodes it (kinds 11 and 12 as
// product changes), none for a kind this server does not know.
inline log_body empty_log_body(std::uint16_t kind)
{
    switch (kind) {
        case log_kind_error:
            return error_body{};
        case log_kind_action:
            return action_body{};
        case log_kind_lic_to:
            return lic_to_body{};
        case log_kind_svr_stop:
        case log_kind_svr_start:
            return stamp_body{};
        case log_kind_message:
            return message_body{};
        case log_kind_fatal:
            return fatal_body{};
        case log_kind_vendor_added:
        case log_kind_vendor_deleted:
            return vendor_body{};
        case log_kind_vendor_renamed:
            return vendor_renamed_body{};
        case log_kind_reserved_11:
        case log_kind_reserved_12:
        case log_kind_product_changed:
            return product_body{};
        case log_kind_product_renamed:
            return product_renamed_body{};
        default:
            return std::monostate{};
    }
}

template <bool Release11>
void get_log_entry(rpc_reader& r, ls_log_entry& e)
{
    e.kind = r.get_u16();
    e.body = empty_log_body(e.kind);
    log_wire_reader in{r};
    std::visit(
        [&](auto& body) {
            using B = std::decay_t<decltype(body)>;
            char text[ls_log_text_chars + 1];
            if constexpr (std::is_same_v<B, message_body> || std::is_same_v<B, fatal_body>) {
                body.time_stamp = r.get_u32();
                r.get_string(text, sizeof text);
                body.text = text;
                if constexpr (std::is_same_v<B, message_body>)
                    in.str(0, log_name_width, body.vendor_name);
            } else if constexpr (Release11 && std::is_same_v<B, error_body>) {
                license_fields::fields(in, body.lic);
                body.status = r.get_u32();
                r.get_u32();
                std::string blank;
                in.str(0, 64, blank);
            } else if constexpr (Release11 && std::is_same_v<B, action_body>) {
                license_fields::fields(in, body.lic);
                body.trans_id = r.get_double();
                in.str(0, log_name_width, body.client_text);
                body.action = r.get_u32();
                body.client.time_high = r.get_u32();
            } else if constexpr (Release11 && std::is_same_v<B, lic_to_body>) {
                license_fields::fields(in, body.lic);
                body.trans_id = r.get_double();
            } else if constexpr (!std::is_same_v<B, std::monostate>) {
                B::fields(in, body);
            }
        },
        e.body);
}

}  // namespace detail

template <bool Release11>
struct rpc_wire<ls_log_entries<Release11>> {
    static void put(rpc_writer& w, const ls_log_entries<Release11>& v)
    {
        if (v.entries.size() > ls_log_page) pfm::signal(kva_invalid_bound);
        w.put_u16(std::uint16_t(v.entries.size()));
        for (const ls_log_entry& e : v.entries) detail::put_log_entry<Release11>(w, e);
    }
    static void get(rpc_reader& r, ls_log_entries<Release11>& v)
    {
        const std::uint16_t count = r.get_u16();
        if (count > ls_log_page) pfm::signal(kva_invalid_bound);
        v.entries.resize(count);
        for (ls_log_entry& e : v.entries) detail::get_log_entry<Release11>(r, e);
    }
};

template <>
struct rpc_wire<ls_log_names> {
    static void put(rpc_writer& w, const ls_log_names& v)
    {
        if (v.names.size() > ls_log_names_max) pfm::signal(kva_invalid_bound);
        w.put_u16(std::uint16_t(v.names.size()));
        for (const std::string& name : v.names) w.put_string(name, log_name_width - 1);
    }
    static void get(rpc_reader& r, ls_log_names& v)
    {
        const std::uint16_t count = r.get_u16();
        if (count > ls_log_names_max) pfm::signal(kva_invalid_bound);
        v.names.resize(count);
        for (std::string& name : v.names) {
            char slot[log_name_width];
            r.get_string(slot, sizeof slot);
            name = slot;
        }
    }
};

// One page of the report: up to 50 records from `cursor` (0: the log's start) that the
// selection takes.  A record passes when `all` or its class's flag is set, its time stamp is
// within from..to (0 for open), and, for each filter flag set, its named field is one of the
// list's names 0..last.  The cursor comes back 0 at the end of the log.
template <std::uint16_t Opnum, class Entries>
struct ls_log_rpt_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        std::uint32_t all = 0, actions = 0, errors = 0, start_stop = 0, messages = 0, fatal = 0,
                      changes = 0;
        std::uint32_t vendor_filter = 0, product_filter = 0, user_filter = 0;
        std::uint32_t from = 0, to = 0;
        ls_log_names vendors;
        std::uint32_t vendor_last = 0;
        ls_log_names products;
        std::uint32_t product_last = 0;
        ls_log_names users;
        std::uint32_t user_last = 0;
        std::uint32_t cursor = 0;
        Entries entries;
        std::uint32_t last = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::all>, rpc_in<&args::actions>, rpc_in<&args::errors>,
                  rpc_in<&args::start_stop>, rpc_in<&args::messages>, rpc_in<&args::fatal>,
                  rpc_in<&args::changes>, rpc_in<&args::vendor_filter>,
                  rpc_in<&args::product_filter>, rpc_in<&args::user_filter>, rpc_in<&args::from>,
                  rpc_in<&args::to>, rpc_in<&args::vendors>, rpc_in<&args::vendor_last>,
                  rpc_in<&args::products>, rpc_in<&args::product_last>, rpc_in<&args::users>,
                  rpc_in<&args::user_last>, rpc_in_out<&args::cursor>, rpc_out<&args::entries>,
                  rpc_out<&args::last>, rpc_out_status<&args::status>>;
};

using ls_Log_Rpt_op = ls_log_rpt_form<0, ls_log_page_entries>;
using ls_Log_Rpt_11_op = ls_log_rpt_form<0, ls_log_page_entries_11>;

// Keeps only the records stamped after cut_off.
struct ls_Cleanup_Log_op {
    static constexpr std::uint16_t opnum = 1;
    static constexpr unsigned options = 0;
    struct args {
        std::uint32_t cut_off = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::cut_off>, rpc_out_status<&args::status>>;
};

using ls_log20_v1 = rpc_interface<ls_log20_v1_if_spec, ls_Log_Rpt_op, ls_Cleanup_Log_op>;
using ls_log_v1 = rpc_interface<ls_log_v1_if_spec, ls_Log_Rpt_11_op>;

}  // namespace tally
