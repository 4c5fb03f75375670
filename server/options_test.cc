/*
 * Tests the tallyd command line: split_args, which cuts "TALLYD$ARGS"-style text into words with
 * quotes and backslashes, and parse_options, which writes flags, log-suppression bits, the log
 * name, the flush interval and the registration-check seconds into the shared settings.
 * parse_options changes global state (settings() and rpc::debug), so the Options fixture clears
 * both before and after every test. Usage errors are compared as the number of usage_kind, with 0
 * meaning the options were read.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "rpc/debug.h"

namespace tally {
namespace {

// text is taken by value because split_args writes into it and the words point there. They are
// copied out before it goes away.
std::vector<std::string> split(std::string text)
{
    char* argv[max_env_words + 2];
    argv[0] = nullptr;
    const std::optional<int> argc = split_args(argv, text.data());
    if (!argc) return {"<too many>"};
    // The vector must end in a null pointer like a real argv; three words give argc 4 and argv[4]
    // null.
    EXPECT_EQ(argv[*argc], nullptr);
    return std::vector<std::string>(argv + 1, argv + *argc);
}

TEST(SplitArgs, WordsQuotesAndBackslashes)
{
    using words = std::vector<std::string>;
    EXPECT_EQ(split("  -v\t-n \"l c\"  "), (words{"-v", "-n", "l c"}));
    EXPECT_EQ(split(""), words{});
    EXPECT_EQ(split(" \n\r\v\f "), words{});
    EXPECT_EQ(split("a\\ b c"), (words{"a b", "c"}));
    EXPECT_EQ(split("x\"\"y"), (words{"x\"y"}));  // a doubled quote yields one
    EXPECT_EQ(split("a\\"), (words{"a"}));        // a backslash at the end ends the text
    EXPECT_EQ(split("\"a"), (words{"a"}));        // unclosed quote
    EXPECT_EQ(split("-n \"l c\" -v"), (words{"-n", "l c", "-v"}));
    EXPECT_EQ(split("\"a\"b c"), (words{"ab", "c"}));
    EXPECT_EQ(split("\" a\""), (words{" a"}));
    EXPECT_EQ(split("\""), (words{""}));
}

TEST(SplitArgs, SixtyThreeWordsAtMost)
{
    std::string text;
    // Each "w " adds one word and the trailing blank adds none, so this is exactly max_env_words.
    // One more "w" makes 64, and split_args refuses the text.
    for (int i = 0; i < 63; ++i) text += "w ";
    EXPECT_EQ(split(text).size(), 63u);
    EXPECT_EQ(split(text + "w"), std::vector<std::string>{"<too many>"});
}

class Options : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        reset_settings();
        rpc::debug = 0;
    }
    // The usage error, or 0 when the options were read.
    static int parse(std::vector<std::string> args)
    {
        // parse_options reads from argv[1], so a program name fills argv[0]. The vector is
        // null-terminated as a real command line is.
        args.insert(args.begin(), "tallyd");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::optional<usage_kind> error = parse_options(int(args.size()), argv.data());
        return error ? int(*error) : 0;
    }
};

TEST_F(Options, Flags)
{
    ASSERT_EQ(parse({"-v", "-p", "-o", "-z"}), 0);
    EXPECT_TRUE(settings().verbose);
    EXPECT_TRUE(settings().performance);
    EXPECT_TRUE(settings().override);
    EXPECT_EQ(rpc::debug, 255);
    reset();
    ASSERT_EQ(parse({"-verbose", "-perf", "-override"}), 0);
    EXPECT_TRUE(settings().verbose && settings().performance && settings().override);
}

TEST_F(Options, LogSuppressionLetters)
{
    // The letters l c w v p e t m s set bits 0 to 8 in that order. So "s" then "m" give 0x100 |
    // 0x080 = 0x0180, and repeated -n words add up. Unknown letters are skipped, but a word with
    // none of the nine is error 2; -n without its word is error 1.
    const struct {
        std::vector<std::string> args;
        int result;
        std::uint16_t stip;
    } cases[] = {
        {{"-n", "xlz"}, 0, 0x0001},
        {{"-n", "s", "-n", "m"}, 0, 0x0180},
        {{"-no", "lcwvpetms"}, 0, 0x01FF},
        {{"-n", "l c"}, 0, 0x0003},
        {{"-n", "xyz"}, 2, 0},
        {{"-n"}, 1, 0},
    };
    for (const auto& c : cases) {
        reset();
        EXPECT_EQ(parse(c.args), c.result) << c.args[0];
        if (c.result == 0) {
            EXPECT_EQ(settings().log_stip, c.stip);
        }
    }
}

TEST_F(Options, LogNameAndFlushInterval)
{
    ASSERT_EQ(parse({"-l", "/tmp/other_log", "-v"}), 0);
    EXPECT_EQ(settings().log_name, "/tmp/other_log");
    EXPECT_TRUE(settings().verbose);
    ASSERT_EQ(parse({"-logname", "/tmp/x"}), 0);
    EXPECT_EQ(settings().log_name, "/tmp/x");

    // "none" turns the flush interval off (0), not a parse failure.
    ASSERT_EQ(parse({"-f", "5"}), 0);
    EXPECT_EQ(settings().flush_interval, 5);
    ASSERT_EQ(parse({"-f", "none"}), 0);
    EXPECT_EQ(settings().flush_interval, 0);
}

TEST_F(Options, RegistrationCheckSecondsFromOneToAnHour)
{
    EXPECT_EQ(settings().register_check, 20u);
    // Only plain decimal digits from 1 to 3600 are taken. Signs, suffixes, an empty word or
    // overflow give error 1 and keep the default 20.
    const struct {
        std::vector<std::string> args;
        int result;
        std::uint32_t seconds;
    } cases[] = {
        {{"-r", "1"}, 0, 1},
        {{"-register", "3600"}, 0, 3600},
        {{"-r", "0"}, 1, 20},
        {{"-r", "3601"}, 1, 20},
        {{"-r", "-5"}, 1, 20},
        {{"-r", "+5"}, 1, 20},
        {{"-r", "5s"}, 1, 20},
        {{"-r", ""}, 1, 20},
        {{"-r", "99999999999"}, 1, 20},
    };
    for (const auto& c : cases) {
        reset();
        EXPECT_EQ(parse(c.args), c.result) << c.args[1];
        EXPECT_EQ(settings().register_check, c.seconds) << c.args[1];
    }
}

TEST_F(Options, UnknownRedundantOrIncompleteArgumentsAreUsageErrors)
{
    // -u and -usage are errors here because main checks them through wants_usage before
    // parse_options runs. A glued "-vv", a bare "v" or an empty word is unrecognized too.
    for (auto args : std::vector<std::vector<std::string>>{{"-x"},
                                                           {"-u"},
                                                           {"-usage"},
                                                           {"-vv"},
                                                           {"-l"},
                                                           {"-f"},
                                                           {"-r"},
                                                           {"-logname"},
                                                           {"v"},
                                                           {"-v", ""}})
        EXPECT_EQ(parse(args), 1) << args.back();
}

}  // namespace
}  // namespace tally
