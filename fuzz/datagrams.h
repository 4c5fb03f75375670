// The input form of the datagram fuzz targets: up to eight datagrams, each a 16-bit
// little-endian length and that many bytes (the last one takes what is left).  Each is
// handed over as an exact copy, so that the sanitizer sees every read beyond it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tally {

template <class F>
void for_each_datagram(const std::uint8_t* data, std::size_t size, F&& f)
{
    for (int i = 0; i < 8 && size > 0; ++i) {
        std::size_t n = size;
        if (size >= 2) {
            n = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
            data += 2, size -= 2;
        }
        std::vector<std::uint8_t> datagram(data, data + n);
        data += n, size -= n;
        f(datagram);
    }
}

}  // namespace tally
