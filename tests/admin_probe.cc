// A client of the administration interfaces for the integration tests: calls a server (on
// this host's loopback unless an address is given) through the client stubs and prints one line per
// call, "<interface> <op> <status> <what came back>".
//   admin_probe PORT all      every operation of ls_cmds and ls_cmds_10, on vendors and
//                             products it adds and removes
//   admin_probe PORT little   a vendor added as usual, deleted by a request marshalled as a
//                             little-endian client writes it
//   admin_probe PORT log      the log interfaces: long messages read back, pages, refused
//                             name lists, the report of release 1.0, cleanup
//   admin_probe PORT entries  one page of the log in both entry forms, walked field by field
//                             from the stored layouts
//   admin_probe ADDRESS:PORT guarded
//                             a server elsewhere: the vendor of a new database by name and
//                             the vendor list (queries), a vendor added (a change), the list
#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/faults.h"
#include "base/uuid.h"
#include "idl/ls.h"
#include "idl/ls_cmds.h"
#include "idl/ls_log.h"
#include "idl/product_attributes.h"
#include "rpc/client.h"

using namespace tally;

namespace {

// Vendors of the probe, distinct from anything a new database holds.
uuid_t probe_vendor(std::uint8_t n)
{
    uuid_t id;
    id.time_high = 0x50b0e000u + n;
    id.family = 0x0d;
    id.host[6] = n;
    return id;
}

template <class If>
const char* name_of()
{
    return std::is_same_v<If, ls_cmds_v0> ? "cmds" : "cmds10";
}

void line(const char* interface, int op, status_t st, const std::string& what = "")
{
    std::printf("%s %d %08" PRIx32 "%s%s\n", interface, op, st, what.empty() ? "" : " ",
                what.c_str());
    std::fflush(stdout);
}

template <class If, class Op>
typename Op::args call(handle_t h, typename Op::args a)
{
    If::template call<Op>(h, a);
    return a;
}

template <class If, class Op>
void report(const typename Op::args& a, const std::string& what = "")
{
    line(name_of<If>(), Op::opnum, a.status, what);
}

template <class If, class Op>
void add_vendor(handle_t h, std::uint8_t n, const char* name)
{
    typename Op::args a;
    a.vendor = probe_vendor(n);
    std::strncpy(a.name, name, sizeof a.name - 1);
    report<If, Op>(call<If, Op>(h, a));
}

template <class If, class Op>
void vendor_listing(handle_t h, std::uint32_t last, std::uint32_t start, std::uint16_t sent_max)
{
    typename Op::args a;
    a.last = last;
    a.start = start;
    a.vendors.max = sent_max;
    a = call<If, Op>(h, a);
    std::string names;
    for (std::uint32_t i = 0; i < a.count && i < a.vendors.elems.size(); ++i)
        names += std::string(" ") + a.vendors.elems[i].vendor_name + "/" +
                 std::to_string(a.vendors.elems[i].num_t4_pids) + "/" +
                 std::to_string(a.vendors.elems[i].opaque);
    report<If, Op>(a, "count " + std::to_string(a.count) + " remaining " +
                          std::to_string(a.remaining) + " records " +
                          std::to_string(a.vendors.elems.size()) + names);
}

template <class If, class Op>
void delete_vendor(handle_t h, std::uint8_t n)
{
    typename Op::args a;
    a.vendor = probe_vendor(n);
    report<If, Op>(call<If, Op>(h, a));
}

template <class If, class Op, class Form>
void add_short(handle_t h, std::uint32_t id, const char* name, std::uint32_t stamp, Form form)
{
    typename Op::args a;
    a.vendor = probe_vendor(1);
    form.prod_id = id;
    form.num_lics = 3;
    form.time_stamp = stamp;
    std::strncpy(form.prod_name, name, sizeof form.prod_name);
    std::strncpy(form.version, "1.0", sizeof form.version);
    a.product = form;
    report<If, Op>(call<If, Op>(h, a));
}

template <class If, class Op>
typename Op::args by_name(handle_t h, const char* name)
{
    typename Op::args a;
    a.vendor = probe_vendor(1);
    std::strncpy(a.name, name, sizeof a.name - 1);
    return call<If, Op>(h, a);
}

template <class If, class Op>
void delete_product(handle_t h, std::uint32_t id, std::uint32_t stamp)
{
    typename Op::args a;
    a.vendor = probe_vendor(1);
    a.product = id;
    a.time_stamp = stamp;
    report<If, Op>(call<If, Op>(h, a));
}

int all(handle_t h)
{
    {
        ls_get_server_locking_op::args a;
        std::memcpy(a.locking, "abcdefghij", 10);
        a = call<ls_cmds_v0, ls_get_server_locking_op>(h, a);
        report<ls_cmds_v0, ls_get_server_locking_op>(
            a, "kind " + std::to_string(a.id_kind) + " tail " + std::string(a.locking + 4, 6));
    }
    // --- vendors ----------------------------------------------------------------------------
    add_vendor<ls_cmds_v0, ls_add_vendor_op>(h, 1, "Probe One");
    add_vendor<ls_cmds_v0, ls_add_vendor_op>(h, 1, "Probe One again");
    add_vendor<ls_cmds_v0, ls_add_vendor_op>(h, 3, "A vendor name of 33 characters...");
    {
        ls_add_vendor_safely_op::args a;
        a.vendor = probe_vendor(2);
        std::strcpy(a.name, "Probe Two");
        std::strcpy(a.opaque, "not a key");
        report<ls_cmds_v0, ls_add_vendor_safely_op>(
            call<ls_cmds_v0, ls_add_vendor_safely_op>(h, a));
        a.opaque[0] = '\0';
        report<ls_cmds_v0, ls_add_vendor_safely_op>(
            call<ls_cmds_v0, ls_add_vendor_safely_op>(h, a));
    }
    vendor_listing<ls_cmds_v0, ls_get_vendors_op>(h, 9, 0, 1);  // a caller's array of one
    vendor_listing<ls_cmds_v0, ls_get_vendors_op>(h, 0, 1, 1);
    vendor_listing<ls_cmds_v0, ls_get_vendors_safely_op>(h, 4, 3, 5);
    vendor_listing<ls_cmds_v0, ls_get_vendors_safely_op>(h, 512, 0, 0);
    vendor_listing<ls_cmds_10_v6, ls_get_vendors_10_op>(h, 2, 0, 3);
    {
        ls_get_vendor_by_name_safely_op::args a;
        std::strcpy(a.name, "Probe Two");
        a = call<ls_cmds_v0, ls_get_vendor_by_name_safely_op>(h, a);
        report<ls_cmds_v0, ls_get_vendor_by_name_safely_op>(
            a, uuid::equal(a.vendor.vendor_id, probe_vendor(2)) ? "found" : "other");
    }
    // --- products ---------------------------------------------------------------------------
    ls_short_product annotated;
    std::memcpy(annotated.annotation, "abcdefgh", 8);
    add_short<ls_cmds_v0, ls_add_product_op>(h, 21, "Probe Widget", 1000, annotated);
    add_short<ls_cmds_10_v6, ls_add_product_10_op>(h, 22, "Probe Gadget", 1001, ls_product_10{});
    {
        ls_add_product_safely_op::args a;
        a.vendor = probe_vendor(1);
        std::strcpy(a.name, "Probe Gizmo");
        std::strcpy(a.version, "2.0");
        ls_product_attributes attributes;
        attributes.prod_id = 23;
        attributes.num_lics = 5;
        attributes.time_stamp = 1002;
        attributes.annotation = std::string(82, 'z');
        std::strcpy(a.attributes, format_product_attributes(attributes).c_str());
        a = call<ls_cmds_v0, ls_add_product_safely_op>(h, a);
        report<ls_cmds_v0, ls_add_product_safely_op>(a,
                                                     "type " + std::to_string(a.product.lic_type));
        std::strcpy(a.attributes, "id=24");
        a = call<ls_cmds_v0, ls_add_product_safely_op>(h, a);
        report<ls_cmds_v0, ls_add_product_safely_op>(a,
                                                     "type " + std::to_string(a.product.lic_type));
        a.vendor = probe_vendor(9);  // never added
        a = call<ls_cmds_v0, ls_add_product_safely_op>(h, a);
        report<ls_cmds_v0, ls_add_product_safely_op>(a,
                                                     "type " + std::to_string(a.product.lic_type));
    }
    {
        const auto a = by_name<ls_cmds_v0, ls_get_product_by_name2_op>(h, "Probe Gizmo");
        const std::string annotation(reinterpret_cast<const char*>(a.product.annotation), 82);
        report<ls_cmds_v0, ls_get_product_by_name2_op>(
            a, "annotation " + std::to_string(a.product.annot_len) +
                   (annotation == std::string(82, 'z') ? " whole" : " cut"));
        const auto none = by_name<ls_cmds_v0, ls_get_product_by_name2_op>(h, "Probe Nothing");
        report<ls_cmds_v0, ls_get_product_by_name2_op>(
            none, "type " + std::to_string(none.product.lic_type));
        const auto s = by_name<ls_cmds_v0, ls_get_product_by_name_op>(h, "Probe Widget");
        report<ls_cmds_v0, ls_get_product_by_name_op>(s, "id " + std::to_string(s.product.prod_id) +
                                                             " stamp " +
                                                             std::to_string(s.product.time_stamp));
        const auto t = by_name<ls_cmds_10_v6, ls_get_product_by_name_10_op>(h, "Probe Gadget");
        report<ls_cmds_10_v6, ls_get_product_by_name_10_op>(
            t, "id " + std::to_string(t.product.prod_id) + " licenses " +
                   std::to_string(t.product.num_lics));
    }
    {
        ls_rename_product_op::args a;
        a.vendor = probe_vendor(1);
        a.product = 21;
        std::strcpy(a.name, "Probe Sprocket");
        report<ls_cmds_v0, ls_rename_product_op>(call<ls_cmds_v0, ls_rename_product_op>(h, a));
    }
    delete_product<ls_cmds_v0, ls_delete_product_op>(h, 22, 1001);
    delete_product<ls_cmds_10_v6, ls_delete_product_10_op>(h, 22, 1001);
    delete_vendor<ls_cmds_v0, ls_delete_vendor_op>(h, 1);
    {
        ls_rename_vendor_op::args a;
        a.vendor = probe_vendor(2);
        std::strcpy(a.name, "Probe Deux");
        report<ls_cmds_10_v6, ls_rename_vendor_10_op>(
            call<ls_cmds_10_v6, ls_rename_vendor_10_op>(h, a));
    }
    delete_vendor<ls_cmds_10_v6, ls_delete_vendor_10_op>(h, 2);
    // --- the server ---------------------------------------------------------------------------
    {
        ls_parse_user_file_op::args a;
        a = call<ls_cmds_v0, ls_parse_user_file_op>(h, a);
        line("cmds", 10, a.result, a.message);
    }
    {
        auto a = call<ls_cmds_10_v6, ls_get_tly_info_10_op>(h, {});
        report<ls_cmds_10_v6, ls_get_tly_info_10_op>(
            a, std::to_string(a.total1) + " " + std::to_string(a.total2) + " " +
                   std::to_string(a.builtin1) + " " + std::to_string(a.total3) + " " +
                   std::to_string(a.total4) + " " + std::to_string(a.builtin2));
    }
    {
        ls_copy_vendor_op::args a;
        std::strcpy(a.host, "elsewhere");
        std::strcpy(a.vendor_name, "Probe Deux");
        report<ls_cmds_v0, ls_copy_vendor_op>(call<ls_cmds_v0, ls_copy_vendor_op>(h, a));
    }
    return 0;
}

// The request of ls_delete_vendor in a foreign representation, sent through the runtime, which
// labels every packet of this process with it.
int foreign(handle_t h, const rpc_drep_t& drep)
{
    add_vendor<ls_cmds_v0, ls_add_vendor_op>(h, 5, "Probe Little");
    rpc::play_drep(drep);
    ls_delete_vendor_op::args a;
    a.vendor = probe_vendor(5);
    rpc_pkt_t request, reply;
    rpc_writer w(request, drep, rpc_in_args_too_big);
    rpc_marshal_request<ls_delete_vendor_op>(w, a);
    w.finish();
    const status_t st = pfm::catch_faults([&] {
        rpc::sar(h, 0, ls_cmds_v0_if_spec, ls_delete_vendor_op::opnum, request, reply);
        rpc_reader r(reply);
        rpc_unmarshal_reply<ls_delete_vendor_op>(r, a);
    });
    line("cmds", 2, st == status_ok ? a.status : st);
    ls_get_vendor_by_name_op::args found;
    std::strcpy(found.name, "Probe Little");
    report<ls_cmds_v0, ls_get_vendor_by_name_op>(
        call<ls_cmds_v0, ls_get_vendor_by_name_op>(h, found));
    return 0;
}

// What any caller may ask, and changes, which only an administrator may make.
int guarded(handle_t h)
{
    ls_get_vendor_by_name_op::args a;
    std::strcpy(a.name, "Marwick-Dunmore Tally Test");
    a = call<ls_cmds_v0, ls_get_vendor_by_name_op>(h, a);
    report<ls_cmds_v0, ls_get_vendor_by_name_op>(a, a.vendor.vendor_name);
    vendor_listing<ls_cmds_v0, ls_get_vendors_op>(h, 9, 0, 10);
    add_vendor<ls_cmds_v0, ls_add_vendor_op>(h, 1, "Probe One");
    ls_Cleanup_Log_op::args cleanup;
    cleanup.cut_off = 1;  // keeps every record
    line("log20", ls_Cleanup_Log_op::opnum,
         call<ls_log20_v1, ls_Cleanup_Log_op>(h, cleanup).status);
    vendor_listing<ls_cmds_v0, ls_get_vendors_op>(h, 9, 0, 10);
    return 0;
}

}  // namespace

// The vendor of a new database.
uuid_t test_vendor_id_probe()
{
    uuid_t id;
    status_t st;
    uuid::decode("4ca0fd5cf000.0d.00.02.1a.9a.00.00.00", id, st);
    return id;
}

// The log interfaces: fifty of the longest messages a client can log, read back whole; pages
// of a report; name lists that do not hold what they say; the report of release 1.0; cleanup.
template <class Op>
typename Op::args report_args(std::uint32_t cursor)
{
    typename Op::args a;
    a.cursor = cursor;
    return a;
}

// The pages of a report from the start: "<entries>/<last>" each, and how many entries carry
// `text`.
template <class If, class Op, class Select>
std::string pages(handle_t h, Select select, const std::string& text, status_t& status)
{
    std::string out;
    int with_text = 0;
    std::uint32_t cursor = 0;
    do {
        auto a = report_args<Op>(cursor);
        select(a);
        If::template call<Op>(h, a);
        status = a.status;
        if (status != status_ok) break;
        out += std::to_string(a.entries.entries.size()) + "/" +
               std::to_string(std::int32_t(a.last)) + " ";
        const log_page& page = a.entries.entries;
        for (std::size_t i = 0; i < page.size(); ++i)
            if (page.kind(i) == log_kind_message && page.body(i).message_text() == text)
                ++with_text;
        cursor = a.cursor;
    } while (cursor != 0);
    return out + "texts " + std::to_string(with_text);
}

int log_calls(handle_t h)
{
    const std::string longest(ls_message_chars, 'm');
    for (int i = 0; i < 50; ++i) {
        ls_Log_Msg_op::args m;
        m.vendor = test_vendor_id_probe();
        std::strcpy(m.message, longest.c_str());
        ls_v1::call<ls_Log_Msg_op>(h, m);
        if (m.status != status_ok) line("ls", ls_Log_Msg_op::opnum, m.status);
    }
    status_t st;
    const auto messages = [](auto& a) { a.messages = 1; };
    line("log20", 0, 0, pages<ls_log20_v1, ls_Log_Rpt_op>(h, messages, longest, st));
    line("log", 0, st, pages<ls_log_v1, ls_Log_Rpt_11_op>(h, messages, longest, st));
    // A user filter takes the start record, not the messages.
    const auto by_user = [](auto& a) {
        a.all = 1;
        a.user_filter = 1;
        a.users.names = {"nobody"};
    };
    line("log20", 0, st, pages<ls_log20_v1, ls_Log_Rpt_op>(h, by_user, longest, st));
    // Eleven names, and a last index beyond the names sent.
    const auto eleven = [](auto& a) { a.vendors.names.assign(11, "Acme"); };
    std::string got = pages<ls_log20_v1, ls_Log_Rpt_op>(h, eleven, longest, st);
    line("log20", 0, st);
    const auto beyond = [](auto& a) {
        a.all = 1;
        a.vendor_filter = 1;
        a.vendors.names = {"Acme"};
        a.vendor_last = 1;
    };
    got = pages<ls_log20_v1, ls_Log_Rpt_op>(h, beyond, longest, st);
    line("log20", 0, st);
    ls_Log_Rpt10_op::args old;
    line("ls10", 10, pfm::catch_faults([&] { ls10_v6::call<ls_Log_Rpt10_op>(h, old); }));
    // Everything up to a second from now goes.
    ls_Cleanup_Log_op::args cleanup;
    cleanup.cut_off = std::uint32_t(std::time(nullptr) + 1);
    ls_log20_v1::call<ls_Cleanup_Log_op>(h, cleanup);
    const auto every = [](auto& a) { a.all = 1; };
    line("log20", 1, cleanup.status, pages<ls_log20_v1, ls_Log_Rpt_op>(h, every, longest, st));
    return 0;
}

// A page of the report read the way a client written from the stored layouts reads it: each
// entry's kind, then its body's fields in stored order, byte blocks as they are, integers,
// doubles and UUIDs put back into the stored (big-endian) order.  One line per entry, "<kind>
// <body in hexadecimal>" (messages and fatal errors: "<kind> <stamp> <text> [<vendor>]"), then
// "over <bytes the walk left>".  The layouts are written out here, apart from the stubs, so
// that a field the server leaves out or adds shows.
namespace layout {

// u: 32-bit integer, d: double, g: UUID, s<n>: character block, b<n>: byte block.
constexpr std::string_view license = "s32 u s32 u s32 s32 s32 s12 u ";

std::string of(std::uint16_t kind, bool release11)
{
    const std::string lic(license);
    switch (kind) {
        case 1:
            return lic + (release11 ? "u u s64" : "u g");
        case 2:
            return lic + (release11 ? "d s32 u u" : "d s32 u g u");
        case 3:
            return lic + (release11 ? "d" : "d g");
        case 4:
        case 5:
            return "u";
        case 8:
        case 9:
            return "u b8 s32";
        case 10:
            return "u b8 s32 s32";
        case 11:
        case 12:
        case 14:
            return "u u u s32 s32 s12 u u u u u";
        case 13:
            return "u b8 s32 s32 s32 u";
        default:
            return "";
    }
}

std::string hex(const std::uint8_t* b, std::size_t n)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

std::string be32_hex(std::uint32_t v)
{
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    return hex(b, 4);
}

std::string body(rpc_reader& r, const std::string& fields)
{
    std::string out;
    for (std::size_t at = 0; at < fields.size();) {
        std::size_t end = fields.find(' ', at);
        if (end == std::string::npos) end = fields.size();
        const std::string f = fields.substr(at, end - at);
        at = end + 1;
        if (f == "u") {
            out += be32_hex(r.get_u32());
        } else if (f == "d") {
            const auto bits = std::bit_cast<std::uint64_t>(r.get_double());
            out += be32_hex(std::uint32_t(bits >> 32)) + be32_hex(std::uint32_t(bits));
        } else if (f == "g") {
            const auto b = uuid::bytes(r.get_uuid());
            out += hex(b.data(), b.size());
        } else {
            std::string block(std::size_t(std::atoi(f.c_str() + 1)), '\0');
            if (f[0] == 's')
                r.get_chars(block.data(), block.size());
            else
                r.get_bytes(block.data(), block.size());
            out += hex(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        }
    }
    return out;
}

std::string entry(rpc_reader& r, bool release11)
{
    r.align(2);
    const std::uint16_t kind = r.get_u16();
    std::string out = std::to_string(kind);
    if (kind == 6 || kind == 7) {
        r.align(4);
        out += " " + be32_hex(r.get_u32());
        char text[ls_log_text_chars + 1];
        r.get_string(text, sizeof text);
        out += std::string(" ") + text;
        if (kind == 6) {
            char vendor[log_name_width + 1] = {};
            r.get_chars(vendor, log_name_width);
            out += std::string(" ") + vendor;
        }
        return out;
    }
    return out + " " + body(r, of(kind, release11));
}

}  // namespace layout

// One page of every record from the log's start in each entry form, read field by field, and
// whether the client stubs read the same reply back into entries that write it again byte for
// byte ("stubs same").
template <class If, class Op>
void page_by_layout(handle_t h, const rpc_if_spec_t& spec, const char* name, bool release11)
{
    typename Op::args a;
    a.all = 1;
    rpc_pkt_t request, reply;
    rpc_writer w(request, rpc::send_drep(), rpc_in_args_too_big);
    rpc_marshal_request<Op>(w, a);
    w.finish();
    std::string walked;
    const status_t st = pfm::catch_faults([&] {
        rpc::sar(h, 0, spec, Op::opnum, request, reply);
        rpc_reader r(reply);
        const std::uint32_t cursor = r.get_u32();
        const std::uint16_t count = r.get_u16();
        walked = "cursor " + std::to_string(cursor) + " count " + std::to_string(count) + "\n";
        for (std::uint16_t i = 0; i < count; ++i) walked += layout::entry(r, release11) + "\n";
        r.align(4);
        const std::uint32_t last = r.get_u32(), status = r.get_u32();
        walked += "last " + std::to_string(std::int32_t(last)) + " status " +
                  std::to_string(status) + " over " + std::to_string(r.remaining()) + "\n";
    });
    std::printf("%s %08" PRIx32 "\n%s", name, st, walked.c_str());
    if (st != status_ok) return;
    const status_t decoded = pfm::catch_faults([&] {
        rpc_reader r(reply);
        rpc_unmarshal_reply<Op>(r, a);
        rpc_pkt_t again;
        rpc_writer out(again, r.drep());
        rpc_marshal_reply<Op>(out, a);
        out.finish();
        const bool same =
            again.hdr.len == reply.hdr.len &&
            std::equal(again.body.begin(), again.body.begin() + again.hdr.len, reply.body.begin());
        std::printf("stubs %s\n", same ? "same" : "differ");
    });
    if (decoded != status_ok) std::printf("stubs %08" PRIx32 "\n", decoded);
    std::fflush(stdout);
}

int entries(handle_t h)
{
    page_by_layout<ls_log20_v1, ls_Log_Rpt_op>(h, ls_log20_v1_if_spec, "log20", false);
    page_by_layout<ls_log_v1, ls_Log_Rpt_11_op>(h, ls_log_v1_if_spec, "log", true);
    return 0;
}

int main(int argc, char** argv)
{
    const std::string_view what = argc > 2 ? argv[2] : "";
    const std::string_view where = argc > 1 ? argv[1] : "";
    const std::size_t colon = where.find(':');
    in_addr address{htonl(0x7F000001)};
    const bool addressed =
        colon == std::string_view::npos ||
        inet_pton(AF_INET, std::string(where.substr(0, colon)).c_str(), &address) == 1;
    if (argc != 3 || !addressed ||
        (what != "all" && what != "little" && what != "guarded" && what != "log" &&
         what != "entries")) {
        std::fprintf(stderr, "usage: admin_probe [ADDRESS:]PORT all|little|guarded|log|entries\n");
        return 2;
    }
    pfm::init(pfm_init_signal_handlers);
    status_t st;
    const std::string port(colon == std::string_view::npos ? where : where.substr(colon + 1));
    const socket_addr_t server =
        socket_inet_addr(ntohl(address.s_addr), std::uint16_t(std::atoi(port.c_str())));
    handle_t h = rpc::bind(uuid::nil, server, socket_addr_size, st);
    if (st != status_ok) return 1;
    const int rc = what == "all"       ? all(h)
                   : what == "guarded" ? guarded(h)
                   : what == "log"     ? log_calls(h)
                   : what == "entries" ? entries(h)
                                       : foreign(h, rpc_drep_t{.int_char = rpc_drep_int_little});
    rpc::free_handle(h, st);
    return rc;
}
