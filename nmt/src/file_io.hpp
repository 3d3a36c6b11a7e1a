#pragma once
// Opening model files without ever waiting on a FIFO or a device, and reading
// the JSON ones within bounds.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nmt {

class Error;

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

// Arrays and objects nested inside each other in a JSON file, at most.
inline constexpr int kMaxJsonDepth = 256;

// The JSON value of a file's `content`. Throws nmt::Error "<name> is not valid
// JSON: ..." for invalid JSON, a NUL byte, or nesting deeper than kMaxJsonDepth
// (so that no copy of the value can recurse past the stack).
nlohmann::json parse_json_file(const std::string& content, const std::string& name);

// The error "<name> is not valid JSON: <reason>".
Error invalid_json(const std::string& name, const std::string& reason);
// Throws invalid_json for a NUL byte in `content`: the parser would take it for the end of
// the text and leave the rest unread.
void check_json_text(const std::string& content, const std::string& name);

}  // namespace nmt
