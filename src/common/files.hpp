#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "common/error.hpp"

namespace quorvel {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;  // as the file system reported it when opened
};

// Opens a regular file for reading without ever waiting: the open does not
// block on a FIFO or a device, and anything but a regular file (after links)
// is refused, a folder with EISDIR, anything else with EINVAL. Reads on the
// returned descriptor block as usual. Failures read "<system text> (os error N)".
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file (opened as above); a file holding more
// than `max_size` bytes fails with EFBIG before it is read.
// Failures read "<system text> (os error N)".
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t max_size = std::numeric_limits<std::size_t>::max());

// The rest of an opened file, with the same limit.
Result<std::string> read_opened_file(OpenedFile& file, std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace quorvel
