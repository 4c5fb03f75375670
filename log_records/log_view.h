// A record's stored body read where it lies: each field at its offset (log_format.h), its texts
// as views of the stored bytes.  Readers that pass records on or look at a few of their fields
// (the report's pages, its selection, the client's entries) use it instead of decoding a whole
// body into strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/record_codec.h"
#include "log_records/log_body.h"

namespace tally {

// Calls f with the std::type_identity of the body struct that holds a kind's layout (kinds 11
// and 12 as product changes), std::monostate for a kind this server does not know.
template <class F>
decltype(auto) with_log_layout(std::uint16_t kind, F&& f)
{
    switch (kind) {
        case log_kind_error:
            return f(std::type_identity<error_body>{});
        case log_kind_action:
            return f(std::type_identity<action_body>{});
        case log_kind_lic_to:
            return f(std::type_identity<lic_to_body>{});
        case log_kind_svr_stop:
        case log_kind_svr_start:
            return f(std::type_identity<stamp_body>{});
        case log_kind_message:
            return f(std::type_identity<message_body>{});
        case log_kind_fatal:
            return f(std::type_identity<fatal_body>{});
        case log_kind_vendor_added:
        case log_kind_vendor_deleted:
            return f(std::type_identity<vendor_body>{});
        case log_kind_vendor_renamed:
            return f(std::type_identity<vendor_renamed_body>{});
        case log_kind_reserved_11:
        case log_kind_reserved_12:
        case log_kind_product_changed:
            return f(std::type_identity<product_body>{});
        case log_kind_product_renamed:
            return f(std::type_identity<product_renamed_body>{});
        default:
            return f(std::type_identity<std::monostate>{});
    }
}

// The body length a kind of fixed layout needs; 0 for messages, fatal errors and kinds this
// server does not know (their structs have no fixed size).
inline std::size_t log_fixed_size(std::uint16_t kind)
{
    return with_log_layout(kind, [](auto layout) -> std::size_t {
        using body = typename decltype(layout)::type;
        if constexpr (requires { body::size; })
            return body::size;
        else
            return 0;
    });
}

// A body's struct with every field at its default: what a field list walks when only the
// offsets matter (a codec that reads the stored bytes, not the struct).
template <class R>
const R& log_layout_of()
{
    static const R none{};
    return none;
}

class log_view {
public:
    log_view(const std::uint8_t* body, std::size_t length) : body_(body), length_(length) {}
    explicit log_view(std::span<const std::uint8_t> body) : log_view(body.data(), body.size()) {}

    // Whether the body's length fits its kind, as every reader of the log checks it before
    // anything is read by it: a fixed layout's size, a message's head and the vendor's name.
    static bool fits(std::uint16_t kind, const std::uint8_t* body, std::size_t length)
    {
        if (length == 0 || length > log_max_body) return false;
        const std::size_t fixed = log_fixed_size(kind);
        if (fixed != 0) return length == fixed;
        if (kind == log_kind_fatal) return length >= log_fatal_head;
        if (kind != log_kind_message) return true;
        return length >= log_message_head &&
               std::size_t(body[4] << 8 | body[5]) <= length - log_message_head;
    }

    const std::uint8_t* data() const { return body_; }
    std::size_t size() const { return length_; }
    const std::uint8_t* at(std::size_t off) const { return body_ + off; }

    std::uint32_t u32(std::size_t off) const
    {
        return std::uint32_t(body_[off]) << 24 | std::uint32_t(body_[off + 1]) << 16 |
               std::uint32_t(body_[off + 2]) << 8 | body_[off + 3];
    }
    std::int32_t i32(std::size_t off) const { return std::int32_t(u32(off)); }
    double f64(std::size_t off) const
    {
        return std::bit_cast<double>(std::uint64_t(u32(off)) << 32 | u32(off + 4));
    }
    uuid_t uuid(std::size_t off) const { return uuid::from_bytes(body_ + off); }
    // A text field: up to its first NUL, never past its width.
    std::string_view str(std::size_t off, std::size_t width) const
    {
        const char* p = reinterpret_cast<const char*>(body_ + off);
        return {p, strnlen(p, width)};
    }

    // A message's vendor name (as stored, its length given) and its text, to the body's end;
    // a fatal error's text.  Only for a body that fits its kind.
    std::string_view message_vendor() const
    {
        return {reinterpret_cast<const char*>(body_ + log_message_head), message_name_length()};
    }
    std::string_view message_text() const
    {
        const std::size_t from = log_message_head + message_name_length();
        return {reinterpret_cast<const char*>(body_ + from), length_ - from};
    }
    std::string_view fatal_text() const
    {
        return {reinterpret_cast<const char*>(body_ + log_fatal_head), length_ - log_fatal_head};
    }

private:
    std::size_t message_name_length() const { return std::size_t(body_[4] << 8 | body_[5]); }

    const std::uint8_t* body_;
    std::size_t length_;
};

}  // namespace tally
