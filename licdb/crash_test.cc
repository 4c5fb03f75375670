// A process stopped dead at each step of a commit or of an in-place write: the next start-up
// must find a sound database holding either the state before the change or the state after
// it, as the step decides.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include "base/byteorder.h"
#include "base/files.h"
#include "licdb/crash_point.h"
#include "licdb/curdb.h"
#include "licdb/vendor_keys.h"
#include "tests/fixtures/licdb_fixture.h"

namespace tally::testing {
namespace {

enum class expect { before, after };

// Once its write-ahead record is whole, an in-place write is completed by the next start-up.
const std::vector<std::pair<crash_site, expect>> in_place_sites = {
    {crash_site::write_logged, expect::after},
    {crash_site::write_partly_applied, expect::after},
    {crash_site::write_applied, expect::after},
    {crash_site::write_log_emptied, expect::after},
};

class Crash : public LicdbTest {
public:
    void SetUp() override
    {
        LicdbTest::SetUp();
        ASSERT_EQ(start(), status_ok);
        add(vendor_record(1, "Acme"));
        add(1, product_record(7, "Seven", "1.0", 100));
        add(1, product_record(9, "Nine", "1.0", 101));
        add(1, product_record(11, "Eleven", "1.0", 103, lic_use_once, 5));
        add(vendor_record(2, "Empty"));
        stop();
        for (const char* name : {"lic_db", "lic_db.bak", "cur_db"}) base_[name] = read_file(name);
    }

    void restore_base()
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename() != "last_uuid") std::filesystem::remove(entry.path());
        for (const auto& [name, content] : base_) write_file(name, content);
    }

    // Runs a server process that starts the database, makes the changes of the prelude
    // (acknowledged ones, as far as the test is concerned) and then the change, stopped at the
    // armed site; returns its exit code.
    int run_server(std::optional<crash_site> site, const std::function<void()>& change,
                   const std::function<void()>& prelude = {})
    {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            licdb::reset();
            status_t st = pfm::catch_faults([&] {
                init_db();
                if (prelude) prelude();
                if (site) arm_crash_point(*site);
                change();
                disarm_crash_point();
                close_db();
            });
            _exit(st == status_ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What a start-up finds: the database's identity and every vendor with its records.
    bytes state()
    {
        EXPECT_EQ(start(), status_ok) << db_check_message();
        auto id = uuid::bytes(db_hdr().db_id);
        bytes out(id.begin(), id.end());
        for (const auto& c : contents()) {
            auto h = encode_record(c.header);
            out.insert(out.end(), h.begin(), h.end());
            for (const prod_info_t& r : c.records) {
                auto b = encode_record(r);
                out.insert(out.end(), b.begin(), b.end());
            }
        }
        // Each vendor's key, as start-up leaves them.
        for (std::uint32_t n = 1; n <= 4; ++n) {
            const stored_public_key* key = vendor_key(vendor_uuid(n));
            out.push_back(key != nullptr);
            if (key) out.insert(out.end(), key->begin(), key->end());
        }
        stop();
        return out;
    }

    void check_every_site(const std::function<void()>& change,
                          const std::vector<std::pair<crash_site, expect>>& sites,
                          const std::function<void()>& prelude = {})
    {
        restore_base();
        ASSERT_EQ(run_server(
                      std::nullopt, [] {}, prelude),
                  0);
        const bytes before = state();
        restore_base();
        ASSERT_EQ(run_server(std::nullopt, change, prelude), 0);
        const bytes after = state();
        ASSERT_NE(before, after);
        for (const auto& [site, expected] : sites) {
            SCOPED_TRACE(::testing::Message() << "crash site " << int(site));
            restore_base();
            ASSERT_EQ(run_server(site, change, prelude), crash_exit_code);
            EXPECT_EQ(state(), expected == expect::before ? before : after);
            // And the start-up after that one finds it sound again.
            EXPECT_EQ(state(), expected == expect::before ? before : after);
        }
    }

    // Each named change, which must succeed, stopped at each site in turn.
    using change_list = std::vector<std::pair<const char*, std::function<void(status_t&)>>>;
    void check_each_change(const change_list& changes,
                           const std::vector<std::pair<crash_site, expect>>& sites)
    {
        for (const auto& [what, change] : changes) {
            SCOPED_TRACE(what);
            check_every_site(
                [&] {
                    status_t st;
                    change(st);
                    ASSERT_EQ(st, status_ok);
                },
                sites);
        }
    }

    std::map<std::string, bytes> base_;
};

// Every change that rewrites the file: administration's additions and deletions.
TEST_F(Crash, StructuralCommit)
{
    const change_list changes = {
        {"add product",
         [](status_t& st) {
             add_product(vendor_uuid(1), product_record(7, "Seven", "2.0", 102), st);
         }},
        {"delete product", [](status_t& st) { delete_product(vendor_uuid(1), 9, 101, st); }},
        {"add vendor", [](status_t& st) { add_vendor(vendor_record(3, "Third"), st); }},
        {"delete vendor", [](status_t& st) { delete_vendor(vendor_uuid(2), st); }},
    };
    check_each_change(changes, {{crash_site::update_started, expect::before},
                                {crash_site::commit_header_written, expect::before},
                                {crash_site::commit_new_removed, expect::before},
                                {crash_site::commit_tmp_to_new, expect::before},
                                {crash_site::commit_bak_removed, expect::before},
                                {crash_site::commit_live_to_bak, expect::after},
                                {crash_site::commit_new_to_live, expect::after}});
}

// Every change written in place: a record's tokens in use, the renames of a vendor and of a
// product, and uses taken from a use-once record.
TEST_F(Crash, InPlaceWrite)
{
    const change_list changes = {
        {"tokens in use",
         [](status_t& st) {
             prod_info_t p;
             int more;
             get_products(vendor_uuid(1), 9, &p, 1, 0, more, st);
             p.in_use = 3;
             put_product(vendor_uuid(1), p, st);
         }},
        {"rename vendor",
         [](status_t& st) {
             v_hdr_t v;
             get_vendor(vendor_uuid(1), v, st);
             set_text(v.vendor_name, "Acme Renamed");
             put_vendor(v, st);
         }},
        {"rename product", [](status_t& st) { rename_product(vendor_uuid(1), 7, "Sept", st); }},
        {"tokens in use, written at the flush",
         [](status_t& st) {
             prod_info_t p;
             int more;
             get_products(vendor_uuid(1), 9, &p, 1, 0, more, st);
             p.in_use = 4;
             put_product_count(vendor_uuid(1), p, st);
             write_product_counts();
         }},
        {"use-once consumption",
         [](status_t& st) {
             annotation_t annotation;
             char name[32];
             get_useonce_license(vendor_uuid(1), 11, "1.0", 2, annotation, name, st);
         }},
    };
    check_each_change(changes, in_place_sites);
}

// Records written by put_product inside one in-place write (as a request that takes tokens
// from two records does) move the live file aside once: a crash between them, or before the
// header follows them, leaves the database as it was.
TEST_F(Crash, InPlaceWriteOfTwoRecords)
{
    auto change = [] {
        status_t st;
        in_place_write write;
        for (std::uint32_t id : {7u, 9u}) {
            prod_info_t p;
            int more;
            get_products(vendor_uuid(1), id, &p, 1, 0, more, st);
            p.in_use = 2;
            put_product(vendor_uuid(1), p, st);
        }
        write.finish();
    };
    check_every_site(change, in_place_sites);
}

// A write acknowledged earlier in the same run, and so newer than the backup that start-up
// took, outlives a crash at any step of the write after it.
TEST_F(Crash, AnAcknowledgedWriteOutlivesACrashInTheNext)
{
    auto rename_vendor = [] {
        v_hdr_t v;
        status_t st;
        get_vendor(vendor_uuid(1), v, st);
        set_text(v.vendor_name, "Acknowledged");
        put_vendor(v, st);
        ASSERT_EQ(st, status_ok);
    };
    auto rename = [] {
        status_t st;
        rename_product(vendor_uuid(1), 7, "Sept", st);
        ASSERT_EQ(st, status_ok);
    };
    check_every_site(rename, in_place_sites, rename_vendor);
}

// A write-ahead record cut short while being written, damaged, or not written for the live
// file is never replayed (its writes had not begun): the database stays as it was, the record
// is kept aside, and no field of it makes start-up read or write out of bounds.
TEST_F(Crash, AnUnusableWriteAheadRecordIsKeptAsideUnused)
{
    auto rename = [] {
        status_t st;
        rename_product(vendor_uuid(1), 7, "Sept", st);
        ASSERT_EQ(st, status_ok);
    };
    // Gives a changed record a matching checksum again.
    auto reseal = [](bytes& r) {
        wire_store<std::uint32_t>(r.data() + 12, records_checksum(r.data() + 16, r.size() - 16),
                                  false);
    };
    const struct {
        const char* what;
        std::function<void(bytes&)> spoil;
    } cases[] = {
        {"cut after its head", [](bytes& r) { r.resize(30); }},
        {"cut before its end", [](bytes& r) { r.pop_back(); }},
        {"a byte changed", [](bytes& r) { r[40] ^= 1; }},
        {"longer than it says", [](bytes& r) { r.push_back(0); }},
        {"range beyond the file",
         [&](bytes& r) {
             wire_store<std::uint64_t>(r.data() + 28, ~std::uint64_t(0) - 4, false);
             reseal(r);
         }},
        {"range longer than the record",
         [&](bytes& r) {
             wire_store<std::uint32_t>(r.data() + 36, 0xffffffffu, false);
             reseal(r);
         }},
        {"more ranges than it holds",
         [&](bytes& r) {
             wire_store<std::uint32_t>(r.data() + 24, 0x7fffffffu, false);
             reseal(r);
         }},
        {"written for a file of another length",
         [&](bytes& r) {
             r[23] ^= 1;
             reseal(r);
         }},
    };
    restore_base();
    const bytes before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restore_base();
        ASSERT_EQ(run_server(crash_site::write_logged, rename), crash_exit_code);
        bytes record = read_file("lic_db.wal");
        ASSERT_GT(record.size(), 40u);
        c.spoil(record);
        write_file("lic_db.wal", record);
        EXPECT_EQ(state(), before);
        EXPECT_EQ(read_file("lic_db.wal"), bytes{});
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            kept += entry.path().filename().string().starts_with("lic_db.wal.damaged.");
        EXPECT_EQ(kept, 1);
    }
}

// A fault inside an in-place write (its writes held back) leaves the file as it was, and the
// writes after it keep the file's sums right.
TEST_F(Crash, AFaultInsideAnInPlaceWriteWritesNothing)
{
    restore_base();
    ASSERT_EQ(start(), status_ok);
    const bytes before = read_file("lic_db");
    const status_t fault = pfm::catch_faults([] {
        in_place_write write;
        status_t st;
        rename_product(vendor_uuid(1), 7, "Sept", st);
        pfm::signal(ls_bad_io);
    });
    EXPECT_EQ(fault, ls_bad_io);
    EXPECT_EQ(read_file("lic_db"), before);
    status_t st;
    rename_product(vendor_uuid(1), 9, "Neuf", st);
    ASSERT_EQ(st, status_ok);
    restart();
    const auto records = contents()[1].records;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_STREQ(records[0].prod_name, "Seven");
    EXPECT_STREQ(records[1].prod_name, "Neuf");
    stop();
}

// A vendor added with its key: the key file is saved first, then the vendor committed; a
// crash anywhere leaves both or neither.
TEST_F(Crash, AddingAKeyedVendor)
{
    auto add = [] {
        v_hdr_t v = vendor_record(3, "Keyed");
        std::fill(std::begin(v.opaque), std::end(v.opaque), 0x33);
        stored_public_key key;
        key.fill(0x33);
        status_t st;
        add_keyed_vendor(v, key, st);
        ASSERT_EQ(st, status_ok);
    };
    check_every_site(add, {{crash_site::keys_saved, expect::before},
                           {crash_site::keys_backed_up, expect::before},
                           {crash_site::update_started, expect::before},
                           {crash_site::commit_header_written, expect::before},
                           {crash_site::commit_tmp_to_new, expect::before},
                           {crash_site::commit_bak_removed, expect::before},
                           {crash_site::commit_live_to_bak, expect::after},
                           {crash_site::commit_new_to_live, expect::after}});
}

// A commit stopped after its new file was named ".new" but before the live file moved leaves
// the change undone; a later crash during an in-place write must not bring it back.
TEST_F(Crash, AnUndoneCommitStaysUndone)
{
    restore_base();
    const bytes before = state();
    restore_base();
    auto add = [] {
        status_t st;
        add_vendor(vendor_record(4, "Never"), st);
    };
    ASSERT_EQ(run_server(crash_site::commit_tmp_to_new, add), crash_exit_code);
    auto write = [] {
        prod_info_t p;
        int more;
        status_t st;
        get_products(vendor_uuid(1), 7, &p, 1, 0, more, st);
        put_product(vendor_uuid(1), p, st);
    };
    ASSERT_EQ(run_server(crash_site::write_logged, write), crash_exit_code);
    EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace tally::testing
