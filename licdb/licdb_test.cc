// The database file at start-up: creation, validation, the fall-backs to ".new" and ".bak",
// the header update and the flush rate.
#include "licdb/licdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>

#include "licdb/state.h"
#include "tests/fixtures/licdb_fixture.h"

namespace tally::testing {
namespace {

class Startup : public LicdbTest {};

// Two vendors' worth of history: ".bak" holds the database with the test vendor only, the
// live file also vendor 1 ("Acme").
void make_history(LicdbTest& t)
{
    ASSERT_EQ(t.start(), status_ok);
    status_t st;
    add_vendor(vendor_record(1, "Acme"), st);
    ASSERT_EQ(st, status_ok);
    close_db();
    licdb::reset();
}

std::vector<std::string> vendor_names()
{
    std::vector<std::string> names;
    v_hdr_t vendors[8];
    int remaining;
    int n = get_all_vendors(vendors, 8, 0, remaining);
    for (int k = 0; k < n; ++k) names.emplace_back(vendors[k].vendor_name);
    return names;
}

TEST_F(Startup, NewDatabaseHoldsTheTestVendorAndProduct)
{
    umask(022);
    ASSERT_EQ(start(), status_ok);
    const bytes file = read_file("lic_db");
    ASSERT_EQ(file.size(), 48u + 72u + 176u);
    const db_header h = decode_record<db_header>(std::span(file).first<48>());
    EXPECT_EQ(h.version, 9);
    EXPECT_EQ(h.num_vendors, 1);
    EXPECT_EQ(h.id_kind, 2);
    EXPECT_NE(h.db_id, uuid::nil);
    EXPECT_EQ(h.db_id, db_hdr().db_id);
    EXPECT_EQ(checksum_structure(file.data(), 48), 0);
    EXPECT_EQ(h.file_sum, body_sum(file));

    v_hdr_t vendor;
    status_t st;
    get_vendor(test_vendor_id(), vendor, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_STREQ(vendor.vendor_name, "Marwick-Dunmore Tally Test");
    EXPECT_EQ(vendor.num_products, 1);
    EXPECT_EQ(vendor.num_ca_pids, 1);
    prod_info_t p;
    int more;
    ASSERT_EQ(get_products(test_vendor_id(), 4, &p, 1, 0, more, st), 1);
    EXPECT_STREQ(p.prod_name, "Tally Test Product");
    EXPECT_STREQ(p.version, "1.0");
    EXPECT_EQ(p.num_lics, 10000);
    EXPECT_EQ(p.exp_date, 0x7FFFFFFFu);
    EXPECT_EQ(p.opaque, 0xFF);
    EXPECT_EQ(p.rec_index, 1);
    char annotation[82];
    std::snprintf(annotation, sizeof annotation, " 2.0.1 (KT1.3.2) SOLARIS; %x",
                  unsigned(gethostid()));
    EXPECT_STREQ(p.annotation, annotation);
    EXPECT_EQ(p.annot_len, std::strlen(annotation));

    // The backup is the database; no temporary file is left; nothing is executable or
    // writable by others.
    EXPECT_EQ(read_file("lic_db.bak"), file);
    EXPECT_FALSE(exists("lic_db.tmp"));
    EXPECT_FALSE(exists("lic_db.new"));
    for (const char* name : {"lic_db", "lic_db.bak", "cur_db"}) {
        struct stat sb;
        ASSERT_EQ(stat(path(name).c_str(), &sb), 0) << name;
        EXPECT_EQ(sb.st_mode & 07777, 0644u) << name;
    }
}

TEST_F(Startup, SecondStartValidatesAndRefreshesTheBackup)
{
    ASSERT_EQ(start(), status_ok);
    const uuid_t id = db_hdr().db_id;
    stop();
    const bytes live = read_file("lic_db");
    write_file("lic_db.bak", bytes(100, 0xEE));
    ASSERT_EQ(start(), status_ok);
    EXPECT_EQ(db_hdr().db_id, id);
    EXPECT_EQ(read_file("lic_db"), live);
    EXPECT_EQ(read_file("lic_db.bak"), live);
}

// Which copy start-up settles on, after the files were arranged as a crash or damage left
// them.  The live file holds the test vendor and "Acme"; ".bak" the test vendor only.
TEST_F(Startup, FindsASoundCopy)
{
    const std::vector<std::string> with_acme = {"Marwick-Dunmore Tally Test", "Acme"};
    const std::vector<std::string> without = {"Marwick-Dunmore Tally Test"};
    const std::string wrong_version =
        "Wrong version in license database " + path("lic_db") + " - expected 9 found 5";
    const struct {
        const char* what;
        std::function<void(bytes& live, bytes& bak)> arrange;  // may empty a file to remove it
        std::vector<std::string> vendors;                      // empty: start-up is fatal
        std::string message;
        bool keep_new = false;  // the live file is taken from ".new"
    } cases[] = {
        {"live file sound", [](bytes&, bytes&) {}, with_acme, ""},
        {"commit stopped before its last rename", [](bytes&, bytes&) {}, with_acme, "", true},
        {"no live file", [](bytes& live, bytes&) { live.clear(); }, without, ""},
        {"header sum wrong", [](bytes& live, bytes&) { live[46] ^= 1; }, without, ""},
        {"body changed without its sum", [](bytes& live, bytes&) { live[100] ^= 1; }, without, ""},
        {"short live file", [](bytes& live, bytes&) { live.resize(20); }, without, ""},
        {"body changed, backup short",
         [](bytes& live, bytes& bak) {
             live[100] ^= 1;
             bak.resize(47);
         },
         {},
         "License database is corrupt"},
        {"header wrong, backup corrupt too",
         [](bytes& live, bytes& bak) {
             live[46] ^= 1;
             bak[100] ^= 1;
         },
         {},
         "License database is corrupt"},
        {"unknown version, no backup",
         [](bytes& live, bytes& bak) {
             live[21] = 5;
             reseal(live);
             bak.clear();
         },
         {},
         wrong_version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        licdb::reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        make_history(*this);
        bytes live = read_file("lic_db"), bak = read_file("lic_db.bak");
        c.arrange(live, bak);
        std::filesystem::remove(path("lic_db"));
        std::filesystem::remove(path("lic_db.bak"));
        if (!live.empty()) write_file(c.keep_new ? "lic_db.new" : "lic_db", live);
        if (!bak.empty()) write_file("lic_db.bak", bak);

        status_t st = start();
        if (c.vendors.empty()) {
            EXPECT_EQ(st, ls_fatal_error);
            EXPECT_EQ(std::string(db_check_message()), c.message);
            continue;
        }
        ASSERT_EQ(st, status_ok) << db_check_message();
        EXPECT_EQ(vendor_names(), c.vendors);
        EXPECT_FALSE(exists("lic_db.new"));
        stop();
        EXPECT_EQ(read_file("lic_db.bak"), read_file("lic_db"));
    }
}

TEST_F(Startup, NoDatabaseAndNoBackupMakesANewOneAndEmptiesTheUsageFile)
{
    write_file("cur_db", bytes(500, 1));
    write_file("lic_db.bak", bytes(47, 1));  // too short to be a backup
    ASSERT_EQ(start(), status_ok);
    EXPECT_EQ(db_hdr().num_vendors, 1);
    EXPECT_EQ(read_file("cur_db").size(), 304u);  // one segment without entries
}

// The copies of unusable files kept beside `name`, in name order.
std::vector<std::string> kept_copies(const std::string& dir, const std::string& name)
{
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().filename();
        if (file.rfind(name + ".damaged.", 0) == 0) kept.push_back(file);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Whatever replaces a database that cannot be used (its backup or a new one) is written only
// once the file found is kept aside whole; so are the usage file and a backup too short to
// restore from when the database is made anew.  A failed start that is tried again keeps no
// second copy of the same bytes, and leaves the backup as it is.
TEST_F(Startup, AnUnusableDatabaseIsKeptAsideBeforeAnythingReplacesIt)
{
    ASSERT_EQ(start(), status_ok);
    stop();
    const bytes sound = read_file("lic_db"), usage = read_file("cur_db");
    bytes corrupt = sound, corrupt_too = sound;
    corrupt[100] ^= 1;
    corrupt_too[101] ^= 1;
    const struct {
        const char* what;
        bytes live;
        std::optional<bytes> bak;
        bool starts;
        bool made_anew;
    } cases[] = {
        {"empty, no backup", {}, std::nullopt, true, true},
        {"20 bytes, no backup", bytes(sound.begin(), sound.begin() + 20), std::nullopt, true, true},
        {"20 bytes, backup too short", bytes(20, 0xAB), bytes(47, 1), true, true},
        {"body corrupt, sound backup", corrupt, sound, true, false},
        {"body corrupt, backup corrupt", corrupt, corrupt_too, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        licdb::reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        write_file("lic_db", c.live);
        write_file("cur_db", usage);
        if (c.bak) write_file("lic_db.bak", *c.bak);

        const status_t st = start();
        const std::vector<std::string> kept = kept_copies(dir_, "lic_db");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(lic_db\.damaged\.[0-9]{8}T[0-9]{6})")));
        EXPECT_EQ(read_file(kept[0]), c.live);
        const std::vector<std::string> kept_usage = kept_copies(dir_, "cur_db");
        const std::vector<std::string> kept_bak = kept_copies(dir_, "lic_db.bak");
        if (c.made_anew) {
            ASSERT_EQ(kept_usage.size(), 1u);
            EXPECT_EQ(read_file(kept_usage[0]), usage);
            ASSERT_EQ(kept_bak.size(), c.bak ? 1u : 0u);
            if (c.bak) {
                EXPECT_EQ(read_file(kept_bak[0]), *c.bak);
            }
        } else {
            EXPECT_TRUE(kept_usage.empty());
            EXPECT_TRUE(kept_bak.empty());
        }
        if (c.starts) {
            EXPECT_EQ(st, status_ok) << db_check_message();
            continue;
        }
        EXPECT_EQ(st, ls_fatal_error);
        licdb::reset();
        EXPECT_EQ(start(), ls_fatal_error);
        EXPECT_EQ(kept_copies(dir_, "lic_db"), kept);
        EXPECT_EQ(read_file("lic_db.bak"), *c.bak);
    }

    // Two copies kept within one second get names of their own.
    licdb::reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    clock::freeze({1'000'000'000, 0});
    for (int round = 0; round < 2; ++round) {
        licdb::reset();
        write_file("lic_db", bytes(10, 0xCD));
        ASSERT_EQ(start(), status_ok);
    }
    const std::vector<std::string> kept = kept_copies(dir_, "lic_db");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1], kept[0] + "-2");
}

// Counts that the file's size cannot hold are refused like a wrong sum, even when the sums
// agree; nothing is read or allocated on their word.
TEST_F(Startup, ImpossibleCountsAreRefusedAsCorrupt)
{
    ASSERT_EQ(start(), status_ok);
    stop();
    const bytes good = read_file("lic_db");
    const struct {
        const char* what;
        std::size_t offset;  // of a big-endian 32-bit count
        std::uint32_t value;
    } cases[] = {
        {"vendors beyond the file", 4, 0x7FFFFFFF}, {"one vendor too many", 4, 2},
        {"negative vendor count", 4, 0xFFFFFFFF},   {"records beyond the file", 48, 0x00FFFFFF},
        {"negative record count", 48, 0x80000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        licdb::reset();
        bytes bad = good;
        for (int i = 0; i < 4; ++i) bad[c.offset + i] = std::uint8_t(c.value >> (24 - 8 * i));
        reseal(bad);
        write_file("lic_db", bad);
        std::filesystem::remove(path("lic_db.bak"));
        EXPECT_EQ(start(), ls_fatal_error);
        EXPECT_STREQ(db_check_message(), "License database is corrupt");
    }
}

TEST_F(Startup, DerivedNamesHaveNoLengthLimit)
{
    const std::string long_name(150, 'd');
    ASSERT_EQ(mkdir(path(long_name).c_str(), 0755), 0);
    // A name that ends in "." takes the suffixes directly.
    settings().licdb_name = path(long_name + "/lic_db.");
    ASSERT_EQ(start(), status_ok);
    EXPECT_TRUE(exists(long_name + "/lic_db.bak"));
    EXPECT_FALSE(exists(long_name + "/lic_db..bak"));
}

TEST_F(Startup, HeaderIsWrittenOnlyWhenASumChangedOrWhenForced)
{
    ASSERT_EQ(start(), status_ok);
    // Mark the stored header where the server never looks.
    int fd = open(path("lic_db").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::uint8_t mark = 0x77;
    ASSERT_EQ(pwrite(fd, &mark, 1, 47), 1);
    db_update_header(false);
    EXPECT_EQ(read_file("lic_db")[47], mark);
    db_update_header(true);
    EXPECT_EQ(read_file("lic_db")[47], 0);
    close(fd);
}

TEST_F(Startup, FlushesAtMostOncePerInterval)
{
    clock::freeze({1'000'000'000, 0});
    ASSERT_EQ(start(), status_ok);
    prod_info_t p;
    int more;
    status_t st;
    get_products(test_vendor_id(), 4, &p, 1, 0, more, st);
    const std::uint64_t flushed = db_flush_count();
    put_product(test_vendor_id(), p, st);
    put_product(test_vendor_id(), p, st);
    EXPECT_EQ(db_flush_count(), flushed);
    clock::advance(31);
    put_product(test_vendor_id(), p, st);
    put_product(test_vendor_id(), p, st);
    EXPECT_EQ(db_flush_count(), flushed + 1);
}

// Writes keep the body sum without reading the whole file: each takes out the bytes it
// replaces, read back or, when this process wrote exactly that span last, remembered.  Spans
// that repeat, overlap, contain one another or run past the end all leave the sum a full
// recount finds.
TEST_F(Startup, BodySumFollowsRepeatedOverlappingAndGrowingWrites)
{
    ASSERT_EQ(start(), status_ok);
    const int db = lstate().db;
    std::mt19937 random(7);
    auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    const std::uint64_t anchors[] = {48, 100, 120, 296, 340};
    const std::size_t lengths[] = {1, 4, 72, 176, 300};
    for (int step = 0; step < 400; ++step) {
        const std::uint64_t size = read_file("lic_db").size();
        const std::uint64_t at = pick(8) == 0 ? size : anchors[pick(std::size(anchors))];
        bytes data(lengths[pick(std::size(lengths))]);
        for (auto& b : data) b = std::uint8_t(random());
        write_at(db, at, data.data(), data.size());
        db_update_header(false);
        const bytes file = read_file("lic_db");
        ASSERT_EQ(file[45], body_sum(file)) << "step " << step;
    }
}

TEST_F(Startup, CloseWritesTheHeaderUnlessAnUpdateIsRunning)
{
    ASSERT_EQ(start(), status_ok);
    const bytes sound = read_file("lic_db");
    {
        const unique_fd old = change_db();  // a structural change that the process never finishes
        close_db();
        EXPECT_EQ(read_file("lic_db"), sound);
        licdb::reset();
    }
    ASSERT_EQ(start(), status_ok);
    EXPECT_EQ(db_hdr().num_vendors, 1);
}

}  // namespace
}  // namespace tally::testing
