#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "common/os_error.hpp"

namespace quorvel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    // The error of a close nobody asked about: a writer that cares calls close().
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // Linux frees the descriptor even when close fails (EINTR included): it is never closed twice.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

namespace {

// What every creation asks: no terminal, no descriptor for a program this one
// starts, and an open that does not wait (a pipe or a device at the name).
constexpr int kCreationFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

UniqueFd create_new_file(const std::filesystem::path& path, int access, mode_t mode) {
    // O_EXCL alone already fails on a link at the name; O_NOFOLLOW says so to the reader.
    return UniqueFd(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | kCreationFlags, mode));
}

UniqueFd open_or_create_file(const std::filesystem::path& path, int access, mode_t mode) {
    // Without O_TRUNC: opening changes nothing in a file that is already there.
    return UniqueFd(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | kCreationFlags, mode));
}

UniqueFd create_unnamed_file(const std::filesystem::path& folder, int access, mode_t mode) {
    // The folder's path may lead through links; the file itself has no name to follow.
    return UniqueFd(::open(folder.c_str(), access | O_TMPFILE | kCreationFlags, mode));
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer or a device.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return Error(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return Error(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return Error(os_error_text(EINVAL));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error(os_error_text(errno));
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_size) {
    auto file = open_regular_file(path);
    if (!file) return file.error();
    return read_opened_file(*file, max_size);
}

Result<std::string> read_opened_file(OpenedFile& file, std::size_t max_size) {
    if (file.size > max_size) return Error(os_error_text(EFBIG));
    std::string bytes;
    char buffer[65536];
    try {
        bytes.reserve(static_cast<std::size_t>(file.size));
    } catch (const std::exception&) {  // bad_alloc, length_error
        return Error(os_error_text(ENOMEM));
    }
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // The file may have grown since it was opened.
            if (static_cast<std::size_t>(n) > max_size - bytes.size()) return Error(os_error_text(EFBIG));
            try {
                bytes.append(buffer, static_cast<std::size_t>(n));
            } catch (const std::exception&) {
                return Error(os_error_text(ENOMEM));
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return Error(os_error_text(errno));
        }
    }
    return bytes;
}

}  // namespace quorvel
