/*
 * Renders metrics in the scrape text format. declare() fixes the families and their output order,
 * add() sums values into one sample per label set, and text() writes each family's HELP and TYPE
 * lines followed by its samples. Help texts, label values and numbers go through the helpers here
 * on the way out. Label values pass a UTF-8 check that replaces each byte which starts no valid
 * sequence.
 */
#include "web/exposition.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tally::web {

namespace {

// The length of the UTF-8 sequence that starts text, or 0 when it does not start one.
std::size_t utf8_sequence(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // Leads 0xC0 and 0xC1 fall to the final else, since they could only start overlong two-byte
    // forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Example: 0xE2 0x82 at the end of a value has a three-byte lead, but only 2 bytes remain, so
    // 0 is returned. The caller replaces 0xE2; then 0x82, read as a lead, also gives 0, so two
    // replacement characters result.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// HELP lines escape only backslash and line feed; a double quote stays as it is, unlike in label
// values.
std::string help_text(std::string_view help)
{
    std::string out;
    for (const char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

// Walks whole sequences. Only a one-byte sequence can be a backslash, a quote or a line feed, so
// the escapes test value[0] and longer sequences are copied intact. A byte with no valid sequence
// becomes U+FFFD and the walk moves on one byte, so a broken three-byte sequence can yield up to
// three replacements.
std::string label_value_text(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        const std::size_t n = utf8_sequence(value);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            value.remove_prefix(1);
            continue;
        }
        if (value[0] == '\\')
            out += "\\\\";
        else if (value[0] == '"')
            out += "\\\"";
        else if (value[0] == '\n')
            out += "\\n";
        else
            out.append(value.substr(0, n));
        value.remove_prefix(n);
    }
    return out;
}

std::string sample_value_text(double value)
{
    char buffer[64];
    // Whole numbers below 1e15 in magnitude fit a long long exactly and print as digits
    // (4294967295.0 gives 4294967295). Anything else, 1e20 included, takes the shortest double
    // form that reads back the same, here 1e+20.
    const bool whole =
        std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15;
    const auto [end, error] =
        whole ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value))
              : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

void exposition::declare(const std::string& name, const std::string& type, const std::string& help)
{
    families_.push_back({name, type, help, {}});
}

// Families are found by a linear scan. Series are keyed by the label vector as given, so the same
// labels in another order make a separate series. Samples print in the map's order of label
// vectors, not in the order they were added.
void exposition::add(const std::string& name, const metric_labels& labels, double value)
{
    for (family& f : families_) {
        if (f.name != name) continue;
        f.samples[labels] += value;
        return;
    }
    throw std::logic_error("metric family not declared: " + name);
}

// Family and label names are written as given, and only help texts and label values are escaped. A
// family with no samples still gets its two comment lines.
std::string exposition::text() const
{
    std::string out;
    for (const family& f : families_) {
        out += "# HELP " + f.name + " " + help_text(f.help) + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (const auto& [labels, value] : f.samples) {
            out += f.name;
            if (!labels.empty()) {
                out += '{';
                for (std::size_t i = 0; i < labels.size(); ++i) {
                    if (i) out += ',';
                    out += labels[i].first + "=\"" + label_value_text(labels[i].second) + '"';
                }
                out += '}';
            }
            out += ' ' + sample_value_text(value) + '\n';
        }
    }
    return out;
}

}  // namespace tally::web
