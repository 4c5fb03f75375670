// A strict reader of the text that Prometheus scrapes (format 0.0.4), for tests: every line is a
// HELP, a TYPE, another comment or a sample; a family's HELP and TYPE come once each, before
// its samples, and its samples stand together; metric and label names keep the format's
// syntax; label values are quoted, with \\, \" and \n the only escapes; values are floats in
// the format's spelling; no series appears twice.  A fault throws std::runtime_error naming
// the line.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally::testing {

using metric_label_map = std::map<std::string, std::string>;

// One sample line: the family name, its labels keyed by name, and the value; a time stamp after
// the value is checked but not kept.
struct metric_sample {
    std::string name;
    metric_label_map labels;
    double value = 0;
};

struct metrics_document {
    struct family {
        std::string help, type;
    };
    // An entry is made by the first HELP or TYPE for a name; since parse_metrics refuses a sample
    // until both have come, every sample's name has an entry with both strings set.
    std::map<std::string, family> families;
    std::vector<metric_sample> samples;

    // The value of the series with exactly these labels, if there is one.
    std::optional<double> value(const std::string& name, const metric_label_map& labels) const
    {
        // Labels are compared as whole maps, so {a="1"} does not find a series labelled
        // {a="1",b="2"}; series are unique, so the first match is the only one.
        for (const metric_sample& s : samples)
            if (s.name == name && s.labels == labels) return s.value;
        return std::nullopt;
    }
    // The samples of a family.
    std::vector<metric_sample> of(const std::string& name) const
    {
        // A sample counts only when its name is exactly `name`: the parser attaches no suffixes to
        // families, so "h_bucket" samples need their own HELP and TYPE under "h_bucket".
        std::vector<metric_sample> found;
        for (const metric_sample& s : samples)
            if (s.name == name) found.push_back(s);
        return found;
    }
};

namespace metrics_detail {

[[noreturn]] inline void fail(std::size_t line, const std::string& what, const std::string& text)
{
    throw std::runtime_error("metrics line " + std::to_string(line) + ": " + what + ": " + text);
}

inline bool metric_name(const std::string& s)
{
    static const std::regex name("[a-zA-Z_:][a-zA-Z0-9_:]*");
    return std::regex_match(s, name);
}

inline bool label_name(const std::string& s)
{
    static const std::regex name("[a-zA-Z_][a-zA-Z0-9_]*");
    // Names starting with "__" are refused; a one-character "_" compares unequal to "__" and
    // passes.
    return std::regex_match(s, name) && s.compare(0, 2, "__") != 0;
}

inline std::optional<double> float_value(const std::string& s)
{
    // The pattern takes "1", "-2.5", "3.", ".5" and "1e3" but not "0x10", "inf" or "1_000", so
    // strtod below only ever sees a full decimal form and its end pointer need not be checked.
    static const std::regex number("[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?");
    // Only these exact spellings of the special values pass; "inf" or "nan" in lower case fail at
    // the pattern.
    if (s == "+Inf" || s == "Inf") return INFINITY;
    if (s == "-Inf") return -INFINITY;
    if (s == "NaN") return NAN;
    if (!std::regex_match(s, number)) return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
}

// A HELP text: only \\ and \n escapes.
inline bool help_text(const std::string& s)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\\' && (++i == s.size() || (s[i] != '\\' && s[i] != 'n'))) return false;
    return true;
}

// The labels of a sample from `at` (just past "{") to past the "}".
inline metric_label_map labels(const std::string& text, std::size_t& at, std::size_t line)
{
    metric_label_map found;
    for (;;) {
        // Reached on entry and after each comma, so "{}" and a trailing comma as in {a="1",} are
        // both accepted.
        if (at < text.size() && text[at] == '}') {
            ++at;
            return found;
        }
        // Everything up to the next '=' becomes the name, so a blank or '}' before it makes
        // label_name fail.
        const std::size_t eq = text.find('=', at);
        if (eq == std::string::npos) fail(line, "a label without a value", text);
        const std::string name = text.substr(at, eq - at);
        if (!label_name(name)) fail(line, "a bad label name '" + name + "'", text);
        at = eq + 1;
        if (at >= text.size() || text[at] != '"') fail(line, "an unquoted label value", text);
        std::string value;
        for (++at;; ++at) {
            if (at >= text.size()) fail(line, "an unterminated label value", text);
            const char c = text[at];
            if (c == '"') break;
            if (c == '\n') fail(line, "a raw line feed in a label value", text);
            if (c != '\\') {
                value += c;
                continue;
            }
            if (++at >= text.size()) fail(line, "an escape at the end", text);
            const char e = text[at];
            if (e == '\\' || e == '"')
                value += e;
            else if (e == 'n')
                value += '\n';
            else
                fail(line, std::string("an unknown escape \\") + e, text);
        }
        ++at;  // past the closing quote
        // emplace keeps the first value and reports false for a repeated name.
        if (!found.emplace(name, value).second) fail(line, "label " + name + " twice", text);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        // After a value only ',' or '}' may follow; a '}' is consumed at the top of the loop.
        if (at >= text.size() || text[at] != '}') fail(line, "labels not closed", text);
    }
}

}  // namespace metrics_detail

inline metrics_document parse_metrics(const std::string& text)
{
    using namespace metrics_detail;
    metrics_document doc;
    // An empty text passes and gives an empty document.
    if (!text.empty() && text.back() != '\n') fail(0, "the last line has no line feed", text);
    // helped and typed hold families whose HELP or TYPE has come; closed holds families whose run
    // of samples has ended; series holds the keys built below.
    std::set<std::string> helped, typed, closed, series;
    std::string current;  // the family whose samples are being read
    std::istringstream in(text);
    std::string l;
    for (std::size_t n = 1; std::getline(in, l); ++n) {
        if (l.empty()) continue;
        if (l[0] == '#') {
            std::istringstream words(l.substr(1));
            std::string keyword, name;
            words >> keyword >> name;
            // A '#' line whose first word is neither keyword, "#" alone included, is skipped
            // unchecked.
            if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
            if (!metric_name(name)) fail(n, "a bad metric name", l);
            const std::string head = "# " + keyword + " " + name;
            // The head is rebuilt with single blanks, so "#HELP x" or "#  TYPE x" pass the word
            // split but fail here.
            if (l.compare(0, head.size(), head) != 0) fail(n, "not one blank apart", l);
            // The one character after the name is skipped; "# TYPE x" with nothing after gives "",
            // which is no known type.
            const std::string rest = l.size() > head.size() ? l.substr(head.size() + 1) : "";
            // current == name catches a HELP or TYPE arriving in the middle of its own family's
            // samples.
            if (closed.count(name) || current == name) fail(n, keyword + " after samples", l);
            if (keyword == "HELP") {
                if (!helped.insert(name).second) fail(n, "HELP twice", l);
                if (!help_text(rest)) fail(n, "a bad escape in HELP", l);
                doc.families[name].help = rest;
            } else {
                static const std::set<std::string> types = {"counter", "gauge", "histogram",
                                                            "summary", "untyped"};
                if (!types.count(rest)) fail(n, "an unknown type", l);
                if (!typed.insert(name).second) fail(n, "TYPE twice", l);
                doc.families[name].type = rest;
            }
            continue;
        }
        // The name ends at the first '{' or blank.
        std::size_t at = l.find_first_of("{ ");
        if (at == std::string::npos) fail(n, "a sample without a value", l);
        metric_sample s;
        s.name = l.substr(0, at);
        if (!metric_name(s.name)) fail(n, "a bad metric name", l);
        if (!helped.count(s.name) || !typed.count(s.name))
            fail(n, "a sample before its HELP and TYPE", l);
        if (s.name != current) {
            // Samples named a, b, a in that order fail on the third line, because a was closed
            // when b began.
            if (closed.count(s.name)) fail(n, "the family's samples do not stand together", l);
            if (!current.empty()) closed.insert(current);
            current = s.name;
        }
        // The pre-increment steps past '{'; labels leaves `at` just past '}'.
        if (l[at] == '{') s.labels = labels(l, ++at, n);
        if (at >= l.size() || l[at] != ' ') fail(n, "no blank before the value", l);
        std::istringstream rest(l.substr(at + 1));
        std::string value, stamp, extra;
        // Extraction splits on any run of whitespace, so several blanks between value and stamp
        // are tolerated.
        rest >> value >> stamp >> extra;
        const std::optional<double> v = float_value(value);
        if (!v) fail(n, "a bad value '" + value + "'", l);
        if (!extra.empty() || (!stamp.empty() && !std::regex_match(stamp, std::regex("-?[0-9]+"))))
            fail(n, "a bad time stamp", l);
        s.value = *v;
        std::string key = s.name;
        // The map iterates in name order and '\0' separates the parts, so a{x="1",y="2"} and
        // a{y="2",x="1"} give one key and count as the same series.
        for (const auto& [k, v2] : s.labels) key += '\0' + k + '\0' + v2;
        if (!series.insert(key).second) fail(n, "a series twice", l);
        doc.samples.push_back(std::move(s));
    }
    return doc;
}

}  // namespace tally::testing
