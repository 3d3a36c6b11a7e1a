#pragma once
// Opening model files without ever waiting on a FIFO or a device.

#include <cstdint>
#include <string>

namespace nmt {

// An open regular file; the descriptor is closed on destruction.
class RegularFile {
 public:
  // Throws nmt::Error "cannot open <path>..." when the file cannot be opened or
  // is not a regular file (after links): the open never blocks.
  explicit RegularFile(const std::string& path);
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Reads exactly `n` bytes at the current position; false on a short read or an error.
  bool read(void* out, std::size_t n);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole content of a regular file; throws nmt::Error on failure.
std::string read_regular_file(const std::string& path);

}  // namespace nmt
