// The server's data files (database, current-usage file, log): the mode they are created
// with, descriptors owned by one frame, opening them without following links, and
// positioned transfers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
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

// open_regular_file's error for a path that is a symbolic link or names anything but a
// regular file (a directory, a pipe, a device); no errno value is negative.
constexpr int not_a_regular_file = -1;

// Opens a data file only if it is a regular file.  A symbolic link at path is not followed,
// whether its target exists or not, so nothing is ever read, written or created through
// one; a pipe or device is opened without waiting (O_NONBLOCK) and given up unused.  O_TRUNC
// empties the file only once it is known to be regular.  Returns the descriptor, or an
// invalid one with `error` set to the errno of the failure or to not_a_regular_file (0 on
// success).
inline unique_fd open_regular_file(const std::string& path, int flags, mode_t mode, int& error)
{
    error = 0;
    unique_fd fd(
        open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) {
        // A link at the last component (O_NOFOLLOW) and a directory opened for writing fail
        // in open itself.
        error = errno == ELOOP || errno == EISDIR ? not_a_regular_file : errno;
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        error = errno;
        return unique_fd();
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_a_regular_file;
        return unique_fd();
    }
    if ((flags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0) {
        error = errno;
        return unique_fd();
    }
    return fd;
}

// The console text of a refused data file.
inline std::string not_regular_text(const std::string& path)
{
    return path + " is not a regular file; the server does not use it";
}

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

// The directory that holds path ("." for a bare name).
inline std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the renames and creations in dir durable.
inline bool sync_directory(const std::string& dir)
{
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

// What a failed replace_file could not do, and to which file.
struct replace_failure {
    const char* what = nullptr;  // "Cannot create", "Cannot write", "Cannot sync", "Cannot replace"
    std::string path;
    int error = 0;
};

// Replaces the file at path with the bytes, so that path holds the old bytes or the new ones,
// never a mix, whenever the process stops: written to "<path>.tmp" and synced, renamed over
// path, and the directory synced.  True, or false with what failed.
inline bool replace_file(const std::string& path, const std::uint8_t* bytes, std::size_t n,
                         replace_failure& failure)
{
    const std::string temporary = path + ".tmp";
    auto fail = [&](const char* what, const std::string& which, int error) {
        failure = {what, which, error};
        return false;
    };
    int error = 0;
    {
        unique_fd fd =
            open_regular_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, data_file_mode, error);
        if (!fd.valid()) return fail("Cannot create", temporary, error > 0 ? error : EINVAL);
        if (write_full_at(fd.get(), 0, bytes, n, error) != n)
            return fail("Cannot write", temporary, error);
        if (fsync(fd.get()) != 0) return fail("Cannot sync", temporary, errno);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) return fail("Cannot replace", path, errno);
    if (!sync_directory(directory_of(path))) return fail("Cannot sync", directory_of(path), errno);
    return true;
}

// FNV-1a over a file's records: cheap, and any flipped byte changes it.
inline std::uint32_t records_checksum(const std::uint8_t* bytes, std::size_t n)
{
    std::uint32_t sum = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) sum = (sum ^ bytes[i]) * 16777619u;
    return sum;
}

}  // namespace tally
