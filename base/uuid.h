// UUIDs: the 16-byte names of interfaces, objects, types, activities and databases.
//
//   0  4  time high   time stamp, high part
//   4  2  time low    time stamp, low part
//   6  2  reserved    always 0
//   8  1  family      address family of the host bytes (2 = Internet)
//   9  7  host        the host's network address, zero-filled
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/status.h"

namespace tally {

struct uuid_t {
    std::uint32_t time_high = 0;
    std::uint16_t time_low = 0;
    std::uint16_t reserved = 0;
    std::uint8_t family = 0;
    std::uint8_t host[7] = {};

    friend bool operator==(const uuid_t&, const uuid_t&) = default;
};

namespace uuid {
inline constexpr uuid_t nil{};
}  // namespace uuid

// Size of the text form with its terminating zero.
constexpr std::size_t uuid_text_size = 37;

namespace uuid {
// The 16 bytes in their stored order: the integers big-endian, as on disk.
std::array<std::uint8_t, 16> bytes(const uuid_t& uuid);
// Inline: every log record read decodes one.
inline uuid_t from_bytes(const std::uint8_t b[16])
{
    uuid_t u;
    u.time_high =
        std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    u.time_low = std::uint16_t(b[4] << 8 | b[5]);
    u.reserved = std::uint16_t(b[6] << 8 | b[7]);
    u.family = b[8];
    std::memcpy(u.host, &b[9], 7);
    return u;
}

void gen(uuid_t& uuid);
void encode(const uuid_t& uuid, char buffer[uuid_text_size]);
std::string string(const uuid_t& uuid);
// Status 0, or 0xFFFFFFFF when the text does not hold all ten fields.
void decode(const char* text, uuid_t& uuid, status_t& status);
bool equal(const uuid_t& a, const uuid_t& b);
// The difference of the first unequal pair of bytes (as unsigned), or 0.
int cmp(const uuid_t& a, const uuid_t& b);
unsigned hash(const uuid_t& uuid, unsigned modulus);

// Where uuid::gen keeps the last UUID of the host ("/tmp/last_uuid"); tests point it
// elsewhere.  uuid::reset also forgets the process's last UUID and host identifier.
void set_last_uuid_path(const std::string& path);
void reset();
}  // namespace uuid

}  // namespace tally
