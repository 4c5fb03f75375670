// The codec of the fixed-layout records of the server's files (the database, the
// current-usage file, the log): every integer big-endian, every text in a field of fixed
// width.
//
// A record is a plain struct with its stored `size` and one field list, a template over the
// direction:
//
//     template <class C, class R> static void fields(C& c, R& r)
//     { c.u32(0, r.a); c.text(4, r.name); }
//
// be_writer fills a zeroed byte span from the record (reserved bytes stay zero), be_reader
// fills the record from a span; encode_record and decode_record do both for a whole record.
// Every field names its offset, so a layout test can hold each record against its table.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/uuid.h"

namespace tally {

class be_writer {
public:
    explicit be_writer(std::span<std::uint8_t> out) : out_(out)
    {
        std::memset(out_.data(), 0, out_.size());
    }

    void u8(std::size_t off, std::uint8_t v) { out_[off] = v; }
    void u16(std::size_t off, std::uint16_t v) { put(off, v, 2); }
    void i16(std::size_t off, std::int16_t v) { put(off, std::uint16_t(v), 2); }
    void u32(std::size_t off, std::uint32_t v) { put(off, v, 4); }
    void i32(std::size_t off, std::int32_t v) { put(off, std::uint32_t(v), 4); }
    // IEEE-754 bits, most significant byte first.
    void f64(std::size_t off, double v)
    {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        put(off, std::uint32_t(bits >> 32), 4);
        put(off + 4, std::uint32_t(bits), 4);
    }
    void uuid(std::size_t off, const uuid_t& v)
    {
        auto b = uuid::bytes(v);
        std::memcpy(&out_[off], b.data(), b.size());
    }
    // Opaque bytes, stored as they are.
    template <std::size_t N>
    void bytes(std::size_t off, const std::uint8_t (&v)[N])
    {
        std::memcpy(&out_[off], v, N);
    }
    template <std::size_t N>
    void bytes(std::size_t off, const char (&v)[N])
    {
        std::memcpy(&out_[off], v, N);
    }
    // A NUL-padded text field: its last byte is always written as 0.
    template <std::size_t N>
    void text(std::size_t off, const char (&v)[N])
    {
        std::size_t n = strnlen(v, N - 1);
        std::memcpy(&out_[off], v, n);
        std::memset(&out_[off + n], 0, N - n);
    }
    // A text in a field of `width` bytes: NUL-padded when shorter, cut at the width when
    // longer (a text of exactly the width has no terminating NUL; readers stop at the width).
    void str(std::size_t off, std::size_t width, const std::string& v)
    {
        const std::size_t n = v.size() < width ? v.size() : width;
        std::memcpy(&out_[off], v.data(), n);
        std::memset(&out_[off + n], 0, width - n);
    }

private:
    void put(std::size_t off, std::uint32_t v, int size)
    {
        for (int i = size - 1; i >= 0; --i, v >>= 8) out_[off + i] = std::uint8_t(v);
    }
    std::span<std::uint8_t> out_;
};

class be_reader {
public:
    explicit be_reader(std::span<const std::uint8_t> in) : in_(in) {}

    void u8(std::size_t off, std::uint8_t& v) { v = in_[off]; }
    void u16(std::size_t off, std::uint16_t& v) { v = std::uint16_t(get(off, 2)); }
    void i16(std::size_t off, std::int16_t& v) { v = std::int16_t(get(off, 2)); }
    void u32(std::size_t off, std::uint32_t& v) { v = get(off, 4); }
    void i32(std::size_t off, std::int32_t& v) { v = std::int32_t(get(off, 4)); }
    void f64(std::size_t off, double& v)
    {
        v = std::bit_cast<double>(std::uint64_t(get(off, 4)) << 32 | get(off + 4, 4));
    }
    void uuid(std::size_t off, uuid_t& v) { v = uuid::from_bytes(&in_[off]); }
    template <std::size_t N>
    void bytes(std::size_t off, std::uint8_t (&v)[N])
    {
        std::memcpy(v, &in_[off], N);
    }
    template <std::size_t N>
    void bytes(std::size_t off, char (&v)[N])
    {
        std::memcpy(v, &in_[off], N);
    }
    // A text field read from a file is always terminated, whatever the file holds.
    template <std::size_t N>
    void text(std::size_t off, char (&v)[N])
    {
        std::memcpy(v, &in_[off], N);
        v[N - 1] = 0;
    }
    // The text of a field: up to its first NUL, never past its width.
    void str(std::size_t off, std::size_t width, std::string& v)
    {
        const auto* p = &in_[off];
        const void* nul = std::memchr(p, 0, width);
        const std::size_t n = nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - p) : width;
        v.assign(reinterpret_cast<const char*>(p), n);
    }

private:
    std::uint32_t get(std::size_t off, int size) const
    {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i) v = v << 8 | in_[off + i];
        return v;
    }
    std::span<const std::uint8_t> in_;
};

template <class R>
using record_bytes = std::array<std::uint8_t, R::size>;

template <class R>
record_bytes<R> encode_record(const R& r)
{
    record_bytes<R> b;
    be_writer w(b);
    R::fields(w, r);
    return b;
}

template <class R>
R decode_record(std::span<const std::uint8_t, R::size> b)
{
    R r;
    be_reader rd(b);
    R::fields(rd, r);
    return r;
}

// --- fixed text fields ---------------------------------------------------------------------

// A text that may be absent, as an empty one.
inline const char* text_or_empty(const char* text) { return text ? text : ""; }

// What a masked identity text is stored as.
inline constexpr char masked_text[] = "****";

// Copies text into a fixed field, cut to fit, NUL-padded.
template <std::size_t N>
void set_text(char (&field)[N], const char* text)
{
    std::size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    std::memset(field + n, 0, N - n);
}

// Copies a fixed field that need not be terminated into another, cut to fit.
template <std::size_t N, std::size_t M>
void copy_text(char (&field)[N], const char (&source)[M])
{
    std::size_t n = strnlen(source, std::min(N - 1, M));
    std::memcpy(field, source, n);
    std::memset(field + n, 0, N - n);
}

// Whether a terminated field holds exactly text.
template <std::size_t N>
bool text_equal(const char (&field)[N], const char* text)
{
    return std::strncmp(field, text, N) == 0;
}

}  // namespace tally
