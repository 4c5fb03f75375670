// The current-usage file on real files: segments, slots, masking, lookups and their cursors,
// damaged files, and the index held against a plain walk of the file.
#include <bit>
#include <functional>
#include <random>

#include "licdb/cur_test_fixture.h"
#include "log/log.h"
#include "log/log_record.h"

namespace tally::testing {
namespace {

using Slots = CurdbTest;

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
    EXPECT_EQ(lic_entry_info(2048), 0u);
    EXPECT_EQ(lic_entry_info(3), 304u + 3 * 272);
    read_license_entry(3, e, st);  // a slot never written: the file ends before it
    EXPECT_EQ(st, cur_read_failed);
    EXPECT_EQ(read_file("cur_db").size(), 304u);
}

TEST_F(Slots, GrantsAreRecordedUnderTheirMask)
{
    uuid_t client = vendor_uuid(99);
    const struct {
        std::int32_t mask;
        const char *user, *info1, *info2;
        bool uuid_kept;
    } cases[] = {
        {0, "ada", "one", "two", true},
        {5, "ada", "****", "two", false},
        {0xF, "ada", "one", "two", true},
        {2 | 8, "****", "one", "****", true},
        {entry_mask(0x82), "****", "one", "****", false},  // sign-extended byte, bits 0-3 count
    };
    grant_list list;
    for (const auto& c : cases) {
        double trans_id = -1;
        status_t st;
        write_cur_info(vendor_uuid(1), 7, 3, list, trans_id, "ada", "two", "one", "1.0", 5000, 60,
                       client, "the annotation", c.mask, st);
        ASSERT_EQ(st, status_ok);
        const lic_entry_t e = read_entry(list.front()->entry_num);
        EXPECT_EQ(list.front()->trans_id, trans_id);
        EXPECT_EQ(e.trans_id, trans_id);
        EXPECT_STREQ(e.user_name, c.user) << c.mask;
        EXPECT_STREQ(e.client_info1, c.info1) << c.mask;
        EXPECT_STREQ(e.client_info2, c.info2) << c.mask;
        EXPECT_EQ(e.client_uuid, c.uuid_kept ? client : uuid__nil) << c.mask;
        EXPECT_EQ(e.mask, c.mask);
        EXPECT_EQ(e.vendor_id, vendor_uuid(1));
        EXPECT_EQ(e.prod_id, 7u);
        EXPECT_EQ(e.num_granted, 3);
        EXPECT_EQ(e.grant_time, 5000u);
        EXPECT_EQ(e.check_time, 5000u);
        EXPECT_EQ(e.check_interval, 60u);
        EXPECT_EQ(e.entry_state, 1);
        EXPECT_STREQ(e.entry_text, "the annotation");
        EXPECT_STREQ(e.version, "1.0");
    }
    EXPECT_EQ(entry_mask(0x82), std::int32_t(0xFFFFFF82));
    EXPECT_EQ(list.size(), std::size(cases));

    // The file gives the same list back, newest first.
    grant_list again;
    status_t st;
    EXPECT_EQ(get_cur_info(vendor_uuid(1), 7, again, st), int(std::size(cases)));
    EXPECT_EQ(st, status_ok);
    for (auto a = list.begin(), b = again.begin(); a != list.end(); ++a, ++b) {
        EXPECT_EQ(a->entry_num, b->entry_num);
        EXPECT_EQ(a->trans_id, b->trans_id);
    }
}

TEST_F(Slots, LookupsResumeAtTheirCursor)
{
    // Entries 0..5: the product version at 1, 3 and 4.
    for (const char* v : {"2.0", "1.0", "2.0", "1.0", "1.0", "2.0"}) grant(entry_for(1, 7, v));
    lic_entry_t found[4];
    std::uint32_t cursor = 0;
    status_t st;
    for (std::uint32_t expected : {1u, 3u, 4u}) {
        ASSERT_EQ(get_lic_entries(vendor_uuid(1), 7, "1.0", found, 1, cursor, st), 1);
        EXPECT_EQ(found[0].entry_num, expected);
        EXPECT_EQ(cursor, expected + 1);
    }
    EXPECT_EQ(get_lic_entries(vendor_uuid(1), 7, "1.0", found, 1, cursor, st), 0);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(st, status_ok);

    cursor = 2;
    EXPECT_EQ(get_lic_entries(vendor_uuid(1), 7, "1.0", found, 4, cursor, st), 2);
    EXPECT_EQ(cursor, 0u);  // the chain ended before max
    cursor = 5000;          // beyond the chain
    EXPECT_EQ(get_lic_entries(vendor_uuid(1), 7, "1.0", found, 4, cursor, st), 0);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(get_lic_entries(vendor_uuid(1), 7, "1.0 and more", found, 4, cursor, st), 0);
}

TEST_F(Slots, AFailedGrantIsLoggedAndAddsNothing)
{
    settings().log_name = path("log_file");
    status_t log_status;
    init_log(log_status);
    ASSERT_EQ(log_status, status_ok);
    for (std::uint32_t i = 0; i < 2048; ++i) grant(entry_for(1, 1, "1.0"));
    // The second segment is damaged: the chain cannot grow.
    stop();
    bytes file = read_file("cur_db");
    put_u32(file, 8, 557360);
    file.resize(557360 + 100);
    write_file("cur_db", file);
    ASSERT_EQ(start(), status_ok);

    grant_list list;
    double trans_id = -1;
    status_t st;
    write_cur_info(test_vendor_id(), 4, 2, list, trans_id, "ada", "two", "one", "1.0", 5000, 60,
                   uuid__nil, "", 0, st);
    EXPECT_EQ(st, cur_read_failed);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(trans_id, -1);

    std::int64_t offset = log_mark_size;
    log_record record;
    bool logged = false;
    while (read_log_record(log_descriptor(), offset, record, st))
        if (const auto* e = std::get_if<error_body>(&record.fields)) {
            EXPECT_EQ(e->status, cur_read_failed);
            EXPECT_EQ(e->lic.vendor_name, "Marwick-Dunmore Tally Test");
            EXPECT_EQ(e->lic.user_name, "ada");
            EXPECT_EQ(e->lic.num_lics, 2);
            logged = true;
        }
    EXPECT_TRUE(logged);
    close_log();
    log__reset();
}

// A damaged file: every walk stops at the damage with status 1, instead of going round in
// circles or reading what is not an entry.  Segment 0 holds entries 0..2047 (entry 3 of
// product 7), segment 1 entries 2048..2050 (2049 of product 7).
TEST_F(Slots, AWalkStopsAtDamage)
{
    add(vendor_record(1, "Acme"));
    add(1, product_record(7, "Seven", "1.0", 100));
    for (std::uint32_t i = 0; i < 2051; ++i)
        grant(entry_for(1, i == 3 || i == 2049 ? 7 : 1, "1.0"));
    stop();
    const bytes base = read_file("cur_db");
    const std::size_t second = 557360;
    // How many segments stay usable: the walk goes through them and fails after them.
    const struct {
        const char* what;
        std::function<void(bytes&)> damage;
        int sound;
    } cases[] = {
        {"next_seg of the second segment points at itself",
         [&](bytes& f) { put_u32(f, second + 8, second); }, 2},
        {"next_seg is not the next segment's offset", [](bytes& f) { put_u32(f, 8, 1000); }, 1},
        {"num_used above the bitmap's count", [&](bytes& f) { put_u32(f, second + 12, 5); }, 1},
        {"bitmap says free where num_used says used",
         [&](bytes& f) { put_u32(f, second + 48, 0xFFFFFFFF); }, 1},
        {"first_entry out of place", [&](bytes& f) { put_u32(f, second + 16, 0); }, 1},
        {"a used slot past the end of the file", [](bytes& f) { f.resize(f.size() - 10); }, 1},
        {"the first segment's count is wrong", [](bytes& f) { put_u32(f, 12, 2047); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = base;
        c.damage(file);
        write_file("cur_db", file);
        ASSERT_EQ(start(), status_ok);
        status_t st;
        grant_list list;
        EXPECT_EQ(get_cur_info(vendor_uuid(1), 7, list, st), std::min(c.sound, 2));
        EXPECT_EQ(st, cur_read_failed);
        lic_entry_t found[8];
        std::uint32_t cursor = 0;
        EXPECT_EQ(get_lic_entries(vendor_uuid(1), 7, "1.0", found, 8, cursor, st), c.sound);
        EXPECT_EQ(st, cur_read_failed);
        EXPECT_EQ(cursor, 0u);
        // Within the usable segments, slots work as ever.
        lic_entry_t e;
        read_license_entry(3, e, st);
        EXPECT_EQ(st, c.sound >= 1 ? status_ok : cur_read_failed);
        read_license_entry(2049, e, st);
        EXPECT_EQ(st, c.sound == 2 ? status_ok : cur_read_failed);
        sync_cur_vs_prod(vendor_uuid(1), st);
        EXPECT_EQ(st, cur_read_failed);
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

// Random allocations, rewrites, frees and restarts; every lookup is held against a plain walk
// of the file, and so is the file's structure.
TEST_F(Slots, LookupsAgreeWithAWalkOfTheFile)
{
    std::mt19937 rng(7);
    const char* versions[] = {"1.0", "2.0"};
    std::vector<std::uint32_t> live;
    auto random_entry = [&] {
        lic_entry_t e = entry_for(1 + rng() % 2, rng() % 3, versions[rng() % 2]);
        e.trans_id = double(rng() % 1000) / 8;
        return e;
    };
    auto expected_lookup = [](const std::vector<walked>& walk, const lic_entry_t& key, int max,
                              std::uint32_t& cursor) {
        std::vector<lic_entry_t> out;
        const std::uint32_t from = cursor;
        cursor = 0;
        for (const walked& w : walk) {
            if (w.n < from || w.entry.vendor_id != key.vendor_id ||
                w.entry.prod_id != key.prod_id || std::strcmp(w.entry.version, key.version) != 0)
                continue;
            out.push_back(w.entry);
            if (int(out.size()) == max) {
                cursor = w.n + 1;
                break;
            }
        }
        return out;
    };
    auto check = [&] {
        const std::vector<walked> walk = plain_walk(read_file("cur_db"));
        ASSERT_EQ(walk.size(), live.size());
        for (std::uint32_t vendor = 1; vendor <= 2; ++vendor)
            for (std::uint32_t prod = 0; prod < 3; ++prod) {
                grant_list list;
                status_t st;
                const int n = get_cur_info(vendor_uuid(vendor), prod, list, st);
                ASSERT_EQ(st, status_ok);
                std::vector<std::pair<std::uint32_t, double>> want, got;
                for (const walked& w : walk)
                    if (w.entry.vendor_id == vendor_uuid(vendor) && w.entry.prod_id == prod)
                        want.insert(want.begin(), {w.n, w.entry.trans_id});
                for (const grant_node& g : list) got.emplace_back(g.entry_num, g.trans_id);
                ASSERT_EQ(got, want);
                ASSERT_EQ(n, int(want.size()));
                for (const char* version : versions) {
                    lic_entry_t key = entry_for(vendor, prod, version);
                    // From the start, following the cursor, and from a random cursor.
                    std::uint32_t cursor = 0, expected_cursor = 0;
                    bool first = true;
                    while (first || cursor != 0) {
                        if (!first && rng() % 8 == 0) cursor = rng() % 5000;
                        first = false;
                        const int max = 1 + int(rng() % 40);
                        expected_cursor = cursor;
                        const auto expected = expected_lookup(walk, key, max, expected_cursor);
                        std::vector<lic_entry_t> found{std::size_t(max)};
                        const int count = get_lic_entries(key.vendor_id, prod, version,
                                                          found.data(), max, cursor, st);
                        ASSERT_EQ(st, status_ok);
                        ASSERT_EQ(cursor, expected_cursor);
                        ASSERT_EQ(count, int(expected.size()));
                        for (int i = 0; i < count; ++i)
                            ASSERT_EQ(encode_record(found[std::size_t(i)]),
                                      encode_record(expected[std::size_t(i)]));
                    }
                }
            }
    };

    for (int step = 0; step < 7000; ++step) {
        const unsigned op = rng() % 100;
        // Grow past one segment first, then hover around the boundary.
        const bool grow = live.size() < 1500 || (step > 3000 && live.size() < 2300);
        if (live.empty() || op < (grow ? 80u : 45u)) {
            live.push_back(grant(random_entry()));
        } else if (op < 85) {
            const std::size_t i = rng() % live.size();
            free_entry(live[i]);
            live[i] = live.back();
            live.pop_back();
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
