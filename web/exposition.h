// Metrics in the text format that Prometheus scrapes (version 0.0.4): families of samples, each
// family under its HELP and TYPE lines, one sample per set of labels.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::web {

inline constexpr char exposition_content_type[] = "text/plain; version=0.0.4; charset=utf-8";

using metric_labels = std::vector<std::pair<std::string, std::string>>;

class exposition {
public:
    // Declares a family ("counter" or "gauge"); it comes out in the order declared.
    void declare(const std::string& name, const std::string& type, const std::string& help);
    // Adds value to the family's sample of these labels: samples that would repeat a series
    // are summed into one.
    void add(const std::string& family, const metric_labels& labels, double value);
    std::string text() const;

private:
    struct family {
        std::string name, type, help;
        std::map<metric_labels, double> samples;
    };
    std::vector<family> families_;
};

// A label value as the format writes it between its quotes: backslash, double quote and line
// feed escaped, and bytes that are not UTF-8 replaced by U+FFFD (scrapers refuse them).
std::string label_value_text(std::string_view value);
// A sample value: an integer without a fraction or exponent, any other number in the
// shortest form that reads back the same.
std::string sample_value_text(double value);

}  // namespace tally::web
