// The attributes text of ls_add_product_safely: every attribute of a product record other
// than its name and version, as words "key=value" separated by single spaces, e.g.
//
//     id=4 licenses=3 type=0 start=0 expires=1767225600 stamp=1734000000 annotation=site A
//
// id and licenses are required; type defaults to 0 (concurrent use), start and expires to 0
// (none), stamp to 0 (the server then gives the record its own clock's time); annotation, if
// present, is the last word and runs to the end of the text (at most 82 characters: a record's
// annotation field holds that many, without a terminator when full).  Numbers
// are decimal.  A text with an unknown or repeated key, a number out of range, or anything
// else is not an attributes text.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "idl/records.h"

namespace tally {

struct ls_product_attributes {
    std::uint32_t prod_id = 0;
    std::int32_t num_lics = 0;
    std::uint32_t lic_type = 0;
    std::uint32_t start_date = 0;
    std::uint32_t exp_date = 0;
    std::uint32_t time_stamp = 0;
    std::string annotation;
};

inline std::string format_product_attributes(const ls_product_attributes& a)
{
    std::string text =
        "id=" + std::to_string(a.prod_id) + " licenses=" + std::to_string(a.num_lics) +
        " type=" + std::to_string(a.lic_type) + " start=" + std::to_string(a.start_date) +
        " expires=" + std::to_string(a.exp_date) + " stamp=" + std::to_string(a.time_stamp);
    if (!a.annotation.empty()) text += " annotation=" + a.annotation;
    return text;
}

namespace detail {
template <class T>
bool parse_attribute_number(std::string_view text, T& out)
{
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace detail

inline std::optional<ls_product_attributes> parse_product_attributes(std::string_view text)
{
    ls_product_attributes a;
    enum { id, licenses, type, start, expires, stamp, count };
    static constexpr std::string_view keys[count] = {"id",    "licenses", "type",
                                                     "start", "expires",  "stamp"};
    bool seen[count] = {};
    while (!text.empty()) {
        constexpr std::string_view annotation_key = "annotation=";
        if (text.starts_with(annotation_key)) {
            a.annotation = text.substr(annotation_key.size());
            if (a.annotation.empty() || a.annotation.size() > ls_annotation_size ||
                a.annotation.find('\0') != std::string::npos)
                return std::nullopt;
            break;
        }
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (space != std::string_view::npos && text.empty()) return std::nullopt;
        const std::size_t equals = word.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = word.substr(0, equals), value = word.substr(equals + 1);
        int k = 0;
        while (k < count && keys[k] != key) ++k;
        if (k == count || seen[k]) return std::nullopt;
        seen[k] = true;
        bool ok = false;
        switch (k) {
            case id:
                ok = detail::parse_attribute_number(value, a.prod_id);
                break;
            case licenses:
                ok = detail::parse_attribute_number(value, a.num_lics);
                break;
            case type:
                ok = detail::parse_attribute_number(value, a.lic_type);
                break;
            case start:
                ok = detail::parse_attribute_number(value, a.start_date);
                break;
            case expires:
                ok = detail::parse_attribute_number(value, a.exp_date);
                break;
            case stamp:
                ok = detail::parse_attribute_number(value, a.time_stamp);
                break;
        }
        if (!ok) return std::nullopt;
    }
    if (!seen[id] || !seen[licenses]) return std::nullopt;
    return a;
}

}  // namespace tally
