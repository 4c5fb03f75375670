// The administration interfaces: ls_cmds, the current one, and ls_cmds_10 for tools of
// release 1.0.  Every operation of both is declared here.  ls_cmds_10 carries operations 0
// to 11 of ls_cmds in the same forms, except that its product forms are those of release 1.0.
//
// Names that a caller sends travel as strings of at most ls_name_chars characters; the
// managers refuse one longer than the record's field ("Bad parameter") rather than cut it.
// The opaque strings of the _safely forms are at most ls_opaque_chars characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "idl/records.h"
#include "rpc/idl.h"

namespace tally {

inline constexpr rpc_if_spec_t ls_cmds_v0_if_spec{
    0, {}, 18, {0x3be3f5a0, 0x1000, 0, 0x0d, {0x00, 0x00, 0xda, 0xb4, 0x00, 0x00, 0x00}}};
inline constexpr rpc_if_spec_t ls_cmds_10_v6_if_spec{
    6, {}, 12, {0x34ffb0c6, 0x7000, 0, 0x0d, {0x00, 0x00, 0xc0, 0x90, 0x00, 0x00, 0x00}}};

constexpr std::size_t ls_name_chars = 127;
constexpr std::size_t ls_opaque_chars = 1023;
// The user-file check's message: a longer one cannot be sent, and the call fails with
// rpc_string_too_long.
constexpr std::size_t ls_parse_message_chars = 127;
// The most vendor headers one listing carries, whatever the caller's array declared.
constexpr std::size_t ls_vendor_records_max = 512;
// The opaque bytes of ls_add_product travel as a counted block of at most this many.
constexpr std::size_t ls_opaque_bytes_max = 256;

using ls_vendor_array = rpc_varying<ls_vendor_record, ls_vendor_records_max>;
using ls_opaque_bytes = rpc_varying<std::uint8_t, ls_opaque_bytes_max>;

// A reply text held as a std::string, sent only when it has at most MaxChars characters.
template <std::size_t MaxChars>
struct ls_text_form {
    static void put(rpc_writer& w, const std::string& s) { w.put_string(s, MaxChars); }
    static void get(rpc_reader& r, std::string& s)
    {
        char text[MaxChars + 1];
        r.get_string(text, sizeof text);
        s = text;
    }
};

// --- forms ---------------------------------------------------------------------------------

// The database header's id kind, and its opaque 32-bit field in the first four bytes of
// `locking`, most significant first; the other six bytes come back as they were sent.
template <std::uint16_t Opnum>
struct ls_server_locking_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        std::uint8_t id_kind = 0;
        char locking[10] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_out<&args::id_kind>, rpc_in_out<&args::locking>,
                            rpc_out_status<&args::status>>;
};

template <std::uint16_t Opnum>
struct ls_add_vendor_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        char name[ls_name_chars + 1] = {};
        std::uint32_t opaque = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::name, rpc_as_string>,
                            rpc_in<&args::opaque>, rpc_out_status<&args::status>>;
};

template <std::uint16_t Opnum>
struct ls_delete_vendor_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_out_status<&args::status>>;
};

template <std::uint16_t Opnum>
struct ls_rename_vendor_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        char name[ls_name_chars + 1] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::name, rpc_as_string>,
                            rpc_out_status<&args::status>>;
};

// Vendor headers from position `start` (0-based, database order), at most last + 1 of them.
// The reply's array always holds last + 1 records, of which the first `count` are filled;
// `remaining` counts the vendors after the last one returned.  A client pages with start +=
// count while remaining is above 0.  The two opaque blocks are not used.
template <std::uint16_t Opnum>
struct ls_get_vendors_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        ls_vendor_array vendors;
        std::uint32_t last = 0;
        std::uint32_t start = 0;
        char opaque1[8] = {};
        char opaque2[8] = {};
        std::uint32_t remaining = 0;
        std::uint32_t count = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in_out<&args::vendors>, rpc_in<&args::last>, rpc_in<&args::start>,
                  rpc_in<&args::opaque1>, rpc_in<&args::opaque2>, rpc_out<&args::remaining>,
                  rpc_out<&args::count>, rpc_out_status<&args::status>>;
};

// The opaque byte, bytes and word are accepted and not used.
template <std::uint16_t Opnum, class Form>
struct ls_add_product_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        Form product;
        char opaque_char = 0;
        ls_opaque_bytes opaque_bytes;
        std::uint32_t opaque = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>,
                            rpc_in<&args::opaque_char>, rpc_in<&args::opaque_bytes>,
                            rpc_in<&args::opaque>, rpc_out_status<&args::status>>;
};

// The record of that product id whose time stamp is time_stamp.
template <std::uint16_t Opnum>
struct ls_delete_product_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        std::uint32_t time_stamp = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>,
                            rpc_in<&args::time_stamp>, rpc_out_status<&args::status>>;
};

// Every record of the product id takes the new name.
template <std::uint16_t Opnum>
struct ls_rename_product_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char name[ls_name_chars + 1] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>,
                            rpc_in<&args::name, rpc_as_string>, rpc_out_status<&args::status>>;
};

// The vendor of that name, first in database order.
template <std::uint16_t Opnum>
struct ls_vendor_by_name_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        char name[ls_name_chars + 1] = {};
        ls_vendor_record vendor;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::name, rpc_as_string>, rpc_out<&args::vendor>,
                            rpc_out_status<&args::status>>;
};

// The first record of the vendor whose product name is `name`, in the form Record.
template <std::uint16_t Opnum, class Record>
struct ls_product_by_name_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        char name[ls_name_chars + 1] = {};
        Record product;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::name, rpc_as_string>,
                            rpc_out<&args::product>, rpc_out_status<&args::status>>;
};

// The server checks its user file: result 255 and no message when it is valid, 0 and the
// first error otherwise.  No status word: a failed call is a fault.
template <std::uint16_t Opnum>
struct ls_parse_user_file_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        std::string message;
        std::uint32_t result = 0;
    };
    using items = rpc_items<rpc_out<&args::message, ls_text_form<ls_parse_message_chars>>,
                            rpc_out<&args::result>>;
};

// License totals of the database, twice over: `total` counts the concurrent-use licenses of
// every product other than the built-in vendor's product 1, `builtin` those of that product.
template <std::uint16_t Opnum>
struct ls_tly_info_form {
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        std::uint32_t total1 = 0, total2 = 0, builtin1 = 0;
        std::uint32_t total3 = 0, total4 = 0, builtin2 = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_out<&args::total1>, rpc_out<&args::total2>, rpc_out<&args::builtin1>,
                  rpc_out<&args::total3>, rpc_out<&args::total4>, rpc_out<&args::builtin2>,
                  rpc_out_status<&args::status>>;
};

// --- ls_cmds -------------------------------------------------------------------------------

using ls_get_server_locking_op = ls_server_locking_form<0>;
using ls_add_vendor_op = ls_add_vendor_form<1>;
using ls_delete_vendor_op = ls_delete_vendor_form<2>;
using ls_rename_vendor_op = ls_rename_vendor_form<3>;
using ls_get_vendors_op = ls_get_vendors_form<4>;
using ls_add_product_op = ls_add_product_form<5, ls_short_product>;
using ls_delete_product_op = ls_delete_product_form<6>;
using ls_rename_product_op = ls_rename_product_form<7>;
using ls_get_vendor_by_name_op = ls_vendor_by_name_form<8>;
using ls_get_product_by_name_op = ls_product_by_name_form<9, ls_short_product>;
using ls_parse_user_file_op = ls_parse_user_file_form<10>;
using ls_get_tly_info_op = ls_tly_info_form<11>;

// Copies a vendor of this server's database to the server on another host.
struct ls_copy_vendor_op {
    static constexpr std::uint16_t opnum = 12;
    static constexpr unsigned options = 0;
    struct args {
        char host[ls_name_chars + 1] = {};
        char vendor_name[ls_name_chars + 1] = {};
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::host, rpc_as_string>, rpc_in<&args::vendor_name, rpc_as_string>,
                  rpc_out_status<&args::status>>;
};

// ls_add_vendor with the vendor's opaque value given as text: empty for none.
struct ls_add_vendor_safely_op {
    static constexpr std::uint16_t opnum = 13;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        char name[ls_name_chars + 1] = {};
        char opaque[ls_opaque_chars + 1] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::name, rpc_as_string>,
                            rpc_in<&args::opaque, rpc_as_string>, rpc_out_status<&args::status>>;
};

// ls_get_vendors without the opaque blocks; the vendors' opaque fields come back as 0.
struct ls_get_vendors_safely_op {
    static constexpr std::uint16_t opnum = 14;
    static constexpr unsigned options = 0;
    struct args {
        ls_vendor_array vendors;
        std::uint32_t last = 0;
        std::uint32_t start = 0;
        std::uint32_t remaining = 0;
        std::uint32_t count = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in_out<&args::vendors>, rpc_in<&args::last>, rpc_in<&args::start>,
                  rpc_out<&args::remaining>, rpc_out<&args::count>, rpc_out_status<&args::status>>;
};

// The vendor's opaque field comes back as 0.
using ls_get_vendor_by_name_safely_op = ls_vendor_by_name_form<15>;

// A product record whose attributes come from the two opaque texts (see admin/products.h
// for their form); the record as it was stored comes back, lic_type 5 when nothing was.
struct ls_add_product_safely_op {
    static constexpr std::uint16_t opnum = 16;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        char name[ls_name_chars + 1] = {};
        char attributes[ls_opaque_chars + 1] = {};
        char version[ls_name_chars + 1] = {};
        char signature[ls_opaque_chars + 1] = {};
        ls_prod_record product;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::name, rpc_as_string>,
                  rpc_in<&args::attributes, rpc_as_string>, rpc_in<&args::version, rpc_as_string>,
                  rpc_in<&args::signature, rpc_as_string>, rpc_out<&args::product>,
                  rpc_out_status<&args::status>>;
};

using ls_get_product_by_name2_op = ls_product_by_name_form<17, ls_prod_record>;

using ls_cmds_v0 =
    rpc_interface<ls_cmds_v0_if_spec, ls_get_server_locking_op, ls_add_vendor_op,
                  ls_delete_vendor_op, ls_rename_vendor_op, ls_get_vendors_op, ls_add_product_op,
                  ls_delete_product_op, ls_rename_product_op, ls_get_vendor_by_name_op,
                  ls_get_product_by_name_op, ls_parse_user_file_op, ls_get_tly_info_op,
                  ls_copy_vendor_op, ls_add_vendor_safely_op, ls_get_vendors_safely_op,
                  ls_get_vendor_by_name_safely_op, ls_add_product_safely_op,
                  ls_get_product_by_name2_op>;

// --- ls_cmds_10 ----------------------------------------------------------------------------

using ls_get_server_locking_10_op = ls_server_locking_form<0>;
using ls_add_vendor_10_op = ls_add_vendor_form<1>;
using ls_delete_vendor_10_op = ls_delete_vendor_form<2>;
using ls_rename_vendor_10_op = ls_rename_vendor_form<3>;
using ls_get_vendors_10_op = ls_get_vendors_form<4>;
using ls_add_product_10_op = ls_add_product_form<5, ls_product_10>;
using ls_delete_product_10_op = ls_delete_product_form<6>;
using ls_rename_product_10_op = ls_rename_product_form<7>;
using ls_get_vendor_by_name_10_op = ls_vendor_by_name_form<8>;
using ls_get_product_by_name_10_op = ls_product_by_name_form<9, ls_product_10>;
using ls_parse_user_file_10_op = ls_parse_user_file_form<10>;
using ls_get_tly_info_10_op = ls_tly_info_form<11>;

using ls_cmds_10_v6 =
    rpc_interface<ls_cmds_10_v6_if_spec, ls_get_server_locking_10_op, ls_add_vendor_10_op,
                  ls_delete_vendor_10_op, ls_rename_vendor_10_op, ls_get_vendors_10_op,
                  ls_add_product_10_op, ls_delete_product_10_op, ls_rename_product_10_op,
                  ls_get_vendor_by_name_10_op, ls_get_product_by_name_10_op,
                  ls_parse_user_file_10_op, ls_get_tly_info_10_op>;

}  // namespace tally
