/*
 * Holds the out-of-line parts of the body writer and reader: buffer growth, floating point, UUIDs,
 * strings, character and byte runs, and the counts of varying arrays. Every put or get moves a
 * single position through room() or take(), so the alignment applied by the inline integer
 * functions stays consistent between them. Errors are raised with pfm::signal rather than
 * returned.
 */
#include "rpc/marshal.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byteorder.h"
#include "base/faults.h"
#include "rpc/debug.h"

namespace tally {

namespace {

// A body grows at least this much at a time: most bodies then take one allocation.
constexpr std::size_t min_growth = 256;

}  // namespace

// --- writer -----------------------------------------------------------------------------------

rpc_writer::rpc_writer(rpc_pkt_t& pkt, rpc_drep_t drep, status_t too_big)
    : pkt_(pkt), drep_(drep), too_big_(too_big), offered_(pkt.body.size())
{
    // Floats are written as their bit patterns, so a writer for any other float format is refused
    // before anything is written.
    if (drep_.flt != rpc_drep_flt_ieee)
        rpc::die("writer only writes IEEE floating point", __FILE__, __LINE__);
}

void rpc_writer::grow(std::size_t end)
{
    // The cap is checked first, and the resize is capped again. For example, with 0 bytes offered,
    // end 8 grows the body to 256; a later end 300 on 256 bytes doubles it to 512.
    if (end > rpc_max_call_body) pfm::signal(too_big_);
    pkt_.body.resize(
        std::min(rpc_max_call_body, std::max({end, 2 * pkt_.body.size(), min_growth})));
}

void rpc_writer::put_u8(std::uint8_t v) { *room(1) = v; }
void rpc_writer::put_float(float v) { put_int(std::bit_cast<std::uint32_t>(v)); }
void rpc_writer::put_double(double v) { put_int(std::bit_cast<std::uint64_t>(v)); }

// The u32 aligns to 4 and nothing after it needs padding, so a UUID is 16 bytes, in the order
// get_uuid reads them.
void rpc_writer::put_uuid(const uuid_t& u)
{
    put_u32(u.time_high);
    put_u16(u.time_low);
    put_u16(u.reserved);
    put_u8(u.family);
    put_bytes(u.host, sizeof u.host);
}

void rpc_writer::put_string(std::string_view s, std::size_t max_chars)
{
    // The limit is 0xFFFF because the count is 16 bits. For example, "abc" takes 2 + 3 + 1 = 6
    // bytes once aligned.
    if (s.size() > max_chars || s.size() > 0xFFFF) pfm::signal(rpc_string_too_long);
    put_u16(std::uint16_t(s.size()));
    put_chars(s.data(), s.size());
    put_u8(0);
}

void rpc_writer::put_chars(const char* chars, std::size_t n)
{
    std::uint8_t* at = room(n);
    rpc_cvt_chars(rpc::local_drep, drep_, reinterpret_cast<const std::uint8_t*>(chars), at, n);
}

void rpc_writer::put_bytes(const void* bytes, std::size_t n)
{
    std::uint8_t* at = room(n);
    rpc::block_copy(bytes, at, n);
}

void rpc_writer::put_varying_header(std::uint16_t max, std::uint16_t count)
{
    // Checked before either count is written.
    if (count > max) pfm::signal(kva_invalid_bound);
    put_u16(max);
    put_u16(count);
}

void rpc_writer::finish() { pkt_.hdr.len = std::uint16_t(pos_); }

// --- reader -----------------------------------------------------------------------------------

rpc_reader::rpc_reader(const std::uint8_t* body, std::size_t length, const rpc_drep_t& drep)
    : body_(body), length_(length), drep_(drep)
{
}

// A hdr.len larger than the body actually holds is cut to the buffer, so take measures against the
// bytes that are there.
rpc_reader::rpc_reader(const rpc_pkt_t& pkt)
    : rpc_reader(pkt.body.data(), std::min<std::size_t>(pkt.hdr.len, pkt.body.size()), pkt.hdr.drep)
{
}

void rpc_reader::past_end() { pfm::signal(rpc_bad_pkt); }

std::uint8_t rpc_reader::get_u8() { return *take(1); }

float rpc_reader::get_float()
{
    align(4);
    float v;
    // Unlike the writer, the reader converts from whatever float format the label names.
    rpc::cvt_short_float(drep_, rpc::local_drep, take(4), v);
    return v;
}

double rpc_reader::get_double()
{
    align(8);
    double v;
    rpc::cvt_long_float(drep_, rpc::local_drep, take(8), v);
    return v;
}

uuid_t rpc_reader::get_uuid()
{
    uuid_t u;
    u.time_high = get_u32();
    u.time_low = get_u16();
    u.reserved = get_u16();
    u.family = get_u8();
    get_bytes(u.host, sizeof u.host);
    return u;
}

void rpc_reader::get_string(char* buffer, std::size_t size)
{
    const std::uint16_t count = get_u16();
    // For example, size 10 allows 9 characters; size 0 is refused outright, since size - 1 would
    // wrap.
    if (size == 0 || count > size - 1) pfm::signal(rpc_string_too_long);
    get_chars(buffer, count);
    take(1);  // the sender's terminator; ours is written below
    buffer[count] = '\0';
}

void rpc_reader::get_chars(char* chars, std::size_t n)
{
    rpc_cvt_chars(drep_, rpc::local_drep, take(n), reinterpret_cast<std::uint8_t*>(chars), n);
}

void rpc_reader::get_bytes(void* bytes, std::size_t n) { rpc::block_copy(take(n), bytes, n); }

std::uint16_t rpc_reader::get_varying_header(std::uint16_t& max, std::size_t capacity)
{
    max = get_u16();
    const std::uint16_t count = get_u16();
    // Checked before any element is read, so no more than capacity elements are read into the
    // receiver's array.
    if (count > max || count > capacity) pfm::signal(kva_invalid_bound);
    return count;
}

}  // namespace tally
