// The log file: opening and its format mark, every writer, suppression, masking, flushing
// and the rewrite that drops old records.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "log/log_record.h"

namespace tally {
namespace {

// A fixed clock value; frozen in SetUp, it becomes every record's time stamp unless a test
// advances the clock.
constexpr std::int64_t now = 1700000000;

struct syslog_line {
    int priority;
    std::string text;
};
// Lines the log sends to the system log, captured through set_syslog_sink.
std::vector<syslog_line> system_log;
void capture_syslog(int priority, const char* text) { system_log.push_back({priority, text}); }

const uuid_t client = uuid::from_bytes(reinterpret_cast<const std::uint8_t*>("0123456789abcdef"));

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Settings are reset before log_name is set, and the log is reset before the sink is
        // installed, so nothing from an earlier test remains.
        reset_settings();
        settings().log_name = dir_ + "/log_file";
        log::reset();
        system_log.clear();
        log::set_syslog_sink(capture_syslog);
        // A frozen clock makes time stamps and flush times exact.
        clock::freeze({now, 0});
    }

    void TearDown() override
    {
        log::reset();
        clock::reset();
        reset_settings();
        std::filesystem::remove_all(dir_);
    }

    std::string file_bytes(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string log_bytes() const { return file_bytes(settings().log_name); }

    // Replaces the log file's contents without going through the log, for tests that need a
    // foreign, empty or damaged file.
    void write_log(const std::string& bytes) const
    {
        std::ofstream(settings().log_name, std::ios::binary) << bytes;
    }

    // Every record after the mark; the read must reach the end cleanly.
    std::vector<log_record> records() const
    {
        int fd = open(settings().log_name.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<log_record> all;
        // Offset 4 is the first record after the format mark; a read that ends in anything but
        // status_ok fails the test.
        std::int64_t offset = 4;
        log_record record;
        status_t status;
        while (read_log_record(fd, offset, record, status)) all.push_back(record);
        close(fd);
        EXPECT_EQ(status, status_ok);
        return all;
    }

    // The records written after the server-start record of a fresh log.
    std::vector<log_record> written()
    {
        std::vector<log_record> all = records();
        // A fresh log begins with one server-start record, which the tests of other writers leave
        // out.
        if (!all.empty() && all.front().kind == log_kind_svr_start) all.erase(all.begin());
        return all;
    }

    static status_t open_log()
    {
        status_t status;
        init_log(status);
        return status;
    }
    void open_fresh_log() { ASSERT_EQ(open_log(), status_ok); }

    std::string dir_;
};

TEST_F(Log, NewLogIsTheMarkAndAServerStartRecord)
{
    // umask 022 makes the created file's mode predictable for the check below.
    const mode_t old_mask = umask(022);
    ASSERT_EQ(open_log(), status_ok);
    umask(old_mask);
    // Four bytes of mark, then a prefix of kind 5 and length 4, then the start time stamp.
    const char expected[] = {'\xFF', '\xFF', '\xFC', '\x13', 0,      5,
                             0,      4,      '\x65', '\x53', '\xF1', '\x00'};
    EXPECT_EQ(log_bytes(), std::string(expected, sizeof expected));  // 1700000000 = 0x6553F100

    struct stat st;
    ASSERT_EQ(stat(settings().log_name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // neither executable nor writable by others

    // Opened again, the log keeps its records and gains a second start record.
    close_log();
    EXPECT_EQ(open_log(), status_ok);
    // Reopening appends only the 8 bytes of another start record: its prefix and time stamp.
    EXPECT_EQ(log_bytes(), std::string(expected, sizeof expected) + std::string(expected + 4, 8));
}

TEST_F(Log, AnEmptyFileIsMadeANewLog)
{
    // An empty file has no mark but is still taken as a new log: the mark and a start record are
    // written into it.
    write_log("");
    ASSERT_EQ(open_log(), status_ok);
    EXPECT_EQ(log_bytes().substr(0, 4), "\xFF\xFF\xFC\x13");
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(Log, AForeignFileIsRefusedWithTheSystemLogLine)
{
    // A four-byte file holding another value and a file too short for a mark are both refused.
    for (const std::string& foreign : {std::string("\x00\x00\x03\xED", 4), std::string("ab")}) {
        write_log(foreign);
        system_log.clear();
        EXPECT_EQ(open_log(), ls_log_invalid);
        ASSERT_EQ(system_log.size(), 1u);
        EXPECT_EQ(system_log[0].priority, LOG_ALERT);
        EXPECT_EQ(system_log[0].text, "Current log file has wrong version\n");
        // Nothing is written to it, then or at termination.
        log_svr_crsh();
        close_log();
        EXPECT_EQ(log_bytes(), foreign);
    }
}

TEST_F(Log, ALogThatCannotBeCreatedFailsWithItsMessage)
{
    // A path inside a directory that does not exist cannot be created; the failure goes to stdout,
    // not to the system log.
    settings().log_name = dir_ + "/missing/log_file";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(open_log(), ls_bad_io);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "?(tallyd) Could not open or create log file: " + settings().log_name + "\n");
    EXPECT_TRUE(system_log.empty());
}

// A link is never followed: not at the log (whether it leads to a file or nowhere), nor at
// the new file of a rewrite.  Where it leads stays as it was, and nothing is created there.
TEST_F(Log, ALinkInPlaceOfTheLogIsRefused)
{
    const std::string target = dir_ + "/target", nowhere = dir_ + "/nowhere";
    std::ofstream(target) << "not a log";
    for (const std::string& to : {target, nowhere}) {
        SCOPED_TRACE(to);
        std::filesystem::remove(settings().log_name);
        // The log path is a symlink to a file in one round and to a nonexistent path in the other.
        std::filesystem::create_symlink(to, settings().log_name);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(open_log(), ls_bad_io);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "?(tallyd) " + settings().log_name +
                      " is not a regular file; the server does not use it\n");
    }
    EXPECT_EQ(file_bytes(target), "not a log");
    EXPECT_FALSE(std::filesystem::exists(nowhere));

    std::filesystem::remove(settings().log_name);
    open_fresh_log();
    const std::string before = log_bytes();
    // The rewrite's new file is a symlink to the target; cleanup_log must fail with ls_bad_io and
    // leave both the log and the target untouched.
    std::filesystem::create_symlink(target, settings().log_name + ".new");
    status_t status = 0;
    cleanup_log(0, status);
    EXPECT_EQ(status, ls_bad_io);
    EXPECT_EQ(log_bytes(), before);
    EXPECT_EQ(file_bytes(target), "not a log");
}

// Every writer, with the class of -n letter that suppresses it.
struct writer {
    const char* name;
    std::uint16_t stip_class;  // 0: never suppressed
    std::function<void()> write;
};
// Every action writer passes mask 3 and no client UUID, and differs only in its action code, which
// decides the suppression class.
writer action(const char* name, std::uint16_t stip_class, std::uint32_t code)
{
    return {name, stip_class, [code] {
                log_action("V", 1, "P", "u", "i2", "i1", "1.0", 1, 0, "", nullptr, 3, code);
            }};
}
// Codes 1 to 10 are the action kinds: check-in and the three wait codes have classes of their own,
// and the rest fall under stip_license.
const writer writers[] = {
    action("grant", stip_license, 1),
    action("release", stip_license, 2),
    action("check-in", stip_checkin, 3),
    action("queued", stip_wait, 4),
    action("wait status", stip_wait, 5),
    action("wait removed", stip_wait, 6),
    action("joined", stip_license, 7),
    action("release shared", stip_license, 8),
    action("use once", stip_license, 9),
    action("compound", stip_license, 10),
    {"error", stip_error,
     [] { log_error(nullptr, "V", 1, "P", "u", "i2", "i1", "1.0", 1, ls_not_authorized); }},
    {"time-out", stip_timeout,
     [] { log_lic_to("V", 1, "P", "u", "i2", "i1", "1.0", 1, 0, nullptr); }},
    {"vendor added", stip_vendor, [] { log_db_change("", db_vendor_added, "V"); }},
    {"vendor deleted", stip_vendor, [] { log_db_change("V", db_vendor_deleted, "V"); }},
    {"vendor renamed", stip_vendor, [] { log_db_change("V", db_vendor_renamed, "W"); }},
    {"product added", stip_product,
     [] { log_db_change("V", db_product_added, "P", "1.0", 1, 5, 0, 9, 3, 0); }},
    {"product deleted", stip_product,
     [] { log_db_change("V", db_product_deleted, "P", "1.0", 1, 5, 0, 9, 3, 0); }},
    {"product renamed", stip_product,
     [] { log_db_change("V", db_product_renamed, "P", "Q", 1, "V"); }},
    {"message", stip_message, [] { log_msg("V", "hello"); }},
    {"server start", stip_server, [] { log_svr_start(); }},
    {"server stop", stip_server, [] { log_svr_crsh(); }},
    {"fatal error", 0, [] { log_fatal_error("fatal"); }},
};

TEST_F(Log, EachLetterSuppressesItsClassOnly)
{
    open_fresh_log();
    // With one letter bit set at a time, each writer must add a record unless its class is exactly
    // that bit; the fatal error's class 0 matches no bit.
    for (int bit = 0; bit < 9; ++bit) {
        settings().log_stip = std::uint16_t(1u << bit);
        for (const writer& w : writers) {
            const std::size_t before = records().size();
            w.write();
            const bool expect_written = w.stip_class != (1u << bit);
            EXPECT_EQ(records().size(), before + (expect_written ? 1 : 0))
                << w.name << " with letter " << log_stip_letters[bit];
        }
    }
    // Not even all letters together keep a fatal error out of the log.
    settings().log_stip = 0x1FF;
    // With all nine bits set, the whole table adds just one record, the fatal error.
    const std::size_t before = records().size();
    for (const writer& w : writers) w.write();
    EXPECT_EQ(records().size(), before + 1);
    EXPECT_EQ(records().back().kind, log_kind_fatal);
}

TEST_F(Log, LettersLAndWStillLogACheckIn)
{
    open_fresh_log();
    // Suppressing licenses and waits leaves the check-in, action 3, as the only record of the two.
    settings().log_stip = stip_license | stip_wait;
    writers[0].write();  // grant
    writers[2].write();  // check-in
    std::vector<log_record> r = written();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::get<action_body>(r[0].fields).action, 3u);
}

TEST_F(Log, ActionMasking)
{
    open_fresh_log();
    const struct {
        std::int32_t mask;
        std::uint32_t action, code;
        const char *user, *info1, *info2;
        bool uuid_kept;
    } cases[] = {
        {0, 1, 1, "ada", "one", "two", true},       {1, 1, 1, "ada", "****", "****", false},
        {2 | 8, 2, 2, "****", "one", "****", true}, {4, 4, 4, "****", "****", "two", false},
        {1, 9, 9, "ada", "one", "two", true},    // use-once: written whole
        {3, 10, 13, "ada", "one", "two", true},  // compound: code 10 + mask, written whole
        {0, 10, 10, "ada", "one", "two", true},
    };
    // Mask bit 1 hides both client infos and drops the UUID, 2 hides the user, 4 hides the user
    // and info1 and drops the UUID, and 8 hides info2. Actions 9 and 10 ignore the mask, but a
    // compound action adds the mask to its code: 10 + 3 = 13.
    for (const auto& c : cases) {
        // The client infos are passed info2 first: "two", "one" is stored as info1 "one" and info2
        // "two".
        log_action("Corvid", 7, "Sheet", "ada", "two", "one", "1.0", 2, 4.25, "text", &client,
                   c.mask, c.action);
        const action_body a = std::get<action_body>(written().back().fields);
        EXPECT_EQ(a.action, c.code) << c.mask << "/" << c.action;
        EXPECT_EQ(a.lic.user_name, c.user) << c.mask << "/" << c.action;
        EXPECT_EQ(a.lic.client_info1, c.info1) << c.mask << "/" << c.action;
        EXPECT_EQ(a.lic.client_info2, c.info2) << c.mask << "/" << c.action;
        EXPECT_EQ(a.client, c.uuid_kept ? client : uuid::nil) << c.mask << "/" << c.action;
    }
    // The last case, mask 0, shows every unmasked field in its place, with the frozen clock as the
    // license time stamp.
    const action_body a = std::get<action_body>(written().back().fields);
    EXPECT_EQ(a.lic, (license_fields{"Corvid", 7, "Sheet", time_stamp_t(now), "ada", "one", "two",
                                     "1.0", 2}));
    EXPECT_EQ(a.trans_id, 4.25);
    EXPECT_EQ(a.client_text, "text");

    // A missing client UUID is the nil UUID even when kept.
    log_action("Corvid", 7, "Sheet", "ada", "two", "one", "1.0", 2, 4.25, nullptr, nullptr, 0, 1);
    EXPECT_EQ(std::get<action_body>(written().back().fields).client, uuid::nil);
}

TEST_F(Log, ErrorAndTimeOutRecordsCarryTheirArguments)
{
    open_fresh_log();
    log_error(&client, "Corvid", 7, "Sheet", "ada", "two", "one", "1.0", 2, ls_not_authorized);
    // A null client pointer gives the nil UUID in the time-out record, as it does in actions.
    log_lic_to("Corvid", 7, "Sheet", "ada", "two", "one", "1.0", 2, 9.5, nullptr);
    const std::vector<log_record> r = written();
    ASSERT_EQ(r.size(), 2u);
    const license_fields lic{"Corvid", 7,     "Sheet", time_stamp_t(now), "ada", "one",
                             "two",    "1.0", 2};
    EXPECT_TRUE((r[0].fields == log_body{error_body{lic, ls_not_authorized, client}}));
    EXPECT_TRUE((r[1].fields == log_body{lic_to_body{lic, 9.5, uuid::nil}}));
}

TEST_F(Log, DatabaseChangeRecords)
{
    open_fresh_log();
    // Adding a vendor takes a null cache name and records the new name.
    log_db_change(nullptr, db_vendor_added, "Raven");
    log_db_change("Raven", db_vendor_deleted, "Raven");
    log_db_change("Raven", db_vendor_renamed, "Rook");  // the cache's name, then the new one
    // Product added and deleted both become kind 14, told apart by the second field, 4 and 5; the
    // last argument lands in the third field.
    log_db_change("Raven", db_product_added, "Sheet", "1.0", 42, 10, 100, 200, 300, 2);
    log_db_change("Raven", db_product_deleted, "Sheet", "1.0", 42, 10, 100, 200, 300, 2);
    // For a product rename the first argument is ignored and the vendor name comes from the last.
    log_db_change("ignored", db_product_renamed, "Sheet", "Table", 42, "Raven");
    log_db_change("Raven", db_product_renamed, "Raven");  // not a vendor change: nothing
    const time_stamp_t t = time_stamp_t(now);
    const std::vector<std::pair<std::uint16_t, log_body>> expected = {
        {8, vendor_body{t, "Raven"}},
        {9, vendor_body{t, "Raven"}},
        {10, vendor_renamed_body{t, "Raven", "Rook"}},
        {14, product_body{t, 4, 2, "Raven", "Sheet", "1.0", 42, 10, 100, 200, 300}},
        {14, product_body{t, 5, 2, "Raven", "Sheet", "1.0", 42, 10, 100, 200, 300}},
        {13, product_renamed_body{t, "Raven", "Sheet", "Table", 42}},
    };
    const std::vector<log_record> r = written();
    ASSERT_EQ(r.size(), expected.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].kind, expected[i].first) << i;
        EXPECT_TRUE(r[i].fields == expected[i].second) << i;
    }
}

TEST_F(Log, MessageAndFatalErrorRecords)
{
    open_fresh_log();
    log_msg("Corvid", "abc");
    log_fatal_error("Fatal error - check error log");
    const std::vector<log_record> r = written();
    ASSERT_EQ(r.size(), 2u);
    // 15 bytes: 4 of stamp, 2 of name length, 6 of name and 3 of text.
    EXPECT_EQ(r[0].body.size(), 15u);
    EXPECT_TRUE((r[0].fields == log_body{message_body{time_stamp_t(now), "Corvid", "abc"}}));
    EXPECT_TRUE(
        (r[1].fields == log_body{fatal_body{time_stamp_t(now), "Fatal error - check error log"}}));
    // The fatal error also goes to the system log, once, as an alert.
    ASSERT_EQ(system_log.size(), 1u);
    EXPECT_EQ(system_log[0].priority, LOG_ALERT);
    EXPECT_EQ(system_log[0].text, "Fatal error - check error log");
}

TEST_F(Log, NothingIsWrittenWhileNoLogIsOpen)
{
    log_msg("Corvid", "abc");
    log_fatal_error("lost");
    // Without init_log, no writer creates the file.
    EXPECT_FALSE(std::filesystem::exists(settings().log_name));
    EXPECT_EQ(system_log.size(), 1u);  // the system log still hears of it
}

TEST_F(Log, ARecordWrittenInPartIsCutOffAgain)
{
    open_fresh_log();
    const std::string before = log_bytes();
    // The file may grow by only 10 bytes: the message's write stops part way.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    // Ten bytes hold less than the 47-byte message record, so its write stops part way.
    limit.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    log_msg("Corvid", "a message longer than ten bytes");
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    // The partial bytes are removed, so the file is exactly as before and the next record follows
    // the last whole one.
    EXPECT_EQ(log_bytes(), before);
    log_msg("Corvid", "abc");
    EXPECT_EQ(written().size(), 1u);  // and the log reads to its end
}

TEST_F(Log, FlushesAtMostOncePerInterval)
{
    settings().flush_interval = 30;
    open_fresh_log();  // the first flush happens at once
    EXPECT_EQ(log_last_flush(), now);
    clock::advance(30);
    log_msg("Corvid", "a");
    EXPECT_EQ(log_last_flush(), now);  // not more than 30 seconds yet
    clock::advance(1);
    log_msg("Corvid", "b");
    // One second past the interval, the message flushes and records the current time.
    EXPECT_EQ(log_last_flush(), now + 31);
}

TEST_F(Log, CleanupKeepsOnlyRecordsAfterTheCutOff)
{
    open_fresh_log();  // start record stamped now
    for (const char* text : {"a", "b", "c"}) {
        clock::advance(1);
        log_msg("Corvid", text);  // now + 1, now + 2, now + 3
    }
    // A cut-off one second before a record keeps it; the start record and "a" go.
    status_t status = 1;
    cleanup_log(time_stamp_t(now + 1), status);
    ASSERT_EQ(status, status_ok);
    // The rewrite's temporary file is gone once it has replaced the log.
    EXPECT_FALSE(std::filesystem::exists(settings().log_name + ".new"));
    std::vector<log_record> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(std::get<message_body>(r[0].fields).text, "b");

    // A cut-off equal to a record's time stamp drops it; writers append to the new file.
    cleanup_log(time_stamp_t(now + 2), status);
    ASSERT_EQ(status, status_ok);
    log_msg("Corvid", "d");
    r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(std::get<message_body>(r[0].fields).text, "c");
    EXPECT_EQ(std::get<message_body>(r[1].fields).text, "d");
    // The rewritten log keeps the format mark at its start.
    EXPECT_EQ(log_bytes().substr(0, 4), "\xFF\xFF\xFC\x13");

    // Records of an unknown kind have no time stamp to keep them by.
    close_log();
    // Appends by hand a record of kind 0x63 with a two-byte body; a cut-off of 0 then keeps every
    // stamped record but drops this one.
    write_log(log_bytes() + std::string("\x00\x63\x00\x02xy", 6));
    ASSERT_EQ(open_log(), status_ok);
    cleanup_log(0, status);
    ASSERT_EQ(status, status_ok);
    EXPECT_EQ(records().size(), 3u);  // c, d and the start record of the reopening
}

TEST_F(Log, AFailedCleanupLeavesTheLogAsItWas)
{
    open_fresh_log();
    log_msg("Corvid", "kept");
    close_log();
    // A kind-2 record claiming 16 bytes cannot fit an action, so the rewrite's read stops with
    // ls_log_invalid.
    const std::string damaged =
        log_bytes() + std::string("\x00\x02\x00\x10", 4) + std::string(16, 'x');
    write_log(damaged);
    ASSERT_EQ(open_log(), status_ok);
    const std::string before = log_bytes();

    status_t status = 0;
    cleanup_log(0, status);
    EXPECT_EQ(status, ls_log_invalid);
    // The failed rewrite leaves the log byte for byte and removes its new file.
    EXPECT_EQ(log_bytes(), before);
    EXPECT_FALSE(std::filesystem::exists(settings().log_name + ".new"));

    // The new file cannot be made.
    std::filesystem::create_directory(settings().log_name + ".new");
    cleanup_log(0, status);
    // Failing to make the new file gives ls_bad_io, and the log stays unchanged.
    EXPECT_EQ(status, ls_bad_io);
    EXPECT_EQ(log_bytes(), before);

    // The writers still append to the log that stayed.
    log_svr_crsh();
    // The server-stop record adds 8 bytes to the kept log: a prefix and a time stamp.
    EXPECT_EQ(log_bytes().size(), before.size() + 8);
}

}  // namespace
}  // namespace tally
