// The marshalling engine: the one writer and the one reader of call bodies.  Every stub (each
// derived by rpc/idl.h from an interface's declaration) goes through them.
//
// Rules, counted from the first byte of the body:
// - scalars in the writer's integer order, each aligned to its own size (16-bit on even
//   offsets, 32-bit on multiples of 4, 8-byte values on multiples of 8); padding is zero
//   when written and never examined when read;
// - a string is a 16-bit count of characters (aligned to 2), the characters and one zero
//   byte; more characters than declared raise rpc_string_too_long;
// - a varying array is two 16-bit counts, the declared maximum and the number present (more
//   present than the maximum raises kva_invalid_bound), then the elements;
// - a UUID is time high (u32), time low (u16), reserved (u16), family and 7 host bytes,
//   16 bytes aligned to 4;
// - characters (strings and char arrays) are converted between ASCII and EBCDIC when the
//   character sets differ; byte arrays are copied; floating-point numbers are converted from
//   the sender's format.
//
// The reader never trusts the body: reading past its end raises rpc_bad_pkt.  The writer
// grows its packet's body past the buffer it was offered (the runtime then sends the body
// as several fragments) up to rpc_max_call_body, beyond which it raises the "too big"
// status it was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/byteorder.h"
#include "base/status.h"
#include "base/uuid.h"
#include "rpc/data_rep.h"
#include "rpc/packet.h"

namespace tally {

class rpc_writer {
public:
    // Writes a body into pkt.body from its first byte; pkt.body.size() is the buffer offered.
    // `drep` is the representation to write: the one this process sends with, unless a test
    // writes a peer's body.
    explicit rpc_writer(rpc_pkt_t& pkt, rpc_drep_t drep = rpc::send_drep(),
                        status_t too_big = rpc_out_args_too_big);

    void align(std::size_t n);
    void put_u8(std::uint8_t v);
    void put_u16(std::uint16_t v);
    void put_u32(std::uint32_t v);
    void put_i32(std::int32_t v) { put_u32(std::uint32_t(v)); }
    void put_u64(std::uint64_t v);
    void put_float(float v);
    void put_double(double v);
    void put_uuid(const uuid_t& u);
    // A terminated string of at most max_chars characters.
    void put_string(std::string_view s, std::size_t max_chars);
    // n characters as they stand (a char[n] field), converted to the writer's set.
    void put_chars(const char* chars, std::size_t n);
    void put_bytes(const void* bytes, std::size_t n);
    // The two counts of a varying array.
    void put_varying_header(std::uint16_t max, std::uint16_t count);

    std::size_t length() const { return pos_; }
    // True when the body outgrew the buffer first offered.
    bool grew() const { return pos_ > offered_; }
    // Sets pkt.hdr.len to the body's length.
    void finish();

    const rpc_drep_t& drep() const { return drep_; }

private:
    // The next n bytes of the body; the growth is out of line, the common case is inline
    // (a page of a report writes thousands of fields).
    std::uint8_t* room(std::size_t n);
    void grow(std::size_t end);
    template <class T>
    void put_int(T v);

    rpc_pkt_t& pkt_;
    rpc_drep_t drep_;
    status_t too_big_;
    std::size_t offered_;
    std::size_t pos_ = 0;
};

class rpc_reader {
public:
    rpc_reader(const std::uint8_t* body, std::size_t length, const rpc_drep_t& drep);
    // The hdr.len bytes of the packet's body, in the representation of its label.
    explicit rpc_reader(const rpc_pkt_t& pkt);

    void align(std::size_t n);
    std::uint8_t get_u8();
    std::uint16_t get_u16();
    std::uint32_t get_u32();
    std::int32_t get_i32() { return std::int32_t(get_u32()); }
    std::uint64_t get_u64();
    float get_float();
    double get_double();
    uuid_t get_uuid();
    // A string into a buffer of `size` bytes (at most size - 1 characters, else
    // rpc_string_too_long); always terminated.
    void get_string(char* buffer, std::size_t size);
    void get_chars(char* chars, std::size_t n);
    void get_bytes(void* bytes, std::size_t n);
    // The two counts of a varying array; returns the count present.  A count above the
    // declared maximum, or above `capacity` (what the receiver can hold), raises
    // kva_invalid_bound.
    std::uint16_t get_varying_header(std::uint16_t& max, std::size_t capacity);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return length_ - pos_; }
    const rpc_drep_t& drep() const { return drep_; }

private:
    const std::uint8_t* take(std::size_t n);
    [[noreturn]] static void past_end();
    template <class T>
    T get_int();

    const std::uint8_t* body_;
    std::size_t length_;
    rpc_drep_t drep_;
    std::size_t pos_ = 0;
};

namespace rpc::detail {
// The zero bytes that bring `pos` to a multiple of `n`.
inline std::size_t padding(std::size_t pos, std::size_t n) { return (n - pos % n) % n; }
}  // namespace rpc::detail

inline std::uint8_t* rpc_writer::room(std::size_t n)
{
    const std::size_t end = pos_ + n;
    if (end > pkt_.body.size()) grow(end);
    std::uint8_t* at = pkt_.body.data() + pos_;
    pos_ = end;
    return at;
}

inline void rpc_writer::align(std::size_t n)
{
    if (const std::size_t pad = rpc::detail::padding(pos_, n))
        for (std::uint8_t *at = room(pad), *end = at + pad; at != end; ++at) *at = 0;
}

template <class T>
inline void rpc_writer::put_int(T v)
{
    align(sizeof(T));
    wire_store(room(sizeof(T)), v, rpc_drep_is_little(drep_));
}

inline void rpc_writer::put_u16(std::uint16_t v) { put_int(v); }
inline void rpc_writer::put_u32(std::uint32_t v) { put_int(v); }
inline void rpc_writer::put_u64(std::uint64_t v) { put_int(v); }

inline const std::uint8_t* rpc_reader::take(std::size_t n)
{
    if (n > length_ - pos_) past_end();
    const std::uint8_t* at = body_ + pos_;
    pos_ += n;
    return at;
}

inline void rpc_reader::align(std::size_t n) { take(rpc::detail::padding(pos_, n)); }

template <class T>
inline T rpc_reader::get_int()
{
    align(sizeof(T));
    return wire_load<T>(take(sizeof(T)), rpc_drep_is_little(drep_));
}

inline std::uint16_t rpc_reader::get_u16() { return get_int<std::uint16_t>(); }
inline std::uint32_t rpc_reader::get_u32() { return get_int<std::uint32_t>(); }
inline std::uint64_t rpc_reader::get_u64() { return get_int<std::uint64_t>(); }

}  // namespace tally
