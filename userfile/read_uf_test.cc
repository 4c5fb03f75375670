/*
 * Checks the user-file scanner by rendering its tokens as one string and comparing: fixed cases
 * for each token rule and its ties, line counting, NUL bytes and overlong tokens. A reference
 * scanner restates the rules as match lengths per kind and must agree with the scanner on
 * thousands of random texts. A fixture makes a fresh temporary directory per test, so a file
 * scanned through the read buffer can be compared with the same bytes in memory, and so that only
 * regular files are shown to open.
 */
#include "userfile/read_uf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tally {
namespace {

// Shared by the rendered strings and the random comparison, so a failure prints readable names;
// the "?" is reached only by a value outside the enumerators.
const char* kind_name(uf_tok k)
{
    switch (k) {
        case uf_tok::end:
            return "END";
        case uf_tok::crawl:
            return "CRAWL";
        case uf_tok::vendor:
            return "VENDOR";
        case uf_tok::all:
            return "ALL";
        case uf_tok::allow:
            return "ALLOW";
        case uf_tok::disallow:
            return "DISALLOW";
        case uf_tok::priority1:
            return "P1";
        case uf_tok::priority2:
            return "P2";
        case uf_tok::number:
            return "NUMBER";
        case uf_tok::name:
            return "NAME";
        case uf_tok::string:
            return "STRING";
    }
    return "?";
}

// Every token as KIND, KIND:text for names, strings and numbers, and @line when asked.
std::string tokens_of(uf_scanner& s, bool with_lines = false)
{
    std::string out;
    for (uf_tok t = s.next(); t != uf_tok::end; t = s.next()) {
        if (!out.empty()) out += ' ';
        out += kind_name(t);
        if (t == uf_tok::name || t == uf_tok::string || t == uf_tok::number)
            (out += ':') += s.token().text;
        // line() is read right after next(), so it is the line of the token just read.
        if (with_lines) (out += '@') += std::to_string(s.line());
    }
    return out;
}

std::string tokens_of(std::string_view text, bool with_lines = false)
{
    uf_scanner s(text);
    return tokens_of(s, with_lines);
}

TEST(ReadUf, TokensByLongestMatchThenEarlierKind)
{
    // In "-p 12" the priority match "-p 1" takes 4 bytes against 2 for the NAME "-p", so P1 wins
    // and "2" is left as a NUMBER. In "allowed" the NAME takes 7 bytes against 5 for ALLOW. An
    // empty "" and an unclosed quote are blanks, so the text after them is scanned again as words.
    const struct {
        std::string_view text, tokens;
    } cases[] = {
        {"crawl CRAWL Crawl vendor VENDOR Vendor all ALL aLL allow ALLOW disallow DISALLOW",
         "CRAWL CRAWL NAME:Crawl VENDOR VENDOR NAME:Vendor ALL ALL NAME:aLL ALLOW ALLOW "
         "DISALLOW DISALLOW"},
        {"allowed alls vendors", "NAME:allowed NAME:alls NAME:vendors"},
        {"bob -p 1 carol -P   2 dave", "NAME:bob P1 NAME:carol P2 NAME:dave"},
        {"-p 12", "P1 NUMBER:2"},
        {"-p 1x", "P1 NAME:x"},
        {"-p1 -p\t1 -p 3 -px 1", "NAME:-p1 NAME:-p NUMBER:1 NAME:-p NUMBER:3 NAME:-px NUMBER:1"},
        {"-p  ", "NAME:-p"},
        {"-p \t1 -P \n2", "NAME:-p NUMBER:1 NAME:-P NUMBER:2"},
        {"x-p 1", "NAME:x-p NUMBER:1"},
        {"12 12ab 007", "NUMBER:12 NAME:12ab NUMBER:007"},
        {"5% a number glued to a percent sign is a name",
         "NAME:5% NAME:a NAME:number NAME:glued "
         "NAME:to NAME:a NAME:percent NAME:sign NAME:is NAME:a NAME:name"},
        {"alice % bob ALLOW\ncarol", "NAME:alice NAME:carol"},
        {"%only a comment", ""},
        {"\"my user\" \"ALLOW\"", "STRING:my user STRING:ALLOW"},
        {"a\"b\"c", "NAME:a STRING:b NAME:c"},
        {"\"\" x", "NAME:x"},
        {"\"open to the end\nnext", "NAME:open NAME:to NAME:the NAME:end NAME:next"},
        {"\"%not a comment\"", "STRING:%not a comment"},
        {"\" % a comment after a lone quote", ""},
        {"caf\xe9 r\xf4le\r\n", "NAME:caf\xe9 NAME:r\xf4le\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

TEST(ReadUf, CountsLinesFromOne)
{
    EXPECT_EQ(tokens_of("VENDOR\n\n  Corvid % comment\n\"a b\" -p 1\n", true),
              "VENDOR@1 NAME:Corvid@3 STRING:a b@4 P1@4");
    uf_scanner s("a\nb\n");
    s.next();
    s.next();
    EXPECT_EQ(s.next(), uf_tok::end);
    EXPECT_EQ(s.line(), 3u);  // past the last newline
}

TEST(ReadUf, NulBytesSeparateTokensAndEndStrings)
{
    using namespace std::string_view_literals;
    EXPECT_EQ(tokens_of("ab\0cd"sv), "NAME:ab NAME:cd");
    // The NUL ends the STRING attempt, so the opening quote turns blank, ab and cd are rescanned
    // as NAMEs, and the closing quote is a lone blank.
    EXPECT_EQ(tokens_of("\"ab\0cd\""sv), "NAME:ab NAME:cd");
    // A comment runs past a NUL and ends only at the newline.
    EXPECT_EQ(tokens_of("x % comment \0 still\ny"sv), "NAME:x NAME:y");
    // Only spaces may stand between "-p" and its digit, so a NUL splits them into NAME and NUMBER.
    EXPECT_EQ(tokens_of("-p\0 1"sv), "NAME:-p NUMBER:1");
}

TEST(ReadUf, OverlongTokensKeepTheirStartAndStayWhole)
{
    // Each long token keeps its first uf_token_max bytes but is consumed whole, so the 5000-byte
    // name is followed by ALLOW, not by its own tail. The 2000 digits still form a NUMBER, marked
    // overlong.
    const std::string name(5000, 'n');
    const std::string text =
        name + " ALLOW \"" + std::string(3000, 's') + "\" " + std::string(2000, '7');
    uf_scanner s(text);
    ASSERT_EQ(s.next(), uf_tok::name);
    EXPECT_TRUE(s.token().overlong);
    EXPECT_EQ(s.token().text, std::string(uf_token_max, 'n'));
    EXPECT_EQ(s.next(), uf_tok::allow);
    EXPECT_FALSE(s.token().overlong);
    ASSERT_EQ(s.next(), uf_tok::string);
    EXPECT_TRUE(s.token().overlong);
    EXPECT_EQ(s.token().text.size(), uf_token_max);
    ASSERT_EQ(s.next(), uf_tok::number);
    EXPECT_TRUE(s.token().overlong);
    EXPECT_EQ(s.next(), uf_tok::end);

    // A keyword spelled at the start of an overlong word is no keyword.
    const std::string long_word = "allow" + std::string(uf_token_max, 'x');
    uf_scanner k(long_word);
    EXPECT_EQ(k.next(), uf_tok::name);
}

// The token rules written as plainly as possible: every kind's match length at a position,
// the longest wins, the earlier kind at equal length.
struct reference_token {
    uf_tok kind;
    std::string text;
};

// At each position every row gets its match length; the longest wins, and on a tie the earlier row
// stays because only a strictly longer length replaces the best. At "allow " ALLOW and NAME both
// reach 5 and ALLOW wins; at "allowed" NAME reaches 7. Rows mapped to END, comment and blank, are
// skipped rather than emitted.
std::vector<reference_token> reference_scan(std::string_view s)
{
    auto blankish = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; };
    auto word = [&](size_t i, std::string_view w) {
        return s.substr(i, w.size()) == w ? w.size() : 0;
    };
    auto priority = [&](size_t i, char digit) -> size_t {
        // A priority needs "-p" or "-P", at least one space, then the digit; for "-p  1" the
        // length is 5.
        if (i + 1 >= s.size() || s[i] != '-' || (s[i + 1] != 'p' && s[i + 1] != 'P')) return 0;
        size_t j = i + 2;
        while (j < s.size() && s[j] == ' ') ++j;
        return j > i + 2 && j < s.size() && s[j] == digit ? j + 1 - i : 0;
    };
    enum row { crawl, vendor, all, allow, disallow, p1, p2, number, comment, name, string, blank };
    const uf_tok kinds[] = {uf_tok::crawl,    uf_tok::vendor,    uf_tok::all,       uf_tok::allow,
                            uf_tok::disallow, uf_tok::priority1, uf_tok::priority2, uf_tok::number,
                            uf_tok::end,      uf_tok::name,      uf_tok::string,    uf_tok::end};
    std::vector<reference_token> out;
    for (size_t i = 0; i < s.size();) {
        size_t len[12] = {};
        len[crawl] = std::max(word(i, "crawl"), word(i, "CRAWL"));
        len[vendor] = std::max(word(i, "vendor"), word(i, "VENDOR"));
        len[all] = std::max(word(i, "all"), word(i, "ALL"));
        len[allow] = std::max(word(i, "allow"), word(i, "ALLOW"));
        len[disallow] = std::max(word(i, "disallow"), word(i, "DISALLOW"));
        len[p1] = priority(i, '1');
        len[p2] = priority(i, '2');
        for (size_t j = i; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) len[number]++;
        if (s[i] == '%')
            for (size_t j = i; j < s.size() && s[j] != '\n'; ++j) len[comment]++;
        if (!blankish(s[i]) && s[i] != '"' && s[i] != '%')
            for (size_t j = i; j < s.size() && !blankish(s[j]) && s[j] != '"'; ++j) len[name]++;
        if (s[i] == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"' && s[j] != '\n' && s[j] != '\0') ++j;
            if (j < s.size() && s[j] == '"' && j > i + 1) len[string] = j + 1 - i;
        }
        // Blank always matches one byte, so every position advances and a lone quote or NUL is
        // dropped.
        len[blank] = 1;
        int best = 0;
        for (int r = 1; r < 12; ++r)
            if (len[r] > len[best]) best = r;
        if (kinds[best] != uf_tok::end) {
            std::string text(s.substr(i, len[best]));
            if (best == string) text = text.substr(1, text.size() - 2);
            if (best == p1 || best == p2) text.clear();
            out.push_back({kinds[best], text});
        }
        i += len[best];
    }
    return out;
}

// Pieces are picked to meet at awkward boundaries: keywords and near misses, "-p" apart from its
// space or digit, quotes, percent signs, a NUL, a carriage return and a high byte. The NUL piece
// has an explicit length because a view of the literal alone would be empty.
std::string random_text(std::mt19937& rng, int pieces)
{
    static const std::string_view alphabet[] = {
        "allow",  "ALLOW",  "Allow", "disallow", "all", "ALL", "alls",
        "vendor", "VENDOR", "crawl", "CRAWL",    "-p",  "-P",  "-p ",
        "-",      "p",      " ",     "  ",       "\t",  "\n",  "\"",
        "%",      "1",      "2",     "12",       "ab",  "x",   std::string_view("\0", 1),
        "\r",     "\xe9"};
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
    std::string text;
    for (int i = 0; i < pieces; ++i) text += alphabet[pick(rng)];
    return text;
}

TEST(ReadUf, AgreesWithThePlainRulesOnRandomText)
{
    // A fixed seed makes every run test the same texts, so a failure reproduces; the piece count
    // cycles from 1 to 24.
    std::mt19937 rng(20240605);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_text(rng, 1 + round % 24);
        uf_scanner s(text);
        std::vector<reference_token> got;
        for (uf_tok t = s.next(); t != uf_tok::end; t = s.next())
            got.push_back({t, s.token().text});
        const auto want = reference_scan(text);
        ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(text);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_STREQ(kind_name(got[i].kind), kind_name(want[i].kind))
                << testing::PrintToString(text) << " #" << i;
            ASSERT_EQ(got[i].text, want[i].text) << testing::PrintToString(text) << " #" << i;
        }
    }
}

class ReadUfFile : public testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT failing in SetUp stops the test before its body runs.
        char templ[] = "/tmp/read_uf_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir_;
};

TEST_F(ReadUfFile, FileGivesTheSameTokensAsMemoryAcrossBufferBoundaries)
{
    // Long enough to refill the read buffer many times, with lone quotes whose rescan reaches
    // back across a refill.
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 400; ++i) text += random_text(rng, 60);
    // With no closing quote on its line, the string attempt reads the 20000 bytes across several
    // refills of the 8192-byte buffer, then seeks back to just after the quote, outside the bytes
    // at hand.
    text += "\"" + std::string(20000, 'q') + " tail\nafter";
    const std::string path = write("uf", text);
    unique_fd fd = open_user_file(path);
    ASSERT_TRUE(fd.valid());
    uf_scanner from_file(std::move(fd));
    EXPECT_EQ(tokens_of(from_file, true), tokens_of(text, true));
}

TEST_F(ReadUfFile, OnlyRegularFilesOpen)
{
    EXPECT_FALSE(open_user_file(dir_ + "/missing").valid());
    EXPECT_FALSE(open_user_file(dir_).valid());
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // open_user_file opens with O_NONBLOCK, so opening the FIFO returns at once and fstat then
    // refuses it.
    EXPECT_FALSE(open_user_file(fifo).valid());  // and does not wait for a writer
    EXPECT_TRUE(open_user_file(write("uf", "x")).valid());
}

}  // namespace
}  // namespace tally
