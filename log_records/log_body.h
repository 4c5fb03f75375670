// The bodies of the log's records as plain structs, each listing its stored fields once, in
// their order, for every codec that walks them: the log file's (big-endian, at the offsets of
// log_format.h) and the log interfaces' wire form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/status.h"
#include "base/uuid.h"
#include "log_records/log_format.h"
#include "timeutil/timeutil.h"

namespace tally {

// Common part of the error, action and license time-out bodies.
struct license_fields {
    std::string vendor_name;
    std::uint32_t prod_id = 0;
    std::string prod_name;
    time_stamp_t time_stamp = 0;
    std::string user_name;
    std::string client_info1;
    std::string client_info2;
    std::string version;
    std::int32_t num_lics = 0;

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.str(lic_off::vendor_name, log_name_width, r.vendor_name);
        c.u32(lic_off::prod_id, r.prod_id);
        c.str(lic_off::prod_name, log_name_width, r.prod_name);
        c.u32(lic_off::time_stamp, r.time_stamp);
        c.str(lic_off::user_name, log_name_width, r.user_name);
        c.str(lic_off::client_info1, log_name_width, r.client_info1);
        c.str(lic_off::client_info2, log_name_width, r.client_info2);
        c.str(lic_off::version, log_version_width, r.version);
        c.i32(lic_off::num_lics, r.num_lics);
    }

    friend bool operator==(const license_fields&, const license_fields&) = default;
};

struct error_body {  // kind 1
    static constexpr std::size_t size = log_error_size;

    license_fields lic;
    status_t status = 0;  // returned to the client
    uuid_t client;

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        license_fields::fields(c, r.lic);
        c.u32(lic_off::error_status, r.status);
        c.uuid(lic_off::error_client, r.client);
    }

    friend bool operator==(const error_body&, const error_body&) = default;
};

struct action_body {  // kind 2
    static constexpr std::size_t size = log_action_size;

    license_fields lic;
    double trans_id = 0;
    std::string client_text;
    std::uint32_t action = 0;
    uuid_t client;
    std::uint32_t reserved = 0;  // zero when written here, kept as read from any log

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        license_fields::fields(c, r.lic);
        c.f64(lic_off::action_trans_id, r.trans_id);
        c.str(lic_off::action_text, log_name_width, r.client_text);
        c.u32(lic_off::action_code, r.action);
        c.uuid(lic_off::action_client, r.client);
        c.u32(lic_off::action_reserved, r.reserved);
    }

    friend bool operator==(const action_body&, const action_body&) = default;
};

struct lic_to_body {  // kind 3
    static constexpr std::size_t size = log_lic_to_size;

    license_fields lic;
    double trans_id = 0;
    uuid_t client;

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        license_fields::fields(c, r.lic);
        c.f64(lic_off::lic_to_trans_id, r.trans_id);
        c.uuid(lic_off::lic_to_client, r.client);
    }

    friend bool operator==(const lic_to_body&, const lic_to_body&) = default;
};

struct stamp_body {  // kinds 4 and 5
    static constexpr std::size_t size = log_stamp_size;

    time_stamp_t time_stamp = 0;

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.time_stamp);
    }

    friend bool operator==(const stamp_body&, const stamp_body&) = default;
};

struct message_body {  // kind 6
    time_stamp_t time_stamp = 0;
    std::string vendor_name;
    std::string text;

    friend bool operator==(const message_body&, const message_body&) = default;
};

struct fatal_body {  // kind 7
    time_stamp_t time_stamp = 0;
    std::string text;

    friend bool operator==(const fatal_body&, const fatal_body&) = default;
};

struct vendor_body {  // kinds 8 and 9
    static constexpr std::size_t size = log_vendor_size;

    time_stamp_t time_stamp = 0;
    std::string vendor_name;
    // Bytes 4..11 of the body: zero when written here, kept as read from any log.
    std::uint8_t unspecified[db_off::unspecified_size] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.time_stamp);
        c.bytes(db_off::unspecified, r.unspecified);
        c.str(db_off::vendor_name, log_name_width, r.vendor_name);
    }

    friend bool operator==(const vendor_body&, const vendor_body&) = default;
};

struct vendor_renamed_body {  // kind 10
    static constexpr std::size_t size = log_vendor_renamed_size;

    time_stamp_t time_stamp = 0;
    std::string vendor_name;  // as the vendor was named when the record was written
    std::string passed_name;  // what the rename passed: the vendor's old name
    // Bytes 4..11 of the body: zero when written here, kept as read from any log.
    std::uint8_t unspecified[db_off::unspecified_size] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.time_stamp);
        c.bytes(db_off::unspecified, r.unspecified);
        c.str(db_off::vendor_name, log_name_width, r.vendor_name);
        c.str(db_off::passed_vendor_name, log_name_width, r.passed_name);
    }

    friend bool operator==(const vendor_renamed_body&, const vendor_renamed_body&) = default;
};

struct product_renamed_body {  // kind 13
    static constexpr std::size_t size = log_product_renamed_size;

    time_stamp_t time_stamp = 0;
    std::string vendor_name;
    std::string old_name;
    std::string new_name;
    std::uint32_t prod_id = 0;
    // Bytes 4..11 of the body: zero when written here, kept as read from any log.
    std::uint8_t unspecified[db_off::unspecified_size] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.time_stamp);
        c.bytes(db_off::unspecified, r.unspecified);
        c.str(db_off::vendor_name, log_name_width, r.vendor_name);
        c.str(db_off::old_prod_name, log_name_width, r.old_name);
        c.str(db_off::new_prod_name, log_name_width, r.new_name);
        c.u32(db_off::renamed_prod_id, r.prod_id);
    }

    friend bool operator==(const product_renamed_body&, const product_renamed_body&) = default;
};

struct product_body {  // kind 14 (and the reserved kinds 11, 12 when read)
    static constexpr std::size_t size = log_product_size;

    time_stamp_t time_stamp = 0;
    std::uint32_t operation = 0;  // 4 added, 5 deleted
    std::uint32_t lic_type = 0;
    std::string vendor_name;
    std::string prod_name;
    std::string version;
    std::uint32_t prod_id = 0;
    std::int32_t num_lics = 0;
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    std::uint32_t prod_time_stamp = 0;  // of the product record

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.time_stamp);
        c.u32(db_off::operation, r.operation);
        c.u32(db_off::lic_type, r.lic_type);
        c.str(db_off::vendor_name, log_name_width, r.vendor_name);
        c.str(db_off::prod_name, log_name_width, r.prod_name);
        c.str(db_off::version, log_version_width, r.version);
        c.u32(db_off::prod_id, r.prod_id);
        c.i32(db_off::num_lics, r.num_lics);
        c.u32(db_off::start_date, r.start_date);
        c.u32(db_off::exp_date, r.exp_date);
        c.u32(db_off::prod_time_stamp, r.prod_time_stamp);
    }

    friend bool operator==(const product_body&, const product_body&) = default;
};

// A decoded body; monostate for a kind this server does not know.
using log_body =
    std::variant<std::monostate, error_body, action_body, lic_to_body, stamp_body, message_body,
                 fatal_body, vendor_body, vendor_renamed_body, product_renamed_body, product_body>;

}  // namespace tally
