// The license interfaces: ls, the current one, and ls10 for clients of release 1.0.  Every
// operation of both is declared here.
//
// Ids that travel as 64-bit integers (id, trans_id, wait_id, and check_value of the older
// forms) carry the 8 bytes of a transaction id, a double.  Texts a client sends travel as
// strings of at most ls_text_chars characters (a log message: ls_message_chars); a longer one
// ends the call with rpc_string_too_long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "idl/records.h"
#include "rpc/idl.h"

namespace tally {

// Spec of ls_v1: the first field, 1, matches the v1 in its name, and 18 equals the count of
// operations ls_v1 lists below, opnums 0 to 17.
inline constexpr rpc_if_spec_t ls_v1_if_spec{
    1, {}, 18, {0x3bd624ea, 0x7000, 0, 0x0d, {0x00, 0x00, 0x80, 0x9c, 0x00, 0x00, 0x00}}};
// Spec of ls10_v6: 6 matches the v6 in its name, and 14 equals the count of operations ls10_v6
// lists, opnums 0 to 13.
inline constexpr rpc_if_spec_t ls10_v6_if_spec{
    6, {}, 14, {0x34275946, 0xa000, 0, 0x0d, {0x00, 0x00, 0x05, 0x55, 0x00, 0x00, 0x00}}};

// Identity texts and the free text of a request.
constexpr std::size_t ls_text_chars = 127;
// A client's message for the log: as long as a log report can carry.
constexpr std::size_t ls_message_chars = 255;

// One grant as listed to clients (104 bytes as a record; on the wire its texts are strings).
struct cur_user_t {
    // A fixed 32 bytes here, while a request's user_name can carry up to ls_text_chars, that is
    // 127 characters.
    char user_name[32] = {};
    // client_info1 is declared before client_info2 here, whereas the request forms send
    // client_info2 first.
    char client_info1[32] = {};
    char client_info2[32] = {};
    // Two 4-byte numbers complete the record: 3 × 32 + 4 + 4 gives the 104 bytes.
    std::uint32_t grant_time = 0;
    std::int32_t num_granted = 0;
};

// Wire order is this list's order: the three texts as strings, then the two numbers as plain
// fields. Reordering the list changes the format every client reads.
template <>
struct rpc_wire<cur_user_t>
    : rpc_record<rpc_field<&cur_user_t::user_name, rpc_as_string>,
                 rpc_field<&cur_user_t::client_info1, rpc_as_string>,
                 rpc_field<&cur_user_t::client_info2, rpc_as_string>,
                 rpc_field<&cur_user_t::grant_time>, rpc_field<&cur_user_t::num_granted>> {
};

// The most elements a users array can count: a reply of that many, each with the longest
// texts, stays within one call's 65,535-byte body.
constexpr std::size_t cur_users_max = 512;
using cur_user_array = rpc_varying<cur_user_t, cur_users_max>;

// --- forms that ls and ls10 share: only the width of the version field differs (12 and 9
// characters), and the operation number ----------------------------------------------------

template <std::uint16_t Opnum, std::size_t VersionSize>
struct ls_wait_remove_form {
    // The same form gets opnum 8 in ls and 3 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    // No call options: unlike lb_lookup_op, none of the license operations is marked
    // rpc_call_idempotent.
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        // The version goes as a fixed array of VersionSize bytes, with no rpc_as_string: 12 bytes
        // in ls, 9 in ls10.
        char version[VersionSize] = {};
        // client_time travels both ways: the caller sends its clock, and the reply returns a value
        // in the same field.
        double client_time = 0;
        // The waiter's double id, carried in 8 bytes as a 64-bit integer, as the tests produce it
        // with id_to_wire.
        std::uint64_t wait_id = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in_out<&args::client_time>, rpc_in<&args::wait_id>,
                            rpc_out_status<&args::status>>;
};

template <std::uint16_t Opnum, std::size_t VersionSize>
struct ls_release_form {
    // Opnum 9 in ls and 4 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[VersionSize] = {};
        double client_time = 0;
        // The id of the grant being given back; the tests release with the trans_id of a listed
        // grant entry.
        std::uint64_t trans_id = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in_out<&args::client_time>, rpc_in<&args::trans_id>,
                            rpc_out_status<&args::status>>;
};

template <std::uint16_t Opnum, std::size_t VersionSize>
struct ls_check_form {
    // Opnum 10 in ls and 5 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[VersionSize] = {};
        double client_time = 0;
        std::uint64_t trans_id = 0;
        // new_interval goes in only; the reply carries back just the client time and the status.
        std::int32_t new_interval = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in_out<&args::client_time>, rpc_in<&args::trans_id>,
                            rpc_in<&args::new_interval>, rpc_out_status<&args::status>>;
};

template <std::uint16_t Opnum, std::size_t VersionSize>
struct ls_cur_users_form {
    // Opnum 11 in ls and 6 in ls10; ls10 numbers its array elements from 1.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[VersionSize] = {};
        // The users array travels both ways. Its element count is bounded by cur_users_max, so a
        // request for more than 512 elements cannot be encoded.
        cur_user_array users;
        // max_index goes in only, last and cursor go both ways, and total comes back only.
        std::int32_t max_index = 0;
        std::int32_t last = 0;
        std::uint32_t cursor = 0;
        std::uint32_t total = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                  rpc_in_out<&args::users>, rpc_in<&args::max_index>, rpc_in_out<&args::last>,
                  rpc_in_out<&args::cursor>, rpc_out<&args::total>, rpc_out_status<&args::status>>;
};

// No status: a fault inside it leaves the count 0.
template <std::uint16_t Opnum, std::size_t VersionSize>
struct ls_wait_q_sz_form {
    // Opnum 13 in ls and 9 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[VersionSize] = {};
        // The only result. An unknown vendor and an empty queue both come back as 0, as the tests
        // show; a caller cannot tell them apart.
        std::uint32_t count = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_out<&args::count>>;
};

// Listings of a vendor's products in a short form (only concurrent-use records): the
// caller's array travels in and its content is not used; the reply's array holds last + 1
// forms of which the first `count` are filled.  `more` counts the records after the last one
// looked at; a caller pages by raising start by count until more is 0.
template <std::uint16_t Opnum, class Array>
struct ls_all_products_form {
    // Opnum 3 in ls and 12 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        // ls_short_product_array for ls and ls_product_10_array for ls10; the element type is the
        // only other difference between the two uses.
        Array products;
        // last goes in only here, unlike ls_get_all_products2_op, where the server sends it back.
        std::int32_t last = 0;
        std::uint32_t start = 0;
        std::uint32_t more = 0;
        std::uint32_t count = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in_out<&args::products>, rpc_in<&args::last>,
                            rpc_in<&args::start>, rpc_out<&args::more>, rpc_out<&args::count>,
                            rpc_out_status<&args::status>>;
};

// The same for the records of one product id.
template <std::uint16_t Opnum, class Array>
struct ls_products_form {
    // Opnum 4 in ls and 13 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        // product narrows the listing to one id; the paging fields behave as in
        // ls_all_products_form.
        std::uint32_t product = 0;
        Array products;
        std::int32_t last = 0;
        std::uint32_t start = 0;
        std::uint32_t more = 0;
        std::uint32_t count = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in_out<&args::products>,
                  rpc_in<&args::last>, rpc_in<&args::start>, rpc_out<&args::more>,
                  rpc_out<&args::count>, rpc_out_status<&args::status>>;
};

// Carries no version.
template <std::uint16_t Opnum>
struct ls_log_msg_form {
    // Opnum 12 in ls and 7 in ls10.
    static constexpr std::uint16_t opnum = Opnum;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        // ls_message_chars + 1 bytes, so a message of the full 255 characters still has room for
        // its terminator. One of 256 characters or more ends the call with rpc_string_too_long.
        char message[ls_message_chars + 1] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::message, rpc_as_string>,
                            rpc_out_status<&args::status>>;
};

// --- ls ------------------------------------------------------------------------------------

struct ls_Request_License_11_op {
    // Opnum 0 of ls; ls_Request_op also has opnum 0, in ls10, and the two are told apart by their
    // interface spec.
    static constexpr std::uint16_t opnum = 0;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        // Twelve fixed bytes of version, sent whole.
        char version[12] = {};
        std::int32_t nlics = 0;
        // The user name and both client infos go as strings. client_info2 is sent before
        // client_info1, so swapping these items would swap the two texts for every client.
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        // A 4-byte input between the identity texts and check_interval. Removing it would shift
        // every later item on the wire.
        std::uint32_t unused = 0;
        std::uint32_t check_interval = 0;
        char client_text[ls_text_chars + 1] = {};
        // client_time goes in only here, unlike the wait, release and check forms, where it comes
        // back.
        double client_time = 0;
        // check_value and id are out only, each 8 bytes. ls_Request_License_op instead sends
        // check_value both ways as a double.
        std::uint64_t check_value = 0;
        std::uint64_t id = 0;
        std::uint32_t date_info = 0;
        // Eight bytes of annotation here, against 82 in the ls forms from opnum 5 on.
        char annotation[8] = {};
        status_t status = 0;
    };
    using items = rpc_items<
        rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>, rpc_in<&args::nlics>,
        rpc_in<&args::user_name, rpc_as_string>, rpc_in<&args::client_info2, rpc_as_string>,
        rpc_in<&args::client_info1, rpc_as_string>, rpc_in<&args::unused>,
        rpc_in<&args::check_interval>, rpc_in<&args::client_text, rpc_as_string>,
        rpc_in<&args::client_time>, rpc_out<&args::check_value>, rpc_out<&args::id>,
        rpc_out<&args::date_info>, rpc_out<&args::annotation>, rpc_out_status<&args::status>>;
};

struct ls_Request_And_Wait_11_op {
    // Opnum 1 of ls: the same items as ls_Request_License_11_op plus wait_pos.
    static constexpr std::uint16_t opnum = 1;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        std::int32_t nlics = 0;
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        std::uint32_t unused = 0;
        std::uint32_t check_interval = 0;
        char client_text[ls_text_chars + 1] = {};
        double client_time = 0;
        std::uint64_t check_value = 0;
        std::uint64_t id = 0;
        // wait_pos goes both ways and sits between id and date_info on the wire;
        // ls_Req_And_Wait_op in ls10 places it after date_info.
        std::uint32_t wait_pos = 0;
        std::uint32_t date_info = 0;
        char annotation[8] = {};
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                  rpc_in<&args::nlics>, rpc_in<&args::user_name, rpc_as_string>,
                  rpc_in<&args::client_info2, rpc_as_string>,
                  rpc_in<&args::client_info1, rpc_as_string>, rpc_in<&args::unused>,
                  rpc_in<&args::check_interval>, rpc_in<&args::client_text, rpc_as_string>,
                  rpc_in<&args::client_time>, rpc_out<&args::check_value>, rpc_out<&args::id>,
                  rpc_in_out<&args::wait_pos>, rpc_out<&args::date_info>,
                  rpc_out<&args::annotation>, rpc_out_status<&args::status>>;
};

struct ls_Wait_Status_11_op {
    // Opnum 2 of ls: a poll of a wait entry in the older, 8-byte annotation form.
    static constexpr std::uint16_t opnum = 2;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        double client_time = 0;
        // wait_id travels as a double, and in both directions, not as the 64-bit integer of the
        // remove forms.
        double wait_id = 0;
        // pos goes in and comes back, so one field carries both the caller's value and the
        // server's.
        std::uint32_t pos = 0;
        char annotation[8] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in_out<&args::client_time>, rpc_in_out<&args::wait_id>,
                            rpc_in_out<&args::pos>, rpc_out<&args::annotation>,
                            rpc_out_status<&args::status>>;
};

using ls_get_all_products_op = ls_all_products_form<3, ls_short_product_array>;
using ls_get_products_op = ls_products_form<4, ls_short_product_array>;

struct ls_Request_License_op {
    // Opnum 5 of ls. Compared with ls_Request_License_11_op, the 4-byte input before
    // check_interval is gone, and type, client_uuid and wait_pos are added.
    static constexpr std::uint16_t opnum = 5;
    static constexpr unsigned options = 0;
    struct args {
        // type is the first item, ahead of the vendor.
        std::uint32_t type = 0;
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        std::int32_t nlics = 0;
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        std::uint32_t check_interval = 0;
        char client_text[ls_text_chars + 1] = {};
        // client_uuid is sent right after the client text and before the client clock.
        uuid_t client_uuid;
        double client_time = 0;
        // check_value is a double and goes both ways, unlike the 64-bit out-only value of the _11
        // forms.
        double check_value = 0;
        std::uint64_t id = 0;
        // wait_pos goes both ways, as in ls_Request_And_Wait_11_op, so this single opnum carries
        // the waiting request as well.
        std::uint32_t wait_pos = 0;
        std::uint32_t date_info = 0;
        char annotation[82] = {};
        status_t status = 0;
    };
    using items = rpc_items<
        rpc_in<&args::type>, rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
        rpc_in<&args::nlics>, rpc_in<&args::user_name, rpc_as_string>,
        rpc_in<&args::client_info2, rpc_as_string>, rpc_in<&args::client_info1, rpc_as_string>,
        rpc_in<&args::check_interval>, rpc_in<&args::client_text, rpc_as_string>,
        rpc_in<&args::client_uuid>, rpc_in<&args::client_time>, rpc_in_out<&args::check_value>,
        rpc_out<&args::id>, rpc_in_out<&args::wait_pos>, rpc_out<&args::date_info>,
        rpc_out<&args::annotation>, rpc_out_status<&args::status>>;
};

// A compound license is a standing entitlement: a product version's compound records each
// allow a request of up to their license count, and nothing is held afterwards (there is
// nothing to check in or release).  The request is checked as ls_Request_License checks
// one (the client's clock, the vendor, the user file); the version's compound records are
// looked at in database order and the first whose count covers nlics grants it.  The reply
// names that record (position: its place among the vendor's records) and carries its
// annotation; the grant is logged as a compound action with the record's sharing mask.
// None: "No licenses available"; nlics below 1: "Bad parameter".
struct ls_Request_Compound_op {
    // Opnum 6 of ls.
    static constexpr std::uint16_t opnum = 6;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        std::int32_t nlics = 0;
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        char client_text[ls_text_chars + 1] = {};
        uuid_t client_uuid;
        double client_time = 0;
        double check_value = 0;
        // The items lack type, check_interval, id and wait_pos of ls_Request_License_op; position
        // comes back in the place of id.
        std::uint32_t position = 0;
        std::uint32_t date_info = 0;
        // 82 bytes of annotation, the size used by every ls form from opnum 5 on.
        char annotation[82] = {};
        status_t status = 0;
    };
    using items = rpc_items<
        rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>, rpc_in<&args::nlics>,
        rpc_in<&args::user_name, rpc_as_string>, rpc_in<&args::client_info2, rpc_as_string>,
        rpc_in<&args::client_info1, rpc_as_string>, rpc_in<&args::client_text, rpc_as_string>,
        rpc_in<&args::client_uuid>, rpc_in<&args::client_time>, rpc_in_out<&args::check_value>,
        rpc_out<&args::position>, rpc_out<&args::date_info>, rpc_out<&args::annotation>,
        rpc_out_status<&args::status>>;
};

struct ls_Wait_Status_op {
    // Opnum 7 of ls: ls_Wait_Status_11_op with an 82-byte annotation, which is the only difference
    // in the items.
    static constexpr std::uint16_t opnum = 7;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        double client_time = 0;
        double wait_id = 0;
        std::uint32_t pos = 0;
        char annotation[82] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in_out<&args::client_time>, rpc_in_out<&args::wait_id>,
                            rpc_in_out<&args::pos>, rpc_out<&args::annotation>,
                            rpc_out_status<&args::status>>;
};

using ls_Wait_Remove_op = ls_wait_remove_form<8, 12>;
using ls_Release_op = ls_release_form<9, 12>;
using ls_Check_op = ls_check_form<10, 12>;
using ls_Get_Cur_Users_op = ls_cur_users_form<11, 12>;
using ls_Log_Msg_op = ls_log_msg_form<12>;
using ls_get_wait_q_sz_op = ls_wait_q_sz_form<13, 12>;

// Full records of the vendor (all types), from record `start`: the reply holds `count`
// records and last = count - 1; `remaining` counts the records after them.
struct ls_get_all_products2_op {
    // Opnum 14 of ls.
    static constexpr std::uint16_t opnum = 14;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        // Full records of every type, not the short concurrent-use form of ls_get_all_products_op.
        ls_prod_record_array products;
        // last goes both ways. Example: from start 10, with 5 records returned and 3 after them,
        // the reply has count 5, last 4 and remaining 3, and the next page starts at 15.
        std::int32_t last = 0;
        std::uint32_t start = 0;
        std::uint32_t remaining = 0;
        std::uint32_t count = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in_out<&args::products>, rpc_in_out<&args::last>,
                  rpc_in<&args::start>, rpc_out<&args::remaining>, rpc_out<&args::count>,
                  rpc_out_status<&args::status>>;
};

// The same for the records of one product id, skipping `skip` of them.
struct ls_get_products2_op {
    // Opnum 15 of ls.
    static constexpr std::uint16_t opnum = 15;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        ls_prod_record_array products;
        std::int32_t last = 0;
        // skip takes the place of start, and more that of remaining, in the same positions on the
        // wire.
        std::uint32_t skip = 0;
        std::uint32_t more = 0;
        std::uint32_t count = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in_out<&args::products>,
                  rpc_in_out<&args::last>, rpc_in<&args::skip>, rpc_out<&args::more>,
                  rpc_out<&args::count>, rpc_out_status<&args::status>>;
};

struct ls_Get_Svr_Info_op {
    // Opnum 16 of ls. Nothing goes in; three fixed 32-byte texts come back, not marked
    // rpc_as_string, followed by the status.
    static constexpr std::uint16_t opnum = 16;
    static constexpr unsigned options = 0;
    struct args {
        char host_name[32] = {};
        char os_name[32] = {};
        char version_text[32] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_out<&args::host_name>, rpc_out<&args::os_name>,
                            rpc_out<&args::version_text>, rpc_out_status<&args::status>>;
};

// The boolean result follows the status.
struct ls_Already_Granted_op {
    // Opnum 17 of ls. The inputs are those of ls_Request_License_op without type, check_interval
    // and wait_pos.
    static constexpr std::uint16_t opnum = 17;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[12] = {};
        std::int32_t nlics = 0;
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        char client_text[ls_text_chars + 1] = {};
        uuid_t client_uuid;
        double client_time = 0;
        double check_value = 0;
        // trans_id comes back as a 64-bit integer where ls_Request_License_op has id.
        std::uint64_t trans_id = 0;
        std::uint32_t date_info = 0;
        char annotation[82] = {};
        status_t status = 0;
        // Declared last to match its place after the status on the wire.
        bool result = false;
    };
    using items = rpc_items<
        rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>, rpc_in<&args::nlics>,
        rpc_in<&args::user_name, rpc_as_string>, rpc_in<&args::client_info2, rpc_as_string>,
        rpc_in<&args::client_info1, rpc_as_string>, rpc_in<&args::client_text, rpc_as_string>,
        rpc_in<&args::client_uuid>, rpc_in<&args::client_time>, rpc_in_out<&args::check_value>,
        rpc_out<&args::trans_id>, rpc_out<&args::date_info>, rpc_out<&args::annotation>,
        rpc_out_status<&args::status>, rpc_out<&args::result>>;
};

// --- ls10: versions travel as char[9] ------------------------------------------------------

struct ls_Request_op {
    // Opnum 0 of ls10. There is no client clock and no annotation in either direction.
    static constexpr std::uint16_t opnum = 0;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        // Nine fixed bytes of version.
        char version[9] = {};
        std::int32_t nlics = 0;
        // check_value goes both ways as a 64-bit integer and is sent right after nlics, ahead of
        // the identity texts; in the ls forms it follows client_time.
        std::uint64_t check_value = 0;
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        std::uint32_t unused = 0;
        std::uint32_t check_interval = 0;
        char client_text[ls_text_chars + 1] = {};
        // id and date_info come back, followed only by the status.
        std::uint64_t id = 0;
        std::uint32_t date_info = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                  rpc_in<&args::nlics>, rpc_in_out<&args::check_value>,
                  rpc_in<&args::user_name, rpc_as_string>,
                  rpc_in<&args::client_info2, rpc_as_string>,
                  rpc_in<&args::client_info1, rpc_as_string>, rpc_in<&args::unused>,
                  rpc_in<&args::check_interval>, rpc_in<&args::client_text, rpc_as_string>,
                  rpc_out<&args::id>, rpc_out<&args::date_info>, rpc_out_status<&args::status>>;
};

struct ls_Req_And_Wait_op {
    // Opnum 1 of ls10: ls_Request_op plus wait_pos.
    static constexpr std::uint16_t opnum = 1;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[9] = {};
        std::int32_t nlics = 0;
        std::uint64_t check_value = 0;
        char user_name[ls_text_chars + 1] = {};
        char client_info2[ls_text_chars + 1] = {};
        char client_info1[ls_text_chars + 1] = {};
        std::uint32_t unused = 0;
        std::uint32_t check_interval = 0;
        char client_text[ls_text_chars + 1] = {};
        std::uint64_t id = 0;
        std::uint32_t date_info = 0;
        // wait_pos comes after date_info here, the reverse of the order in
        // ls_Request_And_Wait_11_op.
        std::uint32_t wait_pos = 0;
        status_t status = 0;
    };
    using items = rpc_items<
        rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>, rpc_in<&args::nlics>,
        rpc_in_out<&args::check_value>, rpc_in<&args::user_name, rpc_as_string>,
        rpc_in<&args::client_info2, rpc_as_string>, rpc_in<&args::client_info1, rpc_as_string>,
        rpc_in<&args::unused>, rpc_in<&args::check_interval>,
        rpc_in<&args::client_text, rpc_as_string>, rpc_out<&args::id>, rpc_out<&args::date_info>,
        rpc_in_out<&args::wait_pos>, rpc_out_status<&args::status>>;
};

struct ls_Wait_Stat_op {
    // Opnum 2 of ls10. wait_id goes both ways as a double, and the reply has no annotation.
    static constexpr std::uint16_t opnum = 2;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[9] = {};
        double client_time = 0;
        double wait_id = 0;
        std::uint32_t pos = 0;
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_in_out<&args::client_time>, rpc_in_out<&args::wait_id>,
                            rpc_in_out<&args::pos>, rpc_out_status<&args::status>>;
};

using ls_Wait_Remove10_op = ls_wait_remove_form<3, 9>;
using ls_Release10_op = ls_release_form<4, 9>;
using ls_Check10_op = ls_check_form<5, 9>;
// Array elements are numbered from 1.
using ls_Get_Cur_Users10_op = ls_cur_users_form<6, 9>;
using ls_Log_Msg10_op = ls_log_msg_form<7>;

// No arguments and no result.
struct ls_Clean_op {
    // Opnum 8 of ls10.
    static constexpr std::uint16_t opnum = 8;
    static constexpr unsigned options = 0;
    // Nothing travels either way, not even a status.
    struct args {};
    using items = rpc_items<>;
};

using ls_get_wait_q_sz10_op = ls_wait_q_sz_form<9, 9>;

using ls_get_all_products_10_op = ls_all_products_form<12, ls_product_10_array>;
using ls_get_products_10_op = ls_products_form<13, ls_product_10_array>;

struct ls_stale_lic_chk_op {
    // Opnum 11 of ls10. The inputs name a product version, and only a status comes back.
    static constexpr std::uint16_t opnum = 11;
    static constexpr unsigned options = 0;
    struct args {
        uuid_t vendor;
        std::uint32_t product = 0;
        char version[9] = {};
        status_t status = 0;
    };
    using items = rpc_items<rpc_in<&args::vendor>, rpc_in<&args::product>, rpc_in<&args::version>,
                            rpc_out_status<&args::status>>;
};

using ls_v1 = rpc_interface<ls_v1_if_spec, ls_Request_License_11_op, ls_Request_And_Wait_11_op,
                            ls_Wait_Status_11_op, ls_get_all_products_op, ls_get_products_op,
                            ls_Request_License_op, ls_Request_Compound_op, ls_Wait_Status_op,
                            ls_Wait_Remove_op, ls_Release_op, ls_Check_op, ls_Get_Cur_Users_op,
                            ls_Log_Msg_op, ls_get_wait_q_sz_op, ls_get_all_products2_op,
                            ls_get_products2_op, ls_Get_Svr_Info_op, ls_Already_Granted_op>;
// The log report of release 1.0, no longer served: every call fails with the fault
// ls_obsolete_operation.
struct ls_Log_Rpt10_op {
    // Opnum 10 fills the gap between ls_get_wait_q_sz10_op (9) and ls_stale_lic_chk_op (11).
    // ls10_v6 lists it last, so the list order does not follow opnum.
    static constexpr std::uint16_t opnum = 10;
    static constexpr unsigned options = 0;
    // Empty args and items: a call carries nothing to decode, only the fault comes back.
    struct args {};
    using items = rpc_items<>;
};

using ls10_v6 =
    rpc_interface<ls10_v6_if_spec, ls_Request_op, ls_Req_And_Wait_op, ls_Wait_Stat_op,
                  ls_Wait_Remove10_op, ls_Release10_op, ls_Check10_op, ls_Get_Cur_Users10_op,
                  ls_Log_Msg10_op, ls_Clean_op, ls_get_wait_q_sz10_op, ls_stale_lic_chk_op,
                  ls_get_all_products_10_op, ls_get_products_10_op, ls_Log_Rpt10_op>;

}  // namespace tally
