// The records of the license database file, of the current-usage file beside it, and of the
// older database files that are converted.
//
// Each record is a plain struct with its stored size and one field list (offsets from the
// record's table); encode_record and decode_record turn it into and out of its big-endian
// bytes.  Reserved bytes are written as zero.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/record_codec.h"
#include "base/uuid.h"

namespace tally {

constexpr std::int16_t db_version = 9;
constexpr std::uint8_t db_id_kind = 2;

// The text a license record carries and hands to every grant made from it (81 characters
// and a terminator).
using annotation_t = char[82];

// The 48-byte header at offset 0 of the database.
struct db_header {
    static constexpr std::size_t size = 48;

    std::uint32_t hdr_len = size;  // offset of the first vendor block
    std::int32_t num_vendors = 0;
    std::int16_t version = db_version;
    std::uint8_t id_kind = db_id_kind;
    std::uint8_t opaque[4] = {};  // set at creation, kept by every rewrite
    uuid_t db_id;
    std::uint8_t hdr_sum = 0;   // makes the 48 header bytes add up to 0 modulo 256
    std::uint8_t file_sum = 0;  // the negated 8-bit sum of every byte after the header

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.hdr_len);
        c.i32(4, r.num_vendors);
        c.i16(20, r.version);
        c.u8(23, r.id_kind);
        c.bytes(24, r.opaque);
        c.uuid(28, r.db_id);
        c.u8(44, r.hdr_sum);
        c.u8(45, r.file_sum);
    }
};

// A vendor block's header; the vendor's product records follow it.
struct v_hdr_t {
    static constexpr std::size_t size = 72;

    std::int32_t num_products = 0;
    std::int32_t num_ca_pids = 0;  // distinct product ids with type-0 records
    uuid_t vendor_id;
    std::int32_t vendor_index = 0;  // 0-based position of the block
    std::uint8_t opaque[4] = {};
    std::uint16_t num_t4_pids = 0;  // distinct product ids with type-4 records
    char vendor_name[33] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.i32(0, r.num_products);
        c.i32(4, r.num_ca_pids);
        c.uuid(8, r.vendor_id);
        c.i32(24, r.vendor_index);
        c.bytes(28, r.opaque);
        c.u16(32, r.num_t4_pids);
        c.text(34, r.vendor_name);
    }
};

// License types as the database treats them.
enum : std::uint32_t {
    lic_concurrent = 0,  // cached; counted in num_ca_pids
    lic_use_once = 2,    // cached; num_lics is a stock of uses
    lic_compound = 3,
    lic_type4 = 4,      // counted in num_t4_pids
    lic_not_found = 5,  // never stored: get_product_by_name's "no such vendor"
};

// One installed license of a product version.
struct prod_info_t {
    static constexpr std::size_t size = 176;

    char prod_name[32] = {};
    char version[12] = {};
    annotation_t annotation = {};
    std::uint16_t annot_len = 0;
    std::uint32_t prod_id = 0;
    std::uint32_t time_stamp = 0;  // with prod_id, names the record
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    std::uint32_t lic_type = lic_concurrent;
    std::int32_t rec_index = 0;  // 1-based position in the vendor block
    std::int32_t num_lics = 0;
    std::int16_t in_use = 0;
    std::uint8_t share_mask = 0;
    std::uint8_t opaque = 0;

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.text(0, r.prod_name);
        c.text(32, r.version);
        c.bytes(44, r.annotation);
        c.u16(126, r.annot_len);
        c.u32(128, r.prod_id);
        c.u32(132, r.time_stamp);
        c.u32(136, r.start_date);
        c.u32(140, r.exp_date);
        c.u32(144, r.lic_type);
        c.i32(148, r.rec_index);
        c.i32(152, r.num_lics);
        c.i16(172, r.in_use);
        c.u8(174, r.share_mask);
        c.u8(175, r.opaque);
    }
};

// --- the current-usage file -------------------------------------------------------------
//
// A chain of segments, segment k at cur_segment_size * k: a 48-byte header, a free-slot
// bitmap of 64 words (bit b of word w is slot 32w + b; 1 = free) and 2048 slots of one
// license entry each.  Slot space that was never allocated need not exist in the file.

constexpr std::int16_t cur_version = -9;
constexpr std::uint32_t cur_slots_per_segment = 2048;
constexpr std::size_t cur_bitmap_words = cur_slots_per_segment / 32;

// The header of a segment.
struct cur_header {
    static constexpr std::size_t size = 48;

    std::uint32_t hdr_len = size;
    std::uint32_t next_seg = 0;     // offset of the next segment; 0 for the last
    std::int32_t num_used = 0;      // slots in use (the clear bits of the bitmap)
    std::uint32_t first_entry = 0;  // entry number of slot 0
    std::int16_t version = cur_version;
    std::uint8_t id_kind = db_id_kind;
    std::uint8_t opaque[4] = {};  // set when the file is created, never changed

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.hdr_len);
        c.u32(8, r.next_seg);
        c.i32(12, r.num_used);
        c.u32(16, r.first_entry);
        c.i16(20, r.version);
        c.u8(23, r.id_kind);
        c.bytes(24, r.opaque);
    }
};

// The free-slot bitmap that follows a segment header.
struct cur_bitmap {
    static constexpr std::size_t size = 4 * cur_bitmap_words;

    std::uint32_t words[cur_bitmap_words] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        for (std::size_t w = 0; w < cur_bitmap_words; ++w) c.u32(4 * w, r.words[w]);
    }
};

// One grant: the license entry in a slot.
struct lic_entry_t {
    static constexpr std::size_t size = 272;

    double trans_id = 0;          // the grant's transaction id, handed to the client
    std::uint32_t entry_num = 0;  // its slot
    uuid_t vendor_id;
    std::uint32_t prod_id = 0;
    std::int32_t num_granted = 0;
    char user_name[32] = {};  // identity fields: "****" (nil UUID) where the mask hides them
    char client_info1[32] = {};
    char client_info2[32] = {};
    uuid_t client_uuid;
    std::uint32_t grant_time = 0;
    std::uint32_t check_time = 0;  // last check-in
    std::uint32_t check_interval = 0;
    std::int32_t mask = 0;         // the grant's masking byte, sign-extended
    std::int32_t entry_state = 0;  // holders sharing the grant
    annotation_t entry_text = {};
    char version[12] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.f64(0, r.trans_id);
        c.u32(8, r.entry_num);
        c.uuid(12, r.vendor_id);
        c.u32(28, r.prod_id);
        c.i32(32, r.num_granted);
        c.text(36, r.user_name);
        c.text(68, r.client_info1);
        c.text(100, r.client_info2);
        c.uuid(132, r.client_uuid);
        c.u32(148, r.grant_time);
        c.u32(152, r.check_time);
        c.u32(156, r.check_interval);
        c.i32(160, r.mask);
        c.i32(164, r.entry_state);
        c.text(168, r.entry_text);
        c.text(250, r.version);
    }
};

constexpr std::uint64_t cur_slots_offset = cur_header::size + cur_bitmap::size;
constexpr std::uint64_t cur_segment_size =
    cur_slots_offset + std::uint64_t(cur_slots_per_segment) * lic_entry_t::size;
static_assert(cur_slots_offset == 304 && cur_segment_size == 557360);

// --- the older formats, read only for conversion ---------------------------------------

// Header of a release-1.1 database; the 16-bit value 1 at offset 36 marks one.
struct db_header_11 {
    static constexpr std::size_t size = 80;

    std::uint32_t num_vendors = 0;
    uuid_t db_id;
    std::int16_t mark = 0;
    std::uint8_t opaque[4] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(4, r.num_vendors);
        c.uuid(20, r.db_id);
        c.i16(36, r.mark);
        c.bytes(42, r.opaque);
    }
};

// Product record of a release-1.1 database.  Its text fields need not be terminated.
struct prod_info_11_t {
    static constexpr std::size_t size = 80;

    std::uint32_t prod_id = 0;
    std::int32_t rec_index = 0;
    std::int32_t num_lics = 0;
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    std::uint32_t time_stamp = 0;
    char prod_name[32] = {};
    char version[10] = {};
    char annotation[10] = {};

    template <class C, class R>
    static void fields(C& c, R& r)
    {
        c.u32(0, r.prod_id);
        c.i32(4, r.rec_index);
        c.i32(8, r.num_lics);
        c.u32(12, r.start_date);
        c.u32(16, r.exp_date);
        c.u32(20, r.time_stamp);
        c.bytes(28, r.prod_name);
        c.bytes(60, r.version);
        c.bytes(70, r.annotation);
    }
};

// A version text as stored: at most 11 characters, NUL-padded; compared whole.
using version_text = std::array<char, 12>;
inline version_text version_key(const char* version)
{
    version_text v{};
    std::memcpy(v.data(), version, strnlen(version, v.size() - 1));
    return v;
}

}  // namespace tally
