// The server's data files (database, current-usage file, log): the mode they are created
// with, descriptors owned by one frame, and positioned transfers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tally {

// Less the umask: a license file is never executable, and only the server writes it.
constexpr mode_t data_file_mode = 0644;

// A descriptor that its owner closes when it ends, also when a fault unwinds it.  Handing
// it on (by moving it) hands on the duty to close it.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0) close(fd_);
    }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Transfers at an offset, which neither use nor move the descriptor's file position; each
// goes on after a signal or a short transfer.  They return the bytes moved: fewer than
// length only at the end of the file (a read) or on a failure, whose errno is then left in
// `error` (0 otherwise).
inline std::size_t read_full_at(int fd, std::uint64_t offset, void* buffer, std::size_t length,
                                int& error)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    error = 0;
    while (done < length) {
        const ssize_t n = pread(fd, bytes + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return done;
}

inline std::size_t write_full_at(int fd, std::uint64_t offset, const void* buffer,
                                 std::size_t length, int& error)
{
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    error = 0;
    while (done < length) {
        const ssize_t n = pwrite(fd, bytes + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;  // nothing written and no reason: the disk is full
            break;
        }
        done += std::size_t(n);
    }
    return done;
}

}  // namespace tally
