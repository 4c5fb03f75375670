#include "base/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/files.h"
#include "base/host.h"

namespace tally {

namespace {

constexpr char default_last_uuid_path[] = "/tmp/last_uuid";
constexpr std::int64_t seconds_1970_to_1980 = 315532800;
constexpr std::uint8_t internet_family = 2;  // the family byte of an Internet host identifier

struct uuid_state {
    std::string last_uuid_path = default_last_uuid_path;
    bool have_last = false;
    uuid_t last;              // the last UUID made by this process
    bool host_known = false;  // family and host are found once per process
    std::uint8_t family = 0;
    std::uint8_t host[7] = {};
};
uuid_state state;

struct stamp_pair {
    std::uint32_t high;
    std::uint16_t low;
};

bool not_after(stamp_pair a, stamp_pair b)
{
    return a.high < b.high || (a.high == b.high && a.low <= b.low);
}

// The clock in 4-microsecond units since 1980, split as the time fields are.  The high part
// of today's count no longer fits 32 bits, so it wraps (modulo 2^32) instead of overflowing.
stamp_pair stamp_now()
{
    clock_time now = clock::now();
    double t = double(now.sec - seconds_1970_to_1980) * 250000.0 + double(now.usec / 4);
    double high = std::fmod(std::floor(t / 65535.0), 4294967296.0);
    if (high < 0) high += 4294967296.0;
    return {std::uint32_t(high), std::uint16_t((now.usec / 4) & 0xFFFF)};
}

// The host's Internet address, looked up once per process; none leaves the host bytes 0.
void find_host_identifier()
{
    if (state.host_known) return;
    state.host_known = true;
    std::uint8_t address[4];
    status_t st;
    host::inet_address(address, st);
    if (st != status_ok) return;
    state.family = internet_family;
    std::memcpy(state.host, address, sizeof address);
}

// How long uuid::gen waits in all for another process's lock on the last-UUID file, and in
// how many tries.  Every user may open that file and lock it, so a lock that is still held
// after that is treated like a file that cannot be opened (the process's own last UUID
// rules) rather than waited for: no other process can stall the server.
constexpr std::chrono::nanoseconds last_uuid_lock_patience = std::chrono::milliseconds(4);
constexpr int last_uuid_lock_tries = 5;
constexpr std::chrono::nanoseconds last_uuid_lock_pause =
    last_uuid_lock_patience / (last_uuid_lock_tries - 1);
static_assert(last_uuid_lock_pause < std::chrono::seconds(1), "a pause is a timespec's tv_nsec");

// Write-locks the whole file without waiting; a few short pauses when another process has it.
bool lock_last_uuid(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (int attempt = 1;; ++attempt) {
        if (fcntl(fd, F_SETLK, &lock) == 0) return true;
        const bool busy = errno == EACCES || errno == EAGAIN || errno == EINTR;
        if (!busy || attempt >= last_uuid_lock_tries) return false;
        // A signal cuts the pause short and is taken at the next safe point; the pause is not
        // resumed, so the bound holds either way.
        const timespec pause{0, long(last_uuid_lock_pause.count())};
        nanosleep(&pause, nullptr);
    }
}

// The host-wide last-UUID file, opened and write-locked; invalid when it cannot be used.
// The file sits in a world-writable directory, so links are not followed, nothing blocks on
// opening it, and only a regular file with no other name is trusted.
unique_fd open_locked_last_uuid()
{
    const std::string& path = state.last_uuid_path;
    int error;
    unique_fd fd = open_regular_file(path, O_RDWR | O_CREAT | O_EXCL, 0666, error);
    if (fd.valid())
        fchmod(fd.get(), 0666);  // shared by every user's processes, whatever the umask
    else if (error == EEXIST)
        fd = open_regular_file(path, O_RDWR, 0, error);
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_nlink != 1 || !lock_last_uuid(fd.get()))
        return unique_fd();
    return fd;
}

}  // namespace

std::array<std::uint8_t, 16> uuid::bytes(const uuid_t& u)
{
    std::array<std::uint8_t, 16> b{};
    b[0] = std::uint8_t(u.time_high >> 24);
    b[1] = std::uint8_t(u.time_high >> 16);
    b[2] = std::uint8_t(u.time_high >> 8);
    b[3] = std::uint8_t(u.time_high);
    b[4] = std::uint8_t(u.time_low >> 8);
    b[5] = std::uint8_t(u.time_low);
    b[6] = std::uint8_t(u.reserved >> 8);
    b[7] = std::uint8_t(u.reserved);
    b[8] = u.family;
    std::memcpy(&b[9], u.host, 7);
    return b;
}

void uuid::gen(uuid_t& uuid)
{
    // The host is looked up before the lock is taken: a lookup may wait on the network, and
    // every process of the host that makes a UUID waits on the lock.
    find_host_identifier();
    stamp_pair pair = stamp_now();

    const unique_fd fd = open_locked_last_uuid();
    bool have_last = false;
    stamp_pair last{};
    std::uint8_t stored[16];
    int error;
    if (fd.valid() && read_full_at(fd.get(), 0, stored, sizeof stored, error) == sizeof stored) {
        uuid_t u = uuid::from_bytes(stored);
        last = {u.time_high, u.time_low};
        have_last = true;
    } else if (state.have_last) {
        last = {state.last.time_high, state.last.time_low};
        have_last = true;
    }
    if (have_last && not_after(pair, last)) {
        pair = last;
        if (++pair.low == 0) ++pair.high;
    }

    uuid = uuid_t{};
    uuid.time_high = pair.high;
    uuid.time_low = pair.low;
    uuid.family = state.family;
    std::memcpy(uuid.host, state.host, sizeof uuid.host);
    state.last = uuid;
    state.have_last = true;

    if (fd.valid()) {
        const auto bytes = uuid::bytes(uuid);
        write_full_at(fd.get(), 0, bytes.data(), bytes.size(), error);
    }
    // Closing the file releases the lock.
}

void uuid::encode(const uuid_t& u, char buffer[uuid_text_size])
{
    std::snprintf(buffer, uuid_text_size, "%08lx%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x",
                  static_cast<unsigned long>(u.time_high), unsigned(u.time_low), unsigned(u.family),
                  unsigned(u.host[0]), unsigned(u.host[1]), unsigned(u.host[2]),
                  unsigned(u.host[3]), unsigned(u.host[4]), unsigned(u.host[5]),
                  unsigned(u.host[6]));
}

std::string uuid::string(const uuid_t& uuid)
{
    char text[uuid_text_size];
    uuid::encode(uuid, text);
    return text;
}

void uuid::decode(const char* text, uuid_t& uuid, status_t& status)
{
    unsigned long high = 0;
    unsigned short low = 0, b[8] = {};
    int n = std::sscanf(text, "%8lx%4hx.%2hx.%2hx.%2hx.%2hx.%2hx.%2hx.%2hx.%2hx", &high, &low,
                        &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (n != 10) {
        status = 0xFFFFFFFF;
        return;
    }
    status = status_ok;
    uuid = uuid_t{};
    uuid.time_high = std::uint32_t(high);
    uuid.time_low = low;
    uuid.family = std::uint8_t(b[0]);
    for (int i = 0; i < 7; ++i) uuid.host[i] = std::uint8_t(b[i + 1]);
}

bool uuid::equal(const uuid_t& a, const uuid_t& b) { return a == b; }

int uuid::cmp(const uuid_t& a, const uuid_t& b)
{
    auto x = uuid::bytes(a), y = uuid::bytes(b);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) return int(x[i]) - int(y[i]);
    return 0;
}

unsigned uuid::hash(const uuid_t& uuid, unsigned modulus)
{
    auto b = uuid::bytes(uuid);
    std::uint32_t x = 0;
    for (int w = 0; w < 4; ++w)
        x ^= std::uint32_t(b[4 * w]) << 24 | std::uint32_t(b[4 * w + 1]) << 16 |
             std::uint32_t(b[4 * w + 2]) << 8 | b[4 * w + 3];
    std::uint32_t h = ((x >> 16) ^ x) & 0xFFFF;
    return h % modulus;
}

void uuid::set_last_uuid_path(const std::string& path) { state.last_uuid_path = path; }

void uuid::reset() { state = uuid_state{}; }

}  // namespace tally
