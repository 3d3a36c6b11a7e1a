/*
 * Reads regular files from disk and parses JSON text held in memory. RegularFile owns the
 * descriptor from open to destruction, and read_regular_file drains one into a string. The JSON
 * functions touch no file: their name argument serves only the error messages. Failures surface as
 * nmt::Error, except that RegularFile::read reports them by returning false.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "nmt/translator.hpp"

namespace nmt {

RegularFile::RegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer or a device.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  const bool stated = ::fstat(fd_, &info) == 0;
  // A failed fstat and a file of another kind both give -1, so the next test handles them
  // together.
  const int flags = stated && S_ISREG(info.st_mode) ? ::fcntl(fd_, F_GETFL) : -1;
  // Clears O_NONBLOCK again once the file is known to be regular. The descriptor is closed by hand
  // on failure, because the destructor does not run for a constructor that throws.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd_);
    throw Error("cannot open " + path + ": not a regular file");
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

// Loops because one read may return less than asked: for 10 bytes it may get 6, then 4. False
// means an error or a file that ended early, with part of the buffer possibly written already.
bool RegularFile::read(void* out, std::size_t n) {
  auto* at = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::read(fd_, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string read_regular_file(const std::string& path) {
  RegularFile file(path);
  std::string content;
  // Read into one buffer of the file's size rather than a growing one (which would hold
  // up to three times the file while it moves).
  if (file.size() < content.max_size()) content.reserve(static_cast<std::size_t>(file.size()));
  char buffer[65536];
  for (;;) {
    // Reads to the end of the file whatever size() said, so a file that grew or shrank since it
    // was opened is still read to its current end.
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

Error invalid_json(const std::string& name, const std::string& reason) {
  return Error(name + " is not valid JSON: " + reason);
}

void check_json_text(const std::string& content, const std::string& name) {
  if (content.find('\0') != std::string::npos) throw invalid_json(name, "it holds a NUL byte");
}

nlohmann::json parse_json_file(const std::string& content, const std::string& name) {
  const auto invalid = [&](const std::string& reason) { return invalid_json(name, reason); };
  check_json_text(content, name);
  try {
    return nlohmann::json::parse(content, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      // The outermost array or object opens at depth 0, so exactly kMaxJsonDepth levels are
      // accepted.
      const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                         event == nlohmann::json::parse_event_t::array_start;
      // `depth` counts the arrays and objects around the one being opened.
      if (opens && depth >= kMaxJsonDepth)
        throw invalid("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // The nesting error is an nmt::Error, not a library exception, so it passes this handler
    // unchanged.
    throw invalid(e.what());
  }
}

}  // namespace nmt
