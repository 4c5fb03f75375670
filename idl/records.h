// The vendor and product records as they travel in the license and administration
// interfaces.  They mirror the database's records field by field but are their own types:
// the interfaces are a contract with programs that never see the database, and the server
// converts between the two where it serves them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/faults.h"
#include "rpc/idl.h"

namespace tally {

// A vendor header (72 bytes): counts, id, its place in the database, the vendor's name.
struct ls_vendor_record {
    std::uint32_t num_products = 0;
    std::uint32_t num_ca_pids = 0;
    uuid_t vendor_id;
    std::uint32_t vendor_index = 0;
    std::uint32_t opaque = 0;
    std::uint16_t num_t4_pids = 0;
    char vendor_name[32] = {};
    char byte66 = 0;
    char reserved[5] = {};
};

template <>
struct rpc_wire<ls_vendor_record>
    : rpc_record<rpc_field<&ls_vendor_record::num_products>,
                 rpc_field<&ls_vendor_record::num_ca_pids>, rpc_field<&ls_vendor_record::vendor_id>,
                 rpc_field<&ls_vendor_record::vendor_index>, rpc_field<&ls_vendor_record::opaque>,
                 rpc_field<&ls_vendor_record::num_t4_pids>,
                 rpc_field<&ls_vendor_record::vendor_name>, rpc_field<&ls_vendor_record::byte66>,
                 rpc_field<&ls_vendor_record::reserved>> {
};

// The most bytes of a product annotation.
constexpr std::size_t ls_annotation_size = 82;

// A full product license record.
struct ls_prod_record {
    char prod_name[32] = {};
    char version[12] = {};
    std::uint8_t annotation[ls_annotation_size] = {};
    std::int16_t annot_len = 0;
    std::uint32_t prod_id = 0;
    std::uint32_t time_stamp = 0;
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    std::uint32_t lic_type = 0;
    std::uint32_t rec_index = 0;
    std::uint32_t num_lics = 0;
    std::uint32_t reserved[4] = {};
    std::uint16_t in_use = 0;  // the record's 16 bits at byte 172
    char share_bytes[2] = {};  // its bytes 174 and 175
};

// The annotation travels as a counted block of annot_len + 1 bytes (the text and its
// terminator), never more than the field holds: an annotation that fills all 82 bytes
// travels as 82 and comes back whole.  A count above 82 is refused.
template <>
struct rpc_wire<ls_prod_record> {
    static std::uint16_t annotation_count(std::int16_t annot_len)
    {
        if (annot_len < 0) return 1;
        return std::uint16_t(std::min<std::size_t>(std::size_t(annot_len) + 1, ls_annotation_size));
    }
    static void put(rpc_writer& w, const ls_prod_record& r)
    {
        w.put_chars(r.prod_name, sizeof r.prod_name);
        w.put_chars(r.version, sizeof r.version);
        const std::uint16_t n = annotation_count(r.annot_len);
        w.put_u16(n);
        w.put_bytes(r.annotation, n);
        w.put_u16(std::uint16_t(r.annot_len));
        for (std::uint32_t v : {r.prod_id, r.time_stamp, r.start_date, r.exp_date, r.lic_type,
                                r.rec_index, r.num_lics})
            w.put_u32(v);
        for (std::uint32_t v : r.reserved) w.put_u32(v);
        w.put_u16(r.in_use);
        w.put_chars(r.share_bytes, sizeof r.share_bytes);
    }
    static void get(rpc_reader& rd, ls_prod_record& r)
    {
        rd.get_chars(r.prod_name, sizeof r.prod_name);
        rd.get_chars(r.version, sizeof r.version);
        const std::uint16_t n = rd.get_u16();
        if (n > ls_annotation_size) pfm::signal(kva_invalid_bound);
        rd.get_bytes(r.annotation, n);
        r.annot_len = std::int16_t(rd.get_u16());
        for (std::uint32_t* v : {&r.prod_id, &r.time_stamp, &r.start_date, &r.exp_date, &r.lic_type,
                                 &r.rec_index, &r.num_lics})
            *v = rd.get_u32();
        for (std::uint32_t& v : r.reserved) v = rd.get_u32();
        r.in_use = rd.get_u16();
        rd.get_chars(r.share_bytes, sizeof r.share_bytes);
    }
};

// The short product form (80 bytes) of the current interfaces.
struct ls_short_product {
    std::uint32_t prod_id = 0;
    std::uint32_t rec_index = 0;
    std::uint32_t num_lics = 0;
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    std::uint32_t time_stamp = 0;
    std::int32_t extra = 0;  // the record's 16 bits at byte 172, sign-extended
    char prod_name[32] = {};
    char version[9] = {};
    std::uint8_t valid = 0;
    char annotation[8] = {};
    char spare[2] = {};
};

template <>
struct rpc_wire<ls_short_product>
    : rpc_record<rpc_field<&ls_short_product::prod_id>, rpc_field<&ls_short_product::rec_index>,
                 rpc_field<&ls_short_product::num_lics>, rpc_field<&ls_short_product::start_date>,
                 rpc_field<&ls_short_product::exp_date>, rpc_field<&ls_short_product::time_stamp>,
                 rpc_field<&ls_short_product::extra>, rpc_field<&ls_short_product::prod_name>,
                 rpc_field<&ls_short_product::version>, rpc_field<&ls_short_product::valid>,
                 rpc_field<&ls_short_product::annotation>, rpc_field<&ls_short_product::spare>> {
};

// The product form of release 1.0 (76 bytes): no annotation.
struct ls_product_10 {
    std::uint32_t prod_id = 0;
    std::uint32_t rec_index = 0;
    std::uint32_t num_lics = 0;
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    char prod_name[32] = {};
    char version[9] = {};
    std::uint32_t time_stamp = 0;
    std::int32_t extra = 0;
    std::uint8_t valid = 0;
};

template <>
struct rpc_wire<ls_product_10>
    : rpc_record<rpc_field<&ls_product_10::prod_id>, rpc_field<&ls_product_10::rec_index>,
                 rpc_field<&ls_product_10::num_lics>, rpc_field<&ls_product_10::start_date>,
                 rpc_field<&ls_product_10::exp_date>, rpc_field<&ls_product_10::prod_name>,
                 rpc_field<&ls_product_10::version>, rpc_field<&ls_product_10::time_stamp>,
                 rpc_field<&ls_product_10::extra>, rpc_field<&ls_product_10::valid>> {
};

// The most records a listing carries: each kind's largest reply stays within one call's
// 65,535-byte body.
constexpr std::size_t ls_prod_records_max = 256;
constexpr std::size_t ls_product_forms_max = 512;

using ls_prod_record_array = rpc_varying<ls_prod_record, ls_prod_records_max>;
using ls_short_product_array = rpc_varying<ls_short_product, ls_product_forms_max>;
using ls_product_10_array = rpc_varying<ls_product_10, ls_product_forms_max>;

}  // namespace tally
