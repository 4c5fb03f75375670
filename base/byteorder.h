// Integers in a byte buffer, in either byte order.  Every codec of the runtime reads and
// writes wire integers through these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tally {

template <class T>
inline T wire_load(const std::uint8_t* p, bool little)
{
    T v = 0;
    if (little)
        for (std::size_t i = sizeof(T); i-- > 0;) v = T(v << 8 | p[i]);
    else
        for (std::size_t i = 0; i < sizeof(T); ++i) v = T(v << 8 | p[i]);
    return v;
}

template <class T>
inline void wire_store(std::uint8_t* p, T v, bool little)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::uint8_t byte = std::uint8_t(v >> (8 * i));
        p[little ? i : sizeof(T) - 1 - i] = byte;
    }
}

template <class T>
inline T byte_reverse(T v)
{
    T r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) r = T(r << 8 | ((v >> (8 * i)) & 0xFF));
    return r;
}

}  // namespace tally
