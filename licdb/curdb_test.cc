// The current-usage file on real files: segments, slots, damaged files, and the walk of its
// entries held against a plain walk of the file's bytes.
#include <random>

#include "tests/fixtures/curdb_fixture.h"

namespace tally::testing {
namespace {

using Slots = CurdbTest;

// The entries of the file as its one walk gives them: numbers and bytes.
std::vector<walked> walk_entries(status_t& status)
{
    std::vector<walked> out;
    read_lic_entries([&](const lic_entry_t& e) { out.push_back({e.entry_num, e}); }, status);
    return out;
}

TEST_F(Slots, AFreshFileIsOneEmptySegmentAndItsFirstEntryIsNumberZero)
{
    stop();
    const mode_t old_mask = umask(077);
    ASSERT_EQ(std::filesystem::remove(path("cur_db")), true);
    ASSERT_EQ(start(), status_ok);
    umask(old_mask);
    struct stat sb;
    ASSERT_EQ(stat(path("cur_db").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);  // 0644 less the umask

    bytes file = read_file("cur_db");
    ASSERT_EQ(file.size(), 304u);
    const auto h = record_in<cur_header>(file, 0);
    EXPECT_EQ(h.hdr_len, 48u);
    EXPECT_EQ(h.next_seg, 0u);
    EXPECT_EQ(h.num_used, 0);
    EXPECT_EQ(h.first_entry, 0u);
    EXPECT_EQ(h.version, -9);
    EXPECT_EQ(h.id_kind, 2);
    EXPECT_EQ(file[22], 0);
    EXPECT_TRUE(std::all_of(file.begin() + 28, file.begin() + 48, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(file.begin() + 48, file.end(), [](auto b) { return b == 0xFF; }));

    lic_entry_t e = entry_for(1, 7, "1.0");
    EXPECT_EQ(grant(e), 0u);
    file = read_file("cur_db");
    ASSERT_EQ(file.size(), 304u + 272u);
    EXPECT_EQ(record_in<cur_header>(file, 0).num_used, 1);
    EXPECT_EQ(record_in<cur_bitmap>(file, 48).words[0], 0xFFFFFFFEu);
    e.entry_num = 0;
    EXPECT_EQ(encode_record(record_in<lic_entry_t>(file, 304)), encode_record(e));
}

TEST_F(Slots, The2049thEntryStartsASecondSegment)
{
    for (std::uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(grant(entry_for(1, 1, "1.0")), i);
    EXPECT_EQ(segment_header(0).next_seg, 0u);
    EXPECT_EQ(grant(entry_for(1, 2, "1.0")), 2048u);
    const bytes file = read_file("cur_db");
    ASSERT_EQ(file.size(), 557360u + 304 + 272);
    EXPECT_EQ(record_in<cur_header>(file, 0).next_seg, 557360u);
    EXPECT_EQ(record_in<cur_header>(file, 0).num_used, 2048);
    const auto second = record_in<cur_header>(file, 557360);
    EXPECT_EQ(second.first_entry, 2048u);
    EXPECT_EQ(second.num_used, 1);
    EXPECT_EQ(second.next_seg, 0u);
    EXPECT_EQ(second.version, -9);
    EXPECT_EQ(record_in<lic_entry_t>(file, 557360 + 304).prod_id, 2u);
    EXPECT_EQ(read_entry(2048).prod_id, 2u);

    // A freed slot of the first segment is taken before the second segment's next one; the
    // chain is read back as it was written.
    free_entry(100);
    restart();
    EXPECT_EQ(grant(entry_for(1, 3, "1.0")), 100u);
    EXPECT_EQ(grant(entry_for(1, 3, "1.0")), 2049u);
}

TEST_F(Slots, AFreedSlotIsReusedAndFreeingItTwiceCountsOnce)
{
    for (std::uint32_t i = 0; i < 10; ++i) grant(entry_for(1, 1, "1.0"));
    free_entry(5);
    free_entry(5);
    EXPECT_EQ(segment_header(0).num_used, 9);
    EXPECT_EQ(grant(entry_for(1, 2, "2.0")), 5u);
    EXPECT_EQ(read_entry(5).prod_id, 2u);
    EXPECT_EQ(grant(entry_for(1, 1, "1.0")), 10u);
    plain_walk(read_file("cur_db"));  // counts agree with the bitmap
}

TEST_F(Slots, EntryNumbersWithoutASegmentFail)
{
    lic_entry_t e = entry_for(1, 1, "1.0");
    e.entry_num = 2048;
    status_t st;
    read_license_entry(2048, e, st);
    EXPECT_EQ(st, cur_read_failed);
    write_license_entry(e, st);
    EXPECT_EQ(st, cur_read_failed);
    delete_license_entry(e, st);
    EXPECT_EQ(st, cur_read_failed);
    const std::uint32_t batch[] = {2, 2048};
    delete_license_entries(batch, st);
    EXPECT_EQ(st, cur_read_failed);
    EXPECT_EQ(lic_entry_info(2048), 0u);
    EXPECT_EQ(lic_entry_info(3), 304u + 3 * 272);
    read_license_entry(3, e, st);  // a slot never written: the file ends before it
    EXPECT_EQ(st, cur_read_failed);
    EXPECT_EQ(read_file("cur_db").size(), 304u);
}

TEST_F(Slots, AFileWhoseFirstHeaderIsNotOursIsRecreatedEmpty)
{
    grant(entry_for(1, 7, "1.0"));
    stop();
    const bytes base = read_file("cur_db");
    const struct {
        const char* what;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"version -8", 20, {0xFF, 0xF8}},
        {"version 9", 20, {0x00, 0x09}},
        {"hdr_len 44", 0, {0, 0, 0, 44}},
        {"id_kind 1", 23, {1}},
    };
    status_t st;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = base;
        std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + std::ptrdiff_t(c.offset));
        write_file("cur_db", file);
        ASSERT_EQ(start(), status_ok);
        EXPECT_TRUE(walk_entries(st).empty());
        stop();
        const bytes fresh = read_file("cur_db");
        ASSERT_EQ(fresh.size(), 304u);
        EXPECT_EQ(record_in<cur_header>(fresh, 0).version, -9);
    }
    write_file("cur_db", bytes(base.begin(), base.begin() + 47));  // no whole header
    ASSERT_EQ(start(), status_ok);
    EXPECT_EQ(read_file("cur_db").size(), 304u);

    // The file as it was is kept.
    stop();
    write_file("cur_db", base);
    ASSERT_EQ(start(), status_ok);
    EXPECT_EQ(walk_entries(st).size(), 1u);
}

// A damaged file: the walk stops at the damage with status 1, instead of going round in
// circles or reading what is not an entry; slots before it work as ever.
TEST_F(Slots, AWalkStopsAtDamage)
{
    const bytes base = undamaged_file();
    for (const cur_damage& c : cur_damages()) {
        SCOPED_TRACE(c.what);
        bytes file = base;
        c.damage(file);
        write_file("cur_db", file);
        ASSERT_EQ(start(), status_ok);
        status_t st;
        const std::vector<walked> walk = walk_entries(st);
        EXPECT_EQ(st, cur_read_failed);
        EXPECT_EQ(walk.size(), std::size_t(c.sound >= 1 ? 2048 : 0) + (c.sound == 2 ? 3 : 0));
        for (std::size_t i = 0; i < walk.size(); ++i) ASSERT_EQ(walk[i].n, i);
        lic_entry_t e;
        read_license_entry(3, e, st);
        EXPECT_EQ(st, c.sound >= 1 ? status_ok : cur_read_failed);
        read_license_entry(2049, e, st);
        EXPECT_EQ(st, c.sound == 2 ? status_ok : cur_read_failed);
        // A slot comes from the usable segments; the chain cannot grow past damage.
        e = entry_for(1, 7, "1.0");
        get_license_entry(e, st);
        EXPECT_EQ(st, c.sound == 2 ? status_ok : cur_read_failed);
        stop();
        if (c.sound < 2) {
            EXPECT_EQ(read_file("cur_db"), file);  // nothing written
        }
    }
}

// Random allocations, rewrites, frees (one by one and in batches) and restarts; the walk of
// the entries is held against a plain walk of the file, and so is the file's structure.
TEST_F(Slots, TheWalkAgreesWithAPlainWalkOfTheFile)
{
    std::mt19937 rng(7);
    const char* versions[] = {"1.0", "2.0"};
    std::vector<std::uint32_t> live;
    auto random_entry = [&] {
        lic_entry_t e = entry_for(1 + rng() % 2, rng() % 3, versions[rng() % 2]);
        e.trans_id = double(rng() % 1000) / 8;
        return e;
    };
    auto check = [&] {
        const std::vector<walked> plain = plain_walk(read_file("cur_db"));
        ASSERT_EQ(plain.size(), live.size());
        status_t st;
        const std::vector<walked> walk = walk_entries(st);
        ASSERT_EQ(st, status_ok);
        ASSERT_EQ(walk.size(), plain.size());
        for (std::size_t i = 0; i < walk.size(); ++i) {
            ASSERT_EQ(walk[i].n, plain[i].n);
            ASSERT_EQ(encode_record(walk[i].entry), encode_record(plain[i].entry));
        }
    };

    for (int step = 0; step < 7000; ++step) {
        const unsigned op = rng() % 100;
        // Grow past one segment first, then hover around the boundary.
        const bool grow = live.size() < 1500 || (step > 3000 && live.size() < 2300);
        if (live.empty() || op < (grow ? 80u : 45u)) {
            live.push_back(grant(random_entry()));
        } else if (op < 83) {
            const std::size_t i = rng() % live.size();
            free_entry(live[i]);
            live[i] = live.back();
            live.pop_back();
        } else if (op < 85) {
            // A batch, as the start-up frees stale entries.
            std::shuffle(live.begin(), live.end(), rng);
            const std::size_t n = std::min<std::size_t>(live.size(), 1 + rng() % 8);
            std::vector<std::uint32_t> batch(live.end() - std::ptrdiff_t(n), live.end());
            live.resize(live.size() - n);
            std::sort(batch.begin(), batch.end());
            status_t st;
            delete_license_entries(batch, st);
            ASSERT_EQ(st, status_ok);
        } else if (op < 99) {
            // Rewritten as holders join or check in; now and then for another product.
            lic_entry_t e = read_entry(live[rng() % live.size()]);
            ++e.entry_state;
            e.check_time += 5;
            if (rng() % 2) {
                const std::uint32_t n = e.entry_num;
                e = random_entry();
                e.entry_num = n;
            }
            status_t st;
            write_license_entry(e, st);
            ASSERT_EQ(st, status_ok);
        } else {
            restart();
        }
        if (step % 500 == 499) {
            ASSERT_NO_FATAL_FAILURE(check());
        }
    }
    EXPECT_GT(read_file("cur_db").size(), 557360u);
    restart();
    ASSERT_NO_FATAL_FAILURE(check());
}

}  // namespace
}  // namespace tally::testing
