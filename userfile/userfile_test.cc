/*
 * Tests the user-file module against real files in a fresh temporary directory: the rule hash and
 * tables, how loaded rules decide users and priorities, how validation (check_user_file) and the
 * administrative parse (parse_user_file) judge the same texts, how a missing or faulty file opens
 * every product, and how recheck_user_file follows file times under a frozen clock. The fixture
 * sends every log message into messages_ through message_sink, so each test asserts exactly what
 * was logged. load() always validates before reading, because read_user_file consults the error
 * flag that validation sets.
 */
#include "userfile/userfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "userfile/read_uf.h"

namespace tally {
namespace {

using message = std::pair<std::string, std::string>;  // vendor name, text

// Every test starts with settings and user-file state reset and with an empty directory of its
// own. path_ names the one file the tests write, which need not exist, and TearDown removes the
// directory with all it holds.
class UserFile : public testing::Test {
protected:
    void SetUp() override
    {
        reset_settings();
        reset_user_file_state();
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal; a null result ends the setup with a fatal failure.
        char templ[] = "/tmp/userfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/user_file";
        // Each message lands here as a (vendor name, text) pair instead of in the log, so tests
        // can compare logs exactly, down to the single-space vendor name that validation uses.
        uf_state().message_sink = [this](const char* vendor, const char* text) {
            messages_.emplace_back(vendor, text);
        };
    }
    void TearDown() override
    {
        reset_user_file_state();
        reset_settings();
        // The recheck and performance tests freeze or advance the clock, so it is reset here
        // before the next test.
        clock::reset();
        std::system(("rm -rf " + dir_).c_str());
    }

    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before anything reads it. Binary mode keeps line feeds and high bytes exactly as
    // given.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    // Validates the file, then loads the table for Corvid's product.
    rule_table_ptr load(const std::string& text, const std::string& product, bool& all)
    {
        // Validating first matters: a flag left over from an earlier text would otherwise change
        // the table that read_user_file returns.
        write(text);
        check_user_file(path_);
        return read_user_file(path_, "Corvid", product, all);
    }

    std::string dir_, path_;
    std::vector<message> messages_;
};

TEST(Hash, SignedBytesMultipliedBy65599)
{
    EXPECT_EQ(hash("", uf_buckets), 0u);
    EXPECT_EQ(hash("a", uf_buckets), 97u);
    EXPECT_EQ(hash("ab", uf_buckets), 2235u);    // 6363201 mod 9551
    EXPECT_EQ(hash("\xe9", uf_buckets), 6736u);  // -23 as an unsigned 32-bit value, mod 9551
    // 6363201 is 97 * 65599 + 98. With n = UINT32_MAX it is already below n, so the raw hash comes
    // back, which pins the multiplier itself.
    EXPECT_EQ(hash("ab", UINT32_MAX), 6363201u);
    // Long texts wrap modulo 2^32 instead of overflowing.
    EXPECT_LT(hash(std::string(100000, '\xff'), uf_buckets), uf_buckets);
}

TEST(RuleTable, NamesInOneBucketAreAllFoundAndTheFirstOfEqualNamesWins)
{
    // Two different names of one bucket.
    const std::string first = "u0";
    // Tries u1, u2, ... until a name hashes to the same bucket as u0, so both sit on one chain and
    // find must compare names, not just buckets.
    std::string second;
    for (int i = 1; second.empty(); ++i) {
        const std::string candidate = std::string("u").append(std::to_string(i));
        if (hash(candidate, uf_buckets) == hash(first, uf_buckets)) second = candidate;
    }
    rule_table table(uf_mode::allow);
    table.add(first, 1);
    table.add(second, 2);
    // A second u0 is stored too (size is 3). Adding appends at the chain's tail, so find stops at
    // the first u0 and reports priority 1.
    table.add(first, 3);
    ASSERT_NE(table.find(first), nullptr);
    ASSERT_NE(table.find(second), nullptr);
    EXPECT_EQ(table.find(first)->priority, 1);
    EXPECT_EQ(table.find(second)->priority, 2);
    // "u" is a prefix of both names, and find must match whole names.
    EXPECT_EQ(table.find("u"), nullptr);
    EXPECT_EQ(table.size(), 3u);
    // A default-constructed table has no entries and so no bucket heads yet; find must still
    // answer null.
    EXPECT_EQ(rule_table().find(first), nullptr);
}

// The expected outcome for one user: whether user_auth_check lets them in, and the priority it
// reports.
struct verdict {
    std::string user;
    bool allowed;
    std::int32_t priority;
};

TEST_F(UserFile, RulesDecideWhoMayUseAProduct)
{
    // A 2000-character name. The case below shows that neither the whole name nor its first 1024
    // characters is found, so an overlong entry is dropped rather than cut.
    const std::string long_name(2000, 'x');
    // Each case is one file text, the product asked for, the expected all_products flag, and
    // verdicts for users. In the first case ALL ALLOW applies to any product, with all_products
    // true. alice has no -p and gets priority 3, bob gets 1, and eve, named nowhere, is refused
    // with uf_default_priority 3. Keywords match in capitals or in lower case; vendor, product and
    // user names match only exactly.
    const struct {
        std::string text;
        const char* product;
        bool all_products;
        std::vector<verdict> verdicts;
    } cases[] = {
        {"VENDOR Corvid ALL ALLOW alice bob -p 1",
         "prod1",
         true,
         {{"alice", true, 3}, {"bob", true, 1}, {"eve", false, 3}}},
        {"vendor Corvid prod1 disallow mallory",
         "prod1",
         false,
         {{"mallory", false, 3}, {"alice", true, 3}}},
        // The first rule that applies decides; later ones are never used.
        {"VENDOR Corvid ALL ALLOW alice\nVENDOR Corvid prod1 DISALLOW alice",
         "prod1",
         true,
         {{"alice", true, 3}, {"bob", false, 3}}},
        {"VENDOR Corvid prod1 ALLOW bob\nVENDOR Corvid ALL DISALLOW bob",
         "prod1",
         false,
         {{"bob", true, 3}}},
        {"VENDOR Corvid prod1 ALLOW bob\nVENDOR Corvid ALL DISALLOW bob",
         "prod2",
         true,
         {{"bob", false, 3}, {"carol", true, 3}}},
        // Rules of other vendors and products are passed over.
        {"CRAWL 5\nVENDOR Other ALL ALLOW x\nVENDOR Corvid prod2 ALLOW z\n"
         "VENDOR Corvid prod1 ALLOW y -P 2",
         "prod1",
         false,
         {{"y", true, 2}, {"x", false, 3}, {"z", false, 3}}},
        // Names compare exactly: no rule applies, so the default table lets everyone in.
        {"VENDOR corvid ALL ALLOW x\nVENDOR Corvid Prod1 ALLOW x",
         "prod1",
         false,
         {{"anyone", true, 3}}},
        {"VENDOR Corvid ALL ALLOW Alice", "prod1", true, {{"alice", false, 3}}},
        {"", "prod1", false, {{"anyone", true, 3}}},
        // Quoted names keep their blanks; numbers are names of users too.
        {"VENDOR \"Corvid\" \"prod 1\" ALLOW \"my user\" -p 2 my 1001 -p 1",
         "prod 1",
         false,
         {{"my user", true, 2}, {"my", true, 3}, {"1001", true, 1}, {"user", false, 3}}},
        // Of equal names the first wins; a comment hides what follows on its line.
        {"VENDOR Corvid ALL ALLOW bob -p 2 bob -p 1 alice % carol\n dave",
         "prod1",
         true,
         {{"bob", true, 2}, {"carol", false, 3}, {"dave", true, 3}}},
        // A name too long to be any user's is dropped; the rest of the list stands.
        {"VENDOR Corvid ALL ALLOW " + long_name + " bob",
         "prod1",
         true,
         {{"bob", true, 3}, {long_name, false, 3}, {long_name.substr(0, 1024), false, 3}}},
    };
    // In the comment case, % hides only the rest of its line. carol is not named, but dave on the
    // next line is, so the ALLOW list holds bob (the first, priority 2), alice and dave.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80) + " / " + c.product);
        // all starts opposite to the expected value, so the check proves that read_user_file set
        // it in each case.
        bool all = !c.all_products;
        const rule_table_ptr table = load(c.text, c.product, all);
        ASSERT_TRUE(table);
        EXPECT_EQ(all, c.all_products);
        for (const auto& v : c.verdicts) {
            std::int32_t priority = 0;
            // client_info2 is held fixed, since user_auth_check does not consult it.
            EXPECT_EQ(user_auth_check(*table, v.user, "info2", priority), v.allowed) << v.user;
            EXPECT_EQ(priority, v.priority) << v.user;
        }
    }
    // Every text here is valid and present, so nothing may be logged.
    EXPECT_TRUE(messages_.empty());
}

TEST_F(UserFile, WithoutARuleTheSharedDefaultTableApplies)
{
    // The default table is one shared instance, so pointer equality shows that no rule applied;
    // all_products goes false in that case.
    bool all = true;
    EXPECT_EQ(load("VENDOR Other ALL ALLOW x", "prod1", all), default_rule_table());
    EXPECT_FALSE(all);
    EXPECT_EQ(default_rule_table()->mode(), uf_mode::disallow);
    EXPECT_EQ(default_rule_table()->size(), 0u);
    // A rule with an empty list is a table of its own.
    const rule_table_ptr empty = load("VENDOR Corvid ALL ALLOW", "prod1", all);
    EXPECT_NE(empty, default_rule_table());
    std::int32_t priority = 0;
    // An ALLOW table with no names refuses everyone, whereas the default DISALLOW table with no
    // names refuses nobody.
    EXPECT_FALSE(user_auth_check(*empty, "alice", "", priority));
}

// One file text, with what check_user_file and parse_user_file should each do with it. check_error
// is logged under vendor " ", parse_error is the answer, and parse_logs says whether that answer
// is also logged.
struct validation_case {
    std::string text;
    std::int32_t max_stat_cnt;
    const char* check_error;  // what validation logs, or nullptr
    const char* parse_error;  // what parse_user_file answers, or nullptr
    bool parse_logs;          // parse_user_file also logs its answer
};

TEST_F(UserFile, ValidationAndAdministrativeParse)
{
    const char* vendor_line1 = "expected VENDOR token in user file - line 1";
    const char* crawl = "expected number following CRAWL";
    const validation_case cases[] = {
        {"", -1, nullptr, nullptr, false},
        {"% nothing but a comment\n", -1, nullptr, nullptr, false},
        {"CRAWL 5\nVENDOR Corvid ALL ALLOW a", 5, nullptr, nullptr, false},
        {"crawl 0", 0, nullptr, nullptr, false},
        {"CRAWL 99999999999999999999999", INT32_MAX, nullptr, nullptr, false},
        {"VENDOR \"Corvid\" \"p\" DISALLOW \"x y\" -P 2 12 -p 1 z\nVENDOR c p allow", -1, nullptr,
         nullptr, false},
        // CRAWL without its number: validation takes what follows as the first rule.
        {"CRAWL x\nVENDOR Corvid ALL ALLOW a", -1, vendor_line1, crawl, false},
        {"CRAWL\nVENDOR Corvid ALL ALLOW a", -1, nullptr, crawl, false},
        {"CRAWL", -1, nullptr, crawl, false},
        {"VENDOR A ALL ALLOW a\n% note\nVendor Corvid ALL ALLOW x", -1,
         "expected VENDOR token in user file - line 3",
         "expected VENDOR token in user file - line 3", true},
        {"CRAWL 7\n\nVENDOR\n\nALL ALLOW", 7, "expected vendor name in user file - line 5",
         "expected vendor name in user file - line 5", true},
        {"VENDOR Corvid\n", -1, "expected product name or ALL in user file - line 2",
         "expected product name or ALL in user file - line 2", true},
        {"VENDOR Corvid 12 ALLOW", -1, "expected product name or ALL in user file - line 1",
         "expected product name or ALL in user file - line 1", true},
        {"VENDOR Corvid ALL\npermit a", -1, "expected ALLOW/DISALLOW in user file - line 2",
         "expected ALLOW/DISALLOW in user file - line 2", true},
        // Only an entry takes a priority, and only one; keywords are no users.
        {"VENDOR Corvid ALL ALLOW -p 1", -1, vendor_line1, vendor_line1, true},
        {"VENDOR Corvid ALL ALLOW a -p 1 -p 2", -1, vendor_line1, vendor_line1, true},
        {"VENDOR Corvid ALL ALLOW allow", -1, vendor_line1, vendor_line1, true},
        {"VENDOR Corvid ALL ALLOW a\nCRAWL 5", -1, "expected VENDOR token in user file - line 2",
         "expected VENDOR token in user file - line 2", true},
    };
    // A CRAWL without its number sets the two apart. Validation reports nothing when VENDOR
    // follows, or a missing VENDOR when a name follows, while the parse always answers the CRAWL
    // error without logging it. A CRAWL number too large for 32 bits is held at INT32_MAX.
    // Mixed-case Vendor is not the keyword, a number cannot be a product, and CRAWL is taken only
    // first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        messages_.clear();
        // Preset to 42, so each case proves that check_user_file writes max_stat_cnt, including -1
        // for a file without CRAWL.
        uf_state().max_stat_cnt = 42;
        check_user_file(path_);
        EXPECT_EQ(uf_state().max_stat_cnt, c.max_stat_cnt);
        EXPECT_EQ(uf_state().error, c.check_error != nullptr);
        std::vector<message> logged;
        if (c.check_error) logged.emplace_back(" ", c.check_error);
        EXPECT_EQ(messages_, logged);

        // The parse runs on the same file right after validation. It must leave the error flag and
        // max_stat_cnt as validation set them.
        messages_.clear();
        const bool error_before = uf_state().error;
        // answer is seeded with text, so a valid file is seen to clear it to empty.
        std::string answer = "stale";
        EXPECT_EQ(parse_user_file(path_, answer), c.parse_error ? uf_invalid : uf_valid);
        EXPECT_EQ(answer, c.parse_error ? c.parse_error : "");
        logged.clear();
        // The parse logs a grammar error inside a rule, but not a missing CRAWL number.
        if (c.parse_logs) logged.emplace_back(" ", c.parse_error);
        EXPECT_EQ(messages_, logged);
        EXPECT_EQ(uf_state().error, error_before);
        EXPECT_EQ(uf_state().max_stat_cnt, c.max_stat_cnt);
    }
}

TEST_F(UserFile, AFaultyFileOpensEveryProductUntilItIsMended)
{
    bool all = false;
    rule_table_ptr table =
        load("VENDOR Corvid ALL DISALLOW mallory\n\nVendor Corvid ALL ALLOW x", "prod1", all);
    EXPECT_TRUE(uf_state().error);
    EXPECT_EQ(table, default_rule_table());
    EXPECT_TRUE(all);
    std::int32_t priority = 0;
    EXPECT_TRUE(user_auth_check(*table, "mallory", "", priority));
    // Every table construction says so, under the vendor's name.
    read_user_file(path_, "Corvid", "prod2", all);
    const std::vector<message> expected = {
        {" ", "expected VENDOR token in user file - line 3"},
        {"Corvid", "user file contains error (" + path_ + ") - anyone can use product: prod1"},
        {"Corvid", "user file contains error (" + path_ + ") - anyone can use product: prod2"},
    };
    EXPECT_EQ(messages_, expected);

    messages_.clear();
    // Rewriting the text and validating it again clears the flag. The DISALLOW rule then refuses
    // mallory again, without any log.
    table = load("VENDOR Corvid ALL DISALLOW mallory", "prod1", all);
    EXPECT_FALSE(uf_state().error);
    EXPECT_FALSE(user_auth_check(*table, "mallory", "", priority));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(UserFile, AMissingFileOpensEveryProduct)
{
    // Preset to show that a file that cannot be opened resets max_stat_cnt to -1, while setting no
    // error and logging nothing.
    uf_state().max_stat_cnt = 9;
    check_user_file(path_);
    EXPECT_EQ(uf_state().max_stat_cnt, -1);
    EXPECT_FALSE(uf_state().error);
    EXPECT_TRUE(messages_.empty());

    bool all = false;
    // Only the read logs, under the vendor's name. It opens the product with the default table.
    EXPECT_EQ(read_user_file(path_, "Corvid", "prod1", all), default_rule_table());
    EXPECT_TRUE(all);
    const std::vector<message> expected = {
        {"Corvid", "user file not found (" + path_ + ") - anyone can use product: prod1"}};
    EXPECT_EQ(messages_, expected);

    messages_.clear();
    std::string answer;
    // The parse answers "not found" with the path and logs nothing.
    EXPECT_EQ(parse_user_file(path_, answer), uf_invalid);
    EXPECT_EQ(answer, "user file not found: " + path_);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(UserFile, AFileThatTurnedFaultyAfterValidationOpensTheProduct)
{
    // Validation passes, then the file is replaced by a rule without ALLOW/DISALLOW. The error
    // flag is still clear, yet the read itself meets the fault and opens the product, logging
    // "contains error" rather than a syntax message.
    write("VENDOR Corvid ALL DISALLOW mallory");
    check_user_file(path_);
    write("VENDOR Corvid ALL mallory");
    bool all = false;
    EXPECT_EQ(read_user_file(path_, "Corvid", "prod1", all), default_rule_table());
    EXPECT_TRUE(all);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].second,
              "user file contains error (" + path_ + ") - anyone can use product: prod1");
}

TEST_F(UserFile, RecheckValidatesOnlyWhenTheFileIsNewer)
{
    // The clock is frozen at 1700000000 and the file's time is set to 1600000000, so every time
    // compared here is fixed, and recheck looks at the file at most once in this clock second.
    clock::freeze({1700000000, 0});
    write("CRAWL 4");
    utimbuf times{1600000000, 1600000000};
    ASSERT_EQ(utime(path_.c_str(), &times), 0);

    // uf_check_time is one second older than the file, so the file counts as newer: recheck
    // validates, picks up CRAWL 4 and stores 1600000000.
    uf_state().uf_check_time = 1600000000 - 1;
    EXPECT_EQ(recheck_user_file(path_), 1600000000u);
    EXPECT_EQ(uf_state().max_stat_cnt, 4);
    EXPECT_EQ(uf_state().uf_check_time, 1600000000u);

    // Same time: the file is not read again.
    write("CRAWL 6");
    // The new text gets the same time back. 1600000000 is not later than uf_check_time, so CRAWL 6
    // is never read.
    ASSERT_EQ(utime(path_.c_str(), &times), 0);
    EXPECT_EQ(recheck_user_file(path_), 1600000000u);
    EXPECT_EQ(uf_state().max_stat_cnt, 4);

    // The file is looked at once per second of the clock: its removal shows in the next one.
    // A missing file counts as changed now, every time the clock has moved on.
    std::remove(path_.c_str());
    // Still the same clock second, so the time found first stands and the removal goes unnoticed.
    EXPECT_EQ(recheck_user_file(path_), 1600000000u);
    EXPECT_EQ(uf_state().max_stat_cnt, 4);
    clock::advance(1);
    // A missing file reports the current time, 1700000001 after the step. That is later than
    // 1600000000, so the next recheck validates; the file cannot be opened, and max_stat_cnt
    // becomes -1.
    EXPECT_EQ(user_file_time(path_), 1700000001u);
    EXPECT_EQ(recheck_user_file(path_), 1700000001u);
    EXPECT_EQ(uf_state().max_stat_cnt, -1);
    EXPECT_EQ(uf_state().uf_check_time, 1700000001u);
}

TEST_F(UserFile, PerformanceModeTimesTheDecision)
{
    // With the clock frozen, the timed decision takes zero time, which makes the printed line
    // exact.
    clock::freeze({1700000000, 0});
    settings().performance = true;
    std::int32_t priority = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(user_auth_check(*default_rule_table(), "alice", "", priority));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "   0.000000\n");
}

// Validation and the administrative parse judge the rules alike, and building a table never
// trips over whatever the file holds.
TEST_F(UserFile, RandomRuleSoupIsJudgedAlikeAndLoadsSafely)
{
    // Keywords in both cases, names, priorities, a lone quote, a comment and line feeds, so the
    // texts reach many of the grammar's error paths.
    static const char* words[] = {"VENDOR", "vendor",   "Corvid", "ALL",         "all",  "prod1",
                                  "ALLOW",  "DISALLOW", "alice",  "\"my user\"", "-p 1", "-P 2",
                                  "12",     "%c",       "\n",     "\"",          "CRAWL"};
    // A fixed seed gives the same 400 texts on every run, so a failure can be reproduced from its
    // trace.
    std::mt19937 rng(99);
    std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // Texts run from 1 to 20 words, cycling with the round.
        for (int i = 0; i < 1 + round % 20; ++i) text += std::string(words[pick(rng)]) + " ";
        write(text);
        SCOPED_TRACE(text);
        messages_.clear();
        check_user_file(path_);
        const bool error = uf_state().error;
        std::string answer;
        const std::uint32_t verdict = parse_user_file(path_, answer);
        // Texts that open with CRAWL are left out of the comparison, since validation and the
        // parse judge a CRAWL without its number differently, as the validation cases show.
        if (uf_scanner(text).next() != uf_tok::crawl) {
            EXPECT_EQ(verdict == uf_invalid, error);
            if (error) {
                // The first message is validation's, and it must match the parse's answer word for
                // word.
                EXPECT_EQ(messages_.at(0).second, answer);
            }
        }
        bool all = false;
        // Whatever the text, loading must give a table, and the priority must be an entry's 1 or 2
        // or the default 3.
        const rule_table_ptr table = read_user_file(path_, "Corvid", "prod1", all);
        ASSERT_TRUE(table);
        std::int32_t priority = 0;
        user_auth_check(*table, "alice", "", priority);
        EXPECT_TRUE(priority == 1 || priority == 2 || priority == 3);
    }
}

}  // namespace
}  // namespace tally
