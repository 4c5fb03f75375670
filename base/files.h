// The server's data files (database, current-usage file, log): the mode they are created
// with, and descriptors owned by one frame.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace tally {

// Less the umask: a license file is never executable, and only the server writes it.
constexpr mode_t data_file_mode = 0644;

// A descriptor that its frame closes when it ends, also when a fault unwinds it.
class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0) close(fd_);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace tally
