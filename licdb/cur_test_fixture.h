// The database and current-usage file in a temporary directory, with helpers to make
// entries, a plain walk of the current-usage file's bytes to hold results against, and a
// table of damaged files.
#pragma once

#include <sys/stat.h>

#include <bit>
#include <functional>

#include "licdb/curdb.h"
#include "licdb/test_fixture.h"

namespace tally::testing {

inline lic_entry_t entry_for(std::uint32_t vendor, std::uint32_t prod_id, const char* version,
                             std::int32_t num_granted = 1, std::uint32_t check_time = 1000,
                             std::uint32_t check_interval = 60)
{
    lic_entry_t e;
    e.trans_id = 0.25 * (prod_id + 1);
    e.vendor_id = vendor_uuid(vendor);
    e.prod_id = prod_id;
    e.num_granted = num_granted;
    set_text(e.user_name, "user");
    e.grant_time = e.check_time = check_time;
    e.check_interval = check_interval;
    e.entry_state = 1;
    set_text(e.version, version);
    return e;
}

template <class R>
R record_in(const bytes& file, std::size_t offset)
{
    std::array<std::uint8_t, R::size> b{};
    std::copy_n(file.begin() + std::ptrdiff_t(offset), R::size, b.begin());
    return decode_record<R>(b);
}

inline void put_u32(bytes& file, std::size_t offset, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i, v >>= 8) file[offset + std::size_t(i)] = std::uint8_t(v);
}

// One used slot as a walk of the file finds it.
struct walked {
    std::uint32_t n;
    lic_entry_t entry;
};

// Walks the used slots of a sound file segment by segment, bitmap word by word, bit by bit.
// Fails the test when the file is not sound.
inline std::vector<walked> plain_walk(const bytes& file)
{
    std::vector<walked> out;
    for (std::uint64_t at = 0, k = 0;; ++k) {
        EXPECT_LE(at + cur_slots_offset, file.size());
        if (at + cur_slots_offset > file.size()) return out;
        const auto h = record_in<cur_header>(file, at);
        const auto map = record_in<cur_bitmap>(file, at + cur_header::size);
        EXPECT_EQ(h.first_entry, k * 2048);
        int visited = 0, clear = 0;
        for (std::uint32_t word : map.words) clear += 32 - std::popcount(word);
        EXPECT_EQ(h.num_used, clear) << "segment " << k;
        for (std::uint32_t w = 0; w < 64 && visited < h.num_used; ++w) {
            if (map.words[w] == 0xFFFFFFFF) continue;
            for (std::uint32_t b = 0; b < 32 && visited < h.num_used; ++b) {
                if (map.words[w] >> b & 1) continue;
                const std::uint32_t slot = 32 * w + b;
                const std::uint64_t offset = at + cur_slots_offset + 272 * slot;
                EXPECT_LE(offset + 272, file.size());
                if (offset + 272 > file.size()) return out;
                out.push_back({h.first_entry + slot, record_in<lic_entry_t>(file, offset)});
                ++visited;
            }
        }
        if (h.next_seg == 0) return out;
        EXPECT_EQ(h.next_seg, at + cur_segment_size);
        if (h.next_seg != at + cur_segment_size) return out;
        at = h.next_seg;
    }
}

// Damage done to a file of two segments: entries 0..2047 in the first (entry 3 of product 7,
// the others of product 1), 2048..2050 in the second (2049 of product 7).  `sound` is how
// many segments stay usable: a walk goes through them and fails after them.
struct cur_damage {
    const char* what;
    std::function<void(bytes&)> damage;
    int sound;
};

inline std::vector<cur_damage> cur_damages()
{
    constexpr std::size_t second = 557360;
    return {
        {"next_seg of the second segment points at itself",
         [](bytes& f) { put_u32(f, second + 8, second); }, 2},
        {"next_seg is not the next segment's offset", [](bytes& f) { put_u32(f, 8, 1000); }, 1},
        {"num_used above the bitmap's count", [](bytes& f) { put_u32(f, second + 12, 5); }, 1},
        {"bitmap says free where num_used says used",
         [](bytes& f) { put_u32(f, second + 48, 0xFFFFFFFF); }, 1},
        {"first_entry out of place", [](bytes& f) { put_u32(f, second + 16, 0); }, 1},
        {"a used slot past the end of the file", [](bytes& f) { f.resize(f.size() - 10); }, 1},
        {"the first segment's count is wrong", [](bytes& f) { put_u32(f, 12, 2047); }, 0},
    };
}

// Writes the entries of the file that cur_damages() damages.
inline void write_damaged_entries()
{
    for (std::uint32_t i = 0; i < 2051; ++i) {
        lic_entry_t e = entry_for(1, i == 3 || i == 2049 ? 7 : 1, "1.0");
        status_t st;
        get_license_entry(e, st);
        ASSERT_EQ(st, status_ok);
    }
}

class CurdbTest : public LicdbTest {
public:
    void SetUp() override
    {
        LicdbTest::SetUp();
        clock__freeze({1'000'000'000, 0});
        ASSERT_EQ(start(), status_ok);
    }

    std::uint32_t grant(lic_entry_t e)
    {
        status_t st;
        get_license_entry(e, st);
        EXPECT_EQ(st, status_ok);
        return e.entry_num;
    }

    void free_entry(std::uint32_t n)
    {
        lic_entry_t e;
        e.entry_num = n;
        status_t st;
        delete_license_entry(e, st);
        EXPECT_EQ(st, status_ok);
    }

    lic_entry_t read_entry(std::uint32_t n)
    {
        lic_entry_t e;
        status_t st;
        read_license_entry(n, e, st);
        EXPECT_EQ(st, status_ok);
        return e;
    }

    // The file that cur_damages() damages, with vendor 1 and its product 7 in the database;
    // everything is closed.
    bytes undamaged_file()
    {
        add(vendor_record(1, "Acme"));
        add(1, product_record(7, "Seven", "1.0", 100));
        write_damaged_entries();
        stop();
        return read_file("cur_db");
    }

    // The segment header at segment k of the file as it stands.
    cur_header segment_header(std::uint64_t k)
    {
        return record_in<cur_header>(read_file("cur_db"), k * cur_segment_size);
    }
};

}  // namespace tally::testing
