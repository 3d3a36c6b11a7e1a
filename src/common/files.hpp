#pragma once
// Files and descriptors: the one type that owns a descriptor, the one place
// that creates files, and reading regular files without ever waiting.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "common/error.hpp"

namespace quorvel {

// An owned file descriptor, closed on destruction: every descriptor the
// program opens and keeps is held by one of these.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes the descriptor now; 0, or the error number of a failed close (a
    // write the file system could not keep after all). Closed either way.
    int close() noexcept;

private:
    int fd_ = -1;
};

// Creating files. Every file the program writes is made here, never through
// a link at its name, never waiting on a pipe or a device at it, close-on-exec,
// with `mode` less the umask. `access` is O_WRONLY or O_RDWR, maybe with
// O_APPEND. On failure the descriptor is not valid and errno says why.

// A new file at `path`: fails with EEXIST while anything lies at the name
// (a file, a link, even one that leads nowhere, a pipe, a folder), which is
// never opened, followed or truncated.
UniqueFd create_new_file(const std::filesystem::path& path, int access = O_WRONLY, mode_t mode = 0644);

// The file at `path`, made new when nothing lies there. A link at the name
// fails with ELOOP, a folder with EISDIR; a pipe or device is opened without
// waiting and is the caller's to refuse (fstat): the file is what the caller
// has open, whatever comes to lie at the name afterwards.
UniqueFd open_or_create_file(const std::filesystem::path& path, int access, mode_t mode);

// A file in `folder` that has no name yet (O_TMPFILE): written in full before
// it is linked in (linkat through /proc/self/fd), it is never seen half made.
UniqueFd create_unnamed_file(const std::filesystem::path& folder, int access, mode_t mode);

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
