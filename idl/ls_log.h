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
#include <string_view>
#include <vector>

#include "log_records/log_body.h"
#include "log_records/log_page.h"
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

// Entries of a page, in the current form or (Release11) in the forms of release 1.1: an
// error without its client UUID (a 32-bit 0 and a 64-byte block holding " " in its place),
// an action with only the first word of its client UUID, a time-out without its UUID.  On both
// sides they are held as the log file stores them (log_records/log_page.h); what a form does
// not carry reads back as zero.
template <bool Release11>
struct ls_log_entries {
    log_page entries;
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

// A text in a block of `width` characters on the wire, NUL-padded, cut at the width.
inline void put_log_block(rpc_writer& w, std::string_view v, std::size_t width)
{
    if (width > log_wire_widest) pfm::signal(kva_invalid_bound);
    char block[log_wire_widest];
    const std::size_t n = std::min(v.size(), width);
    std::memcpy(block, v.data(), n);
    std::memset(block + n, 0, width - n);
    w.put_chars(block, width);
}

// The text of a block read from the wire: up to its first NUL.
inline std::string_view get_log_block(rpc_reader& r, char (&block)[log_wire_widest],
                                      std::size_t width)
{
    if (width > log_wire_widest) pfm::signal(kva_invalid_bound);
    r.get_chars(block, width);
    return {block, strnlen(block, width)};
}

// The fields of a stored body, visited in their order (the body's field list over its
// layout), each read where it lies and put on the wire.
struct log_wire_writer {
    rpc_writer& w;
    log_view b;
    void u32(std::size_t off, const auto&) { w.put_u32(b.u32(off)); }
    void i32(std::size_t off, const auto&) { w.put_u32(b.u32(off)); }
    void f64(std::size_t off, const auto&) { w.put_double(b.f64(off)); }
    void uuid(std::size_t off, const auto&) { w.put_uuid(b.uuid(off)); }
    template <std::size_t N>
    void bytes(std::size_t off, const std::uint8_t (&)[N])
    {
        w.put_bytes(b.at(off), N);
    }
    void str(std::size_t off, std::size_t width, const auto&)
    {
        put_log_block(w, b.str(off, width), width);
    }
};

// The same fields read from the wire into a stored body of the layout's size.
struct log_wire_reader {
    rpc_reader& r;
    std::uint8_t* b;  // zeroed
    be_writer out;
    void u32(std::size_t off, const auto&) { out.u32(off, r.get_u32()); }
    void i32(std::size_t off, const auto&) { out.u32(off, r.get_u32()); }
    void f64(std::size_t off, const auto&) { out.f64(off, r.get_double()); }
    void uuid(std::size_t off, const auto&) { out.uuid(off, r.get_uuid()); }
    template <std::size_t N>
    void bytes(std::size_t off, const std::uint8_t (&)[N])
    {
        r.get_bytes(b + off, N);
    }
    void str(std::size_t off, std::size_t width, const auto&)
    {
        char block[log_wire_widest];
        const std::string_view v = get_log_block(r, block, width);
        std::memcpy(b + off, v.data(), v.size());
    }
};

// The text of a message or fatal error as a string the wire can carry: a longer one is cut.
inline std::string_view log_wire_text(std::string_view text)
{
    return text.substr(0, std::min(text.size(), ls_log_text_chars));
}

template <bool Release11>
void put_log_entry(rpc_writer& w, std::uint16_t kind, const log_view& body)
{
    w.put_u16(kind);
    log_wire_writer out{w, body};
    with_log_layout(kind, [&](auto layout) {
        using B = typename decltype(layout)::type;
        if constexpr (std::is_same_v<B, std::monostate>) {
            return;
        } else if constexpr (std::is_same_v<B, message_body> || std::is_same_v<B, fatal_body>) {
            if (!log_view::fits(kind, body.data(), body.size())) pfm::signal(kva_invalid_bound);
            w.put_u32(body.u32(0));
            if constexpr (std::is_same_v<B, message_body>) {
                w.put_string(log_wire_text(body.message_text()), ls_log_text_chars);
                put_log_block(w, body.message_vendor(), log_name_width);
            } else {
                w.put_string(log_wire_text(body.fatal_text()), ls_log_text_chars);
            }
        } else {
            if (body.size() != B::size) pfm::signal(kva_invalid_bound);
            const license_fields& lic = log_layout_of<license_fields>();
            if constexpr (Release11 && std::is_same_v<B, error_body>) {
                license_fields::fields(out, lic);
                w.put_u32(body.u32(lic_off::error_status));
                w.put_u32(0);
                put_log_block(w, " ", 64);
            } else if constexpr (Release11 && std::is_same_v<B, action_body>) {
                license_fields::fields(out, lic);
                w.put_double(body.f64(lic_off::action_trans_id));
                put_log_block(w, body.str(lic_off::action_text, log_name_width), log_name_width);
                w.put_u32(body.u32(lic_off::action_code));
                w.put_u32(body.u32(lic_off::action_client));  // the UUID's first word
            } else if constexpr (Release11 && std::is_same_v<B, lic_to_body>) {
                license_fields::fields(out, lic);
                w.put_double(body.f64(lic_off::lic_to_trans_id));
            } else {
                B::fields(out, log_layout_of<B>());
            }
        }
    });
}

// A message or fatal error from the wire: its time stamp, text and (messages) vendor name.
inline void get_log_text_entry(rpc_reader& r, std::uint16_t kind, log_page& page)
{
    const std::uint32_t stamp = r.get_u32();
    char text[ls_log_text_chars + 1];
    r.get_string(text, sizeof text);
    const std::size_t text_length = std::strlen(text);
    std::string_view vendor;
    char block[log_wire_widest];
    if (kind == log_kind_message) vendor = get_log_block(r, block, log_name_width);
    const std::size_t head = kind == log_kind_message ? log_message_head : log_fatal_head;
    const std::size_t length = head + vendor.size() + text_length;
    std::uint8_t* b = page.add_uninitialized(kind, length);
    be_writer out(std::span(b, length));
    out.u32(0, stamp);
    if (kind == log_kind_message) out.u16(4, std::uint16_t(vendor.size()));
    if (!vendor.empty()) std::memcpy(b + head, vendor.data(), vendor.size());
    std::memcpy(b + head + vendor.size(), text, text_length);
}

template <bool Release11>
void get_log_entry(rpc_reader& r, log_page& page)
{
    const std::uint16_t kind = r.get_u16();
    with_log_layout(kind, [&](auto layout) {
        using B = typename decltype(layout)::type;
        if constexpr (std::is_same_v<B, std::monostate>) {
            page.add(kind, {});
        } else if constexpr (std::is_same_v<B, message_body> || std::is_same_v<B, fatal_body>) {
            get_log_text_entry(r, kind, page);
        } else {
            std::uint8_t* b = page.add_uninitialized(kind, B::size);
            log_wire_reader in{r, b, be_writer(std::span(b, B::size))};
            const license_fields& lic = log_layout_of<license_fields>();
            if constexpr (Release11 && std::is_same_v<B, error_body>) {
                license_fields::fields(in, lic);
                in.out.u32(lic_off::error_status, r.get_u32());
                r.get_u32();
                char blank[log_wire_widest];
                get_log_block(r, blank, 64);
            } else if constexpr (Release11 && std::is_same_v<B, action_body>) {
                license_fields::fields(in, lic);
                in.out.f64(lic_off::action_trans_id, r.get_double());
                in.str(lic_off::action_text, log_name_width, lic);
                in.out.u32(lic_off::action_code, r.get_u32());
                in.out.u32(lic_off::action_client, r.get_u32());  // the UUID's first word
            } else if constexpr (Release11 && std::is_same_v<B, lic_to_body>) {
                license_fields::fields(in, lic);
                in.out.f64(lic_off::lic_to_trans_id, r.get_double());
            } else {
                B::fields(in, log_layout_of<B>());
            }
        }
    });
}

}  // namespace detail

template <bool Release11>
struct rpc_wire<ls_log_entries<Release11>> {
    static void put(rpc_writer& w, const ls_log_entries<Release11>& v)
    {
        if (v.entries.size() > ls_log_page) pfm::signal(kva_invalid_bound);
        w.put_u16(std::uint16_t(v.entries.size()));
        for (std::size_t i = 0; i < v.entries.size(); ++i)
            detail::put_log_entry<Release11>(w, v.entries.kind(i), v.entries.body(i));
    }
    static void get(rpc_reader& r, ls_log_entries<Release11>& v)
    {
        const std::uint16_t count = r.get_u16();
        if (count > ls_log_page) pfm::signal(kva_invalid_bound);
        v.entries.clear();
        v.entries.reserve(count, count * log_action_size);  // most records are actions
        for (std::uint16_t i = 0; i < count; ++i) detail::get_log_entry<Release11>(r, v.entries);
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
