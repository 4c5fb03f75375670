// The metrics text: label values and sample values as the format spells them, families in
// their order under HELP and TYPE, and a series never twice; read back by the tests' strict
// reader of the format.
#include "web/exposition.h"

#include <gtest/gtest.h>

#include "tests/harness/metrics_text.h"

namespace tally::web {
namespace {

TEST(Exposition, LabelValuesAreEscapedAndKeptUtf8)
{
    // Escaping leaves a tab alone, and valid two-, three- and four-byte UTF-8 passes unchanged.
    // Each byte that starts no valid sequence becomes one U+FFFD, so the cut sequence gives two
    // and the surrogate gives three.
    const struct {
        std::string value, text;
    } rows[] = {
        {"plain", "plain"},
        {R"(a "quoted" \ name)", R"(a \"quoted\" \\ name)"},
        {"two\nlines", "two\\nlines"},
        {"tab\tstays", "tab\tstays"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"latin-1 caf\xE9!", "latin-1 caf\xEF\xBF\xBD!"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& r : rows) EXPECT_EQ(label_value_text(r.value), r.text) << r.value;
}

TEST(Exposition, SampleValues)
{
    // Whole numbers print as digits, even 4294967295, which is beyond the 32-bit signed range.
    // 1e20 is past the 1e15 bound and takes the exponent form, as does 2.25e-7, whose exponent has
    // two digits.
    const struct {
        double value;
        const char* text;
    } rows[] = {{0, "0"},     {3, "3"},        {-2, "-2"},           {4294967295.0, "4294967295"},
                {0.5, "0.5"}, {1e20, "1e+20"}, {2.25e-7, "2.25e-07"}};
    for (const auto& r : rows) EXPECT_EQ(sample_value_text(r.value), r.text) << r.value;
}

TEST(Exposition, FamiliesInOrderOneSamplePerSeries)
{
    // Families print in declaration order (b_total before a_now), and c_empty gets only its HELP
    // and TYPE lines. The two adds to one label set become one sample of 3, and samples follow the
    // label map's order.
    exposition e;
    e.declare("b_total", "counter", "Second line\nand a back\\slash.");
    e.declare("a_now", "gauge", "A gauge.");
    e.declare("c_empty", "gauge", "No samples.");
    e.add("a_now", {{"server", "x"}, {"vendor", "Q \"v\""}}, 1);
    e.add("a_now", {{"server", "x"}, {"vendor", "Q \"v\""}}, 2);  // the same series: summed
    e.add("a_now", {{"server", "y"}, {"vendor", "w"}}, 0.25);
    e.add("b_total", {}, 7);
    // add() refuses a family that was never declared rather than creating it.
    EXPECT_THROW(e.add("undeclared", {}, 1), std::logic_error);

    const std::string text = e.text();
    EXPECT_EQ(text,
              "# HELP b_total Second line\\nand a back\\\\slash.\n"
              "# TYPE b_total counter\n"
              "b_total 7\n"
              "# HELP a_now A gauge.\n"
              "# TYPE a_now gauge\n"
              "a_now{server=\"x\",vendor=\"Q \\\"v\\\"\"} 3\n"
              "a_now{server=\"y\",vendor=\"w\"} 0.25\n"
              "# HELP c_empty No samples.\n"
              "# TYPE c_empty gauge\n");
    // The strict reader parses the text back, so the escaping and the sums are checked by reading
    // as well as by comparing strings.
    const testing::metrics_document doc = testing::parse_metrics(text);
    EXPECT_EQ(doc.value("a_now", {{"server", "x"}, {"vendor", "Q \"v\""}}), 3.0);
    EXPECT_EQ(doc.families.at("b_total").type, "counter");
}

// The tests' reader refuses what the format does not allow, so that a pass means something.
TEST(Exposition, TheStrictReaderRefusesFaults)
{
    // head is a valid HELP and TYPE pair for m, so each row below holds exactly one fault.
    const std::string head = "# HELP m A.\n# TYPE m gauge\n";
    const struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"no HELP", "# TYPE m gauge\nm 1\n"},
        {"no TYPE", "# HELP m A.\nm 1\n"},
        {"HELP after samples", "# TYPE m gauge\nm 1\n# HELP m A.\n"},
        {"a series twice", head + "m{a=\"1\"} 1\nm{a=\"1\"} 2\n"},
        {"a bad label name", head + "m{1a=\"1\"} 1\n"},
        {"a reserved label name", head + "m{__a=\"1\"} 1\n"},
        {"an unquoted value", head + "m{a=1} 1\n"},
        {"an unknown escape", head + "m{a=\"\\t\"} 1\n"},
        {"a bad value", head + "m 0x10\n"},
        {"a bad metric name", "# HELP 9m A.\n"},
        {"samples apart", head + "# HELP n B.\n# TYPE n gauge\nm{a=\"1\"} 1\nn 1\nm 2\n"},
        {"no final line feed", head + "m 1"},
        {"an unknown type", "# HELP m A.\n# TYPE m meter\n"},
    };
    for (const auto& r : rows)
        EXPECT_THROW(testing::parse_metrics(r.text), std::runtime_error) << r.what;
    // The reader still takes what the format allows: escaped backslash, line feed and quote, an
    // empty value, a trailing comma after the labels, an exponent and a timestamp.
    EXPECT_NO_THROW(
        testing::parse_metrics(head + "m{a=\"x\\\\\\n\\\"\",b=\"\",} -1.5e3 1700000000\n"));
}

}  // namespace
}  // namespace tally::web
