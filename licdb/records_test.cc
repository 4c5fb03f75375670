// Each record against its table: sizes, field offsets, byte order, reserved bytes.
#include "licdb/records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "licdb/licdb.h"

namespace tally {
namespace {

// One field as the table gives it: offset, size, and the big-endian bytes expected there.
struct field_bytes {
    // Where the expected bytes begin, counted from the first byte of the encoded record; the
    // field's size is the length of expected.
    std::size_t offset;
    std::vector<std::uint8_t> expected;
};

// Checks a record's encoding against its table. It encodes the record and compares the bytes of
// each listed field. Every byte that no field claims must be zero, so a field written at the wrong
// offset or a stray byte fails as well. It ends with a decode and re-encode round trip.
template <class R>
void expect_layout(const R& record, std::size_t size, std::initializer_list<field_bytes> fields)
{
    auto b = encode_record(record);
    // ASSERT returns at once on a size mismatch, so the loops below never index past the encoded
    // bytes.
    ASSERT_EQ(b.size(), size);
    // Marks the bytes that some field accounts for; the ones left false are the reserved bytes.
    std::vector<bool> covered(size, false);
    for (const field_bytes& f : fields) {
        for (std::size_t i = 0; i < f.expected.size(); ++i) {
            EXPECT_EQ(b[f.offset + i], f.expected[i]) << "offset " << f.offset + i;
            covered[f.offset + i] = true;
        }
    }
    // Example from the database header: the fields cover 0–7, 20–21 and 23–45, so bytes 8–19, 22,
    // 46 and 47 must encode as zero.
    for (std::size_t i = 0; i < size; ++i) {
        if (!covered[i]) {
            EXPECT_EQ(b[i], 0) << "reserved byte " << i;
        }
    }
    // And back: every field decodes from where it was written.
    EXPECT_EQ(encode_record(decode_record<R>(b)), b);
}

// The fields are filled so their bytes run 1 to 16 in field order. time_high gives 1–4, time_low
// 5–6, reserved 7–8, family 9 and host 10–16, so the expected encoding is just sample_uuid_bytes.
uuid_t sample_uuid()
{
    uuid_t id;
    id.time_high = 0x01020304;
    id.time_low = 0x0506;
    id.reserved = 0x0708;
    id.family = 0x09;
    for (int i = 0; i < 7; ++i) id.host[i] = std::uint8_t(0x0A + i);
    return id;
}
const std::vector<std::uint8_t> sample_uuid_bytes = {1, 2,  3,  4,  5,  6,  7,  8,
                                                     9, 10, 11, 12, 13, 14, 15, 16};

// Builds a NUL-padded text field as stored: the characters up to the terminator or the width, then
// zeros to the width.
std::vector<std::uint8_t> text_bytes(const char* text, std::size_t width)
{
    std::vector<std::uint8_t> b(width, 0);
    for (std::size_t i = 0; text[i] && i < width; ++i) b[i] = std::uint8_t(text[i]);
    return b;
}

TEST(Records, DatabaseHeader)
{
    db_header h;
    // A negative count shows that signed fields encode as big-endian two's complement: -2 becomes
    // FF FF FF FE.
    h.num_vendors = -2;
    h.version = 9;
    h.opaque[0] = 0xA1, h.opaque[3] = 0xA4;
    h.db_id = sample_uuid();
    h.hdr_sum = 0xC1;
    h.file_sum = 0xC2;
    // hdr_len (48) and id_kind (2) are never set above, so their defaults are what the table is
    // checked against.
    expect_layout(h, 48,
                  {{0, {0, 0, 0, 48}},
                   {4, {0xFF, 0xFF, 0xFF, 0xFE}},
                   {20, {0, 9}},
                   {23, {2}},
                   {24, {0xA1, 0, 0, 0xA4}},
                   {28, sample_uuid_bytes},
                   {44, {0xC1}},
                   {45, {0xC2}}});
}

TEST(Records, VendorHeader)
{
    v_hdr_t v;
    v.num_products = 0x01020304;
    v.num_ca_pids = 7;
    v.vendor_id = sample_uuid();
    v.vendor_index = 3;
    v.opaque[1] = 0xB2;
    // Both bytes differ, so a swapped 16-bit order would show at offsets 32 and 33.
    v.num_t4_pids = 0xABCD;
    // 33 characters: byte 66 stays 0 all the same.
    std::memset(v.vendor_name, 'n', sizeof v.vendor_name);
    std::vector<std::uint8_t> name(33, 'n');
    name[32] = 0;
    expect_layout(v, 72,
                  {{0, {1, 2, 3, 4}},
                   {4, {0, 0, 0, 7}},
                   {8, sample_uuid_bytes},
                   {24, {0, 0, 0, 3}},
                   {28, {0, 0xB2, 0, 0}},
                   {32, {0xAB, 0xCD}},
                   {34, name}});
}

TEST(Records, ProductRecord)
{
    prod_info_t p;
    set_text(p.prod_name, "Widget");
    set_text(p.version, "2.1a");
    std::memset(p.annotation, 'x', sizeof p.annotation);  // free text: stored as it is
    p.annot_len = 82;
    p.prod_id = 0x11223344;
    p.time_stamp = 0x55667788;
    p.start_date = 1;
    p.exp_date = 0x7FFFFFFF;
    p.lic_type = 4;
    p.rec_index = 12;
    p.num_lics = -1;
    // -9 as a 16-bit value is 0xFFF7, big-endian at offsets 172 and 173.
    p.in_use = -9;
    p.share_mask = 0x0F;
    p.opaque = 0xFF;
    expect_layout(p, 176,
                  {{0, text_bytes("Widget", 32)},
                   {32, text_bytes("2.1a", 12)},
                   {44, std::vector<std::uint8_t>(82, 'x')},
                   {126, {0, 82}},
                   {128, {0x11, 0x22, 0x33, 0x44}},
                   {132, {0x55, 0x66, 0x77, 0x88}},
                   {136, {0, 0, 0, 1}},
                   {140, {0x7F, 0xFF, 0xFF, 0xFF}},
                   {144, {0, 0, 0, 4}},
                   {148, {0, 0, 0, 12}},
                   {152, {0xFF, 0xFF, 0xFF, 0xFF}},
                   {172, {0xFF, 0xF7}},
                   {174, {0x0F}},
                   {175, {0xFF}}});
}

TEST(Records, SegmentHeaderAndBitmap)
{
    cur_header h;
    // 557360 is cur_segment_size, 0x00088130: the offset of segment 1.
    h.next_seg = 557360;
    h.num_used = -2;
    // Segment 1's slot 0 is entry 2048 (0x00000800), because each segment holds 2048 slots.
    h.first_entry = 2048;
    h.opaque[0] = 0xA1, h.opaque[3] = 0xA4;
    expect_layout(h, 48,
                  {{0, {0, 0, 0, 48}},
                   {8, {0, 0x08, 0x81, 0x30}},
                   {12, {0xFF, 0xFF, 0xFF, 0xFE}},
                   {16, {0, 0, 0x08, 0}},
                   {20, {0xFF, 0xF7}},
                   {23, {2}},
                   {24, {0xA1, 0, 0, 0xA4}}});

    // Bit b of word w is slot 32w + b; words are big-endian.
    cur_bitmap b;
    // A set bit means free, so slot 0 is in use and slots 1–31 are free.
    b.words[0] = 0xFFFFFFFE;
    // Slots 2016 (32·63 + 0) and 2047 (32·63 + 31) are free; the 62 words between them must encode
    // as zeros.
    b.words[63] = 0x80000001;
    std::vector<std::uint8_t> middle(4 * 62, 0);
    expect_layout(b, 256, {{0, {0xFF, 0xFF, 0xFF, 0xFE}}, {4, middle}, {252, {0x80, 0, 0, 1}}});
}

TEST(Records, LicenseEntry)
{
    lic_entry_t e;
    e.trans_id = 1.5;  // 0x3FF8000000000000
    // Entry 2049 is slot 1 of segment 1 and encodes as 00 00 08 01.
    e.entry_num = 2049;
    e.vendor_id = sample_uuid();
    e.prod_id = 0x11223344;
    e.num_granted = -1;
    set_text(e.user_name, "ada");
    set_text(e.client_info1, "****");
    set_text(e.client_info2, "host:42");
    e.client_uuid = sample_uuid();
    e.grant_time = 0x01020304;
    e.check_time = 0x05060708;
    e.check_interval = 60;
    e.mask = std::int8_t(0x85);  // sign-extended
    e.entry_state = 2;
    set_text(e.entry_text, "annotation");
    set_text(e.version, "10.2.1");
    expect_layout(e, 272,
                  {{0, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
                   {8, {0, 0, 0x08, 0x01}},
                   {12, sample_uuid_bytes},
                   {28, {0x11, 0x22, 0x33, 0x44}},
                   {32, {0xFF, 0xFF, 0xFF, 0xFF}},
                   {36, text_bytes("ada", 32)},
                   {68, text_bytes("****", 32)},
                   {100, text_bytes("host:42", 32)},
                   {132, sample_uuid_bytes},
                   {148, {1, 2, 3, 4}},
                   {152, {5, 6, 7, 8}},
                   {156, {0, 0, 0, 60}},
                   {160, {0xFF, 0xFF, 0xFF, 0x85}},
                   {164, {0, 0, 0, 2}},
                   {168, text_bytes("annotation", 82)},
                   {250, text_bytes("10.2.1", 12)}});
}

// The release-1.1 header names only four fields, so bytes 0–3, 8–19, 22–35, 38–41 and 46–79 must
// all be zero.
TEST(Records, Release11Header)
{
    db_header_11 h;
    h.num_vendors = 2;
    h.db_id = sample_uuid();
    h.mark = 1;
    h.opaque[0] = 0xEE;
    expect_layout(
        h, 80, {{4, {0, 0, 0, 2}}, {20, sample_uuid_bytes}, {36, {0, 1}}, {42, {0xEE, 0, 0, 0}}});
}

TEST(Records, Release11ProductRecord)
{
    prod_info_11_t p;
    p.prod_id = 3;
    p.rec_index = 2;
    p.num_lics = 10;
    p.start_date = 4;
    p.exp_date = 5;
    p.time_stamp = 6;
    std::memset(p.prod_name, 'P', sizeof p.prod_name);  // old fields need not be terminated
    std::memcpy(p.version, "1234567890", 10);
    std::memcpy(p.annotation, "note", 4);
    expect_layout(p, 80,
                  {{0, {0, 0, 0, 3}},
                   {4, {0, 0, 0, 2}},
                   {8, {0, 0, 0, 10}},
                   {12, {0, 0, 0, 4}},
                   {16, {0, 0, 0, 5}},
                   {20, {0, 0, 0, 6}},
                   {28, std::vector<std::uint8_t>(32, 'P')},
                   {60, text_bytes("1234567890", 10)},
                   {70, text_bytes("note", 10)}});
}

// Decoding keeps text fields terminated. The last byte of each array is left as the terminator, so
// 44 'z' bytes give a 31-character name and an 11-character version. text_equal therefore matches
// 31 'z's but not 32.
TEST(Records, TextFieldsReadFromAFileAreTerminated)
{
    record_bytes<prod_info_t> b{};
    std::memset(b.data(), 'z', 44);  // name and version without a NUL
    prod_info_t p = decode_record<prod_info_t>(b);
    EXPECT_EQ(std::string(p.prod_name), std::string(31, 'z'));
    EXPECT_EQ(std::string(p.version), std::string(11, 'z'));
    EXPECT_TRUE(text_equal(p.prod_name, std::string(31, 'z').c_str()));
    EXPECT_FALSE(text_equal(p.prod_name, std::string(32, 'z').c_str()));
}

TEST(Records, ChecksumIsTheNegatedByteSum)
{
    // 'a'+'b'+'c' = 97+98+99 = 294, which is 38 modulo 256. Negated, that is 256 − 38 = 218, or
    // 0xDA.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(checksum_structure(abc, 3), 0xDA);
    // No bytes give a sum of 0, and its negation is 0 too.
    EXPECT_EQ(checksum_structure(abc, 0), 0);
}

}  // namespace
}  // namespace tally
